// Lattices: placement and copy semantics, nesting, name patterns, step counts, the tracking loop
// (samples, lattice-level kicks, interruption, lost particles from nested lattices), views,
// typed queries, and the periodic Twiss functions of a FODO cell from tracking.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ConstantField.hh"
#include "Exception.hh"
#include "Lattice.hh"
#include "Lattice_view.hh"
#include "Multipole.hh"
#include "Offset.hh"
#include "ParticleColumns.hh"
#include "Quadrupole.hh"
#include "Quolvar.hh"
#include "SBend.hh"
#include "SpaceCharge.hh"
#include "TimeDependent_Field.hh"
#include "Volume.hh"
#include "CollectiveEffect.hh"
#include "constants.hh"
#include "interrupt.hh"
#include "messages.hh"
#include "test_support.hh"

namespace {
  using test_particles::proton;

  Bunch6d bunch_of(const std::vector<Particle> &ps)
  {
    Bunch6d b(ps.size());
    for (size_t i = 0; i < ps.size(); ++i)
      b.get_particles()[i] = ps[i];
    return b;
  }
  std::shared_ptr<Drift> drift(double L, const char *name = "")
  {
    auto d = std::make_shared<Drift>(L);
    d->set_name(name);
    return d;
  }

  // An element that interrupts tracking, and counts how often it was asked to track.
  class Failing : public Drift {
  public:
    using Drift::Drift;
    using Drift::track_beam;
    TransportTable track_beam(Beam &, bool, const MediumContext &) override { throw Quolvar::EXCEPTION(1); }
    std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  };

  // A space-charge engine that records the calls and pushes with 1 MeV/m along x.
  class CountingEngine : public SpaceCharge {
  public:
    int calls = 0;
    void compute_force(MatrixNd &F, const Bunch6d &b, const ParticleSelector &) override
    {
      ++calls;
      F = MatrixNd::Zero(Eigen::Index(b.size()), 3);
      for (Eigen::Index i = 0; i < F.rows(); ++i)
        F(i, 0) = 1.0;
    }
    void compute_force(MatrixNd &, const Bunch6dT &, const ParticleSelector &) override {}
  };
  // A collective effect that records where it is called and pushes with 1 MeV/m along y;
  // the record is shared by the clones that elements keep.
  struct EffectLog {
    std::vector<double> S, dS;  // [mm]
  };
  class RecordingEffect : public CollectiveEffect {
  public:
    std::shared_ptr<EffectLog> log = std::make_shared<EffectLog>();
    std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<RecordingEffect>(*this); }
    Bunch6d compute_force(MatrixNd &F, const Bunch6d &b, double S_mm, double dS_mm, const ParticleSelector &) override
    {
      log->S.push_back(S_mm);
      log->dS.push_back(dS_mm);
      F = MatrixNd::Zero(Eigen::Index(b.size()), 3);
      for (Eigen::Index i = 0; i < F.rows(); ++i)
        F(i, 1) = 1.0;
      return Bunch6d();
    }
    Bunch6dT compute_force(MatrixNd &, const Bunch6dT &, double, const ParticleSelector &) override { return Bunch6dT(); }
  };
  struct EngineScope {
    std::shared_ptr<SpaceCharge> saved = Quolvar::SC_engine;
    explicit EngineScope(std::shared_ptr<SpaceCharge> e) { Quolvar::SC_engine = std::move(e); }
    ~EngineScope() { Quolvar::SC_engine = saved; }
  };
}

TEST(LatticePlacement, AppendClonesAppendRefSharesAndEditsFindEntries)
{
  Lattice lat;
  EXPECT_EQ(lat.get_length(), 0.0);
  EXPECT_EQ(lat.get_tt_nsteps(), -1);
  EXPECT_TRUE(std::isinf(lat.get_width()));
  auto a = drift(1.0, "a"), b = drift(2.0, "b"), c = drift(0.5, "c");
  lat.append(a);
  lat.append_ref(b);
  a->set_length(7.0);
  b->set_length(3.0);
  EXPECT_DOUBLE_EQ(lat.get_length(), 4.0);  // the clone of a kept 1 m, b is shared
  EXPECT_NE(lat[0].get(), a.get());
  EXPECT_EQ(lat[1].get(), b.get());
  EXPECT_EQ(b->parent_lattice, &lat);

  EXPECT_TRUE(lat.insert_element(lat[0].get(), c));  // before the first
  EXPECT_EQ(lat[0].get(), c.get());
  auto d = drift(0.1, "d");
  EXPECT_TRUE(lat.insert_element_after(b.get(), d));  // after the last: appended
  EXPECT_EQ(lat[3].get(), d.get());
  EXPECT_FALSE(lat.insert_element(a.get(), drift(1.0)));  // a itself was never placed

  auto e = drift(0.2, "e");
  EXPECT_TRUE(lat.replace_element(d.get(), e));
  EXPECT_EQ(e->get_name(), "d");  // takes the name of what it replaces
  lat.append_ref(b);
  EXPECT_TRUE(lat.remove_element(b.get()));  // only the first of the two entries
  EXPECT_EQ(lat.size(), 4u);
  EXPECT_EQ(lat[3].get(), b.get());

  EXPECT_THROW(lat[4], std::out_of_range);
  EXPECT_THROW(lat[-1], std::out_of_range);
  try {
    lat[9];
  } catch (const std::out_of_range &ex) {
    EXPECT_STREQ(ex.what(), "error: index out of range");
  }
}

