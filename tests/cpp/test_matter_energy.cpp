// Matter and energy: straggling carried through the slowing whatever the kick count, positrons'
// collision loss in the tabulated media, and where a particle stopped in matter is recorded as
// lost.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Absorber.hh"
#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "ConstantField.hh"
#include "Lattice.hh"
#include "Quolvar.hh"
#include "RangeTable.hh"
#include "StoppingPower.hh"
#include "Volume.hh"
#include "bethe_reference.hh"
#include "matter_beams.hh"
#include "rng.hh"

namespace {
  constexpr double proton_mass = 938.27208816;  // [MeV/c^2]
}

// ---- straggling carried through the slowing ----------------------------------------------------------

namespace {
  // Bohr's variance of the loss per unit path [MeV^2/m], written out here: xi T_max (1 - beta^2/2)
  // per path, xi = K/2 Q^2 (Z/A) rho / beta^2 (K = 0.307075 MeV cm^2/mol), T_max of a heavy
  // particle of mass M [MeV/c^2] at the kinetic energy T [MeV].
  double bohr_rate(const bethe_reference::Medium &m, double M, double Q, double T)
  {
    const double me = Quolvar::electronmass, E = T + M, gamma = E / M, bg2 = T * (T + 2 * M) / (M * M);
    const double beta2 = bg2 / (gamma * gamma), r = me / M;
    const double T_max = 2 * me * bg2 / (1 + 2 * gamma * r + r * r);
    return 0.5 * 0.307075 * Q * Q * m.rho * m.ZA * 100.0 / beta2 * T_max * (1 - 0.5 * beta2);
  }

  // Bohr's variance [MeV^2] carried through the slowing over the path L [m] from T0 [MeV]: the
  // pair (T, V) with dT/dx = -S(T), dV/dx = w(T) - 2 (dS/dT) V integrated by the classical
  // Runge-Kutta rule over 4000 steps, S the library's mean loss (not what is checked here), its
  // derivative by central differences.
  struct Slowed {
    double T, variance;  // [MeV], [MeV^2]
  };
  Slowed bohr_through_the_slowing(const StoppingPower &sp, const bethe_reference::Medium &m, double M, double Q,
                                  double T0, double L)
  {
    auto S = [&](double T) { return -sp.dE_dx(M, Q, momentum_of(M, T), 0); };  // [MeV/m] > 0
    auto dS_dT = [&](double T) { const double e = 1e-5; return (S(T * (1 + e)) - S(T * (1 - e))) / (2 * e * T); };
    auto f = [&](const Slowed &y) { return Slowed{-S(y.T), bohr_rate(m, M, Q, y.T) - 2 * dS_dT(y.T) * y.variance}; };
    auto plus = [](const Slowed &y, const Slowed &k, double a) { return Slowed{y.T + a * k.T, y.variance + a * k.variance}; };
    const int n = 4000;
    const double h = L / n;
    Slowed y{T0, 0.0};
    for (int i = 0; i < n; ++i) {
      const Slowed k1 = f(y), k2 = f(plus(y, k1, h / 2)), k3 = f(plus(y, k2, h / 2)), k4 = f(plus(y, k3, h));
      y.T += h / 6 * (k1.T + 2 * k2.T + 2 * k3.T + k4.T);
      y.variance += h / 6 * (k1.variance + 2 * k2.variance + 2 * k3.variance + k4.variance);
    }
    return y;
  }

  struct CarryCase {
    double T;      // [MeV] protons in water
    double share;  // of the range
  };
  class CarriedStraggling : public testing::TestWithParam<CarryCase> {};
}

// The range table's variance gathered along the slowing and carried to the end of the path agrees
// with the integration of d(sigma^2)/dx = w - 2 (dS/dE) sigma^2 within 1e-4 (the table's
// interpolation) for protons of 5 MeV to 1 GeV over a tenth to 0.95 of their range; over thin
// paths it is Bohr's variance at the start to the path's share of the energy (and 3e-5, the
// interpolation of the table's slopes).
TEST(RangeTable, CarriesBohrsVarianceThroughTheSlowing)
{
  namespace ref = bethe_reference;
  StoppingPower sp("water");
  for (double T : {5.0, 20.0, 100.0, 1000.0}) {  // [MeV]
    const double R = sp.range(proton_mass, 1.0, T);  // [m]
    const RangeTable *table = sp.find_range_table(proton_mass, 1.0);
    ASSERT_NE(table, nullptr);
    for (double share : {0.1, 0.5, 0.9, 0.95}) {
      const Slowed expected = bohr_through_the_slowing(sp, ref::water, proton_mass, 1.0, T, share * R);
      EXPECT_NEAR(table->carried_variance(T, expected.T) / expected.variance, 1.0, 1e-4) << T << " MeV " << share;
    }
    const double S0 = -sp.dE_dx(proton_mass, 1.0, momentum_of(proton_mass, T), 0);  // [MeV/m]
    for (double thin : {1e-6, 1e-3})
      EXPECT_NEAR(table->carried_variance(T, T * (1 - thin)) / (bohr_rate(ref::water, proton_mass, 1.0, T) * T * thin / S0),
                  1.0, 3 * thin + 3e-5) << T << " MeV " << thin;
  }
}

