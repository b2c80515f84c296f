// Matter along the slowing: scattering angles that follow the particle's loss within a step, so
// that one kick gives the angles of many, and volume absorbers in which no kick gives energy.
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
#include "Lattice.hh"
#include "Quolvar.hh"
#include "StoppingPower.hh"
#include "Volume.hh"
#include "matter_beams.hh"
#include "moliere_reference.hh"
#include "rng.hh"
#include "test_support.hh"

namespace {
  constexpr double proton_mass = 938.27208816;  // [MeV/c^2]
  const double me = Quolvar::electronmass;
}

// ---- scattering along the slowing --------------------------------------------------------------

namespace {
  struct Species {
    const char *name;
    double mass, Q;  // [MeV/c^2], [e]
  };
  const Species proton{"p", proton_mass, 1.0}, electron{"e", me, -1.0};

  struct SlowingCase {
    const Species *species;
    double T;            // [MeV]
    const char *medium;
    double L;            // [m]
  };
  std::string slowing_case_name(const testing::TestParamInfo<SlowingCase> &info)
  {
    const SlowingCase &c = info.param;
    return std::string(c.species->name) + "_" + std::to_string(int(c.T)) + "MeV_" + c.medium + "_" +
           std::to_string(int(std::lround(c.L * 1e6))) + "um";
  }
  // Slabs of little loss (thin tungsten), a fifth of the energy (1 GeV/c protons through 1 X0 of
  // water, 200 MeV electrons through 5 cm of water, mostly by bremsstrahlung) and a quarter to
  // half of it (200 MeV protons through 10 cm of water, 150 MeV protons through 5 cm of beryllium).
  const SlowingCase slowing_cases[] = {
    {&proton, 433.43, "water", 0.3608}, {&proton, 200.0, "water", 0.10}, {&electron, 200.0, "water", 0.05},
    {&proton, 150.0, "beryllium", 0.05}, {&proton, 433.43, "tungsten", 3.5e-4}};
  // The first three, for the slower checks.
  const SlowingCase *const moliere_cases_end = slowing_cases + 3;

  // The projected angles [rad] (both planes) of n particles through an absorber of scattering
  // and stopping power (no straggling), in the given scattering model, kicked `kicks` times.
  enum class Model { moliere, highland_gaussian };
  std::vector<double> slowed_angles(const SlowingCase &c, Model model, int kicks, size_t n, uint64_t seed)
  {
    auto a = std::make_shared<Absorber>(c.L, c.medium);
    a->disable_energy_straggling();
    if (model == Model::highland_gaussian)
      a->disable_wentzel_model(), a->disable_fruehwirth_model();
    a->set_cfx_nsteps(kicks);
    Lattice line;
    line.append_ref(a);
    Quolvar::rng_set_seed(seed);
    const Bunch6d out = line.track(lattice_beam(c.species->mass, c.species->Q, c.T, n));
    std::vector<double> angles;
    for (const Particle &p : out.get_particles())
      if (p.is_valid())
        angles.push_back(std::atan(1e-3 * p.xp)), angles.push_back(std::atan(1e-3 * p.yp));
    EXPECT_GE(angles.size(), 2 * n - n / 500) << "all but a few particles turned past a right angle cross";
    return angles;
  }

  double rms(const std::vector<double> &v)
  {
    double s = 0.0;
    for (double x : v)
      s += x * x;
    return std::sqrt(s / double(v.size()));
  }

