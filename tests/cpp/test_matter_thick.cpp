// Thick targets whose answer must not depend on the kick count: electrons through radiation
// lengths of tungsten, where the additive collision loss and the multiplicative radiation follow
// each other along the path, and the lateral spread of protons through a thick slab.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "Absorber.hh"
#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "ConstantField.hh"
#include "Lattice.hh"
#include "Material.hh"
#include "Quolvar.hh"
#include "RangeTable.hh"
#include "StoppingPower.hh"
#include "Volume.hh"
#include "matter_beams.hh"
#include "rng.hh"
#include "test_support.hh"

namespace {
  const double me = Quolvar::electronmass;

  // The stopped share and the moments of the kinetic energy of the particles through.
  struct Outcome {
    size_t n = 0, through = 0;
    double mean = 0.0, m2 = 0.0, m4 = 0.0;  // [MeV], [MeV^2], [MeV^4] (central)
    double stopped() const { return 1.0 - double(through) / double(n); }
    // standard errors of the stopped share, the mean and the variance
    double stopped_error() const { return std::sqrt(stopped() * (1.0 - stopped()) / double(n)); }
    double mean_error() const { return std::sqrt(m2 / double(through)); }
    double variance_error() const { return std::sqrt((m4 - m2 * m2) / double(through)); }
  };
  Outcome outcome(const Bunch6d &out, size_t n, double mass)
  {
    Outcome o;
    o.n = n;
    std::vector<double> T;
    for (const Particle &p : out.get_particles())
      if (p.is_valid())
        T.push_back(std::hypot(mass, p.Pc) - mass);
    o.through = T.size();
    for (double t : T)
      o.mean += t / double(T.size());
    for (double t : T) {
      const double d2 = (t - o.mean) * (t - o.mean);
      o.m2 += d2 / double(T.size());
      o.m4 += d2 * d2 / double(T.size());
    }
    return o;
  }
}

// 1 GeV electrons through 3 X0 of tungsten, stopping power and straggling (collision and
// bremsstrahlung) on, scattering off (its turns past a right angle would add losses of their
// own): the stopped share (about 23 %), the mean and the variance of the survivors' kinetic
// energy agree at 1, 10 and 100 kicks within four standard errors of each difference (2e4
// electrons each). The share was 28 / 25 / 23 % when each step radiated from its start energy
// and stopped every electron beyond its mean range.
TEST(ThickTarget, ElectronsStopAndRadiateAlikeAtAnyKickCount)
{
  const size_t n = 20000;
  const double T = 1000.0, L = 3.0 * Material("tungsten").X0 / 100.0;  // [MeV], [m]
  std::vector<Outcome> outcomes;
  for (int kicks : {1, 10, 100}) {
    auto a = std::make_shared<Absorber>(L, "tungsten");
    a->disable_multiple_coulomb_scattering();
    a->set_cfx_nsteps(kicks);
    Lattice lattice;
    lattice.append_ref(a);
    Quolvar::rng_set_seed(40 + uint64_t(kicks));
    outcomes.push_back(outcome(lattice.track(lattice_beam(me, -1.0, T, n)), n, me));
  }
  const Outcome &fine = outcomes.back();
  EXPECT_NEAR(fine.stopped(), 0.23, 0.02);  // the thin-step answer, for orientation
  for (size_t k = 0; k + 1 < outcomes.size(); ++k) {
    const Outcome &o = outcomes[k];
    EXPECT_NEAR(o.stopped(), fine.stopped(), 4.0 * std::hypot(o.stopped_error(), fine.stopped_error())) << k;
    EXPECT_NEAR(o.mean, fine.mean, 4.0 * std::hypot(o.mean_error(), fine.mean_error())) << k;
    EXPECT_NEAR(o.m2, fine.m2, 4.0 * std::hypot(o.variance_error(), fine.variance_error())) << k;
  }
}

// ---- the lateral spread of a thick slab ---------------------------------------------------------

namespace {
  constexpr double proton_mass = 938.27208816;  // [MeV/c^2]

