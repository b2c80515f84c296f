// Solenoid: exact sheet field, its cached map, and the closed-form transport.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "Quolvar.hh"
#include "Solenoid.hh"
#include "element_fixtures.hh"
#include "field_quadrature.hh"

namespace {
  // One shared geometry per kind keeps the map builds (about a second each on two cores) few.
  const Solenoid &thin()  // L = 0.5 m, B = 1.3 T, R = 50 mm
  {
    static const Solenoid s(0.5, 1.3, 0.05);
    return s;
  }
  const Solenoid &thick()  // L = 0.3 m, B = 0.7 T, 40..60 mm in 3 layers
  {
    static const Solenoid s(0.3, 0.7, 0.04, 0.06, 3);
    return s;
  }
}

// --- exact field against a Biot-Savart quadrature -------------------------------------------------
struct ExactCase {
  bool thick;
  double r, z;  // [mm], z from the centre
};
class SolenoidExactField : public ::testing::TestWithParam<ExactCase> {};
TEST_P(SolenoidExactField, MatchesBiotSavartOfTheSheets)
{
  const auto c = GetParam();
  const Solenoid &s = c.thick ? thick() : thin();
  const double h = s.get_length() * 500.0, B = s.get_B();
  const int n = c.thick ? 3 : 1;
  const double R_in = s.get_inner_R() * 1e3, R_out = s.get_outer_R() * 1e3;
  RZField ref{0.0, 0.0};
  for (int k = 0; k < n; ++k) {
    const double Rk = R_in + (R_out - R_in) * (k + 0.5) / n;
    const RZField f = sheet_field_quadrature(Rk, c.r, c.z - h, c.z + h);
    ref.Br += f.Br * B / n, ref.Bz += f.Bz * B / n;
  }
  const auto got = s.get_field_exact(c.r, c.z);
  // elliptic integrals in extended precision against a converged quadrature
  EXPECT_NEAR(got[0], ref.Br, 1e-9 * B) << c.r << " " << c.z;
  EXPECT_NEAR(got[1], ref.Bz, 1e-9 * B) << c.r << " " << c.z;
}
INSTANTIATE_TEST_SUITE_P(Cases, SolenoidExactField, ::testing::Values(
  ExactCase{false, 10.0, 0.0}, ExactCase{false, 30.0, 200.0}, ExactCase{false, 45.0, 249.0},
  ExactCase{false, 70.0, 100.0}, ExactCase{false, 150.0, 260.0}, ExactCase{false, 20.0, 400.0},
  ExactCase{false, 1e-4, 240.0},                                   // near the axis
  ExactCase{true, 30.0, 50.0}, ExactCase{true, 50.0, 120.0}, ExactCase{true, 100.0, 160.0}));

struct AxisCase {
  double z;  // [mm] from the centre
};
class SolenoidOnAxis : public ::testing::TestWithParam<AxisCase> {};
TEST_P(SolenoidOnAxis, IsTheFieldOfAFiniteSheet)
{
  const double z = GetParam().z, R = 50.0, h = 250.0, B = 1.3;
  const double ref = B / 2.0 * ((z + h) / std::hypot(R, z + h) - (z - h) / std::hypot(R, z - h));
  EXPECT_NEAR(thin().get_field(0.0, 0.0, z + h, 0.0).second[2], ref, 1e-4 * B);  // map interpolation
  EXPECT_NEAR(thin().get_field_exact(0.0, z)[1], ref, 1e-14);
}
INSTANTIATE_TEST_SUITE_P(InsideAndOutside, SolenoidOnAxis, ::testing::Values(
  AxisCase{0.0}, AxisCase{120.0}, AxisCase{-249.0}, AxisCase{250.0}, AxisCase{300.0}, AxisCase{-700.0}));