  // Highland's squared angle without its log term along the mean slowing, integrated here:
  // (13.6 MeV z)^2 / X0 times the integral of dx / (p beta)^2, with dT/dx the library's mean loss
  // (the loss is not what is checked here), by the classical Runge-Kutta rule over 2000 steps
  // (the pair (T, I), dI/dx = 1 / (p beta)^2).
  double highland_variance(const SlowingCase &c)
  {
    StoppingPower sp(c.medium);
    const double mass = c.species->mass, Q = c.species->Q, X0 = sp.get_material().X0;  // [cm]
    auto p_beta2 = [&](double T) { const double pb = T * (T + 2 * mass) / (T + mass); return pb * pb; };
    auto dT = [&](double T) { return sp.dE_dx(mass, Q, momentum_of(mass, T), 0); };  // [MeV/m] < 0
    const int n = 2000;
    const double h = c.L / n;
    double T = c.T, I = 0.0;  // [MeV], [m / (MeV/c)^2]
    for (int k = 0; k < n; ++k) {
      const double k1 = dT(T), k2 = dT(T + 0.5 * h * k1), k3 = dT(T + 0.5 * h * k2), k4 = dT(T + h * k3);
      I += h * (1 / p_beta2(T) + 2 / p_beta2(T + 0.5 * h * k1) + 2 / p_beta2(T + 0.5 * h * k2) +
                1 / p_beta2(T + h * k3)) / 6;
      T += h * (k1 + 2 * k2 + 2 * k3 + k4) / 6;
    }
    return 13.6 * 13.6 * Q * Q * 100.0 * I / X0;
  }
  class ScatteringAlongTheSlowing : public testing::TestWithParam<SlowingCase> {};
  class MoliereAlongTheSlowing : public testing::TestWithParam<SlowingCase> {};
}

// Highland's Gaussian (no log term) along the slowing: the r.m.s. projected angle at 1, 3 and 10
// kicks equals sqrt((13.6 MeV)^2 / X0 times the integral of dx / (p beta)^2) integrated here
// along the mean loss, within 1 %: four standard errors of the r.m.s. of 4e4 angles (0.25 %)
// (the angle taken at the step's start was 4 to 5 % wide at one kick, 1 % at ten).
TEST_P(ScatteringAlongTheSlowing, HighlandWidthIsTheIntegralAlongTheLossAtAnyKickCount)
{
  const SlowingCase c = GetParam();
  const double reference = std::sqrt(highland_variance(c));
  for (int kicks : {1, 3, 10})
    EXPECT_NEAR(rms(slowed_angles(c, Model::highland_gaussian, kicks, 20000, 40 + kicks)) / reference, 1.0, 0.01)
      << kicks << " kicks";
}

// The default model (Moliere's theory, chi_c^2 along the slowing): the core width at 1, 3 and 10
// kicks equals that of 50 kicks, whose steps lose 1 % of the energy at most (the angle taken at
// each step's start was off by a fiftieth of its one-kick error there), within 2 %: each core of
// 8e4 angles is known to 1.1 / sqrt(8e4) = 0.39 %, a ratio to 0.55 %; 2 % is 3.6 of it.
TEST_P(MoliereAlongTheSlowing, CoreIsTheSameAtOneKickAsAtMany)
{
  const SlowingCase c = GetParam();
  const double many = moliere::core_of(slowed_angles(c, Model::moliere, 50, 40000, 7));
  for (int kicks : {1, 3, 10})
    EXPECT_NEAR(moliere::core_of(slowed_angles(c, Model::moliere, kicks, 40000, 8 + kicks)) / many, 1.0, 0.02)
      << kicks << " kicks";
}

INSTANTIATE_TEST_SUITE_P(Slabs, ScatteringAlongTheSlowing, testing::ValuesIn(slowing_cases), slowing_case_name);
INSTANTIATE_TEST_SUITE_P(Slabs, MoliereAlongTheSlowing, testing::ValuesIn(slowing_cases, moliere_cases_end),
                         slowing_case_name);


// ---- absorbers in a volume -----------------------------------------------------------------------

