// Collective-effect kicks stand for the length (or time) of their share of the element: random
// effects give the variance of the whole element whatever the number of kicks, in an element,
// in the kicks of a lattice and in a volume.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ConstantField.hh"
#include "EnergyStraggling.hh"
#include "IncoherentSynchrotronRadiation.hh"
#include "Lattice.hh"
#include "Material.hh"
#include "MultipleCoulombScattering.hh"
#include "Quolvar.hh"
#include "StoppingPower.hh"
#include "Volume.hh"
#include "VolumePaths.hh"
#include "rng.hh"

namespace {
  constexpr double proton_mass = 938.272;   // [MeV/c^2]
  constexpr double carbon_mass = 11174.86;  // [MeV/c^2] a carbon-12 nucleus
  constexpr double slab = 0.1;              // [m] of beryllium
  // 1e5 particles, 3e4 where 100 kicks make the tracking slow
  size_t particles_for(int kicks) { return kicks >= 100 ? 30000 : 100000; }

  const Material beryllium("beryllium");

  Bunch6d copies(double mass, double Q, double Pc, size_t n)
  {
    std::vector<Particle> v(n, Particle(0.0, 0.0, 0.0, 0.0, 0.0, Pc));
    for (size_t i = 0; i < n; ++i) {
      v[i].mass = mass, v[i].Q = Q, v[i].N = 1.0;
      v[i].set_id(int(i) + 1);
    }
    Bunch6d b;
    b.append(v);
    return b;
  }

  // Gaussian Highland scattering. Without the logarithmic term the width squared is linear in
  // the thickness, so the whole slab has theta0^2 = (13.6 MeV / (beta c p))^2 L / X0; with it,
  // the term is that of the whole slab (the length of the element holding the effect) and each
  // step takes its share of the width squared.
  std::shared_ptr<CollectiveEffect> highland(bool log_term = false)
  {
    auto e = std::make_shared<MultipleCoulombScattering>(beryllium);
    e->disable_wentzel_model();
    e->disable_fruehwirth_model();
    if (log_term)
      e->enable_log_term();
    else
      e->disable_log_term();
    return e;
  }

  // The tracked particles and what the whole slab gives them.
  struct Probe {
    double mass, Q, Pc;
  };
  // 1 GeV/c protons for the scattering.
  constexpr Probe scattering_probe{proton_mass, 1.0, 1000.0};
  // Carbon ions at beta^2 = 0.1: even a hundredth of the slab has kappa = xi / T_max > 10, so
  // every kick draws from the Gaussian of Bohr's variance and the check is on the bookkeeping
  // alone (the ions keep their energy: no stopping power here).
  const Probe straggling_probe{carbon_mass, 6.0, carbon_mass * std::sqrt(0.1 / 0.9)};

  double theta0_highland(const Probe &p, double L, bool log_term = false)  // [rad]
  {
    const double E = std::hypot(p.mass, p.Pc), beta = p.Pc / E, x = 100.0 * L / beryllium.X0;
    const double log_factor = log_term ? 1.0 + 0.038 * std::log(x * p.Q * p.Q / (beta * beta)) : 1.0;
    return 13.6 * p.Q / (beta * p.Pc) * std::sqrt(x) * log_factor;
  }
  double bohr_variance(const Probe &p, double L)  // [MeV^2]
  {
    const double E = std::hypot(p.mass, p.Pc), beta2 = p.Pc * p.Pc / (E * E), gamma = E / p.mass;
    const double xi_factor = 0.1535374638681406;  // [MeV cm^2/mol]
    return 2.0 * Quolvar::electronmass * xi_factor * p.Q * p.Q * beryllium.density * beryllium.Z_A * (100.0 * L) *
           gamma * gamma * (1.0 - 0.5 * beta2);
  }