TEST(SolenoidOnAxis, CentreNearBEndHalfBAndTheSheetsTailBeyondTheMap)
{
  const Solenoid &s = thin();
  const double h = 250.0, F = s.get_F();
  EXPECT_NEAR(s.get_field(0, 0, h, 0).second[2], 1.3 * 250.0 / std::hypot(50.0, 250.0), 1e-6);
  EXPECT_NEAR(s.get_field(0, 0, 0, 0).second[2], 1.3 / 2.0, 0.01);
  // the extent is where the field of a sheet at the mean radius falls to 1e-4 of the centre
  const double P_c = h / std::hypot(50.0, h);
  const double x = -F;
  EXPECT_NEAR(0.5 * ((2 * h - x) / std::hypot(50.0, 2 * h - x) + x / std::hypot(50.0, x)), 1e-4 * P_c, 1e-9);
  // beyond the map the field goes on as the sheet's tail (its integral counts): the paraxial
  // expansion of the on-axis profile agrees with the exact field to (r / F)^4, and continues the
  // map at its edge to the map's interpolation error
  for (double r : {0.0, 30.0, 500.0})
    for (double z : {-F - 1.0, 2 * h + F + 1.0, -10 * F}) {
      const auto B = s.get_field(r, 0.0, z, 0.0).second;
      const auto e = s.get_field_exact(r, z - h);
      EXPECT_NEAR(B[2], e[1], 1e-5 * std::fabs(e[1]) + 1e-12) << r << " " << z;
      EXPECT_NEAR(B[0], e[0], 1e-5 * std::fabs(e[1]) + 1e-12) << r << " " << z;
      EXPECT_GT(std::fabs(e[1]), 0.0);
    }
  for (double r : {0.0, 30.0}) {
    const double inside = s.get_field(r, 0.0, -F + 1e-9, 0.0).second[2], outside = s.get_field(r, 0.0, -F - 1e-9, 0.0).second[2];
    EXPECT_NEAR(inside, outside, 2e-4 * 1.3 * 1e-4);  // the map's relative error on a field of 1e-4 B
  }
}

// --- map against the exact field ----------------------------------------------------------------
TEST(SolenoidMap, AgreesWithExactFieldOnBothSidesOfTheSwitchRadius)
{
  const Solenoid &s = thin();
  const double h = 250.0, B = 1.3;
  for (double z : {10.0, 180.0, 245.0, 320.0, 600.0}) {
    for (double r : {5.0, 20.0, 35.0, 65.0, 99.0}) {
      const auto m = s.get_field(r, 0.0, z, 0.0).second;
      const auto e = s.get_field_exact(r, z - h);
      // bilinear on a 0.2 mm x 1.9 mm grid; the sheet at 50 mm is 15 mm away from the nodes probed
      EXPECT_NEAR(m[0], e[0], 2e-4 * B) << r << " " << z;
      EXPECT_NEAR(m[2], e[1], 2e-4 * B) << r << " " << z;
    }
    // the switch radius 2 R: the last map column and the exact formula just beyond it
    const double r_switch = 100.0;
    const auto in = s.get_field(r_switch, 0.0, z, 0.0).second;
    const auto out = s.get_field(r_switch * (1 + 1e-12), 0.0, z, 0.0).second;
    EXPECT_NEAR(in[0], out[0], 1e-4 * B);
    EXPECT_NEAR(in[2], out[2], 1e-4 * B);
  }
}

TEST(SolenoidMap, BzSymmetricBrAntisymmetricAboutTheCentre)
{
  for (const Solenoid *s : {&thin(), &thick()}) {
    const double L = s->get_length() * 1e3;
    for (double dz : {3.0, 70.0, 149.0, 260.0})
      for (double r : {0.0, 12.0, 47.0, 90.0, 200.0}) {
        const auto up = s->get_field(r * 0.6, r * 0.8, L / 2 - dz, 0.0).second;
        const auto down = s->get_field(r * 0.6, r * 0.8, L / 2 + dz, 0.0).second;
        EXPECT_NEAR(up[2], down[2], 1e-12);
        EXPECT_NEAR(up[0], -down[0], 1e-12);
        EXPECT_NEAR(up[1], -down[1], 1e-12);
        // radial: Bx/By = x/y
        EXPECT_NEAR(up[0] * 0.8, up[1] * 0.6, 1e-12);
      }
  }
}

