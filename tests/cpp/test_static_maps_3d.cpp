// Static 3-d electric and magnetic field maps: geometry and window, the potential forms, the
// FFT decompositions of sampled fields and the boundary integrals, against analytic fields.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "Static_Electric_FieldMap.hh"
#include "Static_Magnetic_FieldMap.hh"
#include "TricubicGradient.hh"
#include "test_support.hh"

namespace {
  constexpr double pi = 3.14159265358979323846;
  constexpr double mm = 1e-3;  // [m]
  const double NaN = std::numeric_limits<double>::quiet_NaN();

  Mesh3d mesh(size_t nx, size_t ny, size_t nz, const std::function<double(size_t, size_t, size_t)> &f)
  {
    Mesh3d m(nx, ny, nz);
    for (size_t i = 0; i < nx; ++i)
      for (size_t j = 0; j < ny; ++j)
        for (size_t k = 0; k < nz; ++k)
          m.elem(i, j, k) = f(i, j, k);
    return m;
  }
  Mesh3d constant(size_t nx, size_t ny, size_t nz, double v)
  {
    return mesh(nx, ny, nz, [v](size_t, size_t, size_t) { return v; });
  }
  bool all_zero(const std::pair<StaticVector<3>, StaticVector<3>> &F)
  {
    for (int c = 0; c < 3; ++c)
      if (F.first[c] != 0.0 || F.second[c] != 0.0)
        return false;
    return true;
  }
}

// ---------------------------------------------------------------- geometry and window

TEST(StaticMap3dGeometry, NodeCountsFarEdgesAndLength)
{
  const Static_Electric_FieldMap e(constant(10, 20, 30, 0.0), -0.05, 0.02, 0.01, 0.002, 0.003);
  EXPECT_EQ(e.get_nx(), 10.0);
  EXPECT_EQ(e.get_ny(), 20.0);
  EXPECT_EQ(e.get_nz(), 30.0);
  EXPECT_DOUBLE_EQ(e.get_x1(), -0.05 + 9 * 0.01);
  EXPECT_DOUBLE_EQ(e.get_y1(), 0.02 + 19 * 0.002);
  EXPECT_DOUBLE_EQ(e.get_length(), 29 * 0.003);
  EXPECT_EQ(e.get_nsteps(), 29);

  Static_Magnetic_FieldMap m(constant(11, 4, 6, 0.0), DefaultMesh3d, DefaultMesh3d, DefaultMesh3d, -0.05, 0.0, 0.01,
                             0.01, 0.01, 0.5);
  EXPECT_DOUBLE_EQ(m.get_x1(), 0.05);
  m.set_hx(0.02);
  EXPECT_DOUBLE_EQ(m.get_x1(), 0.15);
  EXPECT_DOUBLE_EQ(m.get_length(), 0.5);
  // the exit stays where it is when the entrance or the spacing moves
  m.set_z0(0.1);
  EXPECT_DOUBLE_EQ(m.get_z1(), 0.5);
  EXPECT_DOUBLE_EQ(m.get_length(), 0.4);
  m.set_hz(0.02);
  EXPECT_DOUBLE_EQ(m.get_z1(), 0.5);
  // a negative length ends the element on the last node plane whatever the entrance
  m.set_length(-1.0);
  EXPECT_DOUBLE_EQ(m.get_length(), (5 * 20.0 - 100.0) / 1000.0);
  EXPECT_EQ(m.get_nsteps(), 5);
}

// Bounds are inclusive; just beyond them every component is zero, the uniform part included;
// between the last node plane and z1 only the uniform part remains.
TEST(StaticMap3dGeometry, WindowAndTransverseBounds)
{
  const double E0 = 1e5;  // [V/m]
  Static_Electric_FieldMap e(constant(5, 6, 7, E0), constant(5, 6, 7, 0.0), constant(5, 6, 7, 0.0), -0.002, -0.0025,
                             0.001, 0.001, 0.002);  // x in [-2, 2] mm, y in [-2.5, 2.5] mm, z in [0, 12] mm
  const double L = 12.0, eps = 1e-9;
  struct Point { double x, y, z; bool inside; };
  for (const Point p : {Point{0, 0, 0, true}, Point{0, 0, L, true}, Point{-2, 2.5, 6, true}, Point{2, -2.5, 6, true},
                        Point{0, 0, -eps, false}, Point{0, 0, L + eps, false}, Point{-2 - eps, 0, 6, false},
                        Point{0, 2.5 + eps, 6, false}}) {
    const auto F = e.get_field(p.x, p.y, p.z, 0.0);
    if (p.inside)
      EXPECT_NEAR(F.first[0], E0, 1e-6 * E0) << p.x << " " << p.y << " " << p.z;
    else
      EXPECT_TRUE(all_zero(F)) << p.x << " " << p.y << " " << p.z;
  }
  e.set_z1(0.020);  // 8 mm past the last node plane
  const auto F = e.get_field(1.0, 1.0, 16.0, 0.0);
  EXPECT_EQ(F.first[0], E0);
  EXPECT_EQ(F.first[1], 0.0);
  EXPECT_EQ(F.first[2], 0.0);
}