namespace {
  struct VolumeCase {
    const Species *species;
    double T;                // [MeV]
    const char *medium;
    double ranges;           // slab length in ranges of the species
    double kicks_per_range;  // collective-effect kicks per flight time over a range
  };
  std::string volume_case_name(const testing::TestParamInfo<VolumeCase> &info)
  {
    const VolumeCase &c = info.param;
    return std::string(c.species->name) + (c.species->Q > 0 && c.species->mass < 1 ? "plus_" : "_") + c.medium +
           "_" + std::to_string(int(std::lround(10 * c.ranges))) + "dR_" +
           std::to_string(int(std::lround(10 * c.kicks_per_range))) + "dkicks";
  }
  const Species positron{"e", me, 1.0};
  std::vector<VolumeCase> volume_cases()
  {
    std::vector<VolumeCase> v;
    for (double kicks : {0.1, 0.5, 1.0, 1.5, 3.0})
      for (double ranges : {0.3, 2.0}) {
        v.push_back({&proton, 50.0, "water", ranges, kicks});
        v.push_back({&electron, 20.0, "water", ranges, kicks});
        v.push_back({&positron, 5.0, "tungsten", ranges, kicks});
      }
    return v;
  }

  // The particles of `species` (kinetic energy T) through a volume holding an absorber of
  // `ranges` ranges from z = 10 mm after 5 mm of drift, kicked every range's flight time over
  // kicks_per_range (the time limit lets an unhindered particle reach 20 mm past the slab).
  Bunch6dT through_volume(const VolumeCase &c, size_t n, uint64_t seed)
  {
    StoppingPower sp(c.medium);
    const double mass = c.species->mass, Q = c.species->Q;
    const double R = sp.range(mass, Q, c.T), L = c.ranges * R;  // [m]
    const double beta = momentum_of(mass, c.T) / (c.T + mass);
    Volume v;
    v.add_ref(std::make_shared<Drift>(L + 0.03), 0.0, 0.0, 0.0);
    v.add_ref(std::make_shared<Absorber>(L, c.medium), 0.0, 0.0, 0.01);
    TrackingOptions o;
    o.odeint_algorithm = "analytic";
    o.cfx_dt_mm = 1e3 * R / beta / c.kicks_per_range;
    o.t_max_mm = 1e3 * (L + 0.025) / beta;
    Quolvar::rng_set_seed(seed);
    return v.track(volume_beam(mass, Q, c.T, n), o);
  }
  class VolumeAbsorber : public testing::TestWithParam<VolumeCase> {};
}