TEST(LatticePlacement, NestingNamesCopiesAndCycles)
{
  auto inner = std::make_shared<Lattice>();
  inner->set_name("cell");
  inner->append_ref(drift(1.0, "d1"));
  inner->append_ref(std::make_shared<Quadrupole>(0.2, 10.0));
  inner->get_entries().back().element->set_name("qf");
  auto outer = std::make_shared<Lattice>();
  outer->append_ref(drift(0.5, "d0"));
  outer->append_ref(inner);
  outer->append_ref(inner);
  EXPECT_DOUBLE_EQ(outer->get_length(), 0.5 + 2 * 1.2);

  std::vector<std::string> names;
  for (auto &e : outer->get_elements_by_name("*"))
    names.push_back(e->get_name());
  EXPECT_EQ(names, (std::vector<std::string>{"d0", "cell", "d1", "qf", "cell", "d1", "qf"}));
  EXPECT_EQ(outer->get_elements_by_name("d?").size(), 3u);
  EXPECT_EQ(outer->get_elements_by_name("q*").size(), 2u);

  // a copy holds clones
  Lattice copy(*outer);
  EXPECT_NE(copy[1].get(), inner.get());
  EXPECT_DOUBLE_EQ(copy.get_length(), outer->get_length());

  // a lattice is never placed inside itself, directly or through nesting
  const size_t n = inner->size();
  EXPECT_NE(error_line_of([&] { inner->append_ref(outer); }), "");
  EXPECT_NE(error_line_of([&] { outer->append_ref(outer); }), "");
  EXPECT_EQ(inner->size(), n);
  // its own entries once more: iterates over a snapshot
  outer->insert_ref(outer);
  EXPECT_EQ(outer->size(), 6u);
  outer->insert(outer);
  EXPECT_EQ(outer->size(), 12u);
}

TEST(LatticeCounts, StepCountsAndTheirDistribution)
{
  Lattice lat;
  for (int i = 0; i < 10; ++i)
    lat.append(drift(0.5));
  EXPECT_EQ(error_line_of([&] { lat.set_sc_nsteps(11); }),
            "error: Lattice::set_sc_nsteps(N) requires N <= Lattice::size(). If you need N > size(), consider using "
            "Lattice::distribute_sc_nsteps(N) instead.\n");
  EXPECT_EQ(lat.get_sc_nsteps(), 0);
  lat.set_sc_nsteps(10);
  EXPECT_EQ(lat.get_sc_nsteps(), 10);

  lat.set_tt_nsteps(25);
  EXPECT_EQ(lat.get_tt_nsteps(), 10);
  EXPECT_EQ(lat[3]->get_tt_nsteps(), 1);  // trunc(0.5 * 15 / 5)
  lat.set_tt_nsteps(-1);
  EXPECT_EQ(lat[3]->get_tt_nsteps(), 0);

  EXPECT_EQ(error_line_of([&] { lat.distribute_sc_nsteps(10); }),
            "error: Lattice::distribute_sc_nsteps(N) requires N > Lattice::size().\n");
  lat.distribute_sc_nsteps(20);
  EXPECT_EQ(lat.get_sc_nsteps(), 0);
  EXPECT_EQ(lat[0]->get_sc_nsteps(), 2);
}

struct SampleCase {
  int tt_nsteps;
  bool backward;
  size_t samples;
};
class LatticeSamples : public ::testing::TestWithParam<SampleCase> {};
TEST_P(LatticeSamples, TransportTableRows)
{
  const auto c = GetParam();
  Lattice lat;
  lat.append(drift(1.0));
  lat.append(drift(2.0));
  lat.set_tt_nsteps(c.tt_nsteps);
  const Beam in(bunch_of({proton(100.0, 1.0, 1.0)}));
  const Beam out = c.backward ? lat.btrack(in) : lat.track(in);
  const auto tables = lat.get_transport_table("%S %mean_x");
  const size_t rows = tables.empty() ? 0 : size_t(tables[0].rows());
  EXPECT_EQ(rows, c.samples);
  EXPECT_NEAR(out[0].S, c.backward ? -3.0 : 3.0, 1e-15);
  EXPECT_NEAR(in[0].get_particles()[0].x, 1.0, 0.0);  // the caller's beam is untouched
  if (rows == 3)
    EXPECT_NEAR(tables[0](1, 0), c.backward ? -2.0 : 1.0, 1e-12);  // after the first element tracked
}
INSTANTIATE_TEST_SUITE_P(Cases, LatticeSamples,
                         ::testing::Values(SampleCase{-1, false, 3}, SampleCase{-1, true, 3}, SampleCase{0, false, 0},
                                           SampleCase{1, false, 2},
                                           // the lattice keeps 2 samples (at S = 3 m forward, at 2 and 3 m
                                           // backward) and the 2 m drift gets one, at its exit, where the
                                           // lattice samples too: one row there
                                           SampleCase{4, false, 2}, SampleCase{4, true, 3}));

