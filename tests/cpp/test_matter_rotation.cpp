// Scattering as a rotation: with the loss off, multiple Coulomb scattering only turns the momentum,
// at every angle, in a lattice and in a volume; a particle turned past a right angle in a lattice
// is lost where it turned; and with every effect on no particle gains energy, whatever the order
// of the element's effects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Absorber.hh"
#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "ConstantField.hh"
#include "EnergyStraggling.hh"
#include "Lattice.hh"
#include "MultipleCoulombScattering.hh"
#include "Quolvar.hh"
#include "StoppingPower.hh"
#include "Volume.hh"
#include "matter_beams.hh"
#include "rng.hh"
#include "test_support.hh"

namespace {
  constexpr double proton_mass = 938.27208816;  // [MeV/c^2]
  const double me = Quolvar::electronmass;
  constexpr double beam_start = 0.005;          // [m] where the volume's beam starts (matter_beams.hh): the slab's face

  struct RotationCase {
    const char *species;  // "p" or "e"
    double T;             // [MeV] kinetic energy
    const char *medium;
    double theta0;        // [rad] Highland's width of the layer (its thickness follows)
  };
  std::string rotation_case_name(const testing::TestParamInfo<RotationCase> &info)
  {
    const RotationCase &c = info.param;
    return std::string(c.species) + "_" + std::to_string(int(std::lround(1e3 * c.T))) + "keV_" + c.medium + "_" +
           std::to_string(int(std::lround(100 * c.theta0))) + "crad";
  }
  std::vector<RotationCase> rotation_cases()
  {
    std::vector<RotationCase> v;
    for (double theta0 : {0.1, 1.0}) {
      for (double T : {0.1, 1.0, 5.0})
        v.push_back({"e", T, "water", theta0});
      for (double T : {0.01, 1.0, 100.0, 1000.0})
        v.push_back({"p", T, T < 1.0 ? "water" : "tungsten", theta0});
    }
    return v;
  }
  // The layer [m] of Highland's width theta0 (without the log term): x / X0 = (theta0 beta p / 13.6 MeV)^2.
  double layer_of(const RotationCase &c, double mass)
  {
    const double P = momentum_of(mass, c.T), beta = P / (c.T + mass);
    const double ratio = c.theta0 * beta * P / 13.6;
    return ratio * ratio * Material(c.medium).X0 / 100.0;
  }
  // An absorber that only scatters.
  std::shared_ptr<Absorber> scatterer(double L, const char *medium, int kicks)
  {
    auto a = std::make_shared<Absorber>(L, medium);
    a->disable_energy_straggling();
    a->disable_stopping_power();
    a->set_cfx_nsteps(kicks);
    return a;
  }
  size_t good_count(const Bunch6d &b)
  {
    size_t n = 0;
    for (const Particle &p : b.get_particles())
      n += p.is_valid();
    return n;
  }
  class ScatteringIsARotation : public testing::TestWithParam<RotationCase> {};
}