TEST(SolenoidMap, SharedBetweenCopiesAndRebuiltWithTheLength)
{
  Solenoid a(0.5, 1.3, 0.05);
  EXPECT_EQ(&a.get_field_map(), &thin().get_field_map());  // same geometry: one map
  auto b = std::dynamic_pointer_cast<Solenoid>(a.clone());
  EXPECT_EQ(&b->get_field_map(), &a.get_field_map());
  const double F_before = b->get_F();
  b->set_length(0.2);
  EXPECT_NE(&b->get_field_map(), &a.get_field_map());
  EXPECT_NE(b->get_F(), F_before);
  const auto e = b->get_field_exact(20.0, 30.0);
  const auto m = b->get_field(20.0, 0.0, 130.0, 0.0).second;
  EXPECT_NEAR(m[2], e[1], 2e-4 * 1.3);
  EXPECT_NEAR(m[0], e[0], 2e-4 * 1.3);
  // the original keeps its own
  EXPECT_NEAR(a.get_field(0, 0, 250.0, 0.0).second[2], thin().get_field(0, 0, 250.0, 0.0).second[2], 0.0);
  // a change of B alone scales the field
  b->set_KS(2.0 * b->get_KS(100.0), 100.0);
  EXPECT_NEAR(b->get_field(20.0, 0.0, 130.0, 0.0).second[2], 2.0 * m[2], 1e-12);
}

// A solenoid of radius 0 is a hard edge: the uniform field B between its faces, on and off the
// axis (0 <= z < L), none outside, and the face fields B whose thin radial field the trackers
// apply at the ends.
TEST(SolenoidMap, ZeroRadiusIsAHardEdgeWithFaceFields)
{
  Solenoid s(0.4, 2.0, 0.0);
  EXPECT_EQ(s.get_F(), 0.0);
  EXPECT_STREQ(s.get_aperture_shape(), "none");
  EXPECT_DOUBLE_EQ(s.get_field(0, 0, 200.0, 0).second[2], 2.0);
  EXPECT_DOUBLE_EQ(s.get_field(0, 0, 0.0, 0).second[2], 2.0);
  EXPECT_DOUBLE_EQ(s.get_field(3.0, -4.0, 399.9, 0).second[2], 2.0);
  EXPECT_EQ(s.get_field(0, 0, 400.0, 0).second[2], 0.0);
  EXPECT_EQ(s.get_field(0, 0, -0.1, 0).second[2], 0.0);
  EXPECT_EQ(s.get_field(1.0, 0, 200.0, 0).second[0], 0.0);
  EXPECT_TRUE(s.has_face_fields());
  double Ez = NAN, Bz = NAN;
  s.face_fields(true, 0.0, Ez, Bz);
  EXPECT_EQ(Ez, 0.0);
  EXPECT_EQ(Bz, 2.0);
  EXPECT_FALSE(Solenoid(0.4, 2.0, 0.01).has_face_fields());  // its fringe is in its field
  EXPECT_FALSE(Solenoid(0.4, 0.0, 0.0).has_face_fields());
  // a NaN length is not shared through the map cache and gives no field
  Solenoid n(std::nan(""), 1.0, 0.0);
  EXPECT_EQ(n.get_field(0, 0, 1.0, 0).second[2], 0.0);
  // zero length and zero radius: no NaN anywhere
  Solenoid z(0.0, 1.0, 0.0);
  EXPECT_EQ(z.get_field(0, 0, 0, 0).second[2], 0.0);
}

TEST(SolenoidMap, SingularEndCircleLeavesNoNonFiniteNode)
{
  // the exact field diverges on the end circle of the sheet ...
  const auto e = thin().get_field_exact(50.0, 250.0);
  EXPECT_FALSE(std::isfinite(e[0]) && std::isfinite(e[1]));
  // ... while every node of the map (the row r = R included) holds a finite value
  const auto &m = thin().get_field_map();
  for (size_t i = 0; i < m.nx; ++i)
    for (size_t j = 0; j < m.ny; ++j)
      ASSERT_TRUE(std::isfinite(m.elem(i, j)[0]) && std::isfinite(m.elem(i, j)[1])) << i << " " << j;
}

