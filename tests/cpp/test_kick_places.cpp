// Where an element's kicks act: every kind at its own uniform places L i / k, whatever the step
// and sample counts, so that transport-table samples change only the rows written.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>

#include "Absorber.hh"
#include "ConstantField.hh"
#include "LongRangeWakefield.hh"
#include "ResistiveWallWake.hh"
#include "SBend.hh"
#include "ShortRangeWakefield.hh"
#include "SpaceCharge_P2P.hh"
#include "Wakefield_1d.hh"
#include "element_fixtures.hh"
#include "rng.hh"

namespace {
  constexpr double mm_per_m = 1e3;

  // A Gaussian bunch of n electrons of Pc [MeV/c] carrying `charge_pC` in all, offset by x0 [mm].
  Bunch6d gaussian_electrons(size_t n, double Pc, double charge_pC, double x0, unsigned seed)
  {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    Bunch6d b;
    for (size_t i = 0; i < n; ++i) {
      // x, y [mm], xp, yp [mrad], t [mm/c]: 0.3 mm, 0.2 mrad, 1 mm/c rms
      Particle p(x0 + 0.3 * g(rng), 0.2 * g(rng), 0.3 * g(rng), 0.2 * g(rng), 1.0 * g(rng), Pc * (1 + 1e-3 * g(rng)));
      p.mass = Quolvar::electronmass;
      p.Q = -1.0;
      p.N = charge_pC * Quolvar::pC / double(n);
      b.get_particles().push_back(p);
    }
    return b;
  }
}

// --- the places themselves ----------------------------------------------------------------------
struct PlaceCase {
  int nsteps, tt, cfx;
};
class KickPlaces : public ::testing::TestWithParam<PlaceCase> {};
TEST_P(KickPlaces, UniformWhateverTheStepAndSampleCounts)
{
  const auto c = GetParam();
  const double L = 2.0;  // [m]
  auto e = std::make_shared<RecordingElement>(L);
  e->set_nsteps(c.nsteps);
  e->set_tt_nsteps(c.tt);
  e->set_cfx_nsteps(c.cfx);
  e->add_collective_effect(std::make_shared<ConstantForceEffect>());
  auto calls = std::static_pointer_cast<ConstantForceEffect>(e->get_collective_effects()[0])->calls;
  Beam beam(electron_bunch(2));
  const TransportTable table = e->track_beam(beam);
  // kicks at L i / k, the end ones standing for half an interval
  ASSERT_EQ(calls->size(), size_t(c.cfx + 1));
  for (int i = 0; i <= c.cfx; ++i) {
    EXPECT_DOUBLE_EQ((*calls)[i].S_mm, mm_per_m * L * i / c.cfx);
    EXPECT_DOUBLE_EQ((*calls)[i].dS_mm, mm_per_m * L / c.cfx * (i == 0 || i == c.cfx ? 0.5 : 1.0));
  }
  // samples at L i / tt
  if (c.tt > 0) {
    const auto S = table.get_transport_table("%S");
    ASSERT_EQ(S[0].rows(), c.tt);
    for (int i = 1; i <= c.tt; ++i)
      EXPECT_DOUBLE_EQ(S[0](i - 1, 0), L * i / c.tt);
  }
}
INSTANTIATE_TEST_SUITE_P(Counts, KickPlaces, ::testing::Values(
  PlaceCase{1, 0, 3}, PlaceCase{1, 5, 3}, PlaceCase{1, 13, 3}, PlaceCase{10, 0, 3}, PlaceCase{5, 0, 3},
  PlaceCase{7, 4, 2}, PlaceCase{4, 6, 4}, PlaceCase{1, 2, 5}));

TEST(KickPlaces, CountsWithoutACommonGridOfReasonableSizeAreRefused)
{
  auto e = std::make_shared<RecordingElement>(1.0);
  e->set_tt_nsteps(1021);
  e->set_sc_nsteps(1019);
  e->set_cfx_nsteps(1013);
  e->add_collective_effect(std::make_shared<ConstantForceEffect>());
  Beam beam(electron_bunch(2));
  std::string err;
  err = captured_errors([&] { EXPECT_THROW(e->track_beam(beam), Quolvar::EXCEPTION); });
  EXPECT_NE(err.find("need a common grid of more than"), std::string::npos) << err;
  EXPECT_EQ(e->calls.load(), 0);
}

// --- the physics: samples and steps change nothing -----------------------------------------------
// An element with 3 kicks of one collective effect (space charge, each wake, matter), tracked with
// step counts 1, 4, 10 and sample counts 0, 5, 7, 13: every particle leaves as it does with one step
// and no samples. The elements move particles by exact maps, so the results agree to rounding;
// kicks moved off their places (as when 5 samples put 3 kicks on a 5-point grid) change them by
// about a percent of the kicks' effect.
struct SampleCase {
  std::string name;
  std::function<std::shared_ptr<Element>()> make;  // the element with its effect or engine
};
void PrintTo(const SampleCase &c, std::ostream *os) { *os << c.name; }