  double rms_angle(const Bunch6d &b)  // [rad], both planes about zero
  {
    double s = 0.0;
    for (const Particle &p : b.get_particles())
      s += p.xp * p.xp + p.yp * p.yp;
    return 1e-3 * std::sqrt(s / (2.0 * double(b.size())));
  }
  double energy_variance(const Bunch6d &b)  // [MeV^2]
  {
    double s = 0.0, s2 = 0.0;
    for (const Particle &p : b.get_particles()) {
      const double E = std::hypot(p.mass, p.Pc);
      s += E, s2 += E * E;
    }
    const double n = double(b.size()), m = s / n;
    return (s2 - n * m * m) / (n - 1.0);
  }

  enum class Carrier { ELEMENT, LATTICE };
  enum class Effect { SCATTERING, SCATTERING_LOG, STRAGGLING };
  bool scatters(Effect e) { return e != Effect::STRAGGLING; }
  const char *effect_name(Effect e)
  {
    return e == Effect::SCATTERING ? "Highland" : e == Effect::SCATTERING_LOG ? "HighlandLog" : "Bohr";
  }
  struct KickCase {
    Carrier carrier;
    Effect effect;
    int kicks;
  };
  std::string name_of(const testing::TestParamInfo<KickCase> &info)
  {
    const KickCase &c = info.param;
    return std::string(c.carrier == Carrier::ELEMENT ? "Element" : "Lattice") + effect_name(c.effect) +
           std::to_string(c.kicks);
  }

  class WholeSlab : public testing::TestWithParam<KickCase> {};
}

// The slab as an element carrying the effect (k kicks), or as a lattice of 100 drifts carrying
// it at the lattice's k kicks. Tolerances: the rms of 2n projected angles has a relative error
// of 1/sqrt(4n), the variance of n energies sqrt(2/n): 0.16 % and 0.45 % for 1e5 particles,
// 0.29 % and 0.82 % for 3e4, so 1.5 % and 3 % are at least 3.7 sigma; the kicks add no error of
// their own (the widths squared are linear in the step).
TEST_P(WholeSlab, RandomKicksAddUpToTheWholeSlab)
{
  const KickCase c = GetParam();
  const bool scattering = scatters(c.effect), log_term = c.effect == Effect::SCATTERING_LOG;
  std::shared_ptr<CollectiveEffect> effect =
    scattering ? highland(log_term) : std::static_pointer_cast<CollectiveEffect>(std::make_shared<EnergyStraggling>(beryllium));
  const Probe probe = scattering ? scattering_probe : straggling_probe;
  auto lattice = std::make_shared<Lattice>();  // shared: the effects it holds know its length
  if (c.carrier == Carrier::ELEMENT) {
    auto drift = std::make_shared<Drift>(slab);
    drift->set_cfx_nsteps(c.kicks);
    drift->add_collective_effect(effect);
    lattice->append_ref(drift);
  } else {
    for (int i = 0; i < 100; ++i)
      lattice->append_ref(std::make_shared<Drift>(slab / 100.0));
    lattice->add_collective_effect(effect);
    lattice->set_cfx_nsteps(c.kicks);
  }
  Quolvar::rng_set_seed(20261213);
  const size_t n = particles_for(c.kicks);
  const Bunch6d out = lattice->track(copies(probe.mass, probe.Q, probe.Pc, n));
  ASSERT_EQ(out.size(), n);
  if (scattering)
    EXPECT_NEAR(rms_angle(out) / theta0_highland(probe, slab, log_term), 1.0, 0.015);
  else
    EXPECT_NEAR(energy_variance(out) / bohr_variance(probe, slab), 1.0, 0.03);
}