// A slab of straggling beside stopping power spreads the kinetic energy by Bohr's variance
// carried through the slowing at 1, 2 and 100 kicks: the r.m.s. within 3 % (about eight standard
// errors of the r.m.s. of 4e4 particles; one kick drawing the variance of the step's start was
// 20 % narrow at 0.9 of the range).
TEST_P(CarriedStraggling, TheSlabsSpreadIsBohrsCarriedThroughTheSlowingAtAnyKickCount)
{
  const CarryCase c = GetParam();
  StoppingPower sp("water");
  const double L = c.share * sp.range(proton_mass, 1.0, c.T);  // [m]
  const Slowed expected = bohr_through_the_slowing(sp, bethe_reference::water, proton_mass, 1.0, c.T, L);
  const size_t n = 40000;
  for (int kicks : {1, 2, 100}) {
    auto a = std::make_shared<Absorber>(L, "water");
    a->disable_multiple_coulomb_scattering();
    a->set_cfx_nsteps(kicks);
    Lattice line;
    line.append_ref(a);
    Quolvar::rng_set_seed(11 + uint64_t(kicks));
    const Bunch6d out = line.track(lattice_beam(proton_mass, 1.0, c.T, n));
    std::vector<double> T;
    for (const Particle &p : out.get_particles())
      if (p.is_valid())
        T.push_back(std::hypot(proton_mass, p.Pc) - proton_mass);
    ASSERT_EQ(T.size(), n) << kicks;
    double mean = 0.0, var = 0.0;
    for (double t : T)
      mean += t / double(n);
    for (double t : T)
      var += (t - mean) * (t - mean) / double(n - 1);
    EXPECT_NEAR(std::sqrt(var / expected.variance), 1.0, 0.03) << kicks << " kicks";
  }
}

INSTANTIATE_TEST_SUITE_P(Water, CarriedStraggling, testing::Values(CarryCase{100.0, 0.6}, CarryCase{100.0, 0.9}));

// The same slab in a volume, kicked once, twice or ten times over the flight time through it (each
// kick acting for the time a particle spent inside since the one before): the spread of the
// kinetic energy behind it is Bohr's carried through the slowing within 3 % (six standard errors
// of the r.m.s. of 2e4 particles).
TEST(CarriedStraggling, AVolumesSlabSpreadsAsMuchAtAnyKickInterval)
{
  constexpr double T0 = 100.0, share = 0.6;  // [MeV], of the range
  StoppingPower sp("water");
  const double L = share * sp.range(proton_mass, 1.0, T0);  // [m]
  const Slowed expected = bohr_through_the_slowing(sp, bethe_reference::water, proton_mass, 1.0, T0, L);
  const double beta_in = momentum_of(proton_mass, T0) / (T0 + proton_mass);
  const double beta_out = momentum_of(proton_mass, expected.T) / (expected.T + proton_mass);
  const double crossing = 1e3 * L * (0.5 / beta_in + 0.5 / beta_out);  // [mm/c] about the flight time through it
  const size_t n = 20000;
  for (double kicks : {1.0, 2.0, 10.0}) {
    Volume v;
    v.add_ref(std::make_shared<Drift>(L + 0.03), 0.0, 0.0, 0.0);
    auto a = std::make_shared<Absorber>(L, "water");
    a->disable_multiple_coulomb_scattering();
    v.add_ref(a, 0.0, 0.0, 0.01);
    TrackingOptions o;
    o.odeint_algorithm = "analytic";
    o.cfx_dt_mm = crossing / kicks;
    o.t_max_mm = 1e3 * (L + 0.025) / beta_out;
    Quolvar::rng_set_seed(41 + uint64_t(kicks));
    const Bunch6dT out = v.track(volume_beam(proton_mass, 1.0, T0, n), o);
    std::vector<double> T;
    for (const ParticleT &p : out.get_particles())
      if (p.is_valid() && p.Z > 1e3 * (0.01 + L))
        T.push_back(p.get_total_energy() - proton_mass);
    ASSERT_EQ(T.size(), n) << kicks;
    double mean = 0.0, var = 0.0;
    for (double t : T)
      mean += t / double(n);
    for (double t : T)
      var += (t - mean) * (t - mean) / double(n - 1);
    EXPECT_NEAR(std::sqrt(var / expected.variance), 1.0, 0.03) << kicks << " kicks";
  }
}

