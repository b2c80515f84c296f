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
#include "Lattice.hh"
#include "Material.hh"
#include "MultipleCoulombScattering.hh"
#include "Quolvar.hh"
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

  // Gaussian Highland scattering without the logarithmic term: the width squared is linear in
  // the thickness, so the whole slab has theta0^2 = (13.6 MeV / (beta c p))^2 L / X0.
  std::shared_ptr<CollectiveEffect> highland()
  {
    auto e = std::make_shared<MultipleCoulombScattering>(beryllium);
    e->disable_wentzel_model();
    e->disable_fruehwirth_model();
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

  double theta0_highland(const Probe &p, double L)  // [rad]
  {
    const double E = std::hypot(p.mass, p.Pc), beta = p.Pc / E;
    return 13.6 * p.Q / (beta * p.Pc) * std::sqrt(100.0 * L / beryllium.X0);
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
  enum class Effect { SCATTERING, STRAGGLING };
  struct KickCase {
    Carrier carrier;
    Effect effect;
    int kicks;
  };
  std::string name_of(const testing::TestParamInfo<KickCase> &info)
  {
    const KickCase &c = info.param;
    return std::string(c.carrier == Carrier::ELEMENT ? "Element" : "Lattice") +
           (c.effect == Effect::SCATTERING ? "Highland" : "Bohr") + std::to_string(c.kicks);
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
  const bool scattering = c.effect == Effect::SCATTERING;
  std::shared_ptr<CollectiveEffect> effect =
    scattering ? highland() : std::static_pointer_cast<CollectiveEffect>(std::make_shared<EnergyStraggling>(beryllium));
  const Probe probe = scattering ? scattering_probe : straggling_probe;
  Lattice lattice;
  if (c.carrier == Carrier::ELEMENT) {
    auto drift = std::make_shared<Drift>(slab);
    drift->set_cfx_nsteps(c.kicks);
    drift->add_collective_effect(effect);
    lattice.append_ref(drift);
  } else {
    for (int i = 0; i < 100; ++i)
      lattice.append_ref(std::make_shared<Drift>(slab / 100.0));
    lattice.add_collective_effect(effect);
    lattice.set_cfx_nsteps(c.kicks);
  }
  Quolvar::rng_set_seed(20261213);
  const size_t n = particles_for(c.kicks);
  const Bunch6d out = lattice.track(copies(probe.mass, probe.Q, probe.Pc, n));
  ASSERT_EQ(out.size(), n);
  if (scattering)
    EXPECT_NEAR(rms_angle(out) / theta0_highland(probe, slab), 1.0, 0.015);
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
                  KickCase{Carrier::LATTICE, Effect::STRAGGLING, 100}),
  name_of);