  // Half the central 68.3 % interval: the core width, insensitive to a single-scattering tail.
  double core_of(std::vector<double> v)
  {
    std::sort(v.begin(), v.end());
    return 0.5 * (v[size_t(0.8415 * double(v.size()))] - v[size_t(0.1585 * double(v.size()))]);
  }
}

// 200 MeV protons through 10 cm of water (every effect on): the core width of x at the exit is
// the same at 1 and 50 kicks within 3 % (the displacement inside a stretch is drawn with its
// angle; it was 21 % wider at one kick when a kick's angle alone moved the particle), and it
// agrees within 3 % with Fermi and Eyges' width for the exit angle of the same run,
// theta sqrt(int (L - s)^2 w ds / int w ds) with the scattering power w ~ 1 / (p beta)^2 along the
// slowing (1e5 protons: the cores are known to about 0.3 %).
TEST(ThickTarget, LateralSpreadIsTheSameAtOneKickAsAtMany)
{
  QUOLVAR_LARGE_SAMPLE();
  const size_t n = 100000;
  const double T = 200.0, L = 0.1;  // [MeV], [m]
  std::vector<double> x_core, angle_core;
  for (int kicks : {1, 50}) {
    auto a = std::make_shared<Absorber>(L, "water");
    a->set_cfx_nsteps(kicks);
    Lattice lattice;
    lattice.append_ref(a);
    Quolvar::rng_set_seed(60 + uint64_t(kicks));
    const Bunch6d out = lattice.track(lattice_beam(proton_mass, 1.0, T, n));
    std::vector<double> x, xp;
    for (const Particle &p : out.get_particles())
      if (p.is_valid())
        x.push_back(p.x), xp.push_back(p.xp);
    ASSERT_GT(x.size(), n - 10);
    x_core.push_back(core_of(x));       // [mm]
    angle_core.push_back(core_of(xp));  // [mrad]
  }
  EXPECT_NEAR(x_core[0] / x_core[1], 1.0, 0.03);
  // Fermi-Eyges over the slowing: the weight 1 / (p beta)^2 at depth s from the range table
  StoppingPower sp("water");
  const RangeTable *table = sp.find_range_table(proton_mass, 1.0);
  const int pieces = 400;
  double moment0 = 0.0, moment2 = 0.0;
  for (int k = 0; k < pieces; ++k) {
    const double s = (k + 0.5) * L / pieces;
    const double Ts = sp.step_kinetic(table, proton_mass, 1.0, T, s, 0);
    const double pb = Ts * (Ts + 2.0 * proton_mass) / (Ts + proton_mass);
    moment0 += 1.0 / (pb * pb), moment2 += (L - s) * (L - s) / (pb * pb);
  }
  for (size_t k = 0; k < 2; ++k) {
    const double fermi_eyges = angle_core[k] * std::sqrt(moment2 / moment0);  // [mrad m] = [mm]
    EXPECT_NEAR(x_core[k] / fermi_eyges, 1.0, 0.03) << (k ? "50 kicks" : "1 kick");
  }
}

// The same target in a volume, kicked once and three times per crossing: the stopped share and the
// survivors' mean kinetic energy agree with a lattice of 100 kicks within four standard errors of
// each difference (1e4 electrons each).
TEST(ThickTarget, AVolumeStopsAndRadiatesAsALattice)
{
  const size_t n = 10000;
  const double T = 1000.0, L = 3.0 * Material("tungsten").X0 / 100.0;  // [MeV], [m]
  const double beta = momentum_of(me, T) / (T + me);
  auto absorber = [L] {
    auto a = std::make_shared<Absorber>(L, "tungsten");
    a->disable_multiple_coulomb_scattering();
    return a;
  };
  auto lattice_absorber = absorber();
  lattice_absorber->set_cfx_nsteps(100);
  Lattice lattice;
  lattice.append_ref(lattice_absorber);
  Quolvar::rng_set_seed(50);
  const Outcome reference = outcome(lattice.track(lattice_beam(me, -1.0, T, n)), n, me);
  for (double kicks : {1.0, 3.0}) {
    Volume v;
    v.add_ref(std::make_shared<Drift>(L + 0.02), 0.0, 0.0, 0.0);
    v.add_ref(absorber(), 0.0, 0.0, 0.01);  // from z = 10 mm, the beam starting at 5 mm
    TrackingOptions o;
    o.odeint_algorithm = "analytic";
    o.cfx_dt_mm = 1e3 * L / beta / kicks;
    o.t_max_mm = 1e3 * (L + 0.01) / beta;  // to 5 mm past the slab
    Quolvar::rng_set_seed(51 + uint64_t(kicks));
    const Bunch6dT out = v.track(volume_beam(me, -1.0, T, n), o);
    Outcome o_v;
    o_v.n = n;
    std::vector<double> kinetic;
    for (const ParticleT &p : out.get_particles())
      if (p.is_valid() && p.Z > 10.0 + 1e3 * L)
        kinetic.push_back(p.get_total_energy() - me);
    o_v.through = kinetic.size();
    for (double t : kinetic)
      o_v.mean += t / double(kinetic.size());
    for (double t : kinetic)
      o_v.m2 += (t - o_v.mean) * (t - o_v.mean) / double(kinetic.size());
    EXPECT_NEAR(o_v.stopped(), reference.stopped(), 4.0 * std::hypot(o_v.stopped_error(), reference.stopped_error()))
      << kicks;
    EXPECT_NEAR(o_v.mean, reference.mean, 4.0 * std::hypot(o_v.mean_error(), reference.mean_error())) << kicks;
  }
}