// ---- positrons --------------------------------------------------------------------------------------

// In water and air, whose tables are the electrons', positrons lose what Bhabha's collision
// loss gives against Moller's (ICRU 37, Sternheimer's published density effect; 1.10 at 10 keV to
// 0.97 at 10 MeV in water): the e+/e- ratio of the library within 1 % of that of the collision
// losses from 10 keV to 10 MeV (the radiative loss, alike for both and under 9 % of the total up
// to 10 MeV, pulls the ratio of the totals toward 1 by under 0.3 %); in tungsten, taken from the
// formulas, the same up to 1 MeV (above, bremsstrahlung soon dominates). The positrons' loss runs
// on without a step across both ends of the tables.
TEST(StoppingPower, PositronsLoseBhabhasCollisionLossInEveryMedium)
{
  namespace ref = bethe_reference;
  const double me = Quolvar::electronmass;
  struct Case { const ref::Medium *medium; double T_top; };  // [MeV]
  for (const Case c : {Case{&ref::water, 10.0}, Case{&ref::air, 10.0}, Case{&ref::tungsten, 1.0}}) {
    const ref::Medium *m = c.medium;
    const StoppingPower sp(m->name);
    auto S = [&](double Q, double T) { return sp.dE_dx(me, Q, momentum_of(me, T), 0); };  // [MeV/m]
    for (double T = 0.01; T <= c.T_top * (1 + 1e-9); T *= std::sqrt(10.0)) {  // [MeV]
      const double expected = ref::electron_collision(*m, 1.0, T) / ref::electron_collision(*m, -1.0, T);
      EXPECT_NEAR(S(1.0, T) / S(-1.0, T) / expected, 1.0, 0.01) << m->name << " " << T << " MeV";
    }
    for (double T_end : {0.01, 1000.0})
      EXPECT_NEAR(S(1.0, T_end * (1 + 1e-9)) / S(1.0, T_end * (1 - 1e-9)), 1.0, 1e-6) << m->name << " " << T_end;
  }
}

// ---- the lost table --------------------------------------------------------------------------------

namespace {
  struct StopCase {
    int slices;  // the 1 cm absorber cut into this many equal slabs
    int kicks;   // per slab
  };
  class LostWhereStopped : public testing::TestWithParam<StopCase> {};
}

// 30 MeV protons after a 1 m drift stop in a 1 cm water absorber (stopping power alone): the lost
// table holds each of them within half a kick interval (slab / kicks) of the depth its range
// ends at, 1 m plus the range, whether the absorber is one slab or ten, before a second drift.
TEST_P(LostWhereStopped, WithinHalfAKickIntervalOfTheEndOfTheRange)
{
  const StopCase c = GetParam();
  constexpr double T = 30.0, drift = 1.0, thickness = 0.01;  // [MeV], [m], [m]
  StoppingPower sp("water");
  const double R = sp.range(proton_mass, 1.0, T);  // [m]
  ASSERT_LT(R, thickness);
  Lattice line;
  line.append_ref(std::make_shared<Drift>(drift));
  const double slab = thickness / c.slices;
  for (int k = 0; k < c.slices; ++k) {
    auto a = std::make_shared<Absorber>(slab, "water");
    a->disable_energy_straggling();
    a->disable_multiple_coulomb_scattering();
    a->set_cfx_nsteps(c.kicks);
    line.append_ref(a);
  }
  line.append_ref(std::make_shared<Drift>(drift));
  line.track(lattice_beam(proton_mass, 1.0, T, 5));
  const MatrixNd lost = line.get_lost_particles();
  ASSERT_EQ(lost.rows(), 5);
  for (Eigen::Index i = 0; i < lost.rows(); ++i)
    EXPECT_NEAR(lost(i, 6), drift + R, 0.5 * slab / c.kicks * (1 + 1e-9)) << c.slices << " x " << c.kicks;
}

INSTANTIATE_TEST_SUITE_P(Slabs, LostWhereStopped,
                         testing::Values(StopCase{1, 1}, StopCase{1, 10}, StopCase{1, 37}, StopCase{10, 1},
                                         StopCase{10, 10}));