// A point that is not a number (or infinite) stops the particle.
TEST(StaticMap3dGeometry, NonFinitePoints)
{
  const Static_Magnetic_FieldMap m(constant(4, 4, 4, 1.0));
  for (double bad : {NaN, std::numeric_limits<double>::infinity()}) {
    EXPECT_TRUE(std::isnan(m.get_field(bad, 0, 1, 0).first[0]));
    EXPECT_TRUE(std::isnan(m.get_field(0, 0, bad, 0).first[0]));
    EXPECT_TRUE(std::isnan(m.get_divB(0, bad, 1)));
  }
}

TEST(StaticMap3dGeometry, MismatchedOrEmptyMeshesAreRefusedBeforeAnyChange)
{
  const Mesh3d a = constant(4, 5, 6, 1.0), b = constant(4, 5, 7, 1.0), empty(0, 3, 3);
  EXPECT_THROW(Static_Magnetic_FieldMap(a, b, a, 0, 0, 0.001, 0.001, 0.001), std::invalid_argument);
  EXPECT_THROW(Static_Magnetic_FieldMap(a, a, a, b), std::invalid_argument);
  EXPECT_THROW(Static_Electric_FieldMap(a, a, b, 0, 0, 0.001, 0.001, 0.001), std::invalid_argument);
  EXPECT_THROW(Static_Electric_FieldMap{empty}, std::invalid_argument);
  // omitted potentials are zeros of the shape of Ax
  const Static_Magnetic_FieldMap m(a, DefaultMesh3d);
  EXPECT_EQ(m.get_Ay().data.size(), a.data.size());
  EXPECT_EQ(m.get_PhiM().elem(3, 4, 5), 0.0);

  Static_Electric_FieldMap e(a, 0, 0, 0.001, 0.001, 0.001);
  EXPECT_THROW(e.set_Ex_Ey_Ez(a, b, a), std::invalid_argument);
  Static_Magnetic_FieldMap s(a, a, a, 0, 0, 0.001, 0.001, 0.001);
  EXPECT_THROW(s.set_Bx_By_Bz(a, a, empty), std::invalid_argument);
  // unchanged by the refused calls
  EXPECT_EQ(e.get_Phi().data, a.data);
  EXPECT_DOUBLE_EQ(s.get_field(1.5, 1.5, 2.5, 0).second[2], 1.0);
}

// ---------------------------------------------------------------- potential forms

// PhiM = s i gives Bx = -s/(1000 hx); Az = s j gives Bx = +s/(1000 hy) and no divergence; the
// getters return the potentials given (the map keeps them in T mm).
TEST(StaticMagneticPotentials, LinearPotentialsGiveUniformFields)
{
  const double s = 2.5, hx = 2.0, hy = 4.0;  // [mT mm per node], [mm], [mm]
  const Mesh3d zero = constant(6, 6, 6, 0.0);
  const Mesh3d ramp_i = mesh(6, 6, 6, [s](size_t i, size_t, size_t) { return s * double(i); });
  const Mesh3d ramp_j = mesh(6, 6, 6, [s](size_t, size_t j, size_t) { return s * double(j); });
  const Static_Magnetic_FieldMap phi(zero, zero, zero, ramp_i, 0, 0, hx * mm, hy * mm, 0.001);
  const Static_Magnetic_FieldMap az(zero, zero, ramp_j, zero, 0, 0, hx * mm, hy * mm, 0.001);
  for (const double x : {2.0, 5.3, 8.0}) {
    const auto F = phi.get_field(x, 7.7, 2.2, 0.0);
    EXPECT_NEAR(F.second[0], -s / (1000 * hx), 1e-15);
    EXPECT_NEAR(F.second[1], 0.0, 1e-15);
    EXPECT_NEAR(F.second[2], 0.0, 1e-15);
    EXPECT_TRUE(all_zero({F.first, StaticVector<3>()}));
    const auto G = az.get_field(x, 7.7, 2.2, 0.0);
    EXPECT_NEAR(G.second[0], s / (1000 * hy), 1e-15);
    EXPECT_NEAR(G.second[1], 0.0, 1e-15);
    EXPECT_NEAR(G.second[2], 0.0, 1e-15);
    EXPECT_EQ(az.get_divB(x, 7.7, 2.2), 0.0);
  }
  const Mesh3d back = phi.get_PhiM();
  for (size_t n = 0; n < back.data.size(); ++n)
    EXPECT_NEAR(back.data[n], ramp_i.data[n], 1e-13);
  EXPECT_EQ(az.get_divB(0.0, 0.0, -1.0), 0.0);  // outside
}