TEST(SolenoidMap, SingularNodeTakesTheMeanOfItsNeighboursAlongZ)
{
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  Solenoid::FieldMap m(2, 3);
  m.elem(0, 0) = StaticVector<2>(1.0, 2.0);
  m.elem(0, 1) = StaticVector<2>(inf, 5.0);  // the end circle
  m.elem(0, 2) = StaticVector<2>(3.0, 4.0);
  m.elem(1, 0) = StaticVector<2>(nan, 1.0);  // first node: its one neighbour
  m.elem(1, 1) = StaticVector<2>(7.0, 8.0);
  Solenoid::mend_singular_nodes(m);
  EXPECT_EQ(m.elem(0, 1)[0], 2.0);
  EXPECT_EQ(m.elem(0, 1)[1], 3.0);
  EXPECT_EQ(m.elem(1, 0)[0], 7.0);
  EXPECT_EQ(m.elem(1, 2)[1], 0.0);  // untouched
}

TEST(SolenoidConstruction, FewerThanOneLayerIsRefused)
{
  std::string line;
  line = error_line_of([] { Solenoid s(0.1, 1.0, 0.0, 0.0, 0); EXPECT_EQ(s.get_n_layers(), 1); });
  EXPECT_NE(line.find("at least 1"), std::string::npos);
}

// --- closed-form transport ----------------------------------------------------------------------
namespace {
  Particle proton(double x, double xp, double y, double yp)
  {
    Particle p(x, xp, y, yp, 0.0, 1000.0);
    p.mass = Quolvar::protonmass;
    p.Q = 1.0;
    p.N = 1.0;
    return p;
  }
}

class SolenoidQuarterTurn : public ::testing::TestWithParam<int> {};
TEST_P(SolenoidQuarterTurn, RotatesAnOffsetIntoAVerticalSlope)
{
  const double P_over_Q = 1000.0;
  Solenoid s(1.0, 0.0, 0.0);
  s.set_KS(std::numbers::pi, P_over_Q);  // K L = KS L / 2 = pi/2
  Particle p = proton(1.0, 0.0, 0.0, 0.0);
  const int N = GetParam();
  s.track0(p, 0, N, N, 0);
  EXPECT_NEAR(p.x, 0.0, 1e-12);
  EXPECT_NEAR(p.y, 0.0, 1e-12);
  EXPECT_NEAR(p.xp, 0.0, 1e-12);
  EXPECT_NEAR(p.yp, std::numbers::pi / 2, 1e-12);
}
INSTANTIATE_TEST_SUITE_P(Steps, SolenoidQuarterTurn, ::testing::Values(1, 10));

struct TransportCase {
  double B;      // [T]
  double Q;      // [e]
  int N;
};
class SolenoidTransport : public ::testing::TestWithParam<TransportCase> {};
TEST_P(SolenoidTransport, ForwardThenBackwardRestoresAndFieldFreeIsADrift)
{
  const auto c = GetParam();
  Solenoid s(0.8, c.B, 0.0);
  Particle p = proton(1.5, -2.0, -0.7, 3.0);
  p.Q = c.Q;
  const Particle p0 = p;
  s.track0(p, 0, c.N, c.N, 0);
  if (c.B == 0.0 || c.Q == 0.0) {
    EXPECT_NEAR(p.x, p0.x + 0.8 * p0.xp, 1e-12);
    EXPECT_NEAR(p.y, p0.y + 0.8 * p0.yp, 1e-12);
    EXPECT_EQ(p.xp, p0.xp);
    const double beta = p0.Pc / std::hypot(p0.Pc, p0.mass);
    EXPECT_NEAR(p.t, (800.0 + 0.8 * (4.0 + 9.0) / 2000.0) / beta, 1e-9);
  }
  // the map of one step is the exact flow: any step count gives the same end point and time
  Particle one = p0;
  s.track0(one, 0, 1, 1, 0);
  EXPECT_NEAR(one.x, p.x, 1e-12);
  EXPECT_NEAR(one.yp, p.yp, 1e-12);
  EXPECT_NEAR(one.t, p.t, 1e-9);
  s.track0(p, c.N, 0, c.N, 0);
  EXPECT_NEAR(p.x, p0.x, 1e-12);
  EXPECT_NEAR(p.xp, p0.xp, 1e-12);
  EXPECT_NEAR(p.y, p0.y, 1e-12);
  EXPECT_NEAR(p.yp, p0.yp, 1e-12);
  EXPECT_NEAR(p.t, p0.t, 1e-9);
}
INSTANTIATE_TEST_SUITE_P(Cases, SolenoidTransport, ::testing::Values(
  TransportCase{2.0, 1.0, 1}, TransportCase{2.0, -1.0, 7}, TransportCase{0.0, 1.0, 3},
  TransportCase{2.0, 0.0, 2}, TransportCase{1e-9, 1.0, 4}));  // last: series form of the ratios