// With scattering, straggling and stopping power, from a tenth of a kick to three kicks per
// range: no particle leaves with more energy than it brought (to the kick's rounding, 1e-12),
// however far a kick turns it; a slab of two ranges lets none through, and holds every proton.
// (Before the loss and the turn composed, a kick spanning most of a range turned electrons and
// positrons back with more momentum than they had.) 5 MeV positrons in tungsten turn the most.
TEST_P(VolumeAbsorber, NoKickGivesEnergyAndThickSlabsHoldEveryParticle)
{
  const VolumeCase c = GetParam();
  const double E_in = c.T + c.species->mass;
  StoppingPower sp(c.medium);
  const double exit_mm = 10.0 + 1e3 * c.ranges * sp.range(c.species->mass, c.species->Q, c.T);
  size_t through = 0, good = 0;
  const Bunch6dT out = through_volume(c, 4000, 5);
  for (const ParticleT &p : out.get_particles()) {
    ASSERT_LE(p.get_total_energy(), E_in * (1 + 1e-12)) << p.get_id();
    good += p.is_valid();
    through += p.is_valid() && p.Z > exit_mm;
  }
  if (c.ranges > 1.0) {
    EXPECT_EQ(through, 0u);
    if (c.species == &proton)
      EXPECT_EQ(good, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Slabs, VolumeAbsorber, testing::ValuesIn(volume_cases()), volume_case_name);

namespace {
  struct Sample {
    double mean = 0.0, variance = 0.0;
    size_t n = 0;
    void add(double x) { ++n, mean += x, variance += x * x; }
    void close() { mean /= double(n), variance = variance / double(n) - mean * mean; }
  };
}

// A slab thinner than the range loses in a volume what it loses on a lattice: the mean kinetic
// energy of the particles through it at one and three kicks per crossing (the volume) equals that
// of ten kicks (the lattice) within four standard errors of the difference, for 50 MeV protons
// through 0.3 of their range in water and 20 MeV electrons through a tenth of theirs (mostly
// bremsstrahlung, whose spread is wide), with every effect on.
TEST(VolumeAbsorber, AThinSlabLosesAsOnALattice)
{
  struct Case { const Species *species; double T, ranges; };
  for (const Case k : {Case{&proton, 50.0, 0.3}, Case{&electron, 20.0, 0.1}}) {
    const double mass = k.species->mass, Q = k.species->Q;
    StoppingPower sp("water");
    const double L = k.ranges * sp.range(mass, Q, k.T);
    auto a = std::make_shared<Absorber>(L, "water");
    a->set_cfx_nsteps(10);
    Lattice line;
    line.append_ref(a);
    Quolvar::rng_set_seed(21);
    Sample lattice;
    const Bunch6d crossed = line.track(lattice_beam(mass, Q, k.T, 4000));
    for (const Particle &p : crossed.get_particles())
      if (p.is_valid())
        lattice.add(std::hypot(mass, p.Pc) - mass);
    lattice.close();
    for (double kicks : {1.0, 3.0}) {
      const Bunch6dT out = through_volume({k.species, k.T, "water", k.ranges, kicks / k.ranges}, 4000, 22);
      Sample volume;
      for (const ParticleT &p : out.get_particles())
        if (p.is_valid() && p.Z > 10.0 + 1e3 * L)
          volume.add(p.get_total_energy() - mass);
      volume.close();
      const double error = std::sqrt(lattice.variance / double(lattice.n) + volume.variance / double(volume.n));
      EXPECT_NEAR(volume.mean, lattice.mean, 4.0 * error) << k.species->name << " " << kicks << " kicks";
      EXPECT_GT(volume.n, 3900u) << k.species->name << " " << kicks << " kicks";
    }
  }
}

// ---- straggling without the mean loss -------------------------------------------------------------

// Straggling alone is the fluctuation of the loss about its mean: at 1 and 10 kicks the mean
// kinetic energy stays that of the entrance within four standard errors, and no particle gains
// more than the slab's mean loss (a loss is never negative: the fluctuation gives back at most
// the mean), for 200 MeV protons through 1 cm of water (Vavilov to Gaussian) and 20 MeV
// electrons through 0.3 mm of tungsten (Landau, with bremsstrahlung).
TEST(EnergyStraggling, AloneItFluctuatesAboutTheEntranceEnergy)
{
  struct Case { const Species *species; double T; const char *medium; double L; };  // [MeV], [m]
  for (const Case k : {Case{&proton, 200.0, "water", 0.01}, Case{&electron, 20.0, "tungsten", 3e-4}})
    for (int kicks : {1, 10}) {
      const double mass = k.species->mass, Q = k.species->Q;
      StoppingPower sp(k.medium);
      const double R = sp.range(mass, Q, k.T);
      const double mean_loss = k.T - sp.step_kinetic(sp.find_range_table(mass, Q), mass, Q, k.T, k.L, 0);
      auto a = std::make_shared<Absorber>(k.L, k.medium);
      a->disable_stopping_power();
      a->disable_multiple_coulomb_scattering();  // (straight paths: the slab's mean loss bounds the gain)
      a->set_cfx_nsteps(kicks);
      Lattice line;
      line.append_ref(a);
      Quolvar::rng_set_seed(31 + uint64_t(kicks));
      Sample out;
      const Bunch6d crossed = line.track(lattice_beam(mass, Q, k.T, 4000));
      for (const Particle &p : crossed.get_particles())
        if (p.is_valid()) {
          const double T = std::hypot(mass, p.Pc) - mass;
          out.add(T);
          ASSERT_LE(T - k.T, mean_loss * (1 + 1e-9)) << k.species->name << " " << kicks << " kicks";
        }
      out.close();
      EXPECT_NEAR(out.mean, k.T, 4.0 * std::sqrt(out.variance / double(out.n))) << k.species->name << " " << kicks;
      EXPECT_GT(mean_loss, 0.0);
      EXPECT_GT(R, k.L);
    }
}