// A NaN that reaches Bx reaches the integrator through E; one in Ax alone leaves E zero.
TEST(StaticMagneticPotentials, NaNSamplesMarkTheFieldAsLost)
{
  Mesh3d phi = constant(6, 6, 6, 0.0), ax = constant(6, 6, 6, 0.0);
  phi.elem(2, 2, 2) = NaN;
  ax.elem(2, 2, 2) = NaN;
  const Mesh3d zero = constant(6, 6, 6, 0.0);
  const auto F = Static_Magnetic_FieldMap(zero, zero, zero, phi).get_field(2.5, 2.5, 2.5, 0.0);
  EXPECT_TRUE(std::isnan(F.first[0]) && std::isnan(F.first[2]));
  const auto G = Static_Magnetic_FieldMap(ax, zero, zero, zero).get_field(2.5, 2.5, 2.5, 0.0);
  EXPECT_TRUE(std::isnan(G.second[1]) || std::isnan(G.second[2]));
  EXPECT_FALSE(std::isnan(G.first[0]));
}

// ---------------------------------------------------------------- electric decomposition

// Samples of E0 - grad(phi) with phi a harmonic cubic (no repetition across the mesh: its field
// differs on opposite faces) come back as the uniform part E0 exactly plus the B-spline
// derivative of phi at the nodes (no factor between the two), and the potential as phi less its
// mean: the edge integrals of a quadratic field are exact.
TEST(StaticElectricDecomposition, HarmonicPotentialComesBack)
{
  const size_t N[3] = {8, 6, 10};
  const double h[3] = {1.0, 1.5, 2.0};  // [mm]
  const double E0[3] = {2e3, -5e2, 1e3};  // [V/m]
  auto phi = [&](double i, double j, double k) {  // [V] at node (i, j, k)
    const double x = i * h[0] - 3.0, y = j * h[1] + 1.0, z = k * h[2];
    return 1e-3 * (x * x * x - 3.0 * x * y * y) + 1e-2 * (z * z - 0.5 * (x * x + y * y)) + 1e-3 * x * y * z;
  };
  auto dphi = [&](int axis, double i, double j, double k) {  // [V per node]
    const double x = i * h[0] - 3.0, y = j * h[1] + 1.0, z = k * h[2];
    switch (axis) {
      case 0: return h[0] * (1e-3 * (3.0 * x * x - 3.0 * y * y) - 1e-2 * x + 1e-3 * y * z);
      case 1: return h[1] * (-6e-3 * x * y - 1e-2 * y + 1e-3 * x * z);
      default: return h[2] * (2e-2 * z + 1e-3 * x * y);
    }
  };
  Mesh3d E[3];
  for (int a = 0; a < 3; ++a)  // E = E0 - grad(phi), grad per mm times 1000
    E[a] = mesh(N[0], N[1], N[2], [&, a](size_t i, size_t j, size_t k) {
      return E0[a] - 1000.0 * dphi(a, double(i), double(j), double(k)) / h[a];
    });
  const Static_Electric_FieldMap map(E[0], E[1], E[2], 0, 0, h[0] * mm, h[1] * mm, h[2] * mm);
  const Mesh3d P = map.get_Phi();
  // the means of the samples are the uniform part: the potential holds phi less its mean
  // gradient (per node) and then less its mean
  const double count = double(N[0] * N[1] * N[2]);
  double slope[3] = {0.0, 0.0, 0.0}, mean = 0.0;
  for (int a = 0; a < 3; ++a)
    for (size_t i = 0; i < N[0]; ++i)
      for (size_t j = 0; j < N[1]; ++j)
        for (size_t k = 0; k < N[2]; ++k)
          slope[a] += dphi(a, double(i), double(j), double(k)) / count;
  auto rest = [&](size_t i, size_t j, size_t k) {
    return phi(double(i), double(j), double(k)) - slope[0] * double(i) - slope[1] * double(j) - slope[2] * double(k);
  };
  for (size_t i = 0; i < N[0]; ++i)
    for (size_t j = 0; j < N[1]; ++j)
      for (size_t k = 0; k < N[2]; ++k)
        mean += rest(i, j, k) / count;
  for (size_t i = 0; i < N[0]; ++i)
    for (size_t j = 0; j < N[1]; ++j)
      for (size_t k = 0; k < N[2]; ++k)
        ASSERT_NEAR(P.elem(i, j, k), rest(i, j, k) - mean, 1e-12);
  for (int a = 0; a < 3; ++a)
    EXPECT_NEAR(map.get_static_Efield()[a], E0[a] - 1000.0 * slope[a] / h[a], 1e-9);
  // At a node the tricubic B-spline derivative is the central difference along its own axis
  // of the samples smoothed by (1, 4, 1)/6 along the two others.
  const double smooth[3] = {1.0 / 6, 4.0 / 6, 1.0 / 6};
  auto spline_derivative = [&](int axis, size_t i, size_t j, size_t k) {
    double d = 0.0;
    for (int p = -1; p <= 1; ++p)
      for (int q = -1; q <= 1; ++q) {
        long n[3] = {long(i), long(j), long(k)};
        const int other[2] = {(axis + 1) % 3, (axis + 2) % 3};
        n[other[0]] += p, n[other[1]] += q;
        long lo[3] = {n[0], n[1], n[2]}, hi[3] = {n[0], n[1], n[2]};
        lo[axis] -= 1, hi[axis] += 1;
        d += smooth[p + 1] * smooth[q + 1] * (P.elem(hi[0], hi[1], hi[2]) - P.elem(lo[0], lo[1], lo[2])) / 2;
      }
    return d;
  };
  for (size_t i = 1; i + 1 < N[0]; ++i)
    for (size_t j = 1; j + 1 < N[1]; ++j)
      for (size_t k = 1; k + 1 < N[2]; ++k) {
        const auto F = map.get_field(double(i) * h[0], double(j) * h[1], double(k) * h[2], 0.0);
        for (int a = 0; a < 3; ++a)
          ASSERT_NEAR(F.first[a], map.get_static_Efield()[a] - 1000.0 * spline_derivative(a, i, j, k) / h[a], 1e-9 * 1e4);
        EXPECT_TRUE(all_zero({StaticVector<3>(), F.second}));
      }
}