// Time of flight against the helix. The radial field at the entrance gives the transverse
// momentum the impulse (Q c B / 2)(y, -x) (Busch's theorem), so inside the body the particle
// runs on a helix with the constant slope (xp + K y, yp - K x), K = c B / (2 P/Q); its path is
// L sqrt(1 + slope^2), whatever the number of steps. The map keeps the path to second order in
// the slopes, so the tolerance is the fourth-order term L slope^4 / 8 (twice, over beta).
struct HelixTimeCase {
  double B, Q;               // [T], [e]
  int N;
  double x, xp, y, yp;       // [mm], [mrad]
};
class SolenoidHelixTime : public ::testing::TestWithParam<HelixTimeCase> {};
TEST_P(SolenoidHelixTime, PathIsThatOfTheHelixBothWays)
{
  const auto c = GetParam();
  const double L = 0.5, Pc = 300.0;  // [m], [MeV/c]
  Solenoid s(L, c.B, 0.0);
  Particle p = proton(c.x, c.xp, c.y, c.yp);
  p.Pc = Pc, p.Q = c.Q;
  const Particle p0 = p;
  s.track0(p, 0, c.N, c.N, 0);
  const double K = 0.5 * 299.792458 * c.B / (Pc / c.Q);  // [1/m]
  const double mx = (c.xp + K * c.y) / 1e3, my = (c.yp - K * c.x) / 1e3;  // [rad]
  const double slope2 = mx * mx + my * my;
  const double beta = Pc / std::hypot(Pc, p0.mass);
  const double t_helix = 1e3 * L * std::sqrt(1.0 + slope2) / beta;  // [mm/c]
  const double tol = 2.0 * 1e3 * L * slope2 * slope2 / 8.0 / beta + 1e-9;
  EXPECT_NEAR(p.t, t_helix, tol);
  s.track0(p, c.N, 0, c.N, 0);  // back through the same helix
  EXPECT_NEAR(p.t, 0.0, 1e-9);
}
INSTANTIATE_TEST_SUITE_P(Cases, SolenoidHelixTime, ::testing::Values(
  HelixTimeCase{1.0, 1.0, 1, 5.0, 10.0, -3.0, -20.0},   // angular momentum and offset
  HelixTimeCase{1.0, 1.0, 6, 5.0, 10.0, -3.0, -20.0},   // the same in steps
  HelixTimeCase{2.5, -1.0, 3, -4.0, 0.0, 6.0, 0.0},     // on the edge kick alone
  HelixTimeCase{0.8, 1.0, 2, 0.0, 15.0, 0.0, 5.0},      // on axis: a straight slope
  HelixTimeCase{0.0, 1.0, 1, 7.0, 12.0, -2.0, 9.0}));   // no field: a drift

