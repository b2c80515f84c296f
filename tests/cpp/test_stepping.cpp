// Stepping a beam through one element: schedules, S updates, samples, kicks, losses, tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>
#include <numeric>
#include <stdexcept>
#include <type_traits>

#include "Exception.hh"
#include "SpaceCharge.hh"
#include "StepSchedule.hh"
#include "element_fixtures.hh"

// --- fractions and schedules -------------------------------------------------------------------
struct FractionCase {
  int num, den, rnum, rden;
};
class FractionSimplify : public ::testing::TestWithParam<FractionCase> {};
TEST_P(FractionSimplify, LowestTerms)
{
  const auto c = GetParam();
  Fraction f(c.num, c.den);
  f.simplify();
  EXPECT_EQ(f.num, c.rnum);
  EXPECT_EQ(f.den, c.rden);
}
INSTANTIATE_TEST_SUITE_P(Cases, FractionSimplify, ::testing::Values(
  FractionCase{2, 4, 1, 2}, FractionCase{3, 6, 1, 2}, FractionCase{6, 4, 3, 2}, FractionCase{-4, 4, -1, 1},
  FractionCase{4, -6, -2, 3}, FractionCase{0, 7, 0, 1}, FractionCase{5, 0, 1, 0}, FractionCase{7, 13, 7, 13},
  FractionCase{1000000, 999999, 1000000, 999999}));

TEST(FractionSimplify, EqualFractionsGiveEqualBits)
{
  const double L = 0.7312345;
  for (int d = 1; d < 50; ++d)
    for (int n = 0; n <= d; ++n)
      EXPECT_EQ(Fraction(2 * n, 2 * d).simplify() * L, Fraction(n, d).simplify() * L);
}

struct KickCase {
  int N, k;
  std::vector<int> points;
  std::vector<double> steps;  // kick steps in units of L
};
class KickSchedule : public ::testing::TestWithParam<KickCase> {};
TEST_P(KickSchedule, GridPointsAndKickStrengths)
{
  const auto c = GetParam();
  const double L = 1.0;
  const StepSchedule sched = schedule_step_actions(c.N, L, false, c.k, StepAction::SC_KICK);
  std::vector<int> points;
  std::vector<double> steps;
  for (const auto &[g, actions] : sched)
    for (const auto &a : actions) {
      points.push_back(g);
      steps.push_back(a.kick_step());
    }
  EXPECT_EQ(points, c.points);
  ASSERT_EQ(steps.size(), c.steps.size());
  for (size_t i = 0; i < steps.size(); ++i)
    EXPECT_NEAR(steps[i], c.steps[i], 1e-15);
  // backward: the same strengths, negative
  const StepSchedule back = schedule_step_actions(c.N, L, true, c.k, StepAction::SC_KICK);
  double sum = 0.0;
  for (const auto &[g, actions] : back)
    for (const auto &a : actions)
      sum += a.kick_step();
  EXPECT_NEAR(sum, c.k > 0 ? -1.0 : 0.0, 1e-15);
}
INSTANTIATE_TEST_SUITE_P(Examples, KickSchedule, ::testing::Values(
  KickCase{4, 4, {0, 1, 2, 3, 4}, {1. / 8, 1. / 4, 1. / 4, 1. / 4, 1. / 8}},
  KickCase{10, 3, {0, 3, 6, 10}, {3. / 20, 3. / 10, 2. / 5, 3. / 20}},
  KickCase{5, 2, {0, 2, 5}, {4. / 25, 3. / 5, 6. / 25}},
  KickCase{1, 1, {0, 1}, {0.5, 0.5}},
  KickCase{4, 0, {}, {}},
  KickCase{4, -1, {}, {}}));  // a negative count schedules nothing

TEST(KickSchedule, KicksAlwaysSumToTheLength)
{
  const double L = 2.345;
  for (int N = 1; N <= 40; ++N)
    for (int k = 1; k <= N; ++k) {
      const StepSchedule sched = schedule_step_actions(N, L, false, k, StepAction::CFX_KICK);
      double sum = 0.0;
      size_t n = 0;
      int last = -1;
      for (const auto &[g, actions] : sched) {
        EXPECT_GT(g, last);  // each grid point once, in increasing order
        last = g;
        for (const auto &a : actions) {
          sum += a.kick_step();
          ++n;
        }
      }
      EXPECT_EQ(n, size_t(k + 1));
      EXPECT_NEAR(sum, L, 1e-13) << "N=" << N << " k=" << k;
      EXPECT_EQ(last, N);
    }
}