INSTANTIATE_TEST_SUITE_P(
  Kicks, WholeSlab,
  testing::Values(KickCase{Carrier::ELEMENT, Effect::SCATTERING, 1}, KickCase{Carrier::ELEMENT, Effect::SCATTERING, 2},
                  KickCase{Carrier::ELEMENT, Effect::SCATTERING, 10}, KickCase{Carrier::ELEMENT, Effect::SCATTERING, 100},
                  KickCase{Carrier::ELEMENT, Effect::STRAGGLING, 1}, KickCase{Carrier::ELEMENT, Effect::STRAGGLING, 2},
                  KickCase{Carrier::ELEMENT, Effect::STRAGGLING, 10}, KickCase{Carrier::ELEMENT, Effect::STRAGGLING, 100},
                  KickCase{Carrier::LATTICE, Effect::SCATTERING, 1}, KickCase{Carrier::LATTICE, Effect::SCATTERING, 10},
                  KickCase{Carrier::LATTICE, Effect::SCATTERING, 100}, KickCase{Carrier::LATTICE, Effect::STRAGGLING, 2},
                  KickCase{Carrier::LATTICE, Effect::STRAGGLING, 100},
                  KickCase{Carrier::ELEMENT, Effect::SCATTERING_LOG, 1}, KickCase{Carrier::ELEMENT, Effect::SCATTERING_LOG, 2},
                  KickCase{Carrier::ELEMENT, Effect::SCATTERING_LOG, 10},
                  KickCase{Carrier::ELEMENT, Effect::SCATTERING_LOG, 100},
                  KickCase{Carrier::LATTICE, Effect::SCATTERING_LOG, 10}),
  name_of);

// ---------------------------------------------------------------------------------------------
// volumes: the elements' effects act on the path each particle travelled inside them

namespace {
  double beta_of(const Probe &p) { return p.Pc / std::hypot(p.mass, p.Pc); }

  Bunch6dT copies_t(double mass, double Q, double Pc, size_t n, double Z)
  {
    std::vector<ParticleT> v(n);
    for (size_t i = 0; i < n; ++i) {
      v[i].mass = mass, v[i].Q = Q, v[i].N = 1.0;
      v[i].Z = Z, v[i].Pz = Pc;
      v[i].set_id(int(i) + 1);
    }
    Bunch6dT b(0);
    b.append(v);
    b.t = 0.0;
    return b;
  }

  // A 10 cm slab carrying `effect` from z = 50 to 150 mm in a volume from 0 to 200 mm; the
  // particles start at z = 10 mm and end at z = 190 mm, kicked every `kick` [mm/c].
  Bunch6dT through_volume(const std::shared_ptr<Element> &slab_element, const Probe &probe, size_t n, double kick)
  {
    Volume v;
    v.add_ref(std::make_shared<Drift>(0.2), 0.0, 0.0, 0.0);
    v.add_ref(slab_element, 0.0, 0.0, 0.05);
    TrackingOptions o;
    o.odeint_algorithm = "analytic";  // straight lines, exact without a field
    o.cfx_dt_mm = kick;
    o.t_max_mm = 180.0 / beta_of(probe);
    return v.track(copies_t(probe.mass, probe.Q, probe.Pc, n, 10.0), o);
  }

  double rms_angle(const Bunch6dT &b)  // [rad], both planes about zero
  {
    double s = 0.0;
    for (const ParticleT &p : b.get_particles())
      s += (p.Px * p.Px + p.Py * p.Py) / (p.Pz * p.Pz);
    return std::sqrt(s / (2.0 * double(b.size())));
  }
  double energy_variance(const Bunch6dT &b)  // [MeV^2]
  {
    double s = 0.0, s2 = 0.0;
    for (const ParticleT &p : b.get_particles()) {
      const double E = p.get_total_energy();
      s += E, s2 += E * E;
    }
    const double n = double(b.size()), m = s / n;
    return (s2 - n * m * m) / (n - 1.0);
  }

  struct VolumeCase {
    Effect effect;
    double kick;  // the kick interval in transit times of the slab
  };
  std::string volume_name_of(const testing::TestParamInfo<VolumeCase> &info)
  {
    const VolumeCase &c = info.param;
    return std::string(effect_name(c.effect)) + "Every" +
           std::to_string(int(std::lround(100 * c.kick))) + "PercentOfTheTransit";
  }
  class WholeSlabInAVolume : public testing::TestWithParam<VolumeCase> {};
}

