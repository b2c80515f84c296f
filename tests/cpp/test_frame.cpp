/*
 * Tests quaternion products, rotations built from three angles, from an axis and angle, from a
 * quaternion or between two axes, and frames that pair an origin with a rotation and compose with
 * * and /. Random rotations normalise a quaternion of four normal draws, and random frames add an
 * origin drawn uniformly from [-100, 100]. Fixed seeds make every run draw the same values. A
 * tolerance of 0 demands exact equality where the arithmetic is exact.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Frame.hh"
#include "Rotation.hh"

namespace {
  // The double nearest cos(pi/2) is not zero because M_PI is not exactly pi, so exact comparisons
  // must expect this residue.
  constexpr double cos_half_pi = 6.123233995736766e-17;  // cos(pi/2) in doubles
  constexpr double tight = 4e-16;                         // a few units of the last place

  // Compares component by component so that a failure names the component that differs.
  void expect_near(const Vector3d &a, const Vector3d &b, double tol)
  {
    for (size_t i = 0; i < 3; ++i)
      EXPECT_NEAR(a[i], b[i], tol) << "component " << i;
  }
  void expect_near(const Quaternion &a, const Quaternion &b, double tol)
  {
    EXPECT_NEAR(a.w, b.w, tol);
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
  }
  // A random unit rotation and a random frame, for the algebraic identities.
  Rotation random_rotation(std::mt19937 &g)
  {
    std::normal_distribution<double> n;
    // Four independent normal draws give a direction that is uniform on the unit 3-sphere once
    // divided by their length.
    Quaternion q(n(g), n(g), n(g), n(g));
    const double l = std::sqrt(q.norm_sqr());
    return Rotation(Quaternion(q.w / l, q.x / l, q.y / l, q.z / l));
  }
  Frame random_frame(std::mt19937 &g)
  {
    std::uniform_real_distribution<double> u(-100.0, 100.0);
    return Frame(Vector3d(u(g), u(g), u(g)), random_rotation(g));
  }
}

TEST(Quaternion, HamiltonProductOfUnitsFollowsIJK)
{
  const Quaternion i(0, 1, 0, 0), j(0, 0, 1, 0), k(0, 0, 0, 1);
  expect_near(i * j, k, 0.0);
  expect_near(j * k, i, 0.0);
  // The product does not commute: j*i is -k, not k.
  expect_near(j * i, Quaternion(0, 0, 0, -1), 0.0);
  expect_near(i * i, Quaternion(-1, 0, 0, 0), 0.0);
}

TEST(Rotation, ThreeAnglesAreZThenYThenXWithPolarAngleAxes)
{
  // the x axis vector is (1, 0, cos(pi/2)), so the half turn about x keeps that residue
  const Rotation r(0.0, 0.0, M_PI);
  EXPECT_EQ(r.w, cos_half_pi);
  EXPECT_EQ(r.x, 1.0);
  EXPECT_EQ(r.y, 0.0);
  EXPECT_EQ(r.z, cos_half_pi);

  const double a1 = 0.3, a2 = -1.1, a3 = 2.2;
  // The axes are given as (theta, phi): (0, 0) is z, (pi/2, pi/2) is y and (pi/2, 0) is x. Because
  // the right operand acts first, the x turn a3 is applied to a vector first.
  const Rotation composed = Rotation(Axis(0, 0), a1) * Rotation(Axis(M_PI / 2, M_PI / 2), a2) * Rotation(Axis(M_PI / 2, 0), a3);
  expect_near(Rotation(a1, a2, a3), composed, 0.0);
}

struct TurnCase { double a1, a2, a3; Vector3d v, expected; };
class RotationTurns : public ::testing::TestWithParam<TurnCase> {};
TEST_P(RotationTurns, QuarterTurnsAboutFixedAxes)
{
  const auto &c = GetParam();
  expect_near(Rotation(c.a1, c.a2, c.a3) * c.v, c.expected, tight);
}
INSTANTIATE_TEST_SUITE_P(Cases, RotationTurns, ::testing::Values(
  TurnCase{M_PI / 2, 0, 0, {1, 0, 0}, {0, 1, 0}},    // about z
  TurnCase{0, M_PI / 2, 0, {0, 0, 1}, {1, 0, 0}},    // about y
  TurnCase{0, 0, M_PI / 2, {0, 1, 0}, {0, 0, 1}},    // about x
  TurnCase{M_PI / 2, 0, M_PI / 2, {0, 0, 1}, {1, 0, 0}}));   // x first, then z

TEST(Rotation, MatchesTheRotationMatrixOfItsQuaternion)
{
  std::mt19937 g(7);
  for (int n = 0; n < 20; ++n) {
    const Rotation q = random_rotation(g);
    const double w = q.w, x = q.x, y = q.y, z = q.z;
    // This is the standard rotation matrix of a unit quaternion (w, x, y, z).
    const double M[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                            {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                            {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    const Vector3d v(0.3, -1.7, 2.9);
    const Vector3d Mv(M[0][0] * v[0] + M[0][1] * v[1] + M[0][2] * v[2], M[1][0] * v[0] + M[1][1] * v[1] + M[1][2] * v[2],
                      M[2][0] * v[0] + M[2][1] * v[1] + M[2][2] * v[2]);
    expect_near(q * v, Mv, 1e-14);
    expect_near((q * v) / q, v, 1e-14);  // inverse application undoes the rotation
    const Rotation p = random_rotation(g);
    expect_near((q * p) * v, q * (p * v), 1e-14);  // the right operand acts first
  }
}

TEST(Rotation, NonUnitQuaternionIsNotNormalised)
{
  // A quaternion with w = 2 scales by w^2 = 4, so (1,-2,3) becomes (4,-8,12). The sandwich product
  // is never divided by the norm.
  expect_near(Rotation(Quaternion(2, 0, 0, 0)) * Vector3d(1, -2, 3), Vector3d(4, -8, 12), 0.0);
}

struct AxisCase { Vector3d v; double theta, phi; };
class AxisOfVector : public ::testing::TestWithParam<AxisCase> {};
TEST_P(AxisOfVector, PolarAngleAndAzimuth)
{
  const Axis a(GetParam().v);
  EXPECT_NEAR(a.theta, GetParam().theta, 1e-15);
  EXPECT_NEAR(a.phi, GetParam().phi, 1e-15);
}
INSTANTIATE_TEST_SUITE_P(Cases, AxisOfVector, ::testing::Values(
  AxisCase{{0, 0, 0}, 0, 0}, AxisCase{{0, 0, -2}, M_PI, 0}, AxisCase{{3, 4, 5}, M_PI / 4, std::atan2(4.0, 3.0)},
  AxisCase{{1e300, 0, 1e300}, M_PI / 4, 0}));  // no overflow in the length

TEST(Rotation, ShortestArcBetweenAxes)
{
  const Rotation r{Axis(Vector3d(1, 0, 0)), Axis(Vector3d(0, 1, 0))};
  // Carrying x onto y is a quarter turn about z: w = z = cos(pi/4) = sqrt(0.5).
  expect_near(r, Quaternion(std::sqrt(0.5), 0, 0, std::sqrt(0.5)), 1e-16);
  expect_near(r * Vector3d(1, 0, 0), Vector3d(0, 1, 0), tight);

  const Axis a(Vector3d(1, 2, -3));
  expect_near(Rotation(a, a), Quaternion(1, 0, 0, 0), 0.0);
  // opposite directions: a half turn that still carries from onto to
  for (const Vector3d from : {Vector3d(0.2, -0.5, 0.7), Vector3d(0, 0, 1), Vector3d(1, 0, 0), Vector3d(-3, 4, 0)}) {
    const Vector3d u = from / norm(from);
    // For opposite directions the turn axis is not unique, so only unit norm and the image -u are
    // checked. The axis-aligned inputs cover the degenerate choices.
    const Rotation h{Axis(u), Axis(-u)};
    EXPECT_NEAR(h.norm_sqr(), 1.0, 1e-15);
    expect_near(h * u, -u, 1e-15);
  }
  // generic pair
  const Vector3d u(0.1, 0.9, -0.3), v(-0.8, 0.2, 0.4);
  expect_near(Rotation(Axis(u), Axis(v)) * (u / norm(u)), v / norm(v), 1e-14);
}

TEST(Frame, CompositionAndInverse)
{
  std::mt19937 g(11);
  for (int n = 0; n < 20; ++n) {
    const Frame A = random_frame(g), B = random_frame(g);
    const Vector3d p(12.0, -4.0, 33.0);
    // Origins reach 100, so rounding over two compositions sets the 1e-11 scale.
    expect_near(p / (A * B), (p / A) / B, 1e-11);
    expect_near(A * (p / A), p, 1e-12);
    // B * (A / B) gives A back
    const Frame back = B * (A / B);
    expect_near(back.origin, A.origin, 1e-12);
    expect_near(back.rotation, A.rotation, 1e-15);
    // the point of B expressed in A's parent
    expect_near((A * B) * p, A * (B * p), 1e-11);
  }
}

TEST(Frame, InPlaceWithItselfAndIdentity)
{
  std::mt19937 g(3);
  const Frame A = random_frame(g);
  Frame a = A;
  // Dividing a frame by itself in place, where the operand aliases the target, must still give the
  // identity.
  a /= a;
  expect_near(a.origin, Vector3d(0, 0, 0), 0.0);
  expect_near(a.rotation, Quaternion(1, 0, 0, 0), 1e-15);

  Frame b = A;
  b *= b;
  // Squaring in place must match the product with a separate copy bit for bit.
  const Frame AA = A * Frame(A);
  expect_near(b.origin, AA.origin, 0.0);
  expect_near(b.rotation, AA.rotation, 0.0);

  Frame c = A;
  // Composing with and dividing by a default frame must leave c exactly unchanged.
  c *= Frame();
  c /= Frame();
  expect_near(c.origin, A.origin, 0.0);
  expect_near(c.rotation, A.rotation, 0.0);
}

TEST(Frame, ConstructorsAndAxes)
{
  const Frame f(1.0, 2.0, 3.0, M_PI / 2, 0.0, 0.0);  // quarter turn about z
  expect_near(f.get_origin(), Vector3d(1, 2, 3), 0.0);
  // A quarter turn about z sends the x axis to (0,1,0) and the y axis to (-1,0,0).
  expect_near(f.get_nx(), Vector3d(0, 1, 0), tight);
  expect_near(f.get_ny(), Vector3d(-1, 0, 0), tight);
  expect_near(f.get_nz(), Vector3d(0, 0, 1), tight);
  const Frame g(Vector3d(1, 2, 3), M_PI / 2, 0.0, 0.0);
  expect_near(g.rotation, f.rotation, 0.0);
  const auto a = f.to_array();
  // The round trip through the flat array must be exact.
  const Frame h = Frame::from_array(a.data());
  expect_near(h.origin, f.origin, 0.0);
  expect_near(h.rotation, f.rotation, 0.0);
}