// n equal drifts and N schedule points with N dividing n: every (n / N)-th element end is a
// point, whatever the length's binary rounding. Summed one by one, 0.3 m three times is
// 0.8999999999999999 m and 7 S / L = 2.9999999999999996; the chain of 1e5 drifts of 0.1 mm
// drifts 1e-12 of L from the exact points with a plain sum.
struct ScheduleCase {
  int n;       // drifts
  double L;    // [m] each
  int N;       // points (samples, kicks)
  bool backward;
};
class LatticeSchedule : public ::testing::TestWithParam<ScheduleCase> {};
TEST_P(LatticeSchedule, EqualElementsMeetEveryPoint)
{
  const auto c = GetParam();
  auto engine = std::make_shared<CountingEngine>();
  EngineScope scope(engine);
  auto d = drift(c.L);
  Lattice lat;
  for (int i = 0; i < c.n; ++i)
    lat.append_ref(d);
  lat.set_tt_nsteps(c.N);
  lat.set_sc_nsteps(c.N);
  const size_t blocks = Quolvar::tracking_block_size;
  std::vector<MatrixNd> S_by_path;
  for (const size_t block : {size_t(0), Quolvar::default_tracking_block_size}) {  // element by element, in runs
    Quolvar::tracking_block_size = block;
    engine->calls = 0;
    const Beam in(bunch_of({proton(1e6)}));
    const Beam out = c.backward ? lat.btrack(in) : lat.track(in);
    Quolvar::tracking_block_size = blocks;
    const auto tables = lat.get_transport_table("%S");
    ASSERT_EQ(tables.size(), 1u);
    ASSERT_EQ(size_t(tables[0].rows()), size_t(c.N) + 1);  // the entrance and N points
    S_by_path.push_back(tables[0]);
    const double total = c.n * c.L, step = total / c.N, sign = c.backward ? -1.0 : 1.0;
    // the bunch at S = k L / N: a compensated sum of the lengths (a running sum of 1e5 lengths of
    // 0.1 mm ends 1e-11 m short of 10 m), to the rounding of that sum and of k L / N
    for (int k = 0; k <= c.N; ++k)
      EXPECT_NEAR(tables[0](k, 0), sign * k * step, 1e-15 * total) << k;
    EXPECT_NEAR(out[0].S, sign * total, 1e-15 * total);
    EXPECT_EQ(engine->calls, c.N + 1);
    // 1 MeV/m over weights that add up to the length: Px = L / beta [MeV/c], less the slowing of
    // beta_z as the kicks raise the energy, (Px / E)^2 / 2 ~ 1e-10 of it
    const double Px = sign * total / proton(1e6).get_beta();
    EXPECT_NEAR(out[0].get_particles()[0].get_Px_Py_Pz()[0], Px, 1e-9 * std::fabs(Px));
  }
  EXPECT_EQ(S_by_path[0], S_by_path[1]);  // both paths place the bunch alike
}
INSTANTIATE_TEST_SUITE_P(Cases, LatticeSchedule,
                         ::testing::Values(ScheduleCase{7, 0.3, 7, false}, ScheduleCase{7, 0.3, 7, true},
                                           ScheduleCase{5, 0.7, 5, false}, ScheduleCase{49, 0.01, 49, false},
                                           ScheduleCase{10, 0.1, 5, true}, ScheduleCase{100000, 1e-4, 1000, false}));

TEST(LatticeTracking, SpaceChargeKicksAtElementEnds)
{
  auto engine = std::make_shared<CountingEngine>();
  EngineScope scope(engine);
  Lattice lat;
  for (int i = 0; i < 4; ++i)
    lat.append(drift(0.5));
  // N = size: N + 1 kicks, weights L/2N at the ends and L/N inside, summing to L
  lat.set_sc_nsteps(4);
  const Bunch6d out = lat.track(bunch_of({proton(1e6)}));
  EXPECT_EQ(engine->calls, 5);
  // 1 MeV/m over a total weight of 2 m: Px = 2 / beta MeV/c
  EXPECT_NEAR(out.get_particles()[0].get_Px_Py_Pz()[0], 2.0 / proton(1e6).get_beta(), 1e-9);
  engine->calls = 0;
  lat.set_sc_nsteps(1);
  lat.track(bunch_of({proton(100.0)}));
  EXPECT_EQ(engine->calls, 2);

  // no engine: one warning per pass, no kick
  EngineScope none(nullptr);
  const Bunch6d plain = lat.track(bunch_of({proton(100.0)}));
  EXPECT_EQ(plain.get_particles()[0].xp, 0.0);

  // a lattice of length 0 never reaches a new kick point
  Lattice thin;
  thin.append(std::make_shared<Quadrupole>(0.0, 0.0));
  thin.set_sc_nsteps(1);
  thin.set_tt_nsteps(1);
  EngineScope again(engine);
  engine->calls = 0;
  thin.track(bunch_of({proton(100.0)}));
  EXPECT_EQ(engine->calls, 1);  // the entrance kick only (weight 0)
}

TEST(LatticeTracking, InterruptionKeepsWhatWasDone)
{
  Lattice lat;
  lat.append(drift(1.0));
  lat.append(std::make_shared<Failing>(1.0));
  lat.append(drift(1.0));
  Beam out;
  const std::string line = error_line_of([&] { out = lat.track(Beam(bunch_of({proton(100.0, 0.0, 1.0)}))); });
  EXPECT_EQ(line, "error: tracking is interrupted\n");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out[0].S, 1.0, 1e-15);  // the first drift only
  EXPECT_EQ(lat.get_transport_table()[0].rows(), 2);  // incoming beam and after the first drift
}