// cutoff <= 0 keeps the means alone; uniform samples give a zero potential; 0 < cutoff < 1
// drops the samples' cosine modes, cos(pi m (i + 1/2) / n) along an axis, whose wave number
// pi m / (n h) lies above cutoff times the Nyquist wave number pi / h: the map is then the one
// of the samples without them.
TEST(StaticElectricDecomposition, CutoffAndUniformSamples)
{
  const size_t n = 8;
  auto mode = [&](double m, size_t i) { return std::cos(pi * m * (double(i) + 0.5) / double(n)); };
  auto Ex = mesh(n, n, n, [&](size_t i, size_t, size_t) { return 100.0 + mode(2, i) + mode(6, i); });
  auto Ex_low = mesh(n, n, n, [&](size_t i, size_t, size_t) { return 100.0 + mode(2, i); });
  const Mesh3d zero = constant(n, n, n, 0.0);
  Static_Electric_FieldMap map(Ex, zero, zero, 0, 0, 0.001, 0.001, 0.001, -1, 0.0);
  for (double v : map.get_Phi().data)
    ASSERT_EQ(v, 0.0);
  EXPECT_NEAR(map.get_field(3.3, 2.2, 1.1, 0).first[0], 100.0, 1e-12);

  map.set_Ex_Ey_Ez(Ex, zero, zero, 0.5);  // keeps m = 2 (1/4 of Nyquist), drops m = 6 (3/4)
  const Mesh3d P = map.get_Phi();
  const Mesh3d P_low = Static_Electric_FieldMap(Ex_low, zero, zero, 0, 0, 0.001, 0.001, 0.001).get_Phi();
  const Mesh3d P_all = Static_Electric_FieldMap(Ex, zero, zero, 0, 0, 0.001, 0.001, 0.001).get_Phi();
  double dropped = 0.0;
  for (size_t k = 0; k < P.data.size(); ++k) {
    EXPECT_NEAR(P.data[k], P_low.data[k], 1e-15);
    dropped = std::max(dropped, std::fabs(P_all.data[k] - P_low.data[k]));
  }
  EXPECT_GT(dropped, 1e-5);  // [V] what the high mode gives at cutoff 1

  map.set_Ex_Ey_Ez(constant(5, 4, 3, 7.0), constant(5, 4, 3, -2.0), constant(5, 4, 3, 1.0));
  EXPECT_EQ(map.get_nx(), 5.0);
  EXPECT_EQ(map.get_nsteps(), 7);  // kept from the first construction
  for (double v : map.get_Phi().data)
    EXPECT_NEAR(v, 0.0, 1e-15);
  const auto F = map.get_field(2.0, 1.0, 1.0, 0);
  EXPECT_NEAR(F.first[0], 7.0, 1e-12);
  EXPECT_NEAR(F.first[1], -2.0, 1e-12);
  EXPECT_NEAR(F.first[2], 1.0, 1e-12);
}

// ---------------------------------------------------------------- magnetic decompositions

namespace {
  struct ModeCase {
    int component, axis, m;  // field component, the axis along which it varies, mode number
  };
}
class SpectralMode : public ::testing::TestWithParam<ModeCase> {};