TEST(SolenoidTransport, LongitudinalSpinPrecessesBy1PlusGTimesTheCyclotronAngle)
{
  const double B = 3.0, L = 0.7, G = Quolvar::proton_anomalous_magnetic_moment;
  Solenoid s(L, B, 0.0);
  Particle p = proton(0.0, 0.0, 0.0, 0.0);
  p.anomalous_magnetic_moment = G;
  p.Sx = 1.0;
  s.track0(p, 0, 5, 5, 0);
  // along B: Omega = -(Q/m)(1 + G) B / gamma, angle = -(1 + G) B L / (B rho)
  const double angle = -(1.0 + G) * B * L * 299.792458 / p.Pc;
  EXPECT_NEAR(p.Sx, std::cos(angle), 1e-12);
  EXPECT_NEAR(p.Sy, std::sin(angle), 1e-12);
  EXPECT_NEAR(p.Sz, 0.0, 1e-15);
}

TEST(SolenoidTransport, ParticleOutsideTheBoreIsLostAtTheStepStart)
{
  Solenoid s(1.0, 0.0, 0.002);  // field-free, bore radius 2 mm
  EXPECT_STREQ(s.get_aperture_shape(), "circular");
  Particle p = proton(1.0, 4.5, 0.0, 0.0);  // at 1.9 mm after 0.2 m, 2.35 mm after 0.3 m
  s.track0(p, 0, 10, 10, 0);
  EXPECT_NEAR(p.S_lost, 0.3, 1e-12);
  EXPECT_NEAR(p.x, 2.35, 1e-12);  // left where the step started
  Beam beam(electron_bunch(3, 0.0, 2.5));
  s.track_beam(beam);
  EXPECT_FALSE(beam[0].get_particles()[0].is_valid());
}

// The integral of Bz along a line parallel to the axis inside the winding is the integral of
// the lattice's hard-edge map, B L, less the tails beyond the ends of the line: for a sheet of
// radius R, from -Z before the entrance to Z after the exit, on the axis exactly
// B (sqrt(R^2 + (L + Z)^2) - sqrt(R^2 + Z^2)). The map (bilinear, Simpson-integrated here
// with 0.1 mm steps) and the tail together give it to 1e-6; off the axis the same to the
// order of the expansion.
TEST(SolenoidField, IntegralOfBzAlongTheAxisIsBLLessTheFarTails)
{
  const Solenoid &s = thin();
  const double B = 1.3, L = 500.0, R = 50.0;
  for (double Z : {3e3, 3e4}) {
    const double exact = B * (std::hypot(R, L + Z) - std::hypot(R, Z));
    for (double r : {0.0, 12.5, 25.0}) {
      // Simpson on [-Z, L + Z] in pieces: fine through the magnet and its map, coarser beyond
      auto simpson = [&](double a, double b, size_t n) {
        const double dz = (b - a) / double(n);
        double sum = s.get_field(r, 0.0, a, 0.0).second[2] + s.get_field(r, 0.0, b, 0.0).second[2];
        for (size_t i = 1; i < n; ++i)
          sum += (i % 2 ? 4.0 : 2.0) * s.get_field(r, 0.0, a + double(i) * dz, 0.0).second[2];
        return sum * dz / 3.0;
      };
      const double near = s.get_F() + 1.0;
      const double integral = simpson(-Z, -near, 20000) + simpson(-near, L + near, 60000) + simpson(L + near, L + Z, 20000);
      EXPECT_NEAR(integral / exact, 1.0, 2e-6) << Z << " " << r;
    }
  }
}