TEST(LatticeTracking, LostParticlesFromNestedLattices)
{
  auto inner = std::make_shared<Lattice>();
  auto narrow = std::make_shared<Drift>(1.0);
  narrow->set_aperture(0.002, 0.002, "rectangular");  // +-2 mm
  narrow->set_nsteps(4);
  inner->append(drift(0.5));
  inner->append(narrow);
  Lattice outer;
  outer.append(drift(2.0));
  outer.append_ref(inner);
  // x grows by 1 mm per metre: lost at the start of the step where |x| >= 2 mm
  const Bunch6d out = outer.track(bunch_of({proton(100.0, 0.0, 1.0), proton(100.0, 0.0, 0.1)}));
  EXPECT_EQ(out.size(), 1u);
  const MatrixNd lost = outer.get_lost_particles();
  ASSERT_EQ(lost.rows(), 1);
  ASSERT_EQ(lost.cols(), 11);
  EXPECT_NEAR(lost(0, 6), 2.5, 1e-12);  // S_lost [m]: entrance of the narrow drift, in the outer frame
  EXPECT_NEAR(lost(0, 0), 2.5, 1e-12);  // x [mm] where it was stopped
  EXPECT_EQ(inner->get_lost_particles().rows(), 0);
  // an empty beam is harmless
  const Beam none = outer.track(Beam());
  EXPECT_TRUE(none.empty());
}

TEST(LatticeView, StretchesAndMisplacedEnds)
{
  auto lat = std::make_shared<Lattice>();
  std::vector<std::shared_ptr<Drift>> d;
  for (int i = 0; i < 4; ++i) {
    d.push_back(drift(1.0 + i));
    lat->append_ref(d.back());
  }
  const Bunch6d in = bunch_of({proton(100.0)});
  struct ViewCase {
    int start, end;  // indices; -1: an element not in the lattice
    double S;        // [m] tracked length
    bool message;
  };
  auto stranger = drift(9.0);
  for (const ViewCase c : {ViewCase{0, 3, 10.0, false}, ViewCase{1, 1, 2.0, false}, ViewCase{2, 0, 7.0, false},
                           ViewCase{-1, 2, 0.0, true}, ViewCase{1, -1, 9.0, true}}) {
    std::shared_ptr<Element> s = c.start < 0 ? stranger : d[c.start], e = c.end < 0 ? stranger : d[c.end];
    std::unique_ptr<Lattice_view> view;
    const std::string line = error_line_of([&] { view = std::make_unique<Lattice_view>(lat, s, e); });
    EXPECT_EQ(!line.empty(), c.message) << line;
    EXPECT_NEAR(view->track(in).S, c.S, 1e-12) << c.start << " " << c.end;
    EXPECT_NEAR(lat->track(in).S, 10.0, 1e-12);  // the lattice is whole again
  }
  Lattice_view empty(nullptr, d[0], d[1]);
  EXPECT_TRUE(std::isnan(empty.autophase(in)));
  EXPECT_EQ(empty.track(in).size(), 0u);

  // an interrupted stretch leaves the lattice whole
  auto failing = std::make_shared<Failing>(1.0);
  lat->append_ref(failing);
  Lattice_view through(lat, d[3], failing);
  error_line_of([&] { through.track(in); });
  lat->remove_element(failing.get());
  EXPECT_NEAR(lat->track(in).S, 10.0, 1e-12);
}

TEST(LatticeQueries, TypedQueriesFollowPlacementOrder)
{
  auto q = [](double L) { return std::make_shared<Quadrupole>(L, 1.0); };
  auto Q1 = q(1), Q3 = q(3), Q4 = q(4), Q5 = q(5);
  auto L2 = std::make_shared<Lattice>();
  L2->append_ref(Q4);
  L2->append_ref(Q5);
  Lattice lat;
  lat.append_ref(Q1);
  lat.append_ref(L2);
  lat.append_ref(Q3);
  lat.append_ref(std::make_shared<Corrector>(0.0, 1.0, 0.0));
  const auto quads = lat.recursive_get_elements<Quadrupole>();
  ASSERT_EQ(quads.size(), 4u);
  EXPECT_EQ(quads[0], Q1);
  EXPECT_EQ(quads[1], Q4);
  EXPECT_EQ(quads[2], Q5);
  EXPECT_EQ(quads[3], Q3);
  EXPECT_EQ(lat.recursive_get_elements_3d().size(), 6u);
  EXPECT_EQ(lat.recursive_get_elements<Multipole>().size(), 1u);  // the corrector is a multipole
  EXPECT_EQ(lat.recursive_element_count<Corrector>(), 1u);
  EXPECT_EQ(lat.recursive_get_elements<Lattice>().size(), 1u);
  quads[1]->set_strength(42.0);  // acts on the element the lattice tracks
  EXPECT_EQ(Q4->get_strength(), 42.0);

  // positions along the line, nested lattices included
  EXPECT_NEAR(Q5->get_S("entrance"), 1.0 + 4.0, 1e-12);
  EXPECT_NEAR(Q3->get_S("center"), 1.0 + 9.0 + 1.5, 1e-12);
  EXPECT_TRUE(std::isnan(q(1)->get_S()));
}