// One cosine mode of the mirrored mesh, cos(pi m (n + 1/2)/N) along an axis, is split into
// -grad(PhiM) (component along the axis) or curl(A) (across it) and comes back at the interior
// nodes times the B-spline derivative factor sin(k h)/(k h), k h = pi m / N.
TEST_P(SpectralMode, ComesBackUpToTheBSplineSmoothing)
{
  const ModeCase c = GetParam();
  const size_t N[3] = {10, 8, 12};
  const double h[3] = {1.0, 2.0, 1.5};  // [mm]
  const double B0 = 0.7;                // [T]
  const double kh = pi * c.m / double(N[c.axis]);
  auto profile = [&](size_t n) { return B0 * std::cos(kh * (double(n) + 0.5)); };
  Mesh3d B[3];
  for (int a = 0; a < 3; ++a)
    B[a] = mesh(N[0], N[1], N[2], [&, a](size_t i, size_t j, size_t k) {
      const size_t idx[3] = {i, j, k};
      return a == c.component ? profile(idx[c.axis]) : 0.0;
    });
  const Static_Magnetic_FieldMap map(B[0], B[1], B[2], 0, 0, h[0] * mm, h[1] * mm, h[2] * mm);
  for (int a = 0; a < 3; ++a)
    EXPECT_NEAR(map.get_static_Bfield()[a], 0.0, 1e-15);  // the mode has no mean
  const double factor = std::sin(kh) / kh;
  for (size_t n = 1; n + 1 < N[c.axis]; ++n) {
    double idx[3] = {3, 4, 5};
    idx[c.axis] = double(n);
    const auto F = map.get_field(idx[0] * h[0], idx[1] * h[1], idx[2] * h[2], 0.0);
    for (int a = 0; a < 3; ++a)
      EXPECT_NEAR(F.second[a], a == c.component ? profile(n) * factor : 0.0, 1e-12) << "node " << n << " comp " << a;
  }
}
INSTANTIATE_TEST_SUITE_P(Modes, SpectralMode, ::testing::Values(
  ModeCase{0, 0, 1}, ModeCase{0, 0, 3},   // gradient part along x
  ModeCase{2, 2, 2},                       // gradient part along z
  ModeCase{2, 0, 1}, ModeCase{0, 1, 3},   // curl parts
  ModeCase{1, 2, 5}));

TEST(StaticMagneticSpectral, UniformFieldCutoffAndTheUnitsOfThePotentials)
{
  const Mesh3d Bx = constant(6, 5, 4, 0.3), By = constant(6, 5, 4, -0.1), Bz = constant(6, 5, 4, 1.2);
  Static_Magnetic_FieldMap map(Bx, By, Bz, 0, 0, 0.001, 0.002, 0.003);
  EXPECT_NEAR(map.get_static_Bfield()[0], 0.3, 1e-15);
  EXPECT_NEAR(map.get_static_Bfield()[2], 1.2, 1e-15);
  for (const Mesh3d &P : {map.get_PhiM(), map.get_Ax(), map.get_Ay(), map.get_Az()})
    for (double v : P.data)
      ASSERT_NEAR(v, 0.0, 1e-12);

  // a low and a high mode along x; cutoff 0.5 keeps the first only
  const size_t N = 10;
  auto two_modes = [&](size_t i, size_t, size_t) {
    return std::cos(pi * 1 * (double(i) + 0.5) / N) + std::cos(pi * 8 * (double(i) + 0.5) / N);
  };
  const Mesh3d mixed = mesh(N, 6, 6, two_modes), zero = constant(N, 6, 6, 0.0);
  map.set_Bx_By_Bz(mixed, zero, zero, 0.5);
  EXPECT_EQ(map.get_nx(), double(N));
  EXPECT_EQ(map.get_nsteps(), 3);  // set_Bx_By_Bz keeps nsteps
  const double kh = pi / N;
  for (size_t i = 1; i + 1 < N; ++i)
    EXPECT_NEAR(map.get_field(double(i), 2.0, 2.0, 0).second[0],
                std::cos(kh * (double(i) + 0.5)) * std::sin(kh) / kh, 1e-12);

  // potentials in T mm: doubling the spacings doubles them
  Static_Magnetic_FieldMap wide(mixed, zero, zero, 0, 0, 0.002, 0.002, 0.002);
  const Mesh3d P1 = Static_Magnetic_FieldMap(mixed, zero, zero, 0, 0, 0.001, 0.001, 0.001).get_PhiM();
  const Mesh3d P2 = wide.get_PhiM();
  for (size_t n = 0; n < P1.data.size(); ++n)
    ASSERT_NEAR(P2.data[n], 2.0 * P1.data[n], 1e-12);
}

// A node where only By is NaN takes part as zero and gets NaN potentials; its neighbours are
// computed normally; the caller's mesh keeps its NaN. Both methods.
TEST(StaticMagneticSpectral, NaNNodesGetNaNPotentials)
{
  for (const double cutoff : {1.0, 0.0}) {
    const Mesh3d Bx = constant(6, 6, 6, 0.1), Bz = constant(6, 6, 6, 0.5);
    Mesh3d By = constant(6, 6, 6, 0.2);
    By.elem(2, 3, 4) = NaN;
    const Static_Magnetic_FieldMap map(Bx, By, Bz, 0, 0, 0.001, 0.001, 0.001, -1, cutoff);
    EXPECT_TRUE(std::isnan(By.elem(2, 3, 4)));
    for (const Mesh3d &P : {map.get_PhiM(), map.get_Ax(), map.get_Ay(), map.get_Az()}) {
      EXPECT_TRUE(std::isnan(P.elem(2, 3, 4))) << cutoff;
      EXPECT_FALSE(std::isnan(P.elem(2, 3, 3))) << cutoff;
      EXPECT_FALSE(std::isnan(P.elem(1, 3, 4))) << cutoff;
    }
  }
}