// Kicks further apart than the transit time, or a few per transit: every particle gets the
// whole slab, at the widths of the lattice's test above (same tolerances, 3e4 particles).
TEST_P(WholeSlabInAVolume, RandomKicksAddUpToTheWholeSlab)
{
  const VolumeCase c = GetParam();
  const bool scattering = scatters(c.effect), log_term = c.effect == Effect::SCATTERING_LOG;
  auto slab_element = std::make_shared<Drift>(slab);
  if (scattering)
    slab_element->add_collective_effect(highland(log_term));
  else
    slab_element->add_collective_effect(std::make_shared<EnergyStraggling>(beryllium));
  const Probe probe = scattering ? scattering_probe : straggling_probe;
  const size_t n = 30000;
  Quolvar::rng_set_seed(20261214);
  const Bunch6dT out = through_volume(slab_element, probe, n, c.kick * 1e3 * slab / beta_of(probe));
  ASSERT_EQ(out.size(), n);
  double Z = 0.0;  // [mm] the particles travel on to z = 190 mm, whatever the last chunk's length
  for (const ParticleT &p : out.get_particles())
    Z += p.Z / double(n);
  EXPECT_NEAR(Z, 190.0, 0.1);  // the spread of speeds and the angles move it by less
  if (scattering)
    EXPECT_NEAR(rms_angle(out) / theta0_highland(probe, slab, log_term), 1.0, 0.015);
  else
    EXPECT_NEAR(energy_variance(out) / bohr_variance(probe, slab), 1.0, 0.03);
}

INSTANTIATE_TEST_SUITE_P(Kicks, WholeSlabInAVolume,
                         testing::Values(VolumeCase{Effect::SCATTERING, 2.0}, VolumeCase{Effect::SCATTERING, 1.0},
                                         VolumeCase{Effect::SCATTERING, 0.5}, VolumeCase{Effect::SCATTERING, 0.25},
                                         VolumeCase{Effect::STRAGGLING, 2.0}, VolumeCase{Effect::STRAGGLING, 1.0},
                                         VolumeCase{Effect::STRAGGLING, 0.5}, VolumeCase{Effect::STRAGGLING, 0.25},
                                         VolumeCase{Effect::SCATTERING_LOG, 2.0},
                                         VolumeCase{Effect::SCATTERING_LOG, 0.25}),
                         volume_name_of);

// Stopping power through the slab in a volume against the lattice's converged loss (100 kicks).
// A kick applies the energy lost over the path since the previous one (the stopping power at the
// path's middle) and the momentum that energy takes: a midpoint rule, whose error is of the second
// order in the change of the stopping rate (dE/dx) / beta across the stretch one interval covers
// (the whole slab for intervals past the transit time): at most half its square, plus 1e-4 for
// the lattice's own error and the rounding of the time inside.
TEST(PathInAVolume, StoppingPowerLossMatchesTheLatticeWithinTheKickInterval)
{
  const Probe probe = scattering_probe;  // 1 GeV/c protons through 10 cm of beryllium
  auto stopping_slab = [] {
    auto d = std::make_shared<Drift>(slab);
    d->add_collective_effect(std::make_shared<StoppingPower>(beryllium));
    return d;
  };
  auto lattice_slab = stopping_slab();
  lattice_slab->set_cfx_nsteps(100);
  Lattice lattice;
  lattice.append_ref(lattice_slab);
  const Bunch6d lat = lattice.track(copies(probe.mass, probe.Q, probe.Pc, 1));
  ASSERT_EQ(lat.size(), 1u);
  const double loss_lattice = probe.Pc - lat.get_particles()[0].Pc;  // [MeV/c]
  EXPECT_GT(loss_lattice, 50.0);
  auto rate = [&](double P) { return StoppingPower::bethe(beryllium, probe.mass, probe.Q, P) * std::hypot(probe.mass, P) / P; };
  const double change = std::fabs(rate(probe.Pc - loss_lattice) / rate(probe.Pc) - 1.0);
  for (double kick : {2.0, 1.0, 0.5, 0.25, 0.125}) {
    SCOPED_TRACE(testing::Message() << "kick interval " << kick << " transit times");
    const Bunch6dT out = through_volume(stopping_slab(), probe, 1, kick * 1e3 * slab / beta_of(probe));
    ASSERT_EQ(out.size(), 1u);
    const double loss_volume = probe.Pc - out.get_particles()[0].get_Pc();
    const double stretch = std::min(1.0, kick) * change;
    EXPECT_NEAR(loss_volume / loss_lattice, 1.0, 0.5 * stretch * stretch + 1e-4);
  }
}