TEST(ElementPlacement, OperationsThroughTheParentLattice)
{
  Lattice lat;
  auto a = drift(2.0, "a");
  lat.append_ref(a);
  lat.append_ref(a);
  a->set_offsets(0.001, 0.0, 0.0);
  EXPECT_NEAR(lat.get_entries()[0].offset.origin[0], 1.0, 1e-15);  // both entries, in mm
  EXPECT_NEAR(lat.get_entries()[1].offset.origin[0], 1.0, 1e-15);
  EXPECT_NEAR(a->get_offsets().origin[0], 1.0, 1e-15);
  a->set_offsets(Frame(0.0, 2.0, 0.0, Rotation()));  // [mm]
  EXPECT_EQ(lat.get_entries()[0].offset.origin[1], 2.0);  // a frame too reaches both entries
  EXPECT_EQ(lat.get_entries()[1].offset.origin[1], 2.0);
  auto b = drift(1.0, "b");
  a->insert_ref(b);
  EXPECT_EQ(lat[0], b);
  a->replace_with(drift(3.0));
  EXPECT_EQ(lat[1]->get_name(), "a");
}

// A copy of a placed element (copy constructor or clone) is placed nowhere, and an element assigned
// from a placed one stays where it was: neither reaches the source's lattice, also once that
// lattice is gone (the sanitizers see any read of it).
TEST(ElementPlacement, CopiesBelongToNothingAndAssignmentKeepsItsPlace)
{
  auto source = std::make_unique<Lattice>();
  auto a = drift(2.0, "a"), placed = drift(1.0, "placed");
  source->append_ref(a);
  source->append_ref(placed);
  ASSERT_NEAR(placed->get_S("entrance"), 2.0, 1e-15);
  Drift copy(*placed);
  auto clone = placed->clone();
  for (const Element *e : std::initializer_list<const Element *>{&copy, clone.get()}) {
    EXPECT_EQ(e->parent_lattice, nullptr);
    EXPECT_TRUE(std::isnan(e->get_S("entrance")));
  }
  EXPECT_EQ(error_line_of([&] { copy.insert_after(std::make_shared<const Drift>(0.5)); }),
            "error: Element::insert_after() can be called only for elements placed in a Lattice.\n");
  EXPECT_EQ(source->size(), 2u);

  Lattice other;
  other.append_ref(drift(5.0));
  auto target = drift(3.0);
  other.append_ref(target);
  *target = *placed;  // settings of `placed`, place of its own
  EXPECT_EQ(target->parent_lattice, &other);
  EXPECT_NEAR(target->get_S("entrance"), 5.0, 1e-15);
  *placed = *target;
  EXPECT_EQ(placed->parent_lattice, source.get());

  source.reset();  // the copies and the assigned element outlive the source
  EXPECT_TRUE(std::isnan(copy.get_S("entrance")));
  EXPECT_TRUE(std::isnan(clone->get_S("exit")));
  EXPECT_NEAR(target->get_S("exit"), 6.0, 1e-15);
  other.append_ref(clone);
  EXPECT_NEAR(clone->get_S("entrance"), 6.0, 1e-15);
  EXPECT_TRUE(std::isnan(other.survey_S(&copy)));  // an element the lattice does not hold
}

// An element in no lattice (nor volume) refuses each placement operation with its own line.
struct UnplacedCase {
  const char *name;
  std::function<void(Element &)> call;
  const char *line;
};
class UnplacedElement : public ::testing::TestWithParam<UnplacedCase> {};

TEST_P(UnplacedElement, RefusesWithItsOwnLine)
{
  const UnplacedCase &c = GetParam();
  Drift lone(1.0);
  EXPECT_EQ(error_line_of([&] { c.call(lone); }), c.line);
}

namespace {
  const char *const lattice_or_volume = " only for elements placed in a Lattice or in a Volume.\n";
  const std::string used_offsets = std::string("error: Element::set_offsets() can be used") + lattice_or_volume;
  const std::string got_offsets = std::string("error: Element::get_offsets() can be used") + lattice_or_volume;
  const std::string removed = std::string("error: Element::remove() can be called") + lattice_or_volume;
}

INSTANTIATE_TEST_SUITE_P(Operations, UnplacedElement, ::testing::Values(
  UnplacedCase{"set_offsets", [](Element &e) { e.set_offsets(0.001, 0.0, 0.0); }, used_offsets.c_str()},
  UnplacedCase{"set_offsets_frame", [](Element &e) { e.set_offsets(Frame()); }, used_offsets.c_str()},
  UnplacedCase{"get_offsets", [](Element &e) { (void)e.get_offsets(); }, got_offsets.c_str()},
  UnplacedCase{"remove", [](Element &e) { e.remove(); }, removed.c_str()},
  UnplacedCase{"replace_with", [](Element &e) { e.replace_with(std::make_shared<Drift>(2.0)); },
               "error: Element::replace_with() can be called only for elements placed in a Lattice.\n"},
  UnplacedCase{"insert_ref", [](Element &e) { e.insert_ref(std::make_shared<Drift>(2.0)); },
               "error: Element::insert() can be called only for elements placed in a Lattice.\n"},
  UnplacedCase{"insert", [](Element &e) { e.insert(std::make_shared<const Drift>(2.0)); },
               "error: Element::insert() can be called only for elements placed in a Lattice.\n"},
  UnplacedCase{"insert_ref_after",
               [](Element &e) { e.insert_ref_after(std::make_shared<Drift>(2.0), 0, 0, 0, 0, 0, 0); },
               "error: Element::insert_after() can be called only for elements placed in a Lattice.\n"},
  UnplacedCase{"insert_after", [](Element &e) { e.insert_after(std::make_shared<const Drift>(2.0)); },
               "error: Element::insert_after() can be called only for elements placed in a Lattice.\n"}),
  [](const auto &info) { return std::string(info.param.name); });

