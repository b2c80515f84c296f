// The spin (Mott) factor of electrons and positrons on a point nucleus: the partial-wave sums
// against their limits (no charge, slow particles, forward angles), McKinley and Feshbach's first
// order in alpha Z, the positron's opposite sign, the series' independence of how it is summed,
// the medium's table against the sums it holds, and the scattering's single collisions of
// electrons and positrons drawn with it.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Material.hh"
#include "MottFactor.hh"
#include "MultipleCoulombScattering.hh"
#include "MultipleCoulombScatteringParts.hh"
#include "Particle.hh"
#include "chunk_random.hh"
#include "constants.hh"

namespace {
  constexpr double alpha = 1.0 / 137.035999084;
  const std::vector<double> angles = {0.1, 0.5, 1.0, 2.0, 2.8, M_PI};  // [rad]
}

// (Z, beta): first order in alpha Z of both signs, up to the (alpha Z)^2 beyond it (seen at 1.3 times
// (alpha Z)^2 at most over these cases). A Z of a hundredth is the uncharged limit, where the
// ratio is 1 - beta^2 sin^2(theta / 2) (at pi: 1 - beta^2).
struct FirstOrderCase { double Z, beta; };
class MottFirstOrder : public ::testing::TestWithParam<FirstOrderCase> {};