// The electric map marks its no-field nodes at every cutoff: the means alone (cutoff <= 0) left
// them with the mean field, so that a particle crossed where it stops at a positive cutoff.
TEST(StaticElectricDecomposition, NaNNodesStayWithoutFieldAtEveryCutoff)
{
  for (const double cutoff : {1.0, 0.5, 0.0, -1.0}) {
    const Mesh3d Ex = constant(6, 6, 6, 1e5), Ez = constant(6, 6, 6, 2e5);
    Mesh3d Ey = constant(6, 6, 6, 0.0);
    Ey.elem(2, 3, 4) = NaN;
    const Static_Electric_FieldMap map(Ex, Ey, Ez, 0, 0, 0.001, 0.001, 0.001, -1, cutoff);
    const Mesh3d P = map.get_Phi();
    EXPECT_TRUE(std::isnan(P.elem(2, 3, 4))) << cutoff;
    EXPECT_FALSE(std::isnan(P.elem(1, 3, 4))) << cutoff;
    // at the node [mm] the field is not a number; two nodes off it, the uniform samples' field
    EXPECT_TRUE(std::isnan(map.get_field(2.0, 3.0, 4.0, 0.0).first[0])) << cutoff;
    EXPECT_FALSE(std::isnan(map.get_field(0.0, 0.0, 0.5, 0.0).first[0])) << cutoff;
  }
}

// B = b (-x z, -y z, z^2 - (x^2 + y^2)/2) is free of sources and currents; its map keeps div B
// small inside against the field's own derivatives (~ b z).
TEST(StaticMagneticSpectral, DivergenceStaysSmallForASourceFreeField)
{
  const size_t n = 16;
  const double h = 2.0, c = 0.5 * (n - 1) * h, b = 1e-4;  // [mm], [mm], [T/mm^2]
  auto at = [&](size_t i) { return double(i) * h - c; };
  const Mesh3d Bx = mesh(n, n, n, [&](size_t i, size_t, size_t k) { return -b * at(i) * at(k); });
  const Mesh3d By = mesh(n, n, n, [&](size_t, size_t j, size_t k) { return -b * at(j) * at(k); });
  const Mesh3d Bz = mesh(n, n, n, [&](size_t i, size_t j, size_t k) {
    return b * (at(k) * at(k) - (at(i) * at(i) + at(j) * at(j)) / 2);
  });
  const Static_Magnetic_FieldMap map(Bx, By, Bz, -c * mm, -c * mm, h * mm, h * mm, h * mm);
  const double scale = b * c;  // [T/mm] size of each of the three terms of div B
  double worst = 0.0;
  for (double x : {-8.0, -3.0, 0.0, 5.0})
    for (double y : {-6.0, 1.0, 7.0})
      for (double z : {10.0, 15.0, 20.0})
        worst = std::max(worst, std::fabs(map.get_divB(x, y, z)));
  EXPECT_LT(worst, 0.05 * scale);
}

namespace {
  struct BoundaryCase {
    const char *name;
    size_t n;
    double hx, hy, hz;  // [mm]
    std::function<StaticVector<3>(double, double, double)> B;  // [T] at (x, y, z) [mm] from the centre
    double Bz_centre;  // [T] expected Bz at the centre node to 5e-4 T (NaN: not checked)
  };
}
class BoundaryIntegrals : public ::testing::TestWithParam<BoundaryCase> {};

// Uniform and quadrupole fields come back from the face integrals to 0.5 % of the field's
// size three nodes or more away from the faces (face trapezoid weights: the border rows are
// not counted twice).
TEST_P(BoundaryIntegrals, ReproduceSourceFreeFieldsInside)
{
  const BoundaryCase c = GetParam();
  const size_t n = c.n;
  const double cx = 0.5 * (n - 1) * c.hx, cy = 0.5 * (n - 1) * c.hy, cz = 0.5 * (n - 1) * c.hz;
  Mesh3d B[3];
  double size = 0.0;
  for (int a = 0; a < 3; ++a)
    B[a] = mesh(n, n, n, [&, a](size_t i, size_t j, size_t k) {
      const double v = c.B(double(i) * c.hx - cx, double(j) * c.hy - cy, double(k) * c.hz - cz)[a];
      size = std::max(size, std::fabs(v));
      return v;
    });
  const Static_Magnetic_FieldMap map(B[0], B[1], B[2], -cx * mm, -cy * mm, c.hx * mm, c.hy * mm, c.hz * mm, -1, 0.0);
  for (double v : map.get_PhiM().data)
    ASSERT_EQ(v, 0.0);
  EXPECT_EQ(map.get_static_Bfield()[0], 0.0);
  double worst = 0.0;
  for (size_t i = 3; i + 3 < n; i += 2)
    for (size_t j = 3; j + 3 < n; j += 2)
      for (size_t k = 3; k + 3 < n; k += 2) {
        const double x = double(i) * c.hx - cx, y = double(j) * c.hy - cy, z = double(k) * c.hz - cz;
        const auto F = map.get_field(x, y, z + cz, 0.0);
        const StaticVector<3> exact = c.B(x, y, z);
        for (int a = 0; a < 3; ++a)
          worst = std::max(worst, std::fabs(F.second[a] - exact[a]));
      }
  EXPECT_LT(worst, 0.005 * size) << c.name;
  if (!std::isnan(c.Bz_centre))  // 1.055 T when every face node carried the full weight
    EXPECT_NEAR(map.get_field(0.0, 0.0, cz, 0.0).second[2], c.Bz_centre, 5e-4);
}
INSTANTIATE_TEST_SUITE_P(Fields, BoundaryIntegrals, ::testing::Values(
  BoundaryCase{"uniform", 21, 1.0, 1.0, 1.0, [](double, double, double) { return StaticVector<3>(0, 0, 1.0); }, 0.9988},
  BoundaryCase{"tilted_anisotropic", 16, 1.0, 1.5, 0.7,
               [](double, double, double) { return StaticVector<3>(0.3, -0.5, 0.8); }, NaN},
  BoundaryCase{"quadrupole", 16, 1.0, 1.0, 2.0,
               [](double x, double y, double) { return StaticVector<3>(0.1 * y, 0.1 * x, 0.0); }, 0.0}),
  [](const auto &info) { return std::string(info.param.name); });