// Placements, offsets and planes whose displacements or angles are not finite numbers: each
// refusal names the call, the six numbers with their units and what is left as it was, and
// nothing is placed.
struct NonFinitePlacementCase {
  const char *name;
  std::function<size_t()> call;  // the refused call; returns the number of entries after it
  const char *line;
};
class NonFinitePlacement : public ::testing::TestWithParam<NonFinitePlacementCase> {};

TEST_P(NonFinitePlacement, RefusesWithTheSixNumbers)
{
  const NonFinitePlacementCase &c = GetParam();
  size_t entries = 1;
  EXPECT_EQ(error_line_of([&] { entries = c.call(); }), c.line);
  EXPECT_EQ(entries, 0u);
}

namespace {
  const double nan_ = std::numeric_limits<double>::quiet_NaN(), inf_ = std::numeric_limits<double>::infinity();
}

INSTANTIATE_TEST_SUITE_P(Calls, NonFinitePlacement, ::testing::Values(
  NonFinitePlacementCase{"offset", [] {
                           Offset o;
                           o.set_offsets(1.0, nan_, 0, 0, 0, 0, 0, "entrance");
                           return size_t(o.origin[0] != 0.0);
                         },
                         "error: the offsets dx = nan, dy = 0, dz = 0 m, roll = 0, pitch = 0, yaw = 0 rad must be "
                         "finite numbers; the offset is left as it was\n"},
  NonFinitePlacementCase{"lattice", [] {
                           Lattice l;
                           l.append_ref(std::make_shared<Drift>(1.0), 0, inf_, 0, 0, 0, 0);
                           return l.size();
                         },
                         "error: Lattice: the placement dx = 0, dy = inf, dz = 0 m, roll = 0, pitch = 0, yaw = 0 rad "
                         "must be finite numbers; nothing is placed\n"},
  NonFinitePlacementCase{"volume", [] {
                           Volume v;
                           v.add_ref(std::make_shared<Drift>(1.0), 0, 0, 0, 0, nan_, 0);
                           return v.size();
                         },
                         "error: Volume::add_ref(): the placement x = 0, y = 0, z = 0 m, roll = 0, pitch = nan, "
                         "yaw = 0 rad must be finite numbers; nothing is placed\n"},
  NonFinitePlacementCase{"plane", [] {
                           Volume v;
                           const double z = v.get_s1().origin[2];  // [mm]
                           v.set_s1(0, 0, 1, 0, 0, -inf_);
                           return size_t(v.get_s1().origin[2] != z);
                         },
                         "error: Volume::set_s1(): the plane x = 0, y = 0, z = 1 m, roll = 0, pitch = 0, yaw = -inf "
                         "rad must be finite numbers; the plane stays as it was\n"}),
  [](const auto &info) { return std::string(info.param.name); });