// In a lattice, at one and ten kicks, every particle that comes out has the |P| it brought to
// 1e-12 (rounding: the kick's row gives the turned momentum exactly), and every particle turned
// back out through the entrance is lost there, its place within the slab recorded; a slab of a
// radian's width turns some of them so far (a slab of a tenth turns none of the protons of 100 MeV
// and more past a right angle).
TEST_P(ScatteringIsARotation, ALatticeKeepsTheMomentumAndLosesWhatTurnsBack)
{
  const RotationCase c = GetParam();
  const double mass = c.species[0] == 'p' ? proton_mass : me, Q = c.species[0] == 'p' ? 1.0 : -1.0;
  const double L = layer_of(c, mass), P = momentum_of(mass, c.T);
  for (int kicks : {1, 10}) {
    Lattice lattice;
    lattice.append_ref(scatterer(L, c.medium, kicks));
    Quolvar::rng_set_seed(3 + uint64_t(kicks));
    const Bunch6d out = lattice.track(lattice_beam(mass, Q, c.T, 2000));
    double worst = 0.0;
    for (const Particle &p : out.get_particles())
      if (p.is_valid())
        worst = std::max(worst, std::fabs(p.Pc / P - 1.0));
    EXPECT_LE(worst, 1e-12) << kicks << " kicks";
    const MatrixNd lost = lattice.get_lost_particles();  // S_lost [m] in column 6
    for (Eigen::Index i = 0; i < lost.rows(); ++i) {
      EXPECT_GE(lost(i, 6), 0.0) << kicks << " kicks";
      EXPECT_LE(lost(i, 6), L) << kicks << " kicks";
    }
    if (c.theta0 >= 1.0)  // about 105 of 2000 at one kick, 195 at ten: five standard deviations below
      EXPECT_GT(lost.rows(), kicks == 1 ? 50 : 135) << kicks << " kicks";
    else if (c.species[0] == 'p' && c.T >= 100.0)
      EXPECT_EQ(lost.rows(), 0) << kicks << " kicks";
    EXPECT_EQ(size_t(lost.rows()) + good_count(out), size_t(2000)) << kicks << " kicks";
  }
}

// In a volume (a kick every third of the flight time through the slab, and one kick per
// crossing) every particle keeps its |P| to 1e-14 (the rounding of the kick), however far it turns.
TEST_P(ScatteringIsARotation, AVolumeKeepsTheMomentumAtEveryAngle)
{
  const RotationCase c = GetParam();
  const double mass = c.species[0] == 'p' ? proton_mass : me, Q = c.species[0] == 'p' ? 1.0 : -1.0;
  const double L = layer_of(c, mass), P = momentum_of(mass, c.T), beta = P / (c.T + mass);
  for (double kicks_per_crossing : {3.0, 1.0}) {
    Volume v;
    v.add_ref(std::make_shared<Drift>(2.0 * L + 0.01), 0.0, 0.0, 0.0);
    v.add_ref(scatterer(L, c.medium, 1), 0.0, 0.0, beam_start);
    TrackingOptions o;
    o.odeint_algorithm = "analytic";
    o.cfx_dt_mm = 1e3 * L / beta / kicks_per_crossing;
    o.t_max_mm = 1e3 * 2.0 * L / beta;  // the way through the slab and as far again
    Quolvar::rng_set_seed(7);
    const Bunch6dT out = v.track(volume_beam(mass, Q, c.T, 1000), o);
    double worst = 0.0, turned = 0.0;  // the largest |P| error, the mean square of Px / P
    size_t good = 0;
    for (const ParticleT &p : out.get_particles())
      if (p.is_valid()) {
        ++good;
        worst = std::max(worst, std::fabs(std::sqrt(p.Px * p.Px + p.Py * p.Py + p.Pz * p.Pz) / P - 1.0));
        turned += p.Px * p.Px / (P * P);
      }
    EXPECT_LE(worst, 1e-14) << kicks_per_crossing;
    ASSERT_GT(good, 0u);
    EXPECT_GT(std::sqrt(turned / double(good)), 0.3 * std::min(c.theta0, 0.5)) << kicks_per_crossing;  // it turned
  }
}

INSTANTIATE_TEST_SUITE_P(Layers, ScatteringIsARotation, testing::ValuesIn(rotation_cases()), rotation_case_name);

// ---- no energy from nothing, whatever the order -------------------------------------------------