// Copies hold their own potentials.
TEST(StaticMap3dGeometry, ClonesAreIndependent)
{
  Static_Electric_FieldMap e(constant(4, 4, 4, 5.0), constant(4, 4, 4, 0.0), constant(4, 4, 4, 0.0), 0, 0, 0.001,
                             0.001, 0.001);
  auto copy = std::dynamic_pointer_cast<Static_Electric_FieldMap>(e.clone());
  ASSERT_TRUE(copy);
  e.set_Ex_Ey_Ez(constant(4, 4, 4, 1.0), constant(4, 4, 4, 0.0), constant(4, 4, 4, 0.0));
  EXPECT_NEAR(copy->get_field(1, 1, 1, 0).first[0], 5.0, 1e-12);
  EXPECT_NEAR(e.get_field(1, 1, 1, 0).first[0], 1.0, 1e-12);
}

// The one-pass gradient of the maps is the mesh's own derivative, on meshes with axes of one to
// six nodes, at interior points, on the first and last nodes and at the last node plane.
TEST(TricubicGradient, EqualsTheMeshDerivatives)
{
  std::mt19937 rng(5489);
  std::uniform_real_distribution<double> value(-1.0, 1.0), unit(0.0, 1.0);
  for (const size_t n : {size_t(1), size_t(2), size_t(3), size_t(4), size_t(6)}) {
    TMesh3d_CINT<StaticVector<4>> m(6, n, 4);
    for (auto &v : m.data)
      v = StaticVector<4>(value(rng), value(rng), value(rng), value(rng));
    for (int trial = 0; trial < 200; ++trial) {
      double x = 5.0 * unit(rng), y = double(n - 1) * unit(rng), z = 3.0 * unit(rng);
      if (trial % 4 == 1)
        x = 5.0, y = double(n - 1);
      if (trial % 4 == 2)
        z = 3.0, y = 0.0;
      StaticVector<4> gx, gy, gz;
      StaticMaps::tricubic_gradient(m, x, y, z, gx, gy, gz);
      const StaticVector<4> ex = m.deriv_x(x, y, z), ey = m.deriv_y(x, y, z), ez = m.deriv_z(x, y, z);
      for (int c = 0; c < 4; ++c) {
        ASSERT_NEAR(gx[c], ex[c], 1e-13) << n << " " << x << " " << y << " " << z;
        ASSERT_NEAR(gy[c], ey[c], 1e-13) << n << " " << x << " " << y << " " << z;
        ASSERT_NEAR(gz[c], ez[c], 1e-13) << n << " " << x << " " << y << " " << z;
      }
    }
  }
}

// ---------------------------------------------------------------- the field over columns

// A volume asks a map for the field of a block of points at once. Over columns the field is the
// point-by-point field to the bit (points on the inner piece of every axis take a loop of fixed
// counts with the same sums in the same order, the others get_field itself): inside, on and next
// to the first, second, last but one and last node planes, just outside the mesh and the window
// (zero), past the last node plane of a longer window (the uniform part alone), at non-finite
// points and next to a NaN node (lost); the entries of the points left out keep what they held.
struct ColumnCase {
  const char *name;
  size_t nx, ny, nz;  // nodes
  double length;      // [m] window; negative: up to the last node plane
  double z0;          // [m] the window's start in map coordinates
  bool nan_node;      // a NaN sample in the middle of the mesh
};
class StaticMapColumns : public ::testing::TestWithParam<ColumnCase> {};