// A radiating element in a volume relaxes the particles' own spins (not copies) as it does in a
// lattice: a 100 GeV/c electron through 10 cm of 1 T along y, the spin part along y starting at
// zero and pulled towards the Sokolov-Ternov value (precession about y leaves it alone). Both
// follow the same closed form over the same path, so they agree to the drag's change of gamma
// over the element (3e-5) and the volume's path bookkeeping (exact on these straight chords).
TEST(PathInAVolume, RadiatingElementRelaxesSpinsAsInALattice)
{
  constexpr double electron_mass = 0.51099895, Pc = 1e5, G = 0.00115965218;
  auto bend = [] {
    auto e = std::make_shared<ConstantField>(slab);
    e->set_static_Bfield(0.0, 1.0, 0.0);
    e->add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>());
    return e;
  };
  auto lattice_bend = bend();
  lattice_bend->set_nsteps(10);
  lattice_bend->set_cfx_nsteps(10);
  Lattice lattice;
  lattice.append_ref(lattice_bend);
  Bunch6d b = copies(electron_mass, -1.0, Pc, 1);
  b.get_particles()[0].anomalous_magnetic_moment = G;
  const double Sy_lattice = lattice.track(b).get_particles()[0].Sy;
  EXPECT_LT(Sy_lattice, 0.0);  // n = beta x F_perp is -y for an electron in +y field
  const Probe probe{electron_mass, -1.0, Pc};
  for (double kick : {2.0, 1.0, 0.5, 0.25}) {
    SCOPED_TRACE(testing::Message() << "kick interval " << kick << " transit times");
    Volume v;
    v.add_ref(std::make_shared<Drift>(0.2), 0.0, 0.0, 0.0);
    v.add_ref(bend(), 0.0, 0.0, 0.05);
    TrackingOptions o;
    o.odeint_algorithm = "rk4";
    o.cfx_dt_mm = kick * 1e3 * slab / beta_of(probe);
    o.dt_mm = 5.0;
    o.t_max_mm = 180.0 / beta_of(probe);
    Bunch6dT bt = copies_t(electron_mass, -1.0, Pc, 1, 10.0);
    bt.get_particles()[0].anomalous_magnetic_moment = G;
    const double Sy_volume = v.track(bt, o).get_particles()[0].Sy;
    EXPECT_NEAR(Sy_volume / Sy_lattice, 1.0, 1e-4);
  }
}

// The bookkeeping of the time inside goes particle by particle: results are the same bits for
// any number of threads, with particles crossing the slab's faces between kicks.
TEST(PathInAVolume, SameBitsForAnyThreadCount)
{
  auto run = [](size_t threads) {
    const size_t saved = Quolvar::number_of_threads;
    Quolvar::number_of_threads = threads;
    auto slab_element = std::make_shared<Drift>(slab);
    slab_element->add_collective_effect(highland());
    slab_element->add_collective_effect(std::make_shared<EnergyStraggling>(beryllium));
    slab_element->add_collective_effect(std::make_shared<StoppingPower>(beryllium));
    Quolvar::rng_set_seed(5);
    const Bunch6dT out = through_volume(slab_element, scattering_probe, 3000, 0.7 * 1e3 * slab / beta_of(scattering_probe));
    Quolvar::number_of_threads = saved;
    return out;
  };
  const Bunch6dT one = run(1), four = run(4);
  ASSERT_EQ(one.size(), four.size());
  for (size_t i = 0; i < one.size(); ++i) {
    const ParticleT &a = one.get_particles()[i], &b = four.get_particles()[i];
    ASSERT_EQ(a.Px, b.Px);
    ASSERT_EQ(a.Pz, b.Pz);
    ASSERT_EQ(a.X, b.X);
  }
}