// Within half the aperture the field is self-consistent: free of divergence and curl (central
// differences of step 1e-3 mm: truncation 1e-6 of B/R, rounding 1e-13 T/mm), and its on-axis
// slope is the sheets' dBz/dz, through the ends and the magnet.
TEST(SolenoidField, FreeOfDivergenceAndCurlWithinHalfTheAperture)
{
  for (const Solenoid *s : {&thin(), &thick()}) {
    const double L = s->get_length() * 1e3, R_in = s->get_inner_R() * 1e3, B = s->get_B();
    const double scale = B / R_in;  // [T/mm] the size of the field's derivatives
    const double d = 1e-3;           // [mm]
    auto field = [&](double x, double y, double z) { return s->get_field(x, y, z, 0.0).second; };
    for (double z : {-3.0 * R_in, -0.5 * R_in, 0.0, 0.3 * R_in, 0.5 * L, L - 0.1 * R_in, L + R_in})
      for (double r : {0.0, 0.2 * R_in, 0.49 * R_in}) {
        const double x = 0.6 * r, y = 0.8 * r;
        const double div = (field(x + d, y, z)[0] - field(x - d, y, z)[0] + field(x, y + d, z)[1] - field(x, y - d, z)[1] +
                            field(x, y, z + d)[2] - field(x, y, z - d)[2]) / (2 * d);
        const double curl_x = (field(x, y + d, z)[2] - field(x, y - d, z)[2] - field(x, y, z + d)[1] + field(x, y, z - d)[1]) / (2 * d);
        const double curl_y = (field(x, y, z + d)[0] - field(x, y, z - d)[0] - field(x + d, y, z)[2] + field(x - d, y, z)[2]) / (2 * d);
        EXPECT_LT(std::fabs(div), 1e-4 * scale) << z << " " << r;
        EXPECT_LT(std::hypot(curl_x, curl_y), 1e-4 * scale) << z << " " << r;
      }
    if (s == &thin()) {
      // dBz/dz on the axis of one sheet: (B/2) R^2 (1/(R^2 + e^2)^(3/2) - 1/(R^2 + (e - L)^2)^(3/2))
      for (double e : {-100.0, -20.0, 0.0, 30.0, 250.0, 480.0, 520.0}) {
        const double R = R_in;
        const double slope = 0.5 * B * R * R * (std::pow(R * R + e * e, -1.5) - std::pow(R * R + (e - L) * (e - L), -1.5));
        const double fd = (field(0.0, 0.0, e + d)[2] - field(0.0, 0.0, e - d)[2]) / (2 * d);
        EXPECT_NEAR(fd, slope, 1e-6 * scale) << e;
      }
    }
  }
}

// --- tracking through the field of a winding ----------------------------------------------------
// A solenoid with a winding radius is tracked through the field get_field reports, from far
// before its entrance to far after its exit, as in free space. Along the whole line the field
// integrates to B L, which fixes the Larmor angle of the track's plane for a particle entering
// parallel to the axis, -K L with K = c B / (2 P/Q) (paraxial: the corrections are (K x0)^2 ~ 4e-8),
// and the spin's turn about a longitudinal field, -(1 + G) c B L / (P/Q); a magnetic field keeps Pc
// bit for bit, and tracking back returns the particle (fourth-order steps: 1e-10 at 16 steps).
TEST(SolenoidThroughItsField, LarmorAngleSpinPcAndReturn)
{
  const Solenoid &s = thin();
  const double B = s.get_B(), L = s.get_length(), G = Quolvar::proton_anomalous_magnetic_moment;
  Solenoid sol = s;
  sol.set_nsteps(16);
  const int N = 16;
  Particle p = proton(1.0, 0.0, 0.0, 0.0);
  p.anomalous_magnetic_moment = G;
  p.Sx = 1.0;
  const Particle p0 = p;
  sol.track0(p, 0, N, N, 0);
  const double K = 0.5 * 299.792458 * B / p.Pc;  // [1/m]
  EXPECT_NEAR(std::atan2(p.y, p.x), -K * L, 1e-6 * K * L);
  EXPECT_EQ(p.Pc, p0.Pc);
  Particle q = proton(0.0, 0.0, 0.0, 0.0);  // on the axis: the spin alone turns
  q.anomalous_magnetic_moment = G;
  q.Sx = 1.0;
  sol.track0(q, 0, N, N, 0);
  const double angle = -(1.0 + G) * B * L * 299.792458 / q.Pc;
  EXPECT_NEAR(std::atan2(q.Sy, q.Sx), angle, 1e-7 * std::fabs(angle));
  sol.track0(p, N, 0, N, 0);
  EXPECT_NEAR(p.x, p0.x, 1e-10);
  EXPECT_NEAR(p.y, p0.y, 1e-10);
  EXPECT_NEAR(p.xp, p0.xp, 1e-10);
  EXPECT_NEAR(p.yp, p0.yp, 1e-10);
  EXPECT_NEAR(p.t, p0.t, 1e-6);
}