// The schedule computed on the fly against one laid out in full, grid point by grid point, from
// the rule for each kind (k actions at floor(N i / k), widths to the next one, the last as the
// first, weights 1/2 .. 1 .. rest): the same points in the same order, the same actions with the
// same bits, for counts that divide the grid, that do not, that exceed it, and in both directions.
namespace {
  struct LaidOutAction {
    int kind;
    int32_t num, den;
    double length;
  };
  std::map<int, std::vector<LaidOutAction>> laid_out(int N, double L, bool backward, const int (&counts)[3])
  {
    std::map<int, std::vector<LaidOutAction>> m;
    m[0].push_back({StepAction::MARKER, 0, 1, 0.0});
    m[N].push_back({StepAction::MARKER, 0, 1, 0.0});
    for (int kind = 0; kind < 3; ++kind) {
      if (counts[kind] <= 0)
        continue;
      const int64_t k = std::min(counts[kind], N);
      Fraction f0 = Fraction(int32_t(N / k), int32_t(2 * N / k)).simplify();
      Fraction fk = Fraction(f0.den - f0.num, f0.den).simplify();
      for (int64_t i = 0; i <= k; ++i) {
        const int64_t at = N * i / k, width = i < k ? N * (i + 1) / k - at : N / k;
        const double length = Fraction(int32_t(width), N).simplify() * L;
        const Fraction w = i == 0 ? f0 : (i == k ? fk : Fraction(1, 1));
        m[int(at)].push_back({kind, w.num, w.den, backward ? -length : length});
      }
    }
    return m;
  }
}
struct LayoutCase {
  int N, tt, sc, cfx;
  bool backward;
};
class ScheduleOnTheFly : public ::testing::TestWithParam<LayoutCase> {};
TEST_P(ScheduleOnTheFly, VisitsTheLaidOutPointsAndActions)
{
  const LayoutCase c = GetParam();
  const double L = 0.7312345;  // [m]
  const auto reference = laid_out(c.N, L, c.backward, {c.tt, c.sc, c.cfx});
  const StepSchedule schedule = make_step_schedule(c.N, L, c.backward, c.tt, c.sc, c.cfx);
  auto r = reference.begin();
  for (const auto &[g, actions] : schedule) {
    ASSERT_NE(r, reference.end()) << g;
    ASSERT_EQ(g, r->first);
    ASSERT_EQ(actions.size(), r->second.size()) << g;
    for (size_t j = 0; j < actions.size(); ++j) {
      const StepAction &a = actions.action[j];
      EXPECT_EQ(a.kind, r->second[j].kind) << g;
      EXPECT_EQ(a.weight.num, r->second[j].num) << g;
      EXPECT_EQ(a.weight.den, r->second[j].den) << g;
      EXPECT_EQ(a.length, r->second[j].length) << g;  // bit for bit
    }
    ++r;
  }
  EXPECT_EQ(r, reference.end());
}
// A passage of millions of kicks holds no list of them: nothing to build, and nothing to free while
// a Ctrl-C unwinds the passage.
static_assert(std::is_trivially_destructible_v<StepSchedule> && sizeof(StepSchedule) < 256);
INSTANTIATE_TEST_SUITE_P(Counts, ScheduleOnTheFly, ::testing::Values(
  LayoutCase{12, 4, 3, 6, false}, LayoutCase{12, 4, 3, 6, true},
  LayoutCase{10, 3, 7, 0, false},                      // counts that do not divide the grid
  LayoutCase{5, 9, 0, 5, true},                        // a count beyond the grid: clamped
  LayoutCase{1, 0, 0, 0, false}, LayoutCase{1, 1, 1, 1, false},
  LayoutCase{1 << 12, 1000, 4096, 3, false}));         // a large grid, sparse and dense kinds