// A FODO cell tracked with test particles gives the one-period matrix whose Twiss functions
// match those of the product of the analytic thick-lens matrices; particles on the matched
// ellipse stay on it.
TEST(LatticePhysics, FodoPeriodicTwiss)
{
  const double Pc = 100.0, k = 3.0, Lq = 0.2, Ld = 1.0;  // [MeV/c], [1/m^2], [m], [m]
  Lattice cell;
  cell.append(std::make_shared<Quadrupole>(Lq, Pc, k));
  cell.append(drift(Ld));
  cell.append(std::make_shared<Quadrupole>(Lq, Pc, -k));
  cell.append(drift(Ld));

  auto lens = [](double K, double L) {
    const double s = std::sqrt(std::fabs(K));
    if (K > 0)
      return std::array<double, 4>{std::cos(s * L), std::sin(s * L) / s, -s * std::sin(s * L), std::cos(s * L)};
    return std::array<double, 4>{std::cosh(s * L), std::sinh(s * L) / s, s * std::sinh(s * L), std::cosh(s * L)};
  };
  auto mul = [](const std::array<double, 4> &A, const std::array<double, 4> &B) {
    return std::array<double, 4>{A[0] * B[0] + A[1] * B[2], A[0] * B[1] + A[1] * B[3], A[2] * B[0] + A[3] * B[2],
                                 A[2] * B[1] + A[3] * B[3]};
  };
  const std::array<double, 4> D{1, Ld, 0, 1};
  const auto Mx = mul(D, mul(lens(-k, Lq), mul(D, lens(k, Lq))));
  const double cos_mu = 0.5 * (Mx[0] + Mx[3]);
  ASSERT_LT(std::fabs(cos_mu), 1.0);
  const double sin_mu = std::sqrt(1 - cos_mu * cos_mu) * (Mx[1] > 0 ? 1 : -1);
  const double beta = Mx[1] / sin_mu, alpha = (Mx[0] - Mx[3]) / (2 * sin_mu);  // [m], []

  // one-period matrix from tracking (mm, mrad)
  const Bunch6d out =
      cell.track(bunch_of({proton(Pc), proton(Pc, 1.0, 0.0), proton(Pc, 0.0, 1.0)}));
  const auto &p = out.get_particles();
  const double M11 = p[1].x, M21 = p[1].xp, M12 = p[2].x, M22 = p[2].xp;  // [1], [1/m], [m], [1]
  EXPECT_NEAR(M11, Mx[0], 1e-12);
  EXPECT_NEAR(M12, Mx[1], 1e-12);
  EXPECT_NEAR(M21, Mx[2], 1e-12);
  EXPECT_NEAR(M22, Mx[3], 1e-12);
  EXPECT_NEAR(M11 * M22 - M12 * M21, 1.0, 1e-12);
  EXPECT_NEAR(M12 / sin_mu, beta, 1e-12);
  EXPECT_NEAR((M11 - M22) / (2 * sin_mu), alpha, 1e-12);

  // particles on the matched ellipse gamma x^2 + 2 alpha x x' + beta x'^2 = eps stay on it
  const double gamma = (1 + alpha * alpha) / beta, eps = 1.0;  // [mm mrad]
  std::vector<Particle> ring;
  for (int i = 0; i < 12; ++i) {
    const double phi = 2 * M_PI * i / 12;
    const double x = std::sqrt(eps * beta) * std::cos(phi);
    const double xp = -std::sqrt(eps / beta) * (alpha * std::cos(phi) + std::sin(phi));
    ring.push_back(proton(Pc, x, xp));
  }
  const Bunch6d turned = cell.track(bunch_of(ring));
  for (const Particle &q : turned.get_particles())
    EXPECT_NEAR(gamma * q.x * q.x + 2 * alpha * q.x * q.xp + beta * q.xp * q.xp, eps, 1e-9);
}

TEST(LatticeTracking, AutophaseScalesMagnetsToTheFirstBunch)
{
  Lattice lat;
  auto q = std::make_shared<Quadrupole>(0.5, std::numeric_limits<double>::quiet_NaN(), 2.0);
  lat.append_ref(q);
  // a first bunch without particles gives no reference: the magnet stays unphased
  Beam beam;
  beam.append(Bunch6d());
  beam.append(bunch_of({proton(1000.0, 1.0)}));
  lat.track(beam);
  EXPECT_TRUE(q->needs_autophase());
  // the first particle through, with the quadrupole phased to P/Q = 1000: K = 2 /m^2
  EXPECT_DOUBLE_EQ(lat.autophase(bunch_of({proton(1000.0, 1.0)})), 1000.0);
  EXPECT_DOUBLE_EQ(q->get_strength(), 1000.0);
  EXPECT_NEAR(lat.track(bunch_of({proton(1000.0, 1.0)})).get_particles()[0].x, std::cos(std::sqrt(2.0) * 0.5), 1e-14);  // thick map
  EXPECT_TRUE(std::isnan(lat.autophase(Bunch6d())));
}

// Phasing needs a reference: a bunch without a good particle is refused with a line and leaves
// the magnet unphased and the previous tracking's lost particles in place; a bunch that the
// lattice loses entirely gives no momentum, and says so.
TEST(LatticeTracking, AutophaseWithoutAParticleFailsWithALine)
{
  struct PhaseCase {
    const char *what;
    std::vector<Particle> particles;
    bool refused;         // before any tracking
    bool phased;          // a particle reached the magnet
    const char *message;  // "" for none
  };
  Particle lost = proton(1000.0), decayed = proton(1000.0), outside = proton(1000.0, 20.0);  // x [mm]
  lost.lost_at(0.0);       // [m]
  decayed.lifetime = 0.0;  // [mm/c]
  const char *no_good = "Lattice::autophase(): the bunch has no good particle to phase the lattice with";
  const char *none_through = "Lattice::autophase(): no particle of the bunch came through the lattice";
  for (const PhaseCase &c : {PhaseCase{"empty", {}, true, false, no_good},
                             PhaseCase{"lost", {lost, lost}, true, false, no_good},
                             PhaseCase{"decayed", {decayed}, true, false, no_good},
                             PhaseCase{"scraped", {outside}, false, false, none_through},
                             PhaseCase{"through", {outside, proton(1000.0)}, false, true, ""}}) {
    // a drift that scrapes beyond 10 mm, then a magnet to be phased
    Lattice lat;
    auto d = drift(1.0);
    d->set_aperture(0.01);  // [m]
    lat.append_ref(d);
    auto q = std::make_shared<Quadrupole>(0.5, std::numeric_limits<double>::quiet_NaN(), 2.0);  // [m], -, [1/m^2]
    lat.append_ref(q);
    lat.track(bunch_of({proton(1000.0, 30.0)}));  // a lost particle to keep
    double P = 0.0;  // [MeV/c]
    const std::string line = error_line_of([&] { P = lat.autophase(bunch_of(c.particles)); });
    if (*c.message == 0) {
      EXPECT_EQ(line, "") << c.what;
      EXPECT_DOUBLE_EQ(P, 1000.0) << c.what;
    } else {
      EXPECT_NE(line.find(c.message), std::string::npos) << c.what << ": " << line;
      EXPECT_TRUE(std::isnan(P)) << c.what;
    }
    EXPECT_EQ(q->needs_autophase(), !c.phased) << c.what;
    if (c.refused) {  // the lost particle of the previous tracking, still there
      ASSERT_EQ(lat.get_lost_particles().rows(), 1) << c.what;
      EXPECT_EQ(lat.get_lost_particles()(0, 0), 30.0) << c.what;
    }
    // tracking such a bunch phases nothing either: a field whose reference time is unset keeps
    // it unset (an average over no particle would set it to 0)
    if (c.refused) {
      Lattice line;
      auto field = std::make_shared<TimeDependent_Field>(0.1);  // [m]
      line.append_ref(field);
      line.track(bunch_of(c.particles));
      EXPECT_TRUE(field->t0_is_unset()) << c.what;
    }
  }
}

