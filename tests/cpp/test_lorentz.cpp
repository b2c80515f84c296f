/*
 * Checks the Quolvar Lorentz routines against known values and against each other. Zero velocity
 * must give the identity. A boost along x must give hand-computed numbers, and velocity addition
 * must match fixed cases. Seeded random velocities check the closed-form boost against its matrix,
 * boost-then-inverse, consistency with velocity addition, and preservation of the interval. The
 * helpers multiply a LorentzMatrix by a four-vector and draw random sub-light velocities.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Lorentz.hh"

namespace {
  // Plain product Y = M X, so that lorentz_boost_matrix can be compared with the closed-form
  // lorentz_boost.
  StaticVector<4> apply(const LorentzMatrix &M, const StaticVector<4> &X)
  {
    // The sum accumulates into a default-constructed Y, which these tests treat as zero, as with
    // `zero` below.
    StaticVector<4> Y;
    for (size_t i = 0; i < 4; ++i)
      for (size_t j = 0; j < 4; ++j)
        Y[i] += M(i, j) * X[j];
    return Y;
  }
  // Normalising three independent standard normals gives a direction spread evenly over the
  // sphere; scaling it by a uniform draw gives a speed below max_beta.
  StaticVector<3> random_beta(std::mt19937 &g, double max_beta)
  {
    std::normal_distribution<double> n;
    std::uniform_real_distribution<double> u(0.0, max_beta);
    StaticVector<3> d(n(g), n(g), n(g));
    return d * (u(g) / norm(d));
  }
}

TEST(Lorentz, ZeroVelocityIsTheIdentity)
{
  const StaticVector<3> zero;
  const StaticVector<3> w(0.1, -0.2, 0.3);
  EXPECT_EQ(Quolvar::relativistic_velocity_addition(zero, w), w);
  const StaticVector<4> X(1.0, 2.0, 3.0, 4.0);
  EXPECT_EQ(Quolvar::lorentz_boost(zero, X), X);
  const LorentzMatrix M = Quolvar::lorentz_boost_matrix(zero);
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j < 4; ++j)
      EXPECT_EQ(M(i, j), i == j ? 1.0 : 0.0);
}

TEST(Lorentz, BoostOfRestEventAlongX)
{
  // gamma = 1.25 for beta = 0.6: t' = gamma t, x' = -gamma beta t
  const FourVector Y = Quolvar::lorentz_boost(StaticVector<3>(0.6, 0, 0), FourVector(1, 0, 0, 0));
  // With beta = 0.6, gamma = 1/sqrt(1 - 0.36) = 1.25, and x' = -1.25 * 0.6 = -0.75.
  EXPECT_NEAR(Y[0], 1.25, 1e-15);
  EXPECT_NEAR(Y[1], -0.75, 1e-15);
  EXPECT_EQ(Y[2], 0.0);
  EXPECT_EQ(Y[3], 0.0);
}

struct AdditionCase { StaticVector<3> u, w, expected; };
class VelocityAddition : public ::testing::TestWithParam<AdditionCase> {};
TEST_P(VelocityAddition, KnownCompositions)
{
  const auto &c = GetParam();
  const StaticVector<3> r = Quolvar::relativistic_velocity_addition(c.u, c.w);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NEAR(r[i], c.expected[i], 1e-15);
}
// In the transverse case gamma of 0.6 is 1.25, so 0.8 / 1.25 = 0.64; in the last case the
// numerator is 0.9 - 0.9 = 0.
INSTANTIATE_TEST_SUITE_P(Cases, VelocityAddition, ::testing::Values(
  AdditionCase{{0.5, 0, 0}, {0.5, 0, 0}, {0.8, 0, 0}},       // collinear: (u+w)/(1+uw)
  AdditionCase{{0.6, 0, 0}, {0, 0.8, 0}, {0.6, 0.64, 0}},    // transverse: w / gamma
  AdditionCase{{0.9, 0, 0}, {-0.9, 0, 0}, {0, 0, 0}}));      // back to rest

TEST(Lorentz, BoostsAgreeWithMatrixAndVelocityAddition)
{
  // The fixed seed makes the 200 random cases the same on every run.
  std::mt19937 g(42);
  for (int n = 0; n < 200; ++n) {
    const StaticVector<3> u = random_beta(g, 0.99), w = random_beta(g, 0.99);
    const StaticVector<4> X(1.3, -0.4, 2.2, 0.7);
    // matrix and closed form
    const StaticVector<4> Y = Quolvar::lorentz_boost(u, X), Ym = apply(Quolvar::lorentz_boost_matrix(u), X);
    // Relative tolerance with a floor of 1, so components near zero still get an absolute 1e-12
    // bound.
    for (size_t i = 0; i < 4; ++i)
      EXPECT_NEAR(Y[i], Ym[i], 1e-12 * (1 + std::fabs(Y[i])));
    // forward then back
    const StaticVector<4> Z = Quolvar::lorentz_boost(-u, Y);
    // This tolerance is looser because the result has gone through two boosts.
    for (size_t i = 0; i < 4; ++i)
      EXPECT_NEAR(Z[i], X[i], 1e-11 * (1 + std::fabs(X[i])));
    // A body with velocity w in the frame moving with u has lab velocity v; boosting its
    // lab four-velocity gamma_v (1, v) by u gives gamma_w (1, w).
    const StaticVector<3> v = Quolvar::relativistic_velocity_addition(u, w);
    const double gv = 1.0 / std::sqrt(1.0 - norm_sqr(v));
    const FourVector U = Quolvar::lorentz_boost(u, FourVector(gv, v * gv));
    // A four-velocity is gamma (1, w), so dividing the spatial parts by the time part recovers w.
    for (size_t i = 0; i < 3; ++i)
      EXPECT_NEAR(U[i + 1] / U[0], w[i], 1e-12);
  }
}

TEST(Lorentz, RandomBoostsPreserveTheInterval)
{
  std::mt19937 g(2024);
  std::uniform_real_distribution<double> c(-10.0, 10.0);
  for (int n = 0; n < 1000; ++n) {
    const StaticVector<3> beta = random_beta(g, 0.99);
    const FourVector X(c(g), c(g), c(g), c(g));
    const FourVector Y = Quolvar::lorentz_boost(beta, X);
    // relative to the largest squared term, the scale of the rounding in t^2 - r^2
    const double scale = Y[0] * Y[0] + Y[1] * Y[1] + Y[2] * Y[2] + Y[3] * Y[3];
    EXPECT_NEAR(Y.invariant(), X.invariant(), 1e-12 * scale);
  }
}

TEST(Lorentz, SuperluminalVelocityGivesNaN)
{
  // The test expects NaN rather than an exception: with beta = 1.5, 1 - beta^2 = -1.25, so no real
  // Lorentz factor exists.
  const StaticVector<4> Y = Quolvar::lorentz_boost(StaticVector<3>(1.5, 0, 0), StaticVector<4>(1, 0, 0, 0));
  EXPECT_TRUE(std::isnan(Y[0]));
}