// --- track_beam --------------------------------------------------------------------------------
struct PassCase {
  int nsteps, tt;
  bool backward;
  int calls_per_particle;  // distinct scheduled grid points - 1
  int samples;
};
class StepPass : public ::testing::TestWithParam<PassCase> {};
TEST_P(StepPass, CallsSamplesAndPositions)
{
  const auto c = GetParam();
  auto e = std::make_shared<RecordingElement>(2.0);
  e->set_nsteps(c.nsteps);
  e->set_tt_nsteps(c.tt);
  Beam beam(electron_bunch(5, 10.0));
  beam.append(electron_bunch(3, 20.0));
  beam[1].get_particles()[0].lost_at(1.0);  // lost ones are never passed to track0
  const TransportTable table = e->track_beam(beam, c.backward);
  EXPECT_EQ(e->calls.load(), 7 * c.calls_per_particle);
  // one grid holding the integration points and the sample places: the common multiple
  const int N = std::lcm(std::max(c.nsteps, 1), std::max(c.tt, 1));
  EXPECT_EQ(e->last_n.load(), N);
  EXPECT_EQ(e->last_to.load(), c.backward ? 0 : N);  // backward runs towards grid point 0
  EXPECT_DOUBLE_EQ(beam[0].S, c.backward ? 8.0 : 12.0);
  EXPECT_DOUBLE_EQ(beam[1].S, c.backward ? 18.0 : 22.0);
  EXPECT_DOUBLE_EQ(beam[1].get_particles()[0].S_lost, 1.0);
  const auto M = table.get_transport_table("%S");
  if (c.samples == 0) {
    ASSERT_EQ(M.size(), 1u);  // no sample: one table of no rows, its column kept
    EXPECT_EQ(M[0].rows(), 0);
    EXPECT_EQ(M[0].cols(), 1);
    return;
  }
  ASSERT_EQ(M.size(), 2u);
  ASSERT_EQ(M[0].rows(), c.samples);
  // samples at S0 +- L k/tt, the last at the exit
  for (int r = 0; r < c.samples; ++r)
    EXPECT_DOUBLE_EQ(M[0](r, 0), 10.0 + (c.backward ? -2.0 : 2.0) * (r + 1) / c.tt);
}
INSTANTIATE_TEST_SUITE_P(Cases, StepPass, ::testing::Values(
  PassCase{1, 0, false, 1, 0}, PassCase{1, 0, true, 1, 0}, PassCase{8, 0, false, 1, 0},  // one call spans the grid
  PassCase{4, 2, false, 2, 2}, PassCase{4, 2, true, 2, 2}, PassCase{1, 1, false, 1, 1},
  PassCase{3, 5, false, 5, 5}, PassCase{4, 3, false, 3, 3}, PassCase{4, -1, false, 1, 0}));

TEST(StepPass, EmptyBeamStillSamples)
{
  auto e = std::make_shared<RecordingElement>(1.0);
  e->set_tt_nsteps(2);
  Beam beam;
  const TransportTable table = e->track_beam(beam);
  EXPECT_EQ(table.size_s(), 2u);
  EXPECT_EQ(table.get_transport_table()[0].rows(), 0);  // samples of no bunch: no row
}