namespace {
  // The particles (all of them, lost ones included) after one passage of the element alone, from
  // the same seed.
  std::vector<Particle> passage(Element &e, size_t n, uint64_t seed, const MediumContext &medium = MediumContext())
  {
    Beam beam(lattice_beam(me, -1.0, 1.0, n));
    Quolvar::rng_set_seed(seed);
    e.track_beam(beam, false, medium);
    return beam[0].get_particles();
  }
  bool same_bits(const std::vector<Particle> &a, const std::vector<Particle> &b)
  {
    if (a.size() != b.size())
      return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].x != b[i].x || a[i].xp != b[i].xp || a[i].Pc != b[i].Pc || a[i].t != b[i].t ||
          !(a[i].S_lost == b[i].S_lost || (std::isnan(a[i].S_lost) && std::isnan(b[i].S_lost))))
        return false;
    return true;
  }
}

// The medium before an element is what its caller tells it for the passage, and nothing else: 1 MeV
// electrons through 0.1 mm of lead (about a sixth of their range, a third turned back) take the
// depth of lead a lattice would give before it (another 0.1 mm: the turned back go on in it) only
// in the call that tells it; a context that names another element changes nothing, and the next
// call without one finds a slab of its own again, to the bit.
TEST(MediumContext, TheDepthBeforeComesWithTheCallAndOnlyForItsElement)
{
  const size_t n = 300;
  const double L = 1e-4;  // [m]
  // lead: X0 [cm], Z, A [g/mol], density [g/cm^3], I [eV]
  auto slab = std::make_shared<Absorber>(L, 0.5612, 82.0, 207.2, 11.35, 823.0);
  auto other = std::make_shared<Absorber>(L, 0.5612, 82.0, 207.2, 11.35, 823.0);
  slab->set_cfx_nsteps(5);
  const std::vector<Particle> alone = passage(*slab, n, 11);
  const std::vector<Particle> after_lead = passage(*slab, n, 11, MediumContext{slab.get(), 0.0, L});
  const std::vector<Particle> named_other = passage(*slab, n, 11, MediumContext{other.get(), 0.0, L});
  EXPECT_FALSE(same_bits(after_lead, alone));  // the turned-back electrons go on in the lead before
  EXPECT_TRUE(same_bits(named_other, alone));
  EXPECT_TRUE(same_bits(passage(*slab, n, 11), alone));
}