namespace {
  struct GainCase {
    const char *species;  // "p", "e-", "e+"
    double T;             // [MeV]
    const char *medium;
    double L;             // [m]
  };
  // The three matter effects in the order given (true: scattering, straggling, stopping power;
  // false: the reverse) on a drift of length L.
  std::shared_ptr<Drift> slab(const GainCase &c, bool forward, int kicks)
  {
    auto d = std::make_shared<Drift>(c.L);
    std::vector<std::shared_ptr<CollectiveEffect>> effects = {std::make_shared<MultipleCoulombScattering>(c.medium),
                                                              std::make_shared<EnergyStraggling>(c.medium),
                                                              std::make_shared<StoppingPower>(c.medium)};
    if (!forward)
      std::reverse(effects.begin(), effects.end());
    for (auto &e : effects)
      d->add_collective_effect(e);
    d->set_cfx_nsteps(kicks);
    return d;
  }
}

// With scattering, straggling and stopping power in either order, in a lattice at 1 and 10 kicks
// and in a volume, no particle leaves with more kinetic energy than it brought (to the kick's
// rounding, 1e-12): slow electrons in tungsten, which turn by large angles within a step, and
// protons and positrons whose straggling is wide.
TEST(NoGain, WhateverTheOrderOfTheEffects)
{
  const GainCase cases[] = {{"e-", 0.1, "tungsten", 1e-6}, {"e-", 1.0, "water", 1e-4}, {"e+", 5.0, "tungsten", 3e-4},
                            {"p", 10.0, "tungsten", 1e-4}, {"p", 100.0, "water", 0.03}};
  for (const GainCase &c : cases) {
    const double mass = c.species[0] == 'p' ? proton_mass : me;
    const double Q = c.species[0] == 'p' || c.species[1] == '+' ? 1.0 : -1.0;
    const double E_in = c.T + mass, beta = momentum_of(mass, c.T) / E_in;
    for (bool forward : {true, false}) {
      for (int kicks : {1, 10}) {
        Lattice lattice;
        lattice.append_ref(slab(c, forward, kicks));
        Quolvar::rng_set_seed(13 + uint64_t(kicks));
        const Bunch6d out = lattice.track(lattice_beam(mass, Q, c.T, 2000));
        for (const Particle &p : out.get_particles())
          if (p.is_valid())
            ASSERT_LE(p.get_total_energy(), E_in * (1 + 1e-12))
              << c.species << " " << c.T << " MeV " << c.medium << (forward ? "" : ", reversed") << ", " << kicks;
      }
      Volume v;
      v.add_ref(std::make_shared<Drift>(2.0 * c.L + 0.01), 0.0, 0.0, 0.0);
      v.add_ref(slab(c, forward, 1), 0.0, 0.0, beam_start);
      TrackingOptions o;
      o.odeint_algorithm = "analytic";
      o.cfx_dt_mm = 1e3 * c.L / beta / 3.0;
      o.t_max_mm = 1e3 * 2.0 * c.L / beta;
      Quolvar::rng_set_seed(17);
      const Bunch6dT out = v.track(volume_beam(mass, Q, c.T, 2000), o);
      for (const ParticleT &p : out.get_particles())
        ASSERT_LE(p.get_total_energy(), E_in * (1 + 1e-12))
          << c.species << " " << c.T << " MeV " << c.medium << (forward ? "" : ", reversed") << ", volume";
    }
  }
}

// The first scattering and the first straggling of an element pair up in either order: the
// scattering draws the fluctuation with its turn and the straggling gives zero rows.
TEST(NoGain, ScatteringCarriesTheStragglingInEitherOrder)
{
  for (bool forward : {true, false}) {
    auto d = slab({"p", 100.0, "water", 0.01}, forward, 1);
    Lattice lattice;
    lattice.append_ref(d);
    for (const auto &effect : d->collective_effects)
      if (auto s = std::dynamic_pointer_cast<EnergyStraggling>(effect)) {
        EXPECT_TRUE(s->carried(d)) << forward;
        MatrixNd F;
        s->compute_force(F, lattice_beam(proton_mass, 1.0, 100.0, 10), 0.0, 10.0, ParticleSelector());
        EXPECT_EQ(F.cwiseAbs().maxCoeff(), 0.0) << forward;
      }
  }
}