TEST_P(StaticMapColumns, GiveThePointByPointFieldToTheBit)
{
  const ColumnCase &c = GetParam();
  std::mt19937 rng(2027);
  std::uniform_real_distribution<double> value(-1.0, 1.0), unit(0.0, 1.0);
  auto random_mesh = [&](double scale) {
    Mesh3d m = mesh(c.nx, c.ny, c.nz, [&](size_t, size_t, size_t) { return scale * value(rng); });
    if (c.nan_node)
      m.elem(c.nx / 2, c.ny / 2, c.nz / 2) = NaN;
    return m;
  };
  const double x0 = -2.0, y0 = -1.0, hx = 1.0, hy = 0.5, hz = 2.0;  // [mm]
  const Mesh3d Ax = random_mesh(30.0), Ay = random_mesh(30.0), Az = random_mesh(30.0), PhiM = random_mesh(30.0);
  Static_Magnetic_FieldMap magnetic(Ax, Ay, Az, PhiM, x0 * mm, y0 * mm, hx * mm, hy * mm, hz * mm, c.length);
  Static_Electric_FieldMap electric(random_mesh(100.0), x0 * mm, y0 * mm, hx * mm, hy * mm, hz * mm, c.length);
  magnetic.set_z0(c.z0), electric.set_z0(c.z0);  // the end of the window stays

  // Points in node units: on and one rounding off the special node planes of each axis, and
  // spread over the mesh and a little beyond.
  auto coordinate = [&](size_t N) {
    const double last = double(N) - 1.0;
    const double special[] = {0.0, 1.0, last - 2.0, last - 1.0, last, 0.5, last - 0.5};
    const int pick = int(12.0 * unit(rng));
    if (pick < 7) {
      const double u = special[pick];
      const int side = int(3.0 * unit(rng));  // on it, or the next double below or above
      return side == 0 ? u : std::nextafter(u, side == 1 ? -1e9 : 1e9);
    }
    return -0.2 + (last + 0.4) * unit(rng);
  };
  std::vector<double> x, y, z, on;
  size_t inner = 0;
  for (int p = 0; p < 600; ++p) {
    const double u = coordinate(c.nx), v = coordinate(c.ny), w = coordinate(c.nz);
    x.push_back(x0 + u * hx), y.push_back(y0 + v * hy), z.push_back(w * hz);
    on.push_back(p % 7 == 3 ? 0.0 : 1.0);
    auto in = [](double s, size_t N) { return s >= 1.0 && s < double(N) - 2.0; };
    inner += in(u, c.nx) && in(v, c.ny) && in(w, c.nz);
  }
  // [mm] element coordinates of the last node plane and of the window's end
  const double last_plane = (double(c.nz) - 1.0) * hz - c.z0 / mm, window = magnetic.get_length() / mm;
  const double inf = std::numeric_limits<double>::infinity();
  for (auto [px, py, pz] : {std::tuple{NaN, 0.0, 2.0}, std::tuple{0.0, 0.0, inf}, std::tuple{0.0, 0.0, -1e-9},
                            std::tuple{0.0, 0.0, 0.5 * (last_plane + window)}, std::tuple{0.0, 0.0, window},
                            std::tuple{0.0, 0.0, window + 1e-9}})
    x.push_back(px), y.push_back(py), z.push_back(pz), on.push_back(1.0);
  if (c.nx >= 4 && c.ny >= 4 && c.nz >= 4)
    EXPECT_GT(inner, 10u);  // the loop of fixed counts is taken (the seed is fixed: 13 of 600 on 4^3 nodes)

  const size_t n = x.size();
  constexpr double untouched = 12345.0;
  auto bits = [](double a) { return std::bit_cast<uint64_t>(a); };
  for (const Element *map : {static_cast<const Element *>(&magnetic), static_cast<const Element *>(&electric)}) {
    std::vector<std::vector<double>> F(6, std::vector<double>(n, untouched));
    map->get_field_columns(n, on.data(), x.data(), y.data(), z.data(), 0.0, F[0].data(), F[1].data(), F[2].data(),
                           F[3].data(), F[4].data(), F[5].data());
    for (size_t j = 0; j < n; ++j) {
      const auto field = map->get_field(x[j], y[j], z[j], 0.0);
      const double point[6] = {field.first[0],  field.first[1],  field.first[2],
                               field.second[0], field.second[1], field.second[2]};
      for (int k = 0; k < 6; ++k)
        ASSERT_EQ(bits(F[k][j]), bits(on[j] != 0.0 ? point[k] : untouched))
          << (map == &magnetic ? "magnetic " : "electric ") << j << " " << k << " at " << x[j] << " " << y[j] << " "
          << z[j];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Meshes, StaticMapColumns, ::testing::Values(
  ColumnCase{"interior_and_faces", 7, 6, 9, -1.0, 0.0, false},
  ColumnCase{"four_nodes_per_axis", 4, 4, 4, -1.0, 0.0, false},
  ColumnCase{"a_short_axis", 6, 3, 5, -1.0, 0.0, false},  // the parabola along y: every point point by point
  ColumnCase{"window_past_the_last_plane", 6, 5, 5, 0.012, 0.0, false},  // 4 mm of uniform part alone
  ColumnCase{"window_inside_the_mesh", 7, 6, 12, 0.016, 0.004, false},  // map z in [4, 16] of [0, 22] mm
  ColumnCase{"a_nan_node", 7, 7, 7, -1.0, 0.0, true}),
  [](const auto &info) { return std::string(info.param.name); });
