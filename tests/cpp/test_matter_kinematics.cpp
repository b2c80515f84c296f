// The arc a slowing particle covers in a bend: its momentum falls along its path, which bends it
// onto ever tighter circles, and it covers more of the arc of the circle of its starting momentum
// than its path.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "MatterKinematics.hh"

namespace {
  // [m] The arc of the circle of curvature h [1/m] (the starting momentum's) that a particle covers
  // over its path L [m] while its momentum falls evenly by the share -d: its direction turns by
  // psi(l) = (h L / d) ln(1 + d l / L), integrated by Simpson's rule over `steps` pieces, and its
  // end seen from the circle's centre, the polar angle continued along the way.
  double arc_by_integration(double L, double d, double h, int steps)
  {
    const double rho = 1.0 / h;  // [m]
    auto psi = [&](double l) { return d == 0.0 ? h * l : h * L / d * std::log1p(d * l / L); };
    double x = 0.0, z = 0.0, phi = 0.0;  // [m], [m], [rad]
    const double dl = L / steps;
    for (int k = 0; k < steps; ++k) {
      const double a = k * dl, m = a + 0.5 * dl, b = a + dl;
      // the centre at (-rho, 0): the particle starts along +z and bends towards -x
      x += -dl / 6.0 * (std::sin(psi(a)) + 4.0 * std::sin(psi(m)) + std::sin(psi(b)));
      z += dl / 6.0 * (std::cos(psi(a)) + 4.0 * std::cos(psi(m)) + std::cos(psi(b)));
      const double angle = std::atan2(z, x + rho);
      phi += std::remainder(angle - phi, 2.0 * std::numbers::pi);
    }
    return rho * phi;
  }

  struct ArcCase {
    double theta;  // [rad] the turn of the path L h
  };
  class ArcGained : public ::testing::TestWithParam<ArcCase> {};
}

// Against the integration, for a loss of 1e-3 and 1e-2 of the momentum over a 1 m path: first order
// in d, so the relative difference is of the order of d itself (within 2 |d|: 0.04-0.94 |d|
// measured, most after 5 rad), and the gain is none on a straight path. A small turn takes the
// series (theta^2 / 24 of the path per d).
TEST_P(ArcGained, IsTheArcTheTighterOrbitCovers)
{
  const double theta = GetParam().theta, L = 1.0, h = theta / L;
  for (const double d : {-1e-3, -1e-2}) {
    const double gained = Quolvar::matter::arc_gained(L, d, h);
    const double exact = arc_by_integration(L, d, h, 20000) - L;
    EXPECT_GT(gained, 0.0) << "a slowing particle gains on the arc";
    EXPECT_NEAR(gained, exact, 2.0 * std::fabs(d) * std::fabs(exact)) << "d = " << d;  // first order in d
  }
  EXPECT_EQ(Quolvar::matter::arc_gained(L, -1e-2, 0.0), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArcGained,
                         ::testing::Values(ArcCase{0.05}, ArcCase{1.0}, ArcCase{3.5}, ArcCase{5.0}));