namespace {
  std::shared_ptr<Element> with_effect(std::shared_ptr<Element> e, std::shared_ptr<CollectiveEffect> effect)
  {
    e->add_collective_effect(std::move(effect));
    return e;
  }
  std::shared_ptr<LongRangeWakefield> long_range()
  {
    MatrixNd A(1, 1), f1(1, 1), Q(1, 1);
    A << 1e4;
    f1 << 1.3;
    Q << 1e5;
    return std::make_shared<LongRangeWakefield>(A, f1, Q);
  }
  std::shared_ptr<Wakefield_1d_LINT> tabulated()
  {
    Mesh1d table(2001);
    for (size_t i = 0; i < 2001; ++i)
      table.data[i] = 50.0 * std::cos(1e-2 * double(i));
    return std::make_shared<Wakefield_1d_LINT>(table, table, 1e-5);
  }
  Beam kicked_beam()
  {
    Beam beam(gaussian_electrons(120, 20.0, 300.0, 0.4, 7));
    return beam;
  }
  std::vector<SampleCase> sample_cases()
  {
    const double P_over_Q = -20.0;  // [MV/c]
    return {
      {"SpaceCharge", [] {
         auto d = std::make_shared<Drift>(0.5);
         d->set_sc_engine(std::make_shared<SpaceCharge_P2P>());
         return std::static_pointer_cast<Element>(d);
       }},
      {"ShortRange", [] { return with_effect(std::make_shared<Drift>(0.5), std::make_shared<ShortRangeWakefield>(3e-3, 4e-3, 5e-3)); }},
      {"ResistiveWall", [] { return with_effect(std::make_shared<Drift>(0.5), std::make_shared<ResistiveWallWake>(2e-3, 5.8e7)); }},
      {"LongRange", [] { return with_effect(std::make_shared<Drift>(0.5), long_range()); }},
      {"Tabulated", [] { return with_effect(std::make_shared<Drift>(0.5), tabulated()); }},
      {"SBendResistiveWall", [P_over_Q] {
         return with_effect(std::make_shared<SBend>(0.5, 0.2, P_over_Q), std::make_shared<ResistiveWallWake>(2e-3, 5.8e7));
       }},
      {"Absorber", [] { return std::static_pointer_cast<Element>(std::make_shared<Absorber>(2e-3, "water")); }},
    };
  }
  Beam tracked(const SampleCase &c, int nsteps, int tt)
  {
    auto e = c.make();
    e->set_nsteps(nsteps);
    e->set_tt_nsteps(tt);
    if (e->get_sc_engine())
      e->set_sc_nsteps(3);
    else
      e->set_cfx_nsteps(3);
    Quolvar::rng_set_seed(20261214);
    Beam beam = kicked_beam();
    e->track_beam(beam);
    return beam;
  }
}

class SamplesMoveNoKick : public ::testing::TestWithParam<SampleCase> {};
TEST_P(SamplesMoveNoKick, SameParticlesForEveryStepAndSampleCount)
{
  const SampleCase &c = GetParam();
  const Beam reference = tracked(c, 1, 0);
  // the kicks' own effect on the slopes, the scale of the tolerance
  auto bare = c.make();
  bare->clear_collective_effects();
  bare->set_sc_engine(nullptr);
  Beam free_beam = kicked_beam();
  if (c.name != "SpaceCharge")  // the process-wide engine would serve an element without its own
    bare->track_beam(free_beam);
  double effect = 0.0;  // [mrad]
  const auto &ref = reference[0].get_particles();
  for (size_t k = 0; k < ref.size(); ++k)
    effect = std::max({effect, std::fabs(ref[k].xp - free_beam[0].get_particles()[k].xp),
                       std::fabs(ref[k].Pc - free_beam[0].get_particles()[k].Pc)});
  if (c.name != "SpaceCharge")
    ASSERT_GT(effect, 0.0);
  for (const int nsteps : {1, 4, 10})
    for (const int tt : {0, 5, 7, 13}) {
      SCOPED_TRACE(testing::Message() << c.name << ": nsteps " << nsteps << ", tt_nsteps " << tt);
      const Beam beam = tracked(c, nsteps, tt);
      const auto &got = beam[0].get_particles();
      ASSERT_EQ(got.size(), ref.size());
      // rounding of the split maps, carried through three kicks
      const double tol = 1e-9 * std::max(effect, 1e-3);
      for (size_t k = 0; k < ref.size(); ++k) {
        EXPECT_NEAR(got[k].x, ref[k].x, 1e-9);
        EXPECT_NEAR(got[k].xp, ref[k].xp, tol);
        EXPECT_NEAR(got[k].yp, ref[k].yp, tol);
        EXPECT_NEAR(got[k].Pc, ref[k].Pc, tol);
        EXPECT_NEAR(got[k].t, ref[k].t, 1e-9);
      }
    }
}
INSTANTIATE_TEST_SUITE_P(Kicks, SamplesMoveNoKick, ::testing::ValuesIn(sample_cases()),
                         [](const testing::TestParamInfo<SampleCase> &info) { return info.param.name; });