namespace {
  std::shared_ptr<Absorber> lead_slab(double L, int kicks)  // L [m]
  {
    // lead: X0 [cm], Z, A [g/mol], density [g/cm^3], I [eV]
    auto slab = std::make_shared<Absorber>(L, 0.5612, 82.0, 207.2, 11.35, 823.0);
    slab->set_cfx_nsteps(kicks);
    return slab;
  }
  // The particles out of a lattice's run and the table of its lost ones.
  struct LatticeRun {
    std::vector<Particle> out;
    MatrixNd lost;
    bool operator==(const LatticeRun &o) const
    {
      return same_bits(out, o.out) && lost.rows() == o.lost.rows() && lost.cols() == o.lost.cols() &&
             (lost.array() == o.lost.array() || (lost.array().isNaN() && o.lost.array().isNaN())).all();
    }
  };
  LatticeRun run(Lattice &lattice, size_t n, uint64_t seed)
  {
    Quolvar::rng_set_seed(seed);
    std::vector<Particle> out = lattice.track(lattice_beam(me, -1.0, 1.0, n)).get_particles();
    return LatticeRun{out, lattice.get_lost_particles()};
  }
}

// A lattice tells each element the medium before it in the call that tracks it: 1 MeV electrons
// through two adjacent slabs of lead (0.05 and 0.1 mm; about a third of those turned back in
// the second go on in the first) come out of the lattice as out of the two slabs tracked one
// after the other, the second told the first's depth in its call, to the bit.
TEST(MediumContext, ALatticeTellsWhatAnElementTrackedOnItsOwnIsTold)
{
  const size_t n = 300;
  const double L1 = 5e-5, L2 = 1e-4;  // [m]
  auto first = lead_slab(L1, 3), second = lead_slab(L2, 5);
  Lattice lattice;
  lattice.append_ref(first);
  lattice.append_ref(second);
  Quolvar::rng_set_seed(13);
  const Bunch6d out = lattice.track(lattice_beam(me, -1.0, 1.0, n));

  Beam beam(lattice_beam(me, -1.0, 1.0, n));
  Quolvar::rng_set_seed(13);
  first->track_beam(beam, false);
  second->track_beam(beam, false, MediumContext{second.get(), 0.0, L1});
  const std::vector<Particle> by_hand = beam[0].get_particles();
  // (the lattice keeps its good particles, not in their order)
  auto good_by_id = [](const std::vector<Particle> &all) {
    std::vector<Particle> good;
    std::copy_if(all.begin(), all.end(), std::back_inserter(good), [](const Particle &p) { return p.is_valid(); });
    std::sort(good.begin(), good.end(), [](const Particle &a, const Particle &b) { return a.get_id() < b.get_id(); });
    return good;
  };
  EXPECT_GT(lattice.get_lost_particles().rows(), 0);  // (some turned back)
  EXPECT_TRUE(same_bits(good_by_id(out.get_particles()), good_by_id(by_hand)));
  // without the depth before, the turned-back electrons leave through the second slab's entrance
  Beam alone(lattice_beam(me, -1.0, 1.0, n));
  Quolvar::rng_set_seed(13);
  first->track_beam(alone, false);
  second->track_beam(alone, false);
  EXPECT_FALSE(same_bits(alone[0].get_particles(), by_hand));
}

// One element object in two lattices, after lead in one (where it continues the slab) and alone
// in the other: tracked in turn, each lattice gives, to the bit, what it gives with an element of
// its own, whichever ran before; the depth one lattice gives the element is not seen by the other.
TEST(MediumContext, AnElementSharedByTwoLatticesTakesEachLatticesMedium)
{
  const size_t n = 200;
  const double L = 1e-4;  // [m]
  auto shared = lead_slab(L, 4);
  Lattice after_lead, alone;
  after_lead.append_ref(lead_slab(L, 4));
  after_lead.append_ref(shared);
  alone.append_ref(shared);
  Lattice after_lead_own, alone_own;
  after_lead_own.append_ref(lead_slab(L, 4));
  after_lead_own.append_ref(lead_slab(L, 4));
  alone_own.append_ref(lead_slab(L, 4));
  const LatticeRun want_after_lead = run(after_lead_own, n, 21), want_alone = run(alone_own, n, 22);
  ASSERT_FALSE(run(alone_own, n, 21) == want_after_lead);  // (the two lattices differ)
  for (int turn = 0; turn < 2; ++turn) {
    EXPECT_TRUE(run(alone, n, 22) == want_alone) << turn;
    EXPECT_TRUE(run(after_lead, n, 21) == want_after_lead) << turn;
    EXPECT_TRUE(run(alone, n, 22) == want_alone) << turn;
  }
}