// The share of a chunk's chord inside an element 100 mm long with a rectangular aperture of
// +-10 mm: the faces cut it exactly, the aperture's edges to the halvings' precision.
TEST(PathInAVolume, ShareOfAChordInsideAnElement)
{
  Aperture rectangle;
  rectangle.set_aperture(0.01, 0.01, "rectangular");
  struct Case {
    Vector3d a, b;
    bool boundless;
    double share;
    Vector3d middle;
  };
  const Case cases[] = {
    {{0, 0, -50}, {0, 0, 150}, false, 0.5, {0, 0, 50}},   // through both faces
    {{0, 0, 20}, {0, 0, 80}, false, 1.0, {0, 0, 50}},     // all inside
    {{0, 0, 150}, {0, 0, 50}, false, 0.5, {0, 0, 75}},    // out through the entrance, backwards
    {{0, 0, -50}, {0, 0, -10}, false, 0.0, {}},           // before the element
    {{0, 0, 50}, {20, 0, 50}, false, 0.5, {5, 0, 50}},    // out through a side
    {{-20, 0, 50}, {20, 0, 50}, false, 0.5, {0, 0, 50}},  // across, both ends outside
    {{-20, 30, 50}, {20, 30, 50}, false, 0.0, {}},        // beside it
    {{0, 0, -50}, {0, 0, 150}, true, 1.0, {0, 0, 50}},    // no faces
    {{-20, 0, -100}, {20, 0, 100}, false, 0.25, {5, 0, 25}},  // in at the entrance, out through a side at z = 50
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "chord from (" << c.a[0] << ", " << c.a[1] << ", " << c.a[2] << ") to (" << c.b[0]
                                    << ", " << c.b[1] << ", " << c.b[2] << ")");
    Vector3d middle;
    const double share = chord_inside(c.a, c.b, 100.0, c.boundless, rectangle, middle);
    EXPECT_NEAR(share, c.share, 1e-12);
    if (c.share > 0.0)
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(middle[k], c.middle[k], 1e-9);
  }
}

// The volume's own effects act on every particle inside its aperture for the weight of each kick
// (0.5, 1, ..., 1, 0.5 of the interval): Highland scattering over a fixed time adds up to the
// path travelled, whatever the number of kicks (the times are powers of two, so the kicks divide
// the run exactly). Tolerance as for the slab (3e4 particles).
TEST(PathInAVolume, OwnEffectsActForTheWeightOfTheirKick)
{
  const Probe probe = scattering_probe;
  const double run_time = 256.0;  // [mm/c]
  for (int kicks : {1, 2, 4, 8}) {
    SCOPED_TRACE(testing::Message() << kicks << " kick intervals");
    auto v = std::make_shared<Volume>();
    v->add_ref(std::make_shared<Drift>(0.2), 0.0, 0.0, 0.0);
    v->add_collective_effect(highland());
    TrackingOptions o;
    o.odeint_algorithm = "analytic";
    o.dt_mm = 8.0;
    o.cfx_dt_mm = run_time / kicks;
    o.t_max_mm = run_time;
    Quolvar::rng_set_seed(20261215);
    const Bunch6dT out = v->track(copies_t(probe.mass, probe.Q, probe.Pc, 30000, 5.0), o);
    const double path = beta_of(probe) * run_time / 1e3;  // [m]
    EXPECT_NEAR(rms_angle(out) / theta0_highland(probe, path), 1.0, 0.015);
  }
}