TEST(LatticeTracking, MisalignedQuadrupoleSteers)
{
  // a thin quadrupole K1L = 2 /m displaced by +1 mm kicks a particle on the axis by +2 mrad
  // (it sits at x = -1 mm in the magnet); placed at "center" of a zero-length magnet too
  for (const char *reference : {"entrance", "center", "exit"}) {
    Lattice lat;
    lat.append(std::make_shared<Quadrupole>(0.0, 2.0 * 100.0), 0.001, 0.0, 0.0, reference);
    const Particle p = lat.track(bunch_of({proton(100.0)})).get_particles()[0];
    EXPECT_NEAR(p.xp, 2.0, 1e-12) << reference;
    EXPECT_NEAR(p.x, 0.0, 1e-12) << reference;
  }
}

TEST(LatticeTracking, LatticeLevelCollectiveEffectsAtElementEnds)
{
  // drifts of 1 m and 3 m, two kicks requested: trunc(2 S / 4) grows at the element ends where
  // S reaches 2 m or more; forward only at the exit (S = 4), backward after the 3 m drift too
  struct Case {
    bool backward;
    std::vector<double> S, dS;  // [mm] positions from the lattice entrance and signed weights
  };
  for (const Case &c : {Case{false, {0.0, 4000.0}, {2000.0, 2000.0}},
                        Case{true, {4000.0, 1000.0, 0.0}, {-1500.0, -2000.0, -500.0}}}) {
    RecordingEffect effect;
    auto lat = std::make_shared<Lattice>();
    lat->append(drift(1.0));
    lat->append(drift(3.0));
    lat->add_collective_effect(std::make_shared<RecordingEffect>(effect));
    lat->set_cfx_nsteps(2);
    const Bunch6d in = bunch_of({proton(1e6)});
    const Bunch6d out = c.backward ? lat->btrack(in) : lat->track(in);
    EXPECT_EQ(effect.log->S, c.S) << c.backward;
    EXPECT_EQ(effect.log->dS, c.dS) << c.backward;
    // 1 MeV/m over weights summing to -+L = 4 m: dPy = 4 / beta
    const double beta = proton(1e6).get_beta();
    EXPECT_NEAR(out.get_particles()[0].get_Px_Py_Pz()[1], (c.backward ? -4.0 : 4.0) / beta, 1e-9);
  }
}

TEST(LatticePlacement, AssignmentFromANestedLatticeThatItReleases)
{
  // the outer lattice is assigned its only nested lattice, which the assignment releases
  auto outer = std::make_shared<Lattice>();
  {
    auto inner = std::make_shared<Lattice>();
    inner->append(drift(2.5));
    outer->append_ref(inner);
  }
  const Lattice &inner = static_cast<const Lattice &>(*(*outer)[0]);
  *outer = inner;
  EXPECT_EQ(outer->size(), 1u);
  EXPECT_DOUBLE_EQ(outer->get_length(), 2.5);
  EXPECT_EQ((*outer)[0]->parent_lattice, outer.get());
}

// Ctrl-C between the elements of a lattice (and of a lattice nested in it) stops the tracking
// with the interrupt itself, which reaches the caller without an error line: nobody's error.
TEST(LatticeInterrupt, ReachesTheCallerWithoutAnErrorLine)
{
  static int checks_left;
  Quolvar::set_interrupt_check([] { return --checks_left < 0; });
  for (const int n : {0, 1, 3}) {
    checks_left = n;
    auto inner = std::make_shared<Lattice>();
    inner->append(std::make_shared<Quadrupole>(0.1, 0.0));
    inner->append(std::make_shared<Quadrupole>(0.1, 0.0));
    Lattice outer;
    outer.append(std::make_shared<Quadrupole>(0.1, 0.0));
    outer.append(inner);
    outer.append(std::make_shared<Quadrupole>(0.1, 0.0));
    Bunch6d b(1);
    b.get_particles()[0] = test_particles::proton(100.0);
    bool interrupted = false;
    const std::string err = captured_errors([&] {
      try {
        outer.track(Beam(b));
      } catch (const Quolvar::Interrupted &) {
        interrupted = true;
      }
    });
    EXPECT_TRUE(interrupted) << n;
    EXPECT_EQ(err, "") << n;
  }
  Quolvar::set_interrupt_check(nullptr);
}