struct LossCase {
  double x;  // [mm]
  bool backward;
  double S_lost;  // NaN: kept
};
class ApertureLoss : public ::testing::TestWithParam<LossCase> {};
TEST_P(ApertureLoss, MarkedAtTheExitFace)
{
  const auto c = GetParam();
  auto e = std::make_shared<RecordingElement>(3.0);
  e->set_aperture(0.01, 0.01, "rectangular");
  Beam beam(electron_bunch(4, 0.0, c.x));
  e->track_beam(beam, c.backward);
  for (const auto &p : beam[0].get_particles()) {
    if (std::isnan(c.S_lost))
      EXPECT_TRUE(std::isnan(p.S_lost));
    else
      EXPECT_EQ(p.S_lost, c.S_lost);
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, ApertureLoss, ::testing::Values(
  LossCase{9.999, false, NAN}, LossCase{10.0, false, 3.0}, LossCase{10.0, true, 0.0}, LossCase{-12.0, false, 3.0}));

TEST(StepPass, ExceptionInTrack0BecomesTrackingException)
{
  auto e = std::make_shared<RecordingElement>(1.0);
  e->throw_in_track0 = true;
  Beam beam(electron_bunch(100));
  try {
    e->track_beam(beam);
    FAIL() << "no exception";
  } catch (Quolvar::EXCEPTION ex) {
    EXPECT_EQ(ex, 1);
  }
}

const double beta100 = 100.0 / std::hypot(100.0, Quolvar::electronmass);  // 100 MeV/c electron

// Space-charge engine with a constant force: checks the kick schedule through the momenta.
struct ConstantEngine : SpaceCharge {
  double Fx;  // [MeV/m]
  int calls = 0;
  int rows_short = 0;
  explicit ConstantEngine(double f) : Fx(f) {}
  void compute_force(MatrixNd &F, const Bunch6d &b, const ParticleSelector &) override
  {
    ++calls;
    F = MatrixNd::Zero(Eigen::Index(b.size()) - rows_short, 3);
    F.col(0).setConstant(Fx);
  }
  void compute_force(MatrixNd &F, const Bunch6dT &b, const ParticleSelector &) override
  {
    F = MatrixNd::Zero(Eigen::Index(b.size()), 3);
  }
};

TEST(SpaceChargeKicks, KicksAddUpToTheLengthAndEntranceKickSeesTheIncomingBeam)
{
  // With an element that does not move particles, the kicks of a constant force F add up to
  // dPx = F L / beta (the kick lasts L / (beta c)), so xp = 1000 F L / (beta Pc) [mrad].
  auto e = std::make_shared<RecordingElement>(2.0);
  e->set_nsteps(4);
  e->set_sc_nsteps(4);
  auto engine = std::make_shared<ConstantEngine>(1e-3);
  e->set_sc_engine(engine);
  Beam beam(electron_bunch(3));
  e->track_beam(beam);
  EXPECT_EQ(engine->calls, 5);
  EXPECT_NEAR(beam[0].get_particles()[0].xp, 1000.0 * 1e-3 * 2.0 / (beta100 * 100.0), 1e-9);  // beta changes at second order
}

TEST(SpaceChargeKicks, NoEngineAnywhereSkipsWithOneReport)
{
  auto saved = Quolvar::SC_engine;
  Quolvar::SC_engine.reset();
  auto e = std::make_shared<RecordingElement>(1.0);
  e->set_sc_nsteps(3);
  Beam beam(electron_bunch(3));
  const std::string err = captured_errors([&] { EXPECT_NO_THROW(e->track_beam(beam)); });
  const std::string line = "error: no space-charge engine is installed: the space-charge kick is skipped\n";
  EXPECT_EQ(err, line);  // once for the four kicks of the passage
  EXPECT_EQ(beam[0].get_particles()[0].xp, 0.0);
  Quolvar::SC_engine = saved;
}

TEST(SpaceChargeKicks, WrongForceShapeStopsTracking)
{
  auto e = std::make_shared<RecordingElement>(1.0);
  e->set_sc_nsteps(1);
  auto engine = std::make_shared<ConstantEngine>(1.0);
  engine->rows_short = 1;
  e->set_sc_engine(engine);
  Beam beam(electron_bunch(3));
  EXPECT_THROW(e->track_beam(beam), Quolvar::EXCEPTION);
}

// --- collective effects ------------------------------------------------------------------------
TEST(CollectiveKicks, EachKickIsHandedTheLengthItStandsFor)
{
  // The effects see the step of each kick (its weight times the grid interval), so that a
  // random row drawn for it carries the variance of that length: the steps add up to the
  // element's length, the two end kicks share their interval's ends.
  struct Case {
    int nsteps, cfx, backward;
    double first_mm, last_mm;  // steps of the first and the last kick
  };
  for (const Case c : {Case{1, 1, 1, -1000.0, -1000.0}, Case{1, 1, 0, 1000.0, 1000.0}, Case{10, 2, 0, 500.0, 500.0},
                       Case{7, 7, 0, 2000.0 / 14.0, 2000.0 / 14.0}, Case{10, 4, 1, -250.0, -250.0},
                       Case{10, 3, 0, 2000.0 / 6.0, 2000.0 / 6.0}}) {
    SCOPED_TRACE(testing::Message() << "nsteps " << c.nsteps << ", cfx_nsteps " << c.cfx << ", backward " << c.backward);
    auto e = std::make_shared<RecordingElement>(2.0);
    e->set_nsteps(c.nsteps);
    e->set_cfx_nsteps(c.cfx);
    e->add_collective_effect(std::make_shared<ConstantForceEffect>());
    auto recorded = std::static_pointer_cast<ConstantForceEffect>(e->get_collective_effects()[0])->calls;
    Beam beam(electron_bunch(2));
    e->track_beam(beam, c.backward != 0);
    ASSERT_EQ(recorded->size(), size_t(c.cfx + 1));
    EXPECT_DOUBLE_EQ(recorded->front().S_mm, c.backward ? 2000.0 : 0.0);
    EXPECT_DOUBLE_EQ(recorded->back().S_mm, c.backward ? 0.0 : 2000.0);
    EXPECT_DOUBLE_EQ(recorded->front().dS_mm, c.first_mm);
    EXPECT_DOUBLE_EQ(recorded->back().dS_mm, c.last_mm);
    double sum = 0.0;
    for (const auto &call : *recorded)
      sum += call.dS_mm;
    EXPECT_NEAR(sum, c.backward ? -2000.0 : 2000.0, 1e-9);  // rounding of the fractions only
  }
}

TEST(CollectiveKicks, ForcesSumOverEffectsAndCreatedParticlesJoin)
{
  // Two effects of 1e-3 MeV/m each act as one of 2e-3 MeV/m over L.
  auto e = std::make_shared<RecordingElement>(1.0);
  e->set_nsteps(10);
  e->set_cfx_nsteps(3);
  ConstantForceEffect effect;
  effect.Fx = 1e-3;
  e->add_collective_effect(std::make_shared<ConstantForceEffect>(effect));
  effect.create_per_bunch = 1;
  e->add_collective_effect(std::make_shared<ConstantForceEffect>(effect));
  Beam beam(electron_bunch(2));
  beam.append(electron_bunch(2));
  e->track_beam(beam);
  // the first particle took all kicks; 4 kicks created 4 particles per bunch
  EXPECT_NEAR(beam[0].get_particles()[0].xp, 1000.0 * 2e-3 * 1.0 / (beta100 * 100.0), 1e-9);  // beta changes at second order
  EXPECT_EQ(beam[0].size(), 6u);
  EXPECT_EQ(beam[1].size(), 6u);
}

TEST(CollectiveKicks, CountWithoutEffectsRefinesTheGridOnly)
{
  auto e = std::make_shared<RecordingElement>(1.0);
  e->set_cfx_nsteps(6);
  Beam beam(electron_bunch(1));
  e->track_beam(beam);
  EXPECT_EQ(e->calls.load(), 1);
  EXPECT_EQ(e->last_n.load(), 6);
}

TEST(CollectiveKicks, WrongForceShapeStopsTracking)
{
  auto e = std::make_shared<RecordingElement>(1.0);
  e->set_cfx_nsteps(1);
  ConstantForceEffect effect;
  effect.rows_short = 1;
  e->add_collective_effect(std::make_shared<ConstantForceEffect>(effect));
  Beam beam(electron_bunch(3));
  EXPECT_THROW(e->track_beam(beam), Quolvar::EXCEPTION);
}

TEST(CollectiveKicks, ExpiredOwnerStopsTracking)
{
  RecordingElement e;  // not shared-owned: the effect is unbound
  e.set_cfx_nsteps(1);
  ConstantForceEffect effect;
  effect.needs_owner = true;
  e.add_collective_effect(std::make_shared<ConstantForceEffect>(effect));
  Beam beam(electron_bunch(3));
  EXPECT_THROW(e.track_beam(beam), Quolvar::EXCEPTION);
}

// --- transport tables ----------------------------------------------------------------------------
TEST(TransportTableTest, ShapesSplicingAndMissingRecords)
{
  Beam two(electron_bunch(4, 1.0));
  two.append(electron_bunch(4, 2.0));
  TransportTable A, B;
  EXPECT_EQ(A.get_transport_table()[0].rows(), 0);  // no sample: no row, the format's columns
  for (int i = 0; i < 3; ++i)
    A.append(two);
  auto M = A.get_transport_table();
  ASSERT_EQ(M.size(), 2u);
  EXPECT_EQ(M[1].rows(), 3);
  EXPECT_EQ(M[1].cols(), 5);
  EXPECT_EQ(M[1](2, 0), 2.0);

  // a single bunch without good particles adds nothing; a one-bunch beam adds a short sample
  Bunch6d dead = electron_bunch(2, 5.0);
  for (auto &p : dead.get_particles())
    p.lost_at(0.0);
  B.append(dead);
  EXPECT_EQ(B.size_s(), 0u);
  B.append(Beam(electron_bunch(2, 7.0)));
  A.append(std::move(B));
  M = A.get_transport_table("%S %N");
  ASSERT_EQ(M[0].rows(), 4);
  EXPECT_EQ(M[0](3, 0), 7.0);  // spliced after A's own samples
  EXPECT_TRUE(std::isnan(M[1](3, 0)));  // no record of bunch 1 in the last sample
  EXPECT_EQ(M[0](0, 1), 4.0);

  // a format with an unknown key gives no table: its columns would shift
  try {
    A.get_transport_table("%S %foo %mean_x");
    ADD_FAILURE() << "an unknown key must throw";
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(), "unknown identifier '%foo'");
  }

  // s-based samples win over t-based ones; clear() empties both
  A.append(BeamT(Beam(electron_bunch(2, 3.0))));
  EXPECT_EQ(A.get_transport_table("%S")[0].rows(), 4);
  A.clear();
  EXPECT_EQ(A.get_transport_table()[0].rows(), 0);  // no sample: no row, the format's columns
  A.append(Beam());
  A.append(BeamT(Beam(electron_bunch(2, 3.0))));
  EXPECT_EQ(A.get_transport_table()[0].rows(), 0);  // only empty s-based samples: no row either
}