TEST_P(MottFirstOrder, MatchesMcKinleyFeshbachWithinSecondOrder)
{
  const FirstOrderCase c = GetParam();
  for (const double Z : {c.Z, -c.Z}) {  // the electron, then the positron (Z -> -Z)
    const std::vector<double> R = Quolvar::mott::ratio(Z, c.beta, angles);
    const double tol = 2.0 * (alpha * Z) * (alpha * Z) + 5e-6;  // (the sums' remainder at 0.1 rad: 1e-6)
    for (size_t j = 0; j < angles.size(); ++j)
      EXPECT_NEAR(R[j], Quolvar::mott::mckinley_feshbach(Z, c.beta, angles[j]), tol)
        << "Z " << Z << " beta " << c.beta << " theta " << angles[j];
    if (std::fabs(Z) < 0.1)
      EXPECT_NEAR(R.back(), 1.0 - c.beta * c.beta, 5e-6);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MottFirstOrder, ::testing::Values(
  FirstOrderCase{0.01, 0.5}, FirstOrderCase{0.01, 0.99}, FirstOrderCase{1.0, 0.3}, FirstOrderCase{1.0, 0.94},
  FirstOrderCase{4.0, 0.6}, FirstOrderCase{6.0, 0.94}, FirstOrderCase{6.0, 0.999}));

// (Z, beta, tolerance): a slow particle scatters as Rutherford's (the spin's first order goes as
// beta; what is left is the relativistic shift of the phases of the few partial waves that make
// the large angles, about pi (alpha Z)^2 / (2 l) at l ~ (alpha Z / beta) cot(theta / 2)).
struct SlowCase { double Z, beta, tol; };
class MottSlow : public ::testing::TestWithParam<SlowCase> {};

TEST_P(MottSlow, ApproachesRutherford)
{
  const SlowCase c = GetParam();
  // terms: well past the classical angular momentum y cot(theta / 2) at a radian (y = alpha Z / beta)
  const int terms = 2000 + int(6.0 * alpha * c.Z / c.beta / std::tan(0.5));
  for (const double Z : {c.Z, -c.Z}) {
    const std::vector<double> R = Quolvar::mott::ratio(Z, c.beta, {1.0, 2.0, 3.0}, 3, terms);
    for (double r : R)
      EXPECT_NEAR(r, 1.0, c.tol) << "Z " << Z << " beta " << c.beta;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MottSlow, ::testing::Values(
  SlowCase{1.0, 0.004, 1e-3}, SlowCase{13.0, 0.003, 2e-2}, SlowCase{82.0, 0.002, 2e-2}));

TEST(MottFactor, ForwardLimitAndSignOfTheHeavyNucleus)
{
  // R -> 1 as theta -> 0 (its first order, pi alpha Z beta theta / 2, bounds it), and at 1 MeV
  // lead's spin factor raises an electron's large-angle scattering far above a positron's
  for (const double beta : {0.3, 0.94}) {
    const std::vector<double> e = Quolvar::mott::ratio(82.0, beta, {0.05, 1.0, 2.0}),
                              p = Quolvar::mott::ratio(-82.0, beta, {0.05, 1.0, 2.0});
    const double first = M_PI * alpha * 82.0 * beta * 0.025;
    EXPECT_NEAR(e[0], 1.0, first) << beta;
    EXPECT_NEAR(p[0], 1.0, first) << beta;
    for (size_t j = 1; j < 3 && beta > 0.9; ++j)
      EXPECT_GT(e[j], p[j] + 0.3) << beta << " " << e[j] << " " << p[j];
  }
}

// The sums do not depend on how the series is made to converge: two reductions against three,
// and twice the partial waves (to the sums' rounding at these angles).
TEST(MottFactor, SumIndependentOfReductionsAndTerms)
{
  for (const double Z : {13.0, 82.0, -82.0})
    for (const double beta : {0.3, 0.94}) {
      const std::vector<double> three = Quolvar::mott::ratio(Z, beta, angles, 3, 3000),
                                two = Quolvar::mott::ratio(Z, beta, angles, 2, 3000),
                                longer = Quolvar::mott::ratio(Z, beta, angles, 3, 6000);
      for (size_t j = 0; j < angles.size(); ++j) {
        EXPECT_NEAR(two[j], three[j], 1e-5 * three[j]) << Z << " " << beta << " " << angles[j];
        EXPECT_NEAR(longer[j], three[j], 1e-6 * three[j]) << Z << " " << beta << " " << angles[j];
      }
    }
}

// A medium's table holds its elements' sums (weighted by their shares), interpolates between
// them to the curvature of the factor over a node spacing (a few 1e-3 at lead's), and its core
// integral is that of (R - 1) dv / v.
TEST(MottFactor, MediumTableHoldsTheSums)
{
  const Quolvar::mott::Table &lead = Quolvar::mott::table_of({{82.0, 82.0 / 83.0}});
  for (const double beta : {0.5, 0.93})  // (a node, then between nodes)
    for (const double theta : {0.3, 1.23, 2.6}) {
      const double exact = 1.0 + 82.0 / 83.0 * (Quolvar::mott::ratio(82.0, beta, {theta})[0] - 1.0);
      const Quolvar::mott::Table::Row row = lead.row(beta);
      EXPECT_NEAR(row.at(theta), exact, 5e-3 * exact) << beta << " " << theta;
      EXPECT_LE(row.at(theta), row.bound);
    }
  // the core integral: Simpson's rule on the sums at 0.05 .. 0.5 rad, plus the linear start below
  const double beta = 0.94, a = 0.05, b = 0.5;
  const int n = 36;
  std::vector<double> th;
  for (int i = 0; i <= n; ++i)
    th.push_back(a + (b - a) * i / n);
  const std::vector<double> R = Quolvar::mott::ratio(82.0, beta, th);
  double integral = 2.0 * (R[0] - 1.0) / a * a;  // (R - 1) ~ theta below a: dv / v = 2 dtheta / theta
  for (int i = 0; i <= n; ++i) {
    const double w = (i == 0 || i == n) ? 1.0 : (i % 2 ? 4.0 : 2.0);
    integral += (b - a) / (3.0 * n) * w * (R[i] - 1.0) / std::tan(0.5 * th[i]);
  }
  const double core = lead.row(beta).core(b) / (82.0 / 83.0);
  EXPECT_NEAR(core, integral, 0.01 * std::fabs(integral));
  // a light medium: its table of no element's weight is 1 everywhere
  const Quolvar::mott::Table &none = Quolvar::mott::table_of({});
  EXPECT_EQ(none.row(0.7).at(1.0), 1.0);
  EXPECT_EQ(none.row(0.7).core(1.0), 0.0);
}

// A row's floors lie below its factor and its bounds above it at every angle (near_theta for the
// near ones), at the speeds of nodes, between them, below the first and at 1, for electrons on a
// light nucleus and positrons on a heavy one (whose factor falls far below 1): a collision's
// keep-chance below the floor is below the factor it would look up, so keeping it without the
// look-up keeps the same collisions. (The bounds hold to the rounding of the blend, which can
// pass a bound blended between two nodes by an ulp: a keep-chance of 1 + 1e-16 taken as 1.)
TEST(MottFactor, RowFloorsAndBoundsHoldAtEveryAngle)
{
  for (const double Z : {13.0, -82.0}) {  // (lead's electrons: MediumTableHoldsTheSums)
    const Quolvar::mott::Table &table = Quolvar::mott::table_of({{Z, std::fabs(Z) / (std::fabs(Z) + 1.0)}});
    for (const double beta : {0.01, 0.02, 0.5, 0.93, 0.9995, 1.0}) {
      const Quolvar::mott::Table::Row row = table.row(beta);
      EXPECT_LE(row.floor, row.near_floor) << Z << " " << beta;
      constexpr int n = 4096;  // (32 angles between each pair of nodes, the nodes among them)
      constexpr double rounding = 1e-14;
      for (int j = 0; j <= n; ++j) {
        const double theta = M_PI * j / n, R = row.at(theta);
        EXPECT_LE(row.floor, R) << Z << " " << beta << " " << theta;
        EXPECT_LE(R, row.bound * (1.0 + rounding)) << Z << " " << beta << " " << theta;
        if (theta <= Quolvar::mott::Table::near_theta) {
          EXPECT_LE(row.near_floor, R) << Z << " " << beta << " " << theta;
          EXPECT_LE(R, row.near_bound * (1.0 + rounding)) << Z << " " << beta << " " << theta;
        }
      }
    }
  }
}

// 1 MeV electrons and positrons through a thin step of tungsten (about three collisions, every one
// drawn): the share turned past a radian is 1 - exp(-m), m = chi_c^2 times the integral of
// R_medium dv / (v + chi_a^2)^2 from v(1 rad) to 4 (R from the sums, Simpson's rule), within 4
// standard errors of the count and 2 % for two collisions adding up past it. Without the factor
// the electrons' share is 0.63 of this, the positrons' twice it.
TEST(MottFactor, SingleCollisionsOfElectronsAndPositronsCarryIt)
{
  MultipleCoulombScattering::Medium medium{Material("tungsten")};
  medium.attach_spin_factor(true, true);
  const double me = Quolvar::electronmass, T = 1.0, P = std::sqrt(T * (T + 2.0 * me)), beta = P / (T + me);
  const double Z = medium.nuclei[0].Z, share = Z / (Z + 1.0);
  const double chi_c2 = 1e-3;  // [rad^2] of the step
  // the step's path [mm] for that chi_c^2: 4 pi N_A r_e^2 (m_e / p beta)^2 rho x sum Z (Z + 1) / A
  const double per_cm = 0.6009306432765352 * std::pow(me / (P * beta), 2) * medium.density * medium.sum_ZZ1;
  const double chi_a2 = std::exp(medium.ln_chi0p2) * (1.13 + medium.nuclei[0].coulomb / (beta * beta)) / (P * P);
  ASSERT_LT(chi_c2 / chi_a2, 200.0);  // (every collision drawn)
  Particle p(0.0, 0.0, 0.0, 0.0, 0.0, P);
  p.mass = me, p.N = 1.0;
  const int n_theta = 40;
  std::vector<double> theta;
  for (int i = 0; i <= n_theta; ++i)
    theta.push_back(1.0 + (M_PI - 1.0) * i / n_theta);
  for (const double Q : {-1.0, 1.0}) {
    p.Q = Q;
    const auto c = Quolvar::matter::crossing(p, 10.0 * chi_c2 / per_cm);
    const std::vector<double> R = Quolvar::mott::ratio(-Q * Z, beta, theta);
    double m = 0.0;
    for (int i = 0; i <= n_theta; ++i) {
      const double w = (i == 0 || i == n_theta) ? 1.0 : (i % 2 ? 4.0 : 2.0);
      const double v = 4.0 * std::pow(std::sin(0.5 * theta[i]), 2);
      m += (M_PI - 1.0) / (3.0 * n_theta) * w * (1.0 + share * (R[i] - 1.0)) * 2.0 * std::sin(theta[i]) /
           ((v + chi_a2) * (v + chi_a2));
    }
    const double expected = 1.0 - std::exp(-chi_c2 * m);
    const size_t n = 400000;
    Quolvar::ParticleStream engine(11);
    Quolvar::matter::EngineDeviates draw{engine};
    size_t beyond = 0;
    for (size_t i = 0; i < n; ++i) {
      const auto a = Quolvar::scattering::draw_angle(medium, MultipleCoulombScattering::Model(), me, Q, c, draw,
                                                     MultipleCoulombScattering::Slowing(), nullptr);
      beyond += std::hypot(a.d[0], a.d[1]) > 1.0;
    }
    const double got = double(beyond) / double(n);
    EXPECT_NEAR(got, expected, 4.0 * std::sqrt(expected / double(n)) + 0.02 * expected) << "Q " << Q;
  }
}

