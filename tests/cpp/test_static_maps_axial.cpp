// On-axis and (r, z) static magnetic maps: window and on-axis rules, the paraxial expansion,
// smoothing, and tracking through solenoid maps (Busch's theorem, the hard-edge matrix).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Beam.hh"
#include "Static_Magnetic_FieldMap_1d.hh"
#include "Static_Magnetic_FieldMap_2d.hh"
#include "test_support.hh"

namespace {
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double clight = 299792458.0;  // [m/s]

  Mesh1d table(size_t n, const std::function<double(size_t)> &f)
  {
    Mesh1d m(n);
    for (size_t i = 0; i < n; ++i)
      m.data[i] = f(i);
    return m;
  }
  Mesh2d table2(size_t nz, size_t nr, const std::function<double(size_t, size_t)> &f)
  {
    Mesh2d m(nz, nr);
    for (size_t i = 0; i < nz; ++i)
      for (size_t j = 0; j < nr; ++j)
        m.elem(i, j) = f(i, j);
    return m;
  }
  bool all_zero(const std::pair<StaticVector<3>, StaticVector<3>> &F)
  {
    for (int c = 0; c < 3; ++c)
      if (F.first[c] != 0.0 || F.second[c] != 0.0)
        return false;
    return true;
  }
}

template <class MAP>
class OnAxisMap : public ::testing::Test {};
typedef ::testing::Types<Static_Magnetic_FieldMap_1d_LINT, Static_Magnetic_FieldMap_1d_CINT> OnAxisTypes;
TYPED_TEST_SUITE(OnAxisMap, OnAxisTypes);

// On the axis only Bz (plus the static field) is returned, whatever the samples; off the axis a
// uniform table has no radial field and a linear rise g per mm gives Br = -g r/2.
TYPED_TEST(OnAxisMap, AxisUniformAndLinearRules)
{
  const double hz = 2.0, g = 0.01;  // [mm], [T/mm]
  TypeParam wiggly(table(9, [](size_t i) { return std::sin(double(i)); }), hz * 1e-3);
  wiggly.set_static_Bfield(0.1, -0.2, 0.3);
  const auto A = wiggly.get_field(0.0, 0.0, 5.0, 0.0);
  EXPECT_TRUE(all_zero({A.first, StaticVector<3>()}));
  EXPECT_EQ(A.second[0], 0.1);
  EXPECT_EQ(A.second[1], -0.2);
  EXPECT_NE(A.second[2], 0.3);

  const TypeParam flat(table(9, [](size_t) { return 0.5; }), hz * 1e-3);
  const TypeParam rise(table(9, [&](size_t i) { return 0.2 + g * hz * double(i); }), hz * 1e-3);
  for (const double z : {0.0, 3.0, 7.9, 16.0}) {
    const auto F = flat.get_field(1.5, -2.0, z, 0.0);
    EXPECT_NEAR(F.second[0], 0.0, 1e-15);
    EXPECT_NEAR(F.second[2], 0.5, 1e-15);
    const auto R = rise.get_field(1.5, -2.0, z, 0.0);
    EXPECT_NEAR(R.second[0], -g * 1.5 / 2, 1e-14) << z;
    EXPECT_NEAR(R.second[1], g * 2.0 / 2, 1e-14) << z;
    EXPECT_NEAR(R.second[2], 0.2 + g * z, 1e-14) << z;
    EXPECT_TRUE(all_zero({R.first, StaticVector<3>()}));
  }
  // the window: no field just outside, static part included; a negative length ends at the last node
  EXPECT_TRUE(all_zero(wiggly.get_field(1.0, 0.0, -1e-9, 0.0)));
  EXPECT_TRUE(all_zero(wiggly.get_field(1.0, 0.0, 16.0 + 1e-9, 0.0)));
  EXPECT_DOUBLE_EQ(wiggly.get_length(), 0.016);
  EXPECT_EQ(wiggly.get_nsteps(), 8);
  // a NaN sample: Bz NaN; off the axis E is NaN too, on the axis it stays zero
  const TypeParam holed(table(9, [](size_t i) { return i == 4 ? NaN : 1.0; }), hz * 1e-3);
  EXPECT_TRUE(std::isnan(holed.get_field(1.0, 0.0, 8.0, 0.0).first[0]));
  const auto H = holed.get_field(0.0, 0.0, 8.0, 0.0);
  EXPECT_EQ(H.first[0], 0.0);
  EXPECT_TRUE(std::isnan(H.second[2]));
  // a zero spacing never indexes the samples; non-finite points stop the particle
  const TypeParam placeholder;
  EXPECT_TRUE(all_zero(placeholder.get_field(1.0, 1.0, 0.0, 0.0)));
  EXPECT_TRUE(std::isnan(flat.get_field(NaN, 0.0, 1.0, 0.0).first[0]));
}

// Three samples: the cubic instance is the parabola through them, so Bz'' is the second
// difference and Bz''' is zero: Bz(r) = B0 - B2 r^2/4, Br = -B1 r/2.
TEST(OnAxisMapCubic, ThreeSamplesFollowTheParabola)
{
  const double hz = 4.0;  // [mm]
  const Static_Magnetic_FieldMap_1d_CINT map(table(3, [](size_t i) { return 1.0 + 0.5 * double(i * i); }), hz * 1e-3);
  const double u = 0.75, z = u * hz, r = 3.0;
  const double B0 = 1.0 + 0.5 * u * u, B1 = u / hz, B2 = 1.0 / (hz * hz);
  const auto F = map.get_field(r, 0.0, z, 0.0);
  EXPECT_NEAR(F.second[2], B0 - B2 * r * r / 4, 1e-14);
  EXPECT_NEAR(F.second[0], -B1 * r / 2, 1e-14);
}

// Off the axis the cubic reading converges to the paraxial field of the exact profile
// (Bz = B0 cos(k z), its derivatives exact) at second order in the node spacing: Bz through Bz''
// at r^2, Br through Bz''' at r^3, both read from the spline through the nodes' Bz'' (the cubic's
// own third derivative, constant between nodes, held Br at first order). Orders within 0.2 on
// meshes refined by halves, r = 8 mm so that the r^3 term dominates Br's error.
TEST(OnAxisMapCubic, OffAxisFieldConvergesAtSecondOrderInTheMesh)
{
  const double B0 = 1.0, k = 2.0 * 3.14159265358979323846 / 50.0, r = 8.0;  // [T], [rad/mm], [mm]
  const double Lz = 2.0 * (2.0 * 3.14159265358979323846 / k);               // two periods [mm]
  auto exact = [&](double z) {
    const double B = B0 * std::cos(k * z), B1 = -k * B0 * std::sin(k * z), B2 = -k * k * B, B3 = -k * k * B1;
    return std::make_pair(B - B2 * r * r / 4, -B1 * r / 2 + B3 * r * r * r / 16);
  };
  std::vector<std::pair<double, double>> e;
  for (size_t n : {101u, 201u, 401u, 801u}) {
    const double h = Lz / double(n - 1);
    const Static_Magnetic_FieldMap_1d_CINT map(table(n, [&](size_t i) { return B0 * std::cos(k * double(i) * h); }),
                                               h * 1e-3);
    double bz = 0.0, br = 0.0;
    for (int m = 0; m <= 97; ++m) {  // points at every position between nodes
      const double z = (0.2 + 0.6 * m / 97.0) * Lz;
      const auto F = map.get_field(r, 0.0, z, 0.0);
      bz = std::max(bz, std::fabs(F.second[2] - exact(z).first));
      br = std::max(br, std::fabs(F.second[0] - exact(z).second));
    }
    e.emplace_back(bz, br);
  }
  for (size_t l = 1; l < e.size(); ++l) {
    EXPECT_NEAR(std::log2(e[l - 1].first / e[l].first), 2.0, 0.2) << "Bz, mesh " << l;
    EXPECT_NEAR(std::log2(e[l - 1].second / e[l].second), 2.0, 0.2) << "Br, mesh " << l;
  }
}

// The cubic maps read their tables through the spline that passes through the samples: at every
// node the field is the sample (the samples used as control values gave (p(i-1) + 4 p(i) + p(i+1))/6
// there), lines stay lines, and a NaN sample stays a hole without spreading along the table.
TEST(OnAxisMapCubic, PassesThroughItsSamplesAndKeepsHoles)
{
  const size_t N = 14;
  const double hz = 2.0;  // [mm]
  auto wiggle = [](size_t i) { return std::sin(0.7 * double(i)) + 0.1 * double(i); };
  const Static_Magnetic_FieldMap_1d_CINT map(table(N, wiggle), hz * 1e-3);
  for (size_t i = 0; i < N; ++i)
    EXPECT_NEAR(map.get_field(0.0, 0.0, double(i) * hz, 0.0).second[2], wiggle(i), 1e-14) << i;
  Static_Magnetic_FieldMap_1d_CINT smoothed(table(N, wiggle), hz * 1e-3);
  smoothed.set_smooth(-1.0);  // one averaging pass; the spline then passes through the averages
  EXPECT_NEAR(smoothed.get_field(0.0, 0.0, 5 * hz, 0.0).second[2], (wiggle(4) + wiggle(6)) / 2, 1e-14);
  smoothed.set_smooth(0.0);
  EXPECT_NEAR(smoothed.get_field(0.0, 0.0, 5 * hz, 0.0).second[2], wiggle(5), 1e-14);

  // a hole at node 7: nodes 0..6 and 8..13 are two runs, each interpolated on its own
  const Static_Magnetic_FieldMap_1d_CINT holed(table(N, [&](size_t i) { return i == 7 ? NaN : wiggle(i); }),
                                               hz * 1e-3);
  for (size_t i : {0, 2, 4, 9, 11, 13})  // nodes whose spline support [i - 1, i + 2] misses the hole
    EXPECT_NEAR(holed.get_field(0.0, 0.0, double(i) * hz, 0.0).second[2], wiggle(i), 1e-14) << i;
  EXPECT_TRUE(std::isnan(holed.get_field(1.0, 0.0, 7 * hz, 0.0).first[0]));

  // (r, z): the bicubic spline passes through the samples too
  const size_t nz = 9, nr = 6;
  auto f = [](size_t i, size_t j) { return std::cos(0.5 * double(i)) * (1.0 + 0.2 * double(j * j)); };
  const Static_Magnetic_FieldMap_2d_CINT rz(table2(nz, nr, f), table2(nz, nr, [&](size_t i, size_t j) {
                                              return 2.0 * f(i, j);
                                            }), 1e-3, 1e-3);
  for (size_t i = 0; i < nz; ++i)
    for (size_t j = 1; j < nr; ++j) {
      const auto F = rz.get_field(double(j), 0.0, double(i), 0.0);
      EXPECT_NEAR(F.second[0], f(i, j), 1e-13) << i << " " << j;     // Br along +x
      EXPECT_NEAR(F.second[2], 2.0 * f(i, j), 1e-13) << i << " " << j;
    }
}

// Smoothing always restarts from the constructor's samples: s > 0 is a Gaussian convolution
// with zeros beyond the table (a constant c drops to c (1 + S)/(1 + 2S + exp(-(N/s)^2)) at
// the ends), s < 0 averaging passes, s = 0 the samples again. Read through the linear map,
// whose on-axis field at a node is the sample.
TEST(OnAxisMapSmoothing, GaussianAveragingAndRestore)
{
  const size_t N = 12;
  const double c = 2.0, s = 3.0, hz = 1.0;  // [T], [nodes], [mm]
  Static_Magnetic_FieldMap_1d_LINT flat(table(N, [&](size_t) { return c; }), hz * 1e-3);
  auto sample = [](const Static_Magnetic_FieldMap_1d_LINT &m, size_t i) {
    return m.get_field(0.0, 0.0, double(i), 0.0).second[2];
  };
  flat.set_smooth(s);
  double S = 0.0;
  for (size_t k = 1; k < N; ++k)
    S += std::exp(-(double(k) / s) * (double(k) / s));
  const double end = c * (1 + S) / (1 + 2 * S + std::exp(-(double(N) / s) * (double(N) / s)));
  EXPECT_NEAR(sample(flat, 0), end, 1e-13);
  EXPECT_NEAR(sample(flat, N - 1), end, 1e-13);
  EXPECT_GT(sample(flat, N / 2), end);

  const std::vector<double> raw = {0, 1, 0, 3, 0, 5, 0, 7, 0, 9, 0, 11};
  Static_Magnetic_FieldMap_1d_LINT map(table(N, [&](size_t i) { return raw[i]; }), hz * 1e-3);
  map.set_smooth(5.0);
  map.set_smooth(0.0);
  for (size_t i = 0; i < N; ++i)
    EXPECT_EQ(sample(map, i), raw[i]);
  std::vector<double> two = raw;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<double> next = two;
    for (size_t i = 1; i + 1 < N; ++i)
      next[i] = (two[i - 1] + two[i + 1]) / 2;
    two = next;
  }
  map.set_smooth(-2.7);  // two passes
  for (size_t i = 0; i < N; ++i)
    EXPECT_EQ(sample(map, i), two[i]) << i;
  // a pass count beyond a 32-bit int is refused and leaves the samples as they are
  for (const double huge : {-1e10, -std::numeric_limits<double>::infinity()}) {
    EXPECT_NE(error_line_of([&] { map.set_smooth(huge); }), "");
    for (size_t i = 0; i < N; ++i)
      EXPECT_EQ(sample(map, i), two[i]);
  }
  map.set_smooth(-0.5);  // no pass: the samples again
  EXPECT_EQ(sample(map, 3), raw[3]);
}

template <class MAP>
class RZMap : public ::testing::Test {};
typedef ::testing::Types<Static_Magnetic_FieldMap_2d_LINT, Static_Magnetic_FieldMap_2d_CINT> RZTypes;
TYPED_TEST_SUITE(RZMap, RZTypes);

TYPED_TEST(RZMap, AxisRadialEdgeAndWindow)
{
  const double hr = 1.0, hz = 2.0, br = 0.05;  // [mm], [mm], [T]
  const Mesh2d Br = table2(6, 4, [&](size_t, size_t) { return br; });
  const Mesh2d Bz = table2(6, 4, [](size_t i, size_t) { return 1.0 + 0.1 * double(i); });
  TypeParam map(Br, Bz, hr * 1e-3, hz * 1e-3);
  map.set_static_Bfield(0.01, 0.02, 0.03);
  EXPECT_EQ(map.get_nz(), 6.0);
  EXPECT_EQ(map.get_nr(), 4.0);
  EXPECT_DOUBLE_EQ(map.get_length(), 0.010);
  // on the axis: no radial field, no division by r
  const auto A = map.get_field(0.0, 0.0, 4.0, 0.0);
  EXPECT_EQ(A.second[0], 0.01);
  EXPECT_EQ(A.second[1], 0.02);
  EXPECT_NEAR(A.second[2], 1.2 + 0.03, 1e-14);
  // a hair off the axis takes the off-axis branch: Br along x
  EXPECT_NEAR(map.get_field(1e-300, 0.0, 4.0, 0.0).second[0], br + 0.01, 1e-15);
  // beyond the last radial node: the static field alone
  const auto F = map.get_field(3.0, 0.5, 4.0, 0.0);
  EXPECT_TRUE(all_zero({F.first, StaticVector<3>()}));
  EXPECT_EQ(F.second[2], 0.03);
  // outside the window nothing, static part included; z0 moves the reading point
  EXPECT_TRUE(all_zero(map.get_field(1.0, 0.0, 10.0 + 1e-9, 0.0)));
  map.set_z0(0.004);
  EXPECT_NEAR(map.get_field(0.0, 0.0, 0.0, 0.0).second[2], 1.2 + 0.03, 1e-14);
  map.set_length(-1.0);
  EXPECT_DOUBLE_EQ(map.get_length(), 0.006);

  Mesh2d holed = Bz;
  holed.elem(2, 1) = NaN;
  const TypeParam lost(Br, holed, hr * 1e-3, hz * 1e-3);
  EXPECT_TRUE(std::isnan(lost.get_field(1.0, 0.0, 4.0, 0.0).first[0]));
  EXPECT_FALSE(std::isnan(lost.get_field(0.0, 0.0, 4.0, 0.0).first[0]));
  EXPECT_THROW(TypeParam(Br, table2(6, 5, [](size_t, size_t) { return 0.0; }), 0.001, 0.001), std::invalid_argument);
  const TypeParam placeholder;
  EXPECT_TRUE(all_zero(placeholder.get_field(1.0, 0.0, 0.0, 0.0)));
  EXPECT_TRUE(std::isnan(map.get_field(std::numeric_limits<double>::infinity(), 0.0, 1.0, 0.0).first[0]));
}

// ---------------------------------------------------------------- tracking

namespace {
  // One proton of 100 MeV/c at (x, 0) with zero slopes, tracked through the element.
  Particle track_proton(GenericField &element, double x0)
  {
    Bunch6d bunch(1);
    bunch.get_particles()[0] = test_particles::proton(100.0, x0);
    Beam beam(bunch);
    element.track_beam(beam);
    return beam[0].get_particles()[0];
  }
  const double Brho = 100.0e6 / clight;  // [T m] of a 100 MeV/c proton

  // A smooth solenoid profile [T] on [0, L] mm: B0 sin^4(pi z/L) = B0 (3 - 4 cos 2kz + cos 4kz)/8.
  // It vanishes at both ends with its first three derivatives, so the paraxial field off the
  // axis vanishes there too (no flux through the orbit at entrance and exit).
  double bell(double z, double L, double B0)
  {
    const double s = std::sin(3.14159265358979323846 * z / L);
    return B0 * s * s * s * s;
  }
}

// Busch's theorem: a particle entering with zero angular momentum from a field-free region
// leaves, in the field-free region behind, turned about the axis by -int Bz dz / (2 B rho)
// (Larmor angle), on-axis and (r, z) maps alike.
TEST(StaticSolenoidTracking, BuschTheoremOnAxisAndRZ)
{
  const double L = 200.0, B0 = 0.4, dz = 1.0;  // [mm], [T], [mm]
  const size_t nz = size_t(L / dz) + 1;
  const double turn = -(B0 * 3 * L / 8 * 1e-3) / (2 * Brho);  // int sin^4 = 3L/8
  const double pi = 3.14159265358979323846, k = pi / L;

  Static_Magnetic_FieldMap_1d_CINT axis(table(nz, [&](size_t i) { return bell(double(i) * dz, L, B0); }), dz * 1e-3);
  // the same field in (r, z) from its paraxial expansion, with the derivatives of the profile
  const size_t nr = 11;
  const double hr = 1.0;  // [mm]
  auto d1 = [&](double z) { return B0 * k * (std::sin(2 * k * z) - std::sin(4 * k * z) / 2); };
  auto d2 = [&](double z) { return 2 * B0 * k * k * (std::cos(2 * k * z) - std::cos(4 * k * z)); };
  auto d3 = [&](double z) { return 4 * B0 * k * k * k * (2 * std::sin(4 * k * z) - std::sin(2 * k * z)); };
  const Mesh2d Br = table2(nz, nr, [&](size_t i, size_t j) {
    const double z = double(i) * dz, r = double(j) * hr;
    return -d1(z) * r / 2 + d3(z) * r * r * r / 16;
  });
  const Mesh2d Bz = table2(nz, nr, [&](size_t i, size_t j) {
    const double z = double(i) * dz, r = double(j) * hr;
    return bell(z, L, B0) - d2(z) * r * r / 4;
  });
  Static_Magnetic_FieldMap_2d_CINT rz(Br, Bz, hr * 1e-3, dz * 1e-3);
  for (GenericField *map : {static_cast<GenericField *>(&axis), static_cast<GenericField *>(&rz)}) {
    map->set_odeint_algorithm("rk4");
    map->set_nsteps(400);
    const Particle p = track_proton(*map, 3.0);
    EXPECT_NEAR(std::atan2(p.y, p.x), turn, 1e-4 * std::fabs(turn)) << (map == &axis ? "on axis" : "(r, z)") << " r " << std::hypot(p.x, p.y);
  }
}

namespace {
  // A proton of 50 MeV/c entering 10 mm off the axis with slopes through a 2 T bell solenoid read
  // from a coarse cubic on-axis map (5 mm nodes): (x, xp, y, yp) at the exit.
  std::vector<double> coarse_bell_exit(const char *algorithm, double epsabs)
  {
    const double L = 200.0, dz = 5.0;  // [mm]
    Static_Magnetic_FieldMap_1d_CINT map(table(41, [&](size_t i) { return bell(double(i) * dz, L, 2.0); }), dz * 1e-3);
    map.set_odeint_algorithm(algorithm);
    map.set_odeint_epsabs(epsabs);
    Bunch6d bunch(1);
    bunch.get_particles()[0] = test_particles::proton(50.0, 10.0, 2.0, -5.0, 1.0);
    Beam beam(bunch);
    map.track_beam(beam);
    const Particle &p = beam[0].get_particles()[0];
    return {p.x, p.xp, p.y, p.yp};
  }
  class OnAxisMapTolerance : public ::testing::TestWithParam<const char *> {};
}

// Adaptive runs through a cubic on-axis map converge as the tolerance tightens: each tenfold
// tighter tolerance brings the exit within 5 epsabs (mm, mrad) of a run of the eighth-order method
// at 1e-14, and never further from it (Br continuous across the nodes: a jump at every node
// holds the drivers several times epsabs away).
TEST_P(OnAxisMapTolerance, TighterTolerancesConverge)
{
  const std::vector<double> ref = coarse_bell_exit("rk8pd", 1e-14);
  double last = std::numeric_limits<double>::infinity();
  for (double eps : {1e-7, 1e-8, 1e-9, 1e-10}) {
    const std::vector<double> out = coarse_bell_exit(GetParam(), eps);
    double err = 0.0;
    for (size_t j = 0; j < ref.size(); ++j)
      err = std::max(err, std::fabs(out[j] - ref[j]));
    EXPECT_LT(err, 5.0 * eps) << GetParam() << " epsabs " << eps;
    EXPECT_LT(err, last) << GetParam() << " epsabs " << eps;
    last = err;
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, OnAxisMapTolerance, ::testing::Values("rkf45", "rkck", "rk2"));

// A flat on-axis map with end fields acts as a hard-edge solenoid. Exactly: the entrance face
// kicks the transverse momentum by Q B (y, -x) / 2 (P + Q A kept, |P| kept), the body turns it
// on a helix at the rate w = Q B / Pz along z, and the exit face kicks it back by the field at
// the exit point; the linear matrix x = C^2 x0, y = -S C x0, x' = -K S C x0, y' = K S^2 x0
// (K = B/(2 B rho), C = cos KL, S = sin KL) leaves out the terms of second order in the slopes
// (1e-6 of the offset here); 1 T over 0.2 m takes 2 mm to 1.83 mm.
TEST(StaticSolenoidTracking, FlatMapWithEndFieldsIsTheHardEdgeSolenoid)
{
  const double B = 1.0, L = 0.2, x0 = 2.0;  // [T], [m], [mm]
  Static_Magnetic_FieldMap_1d_LINT map(table(201, [&](size_t) { return B; }), L / 200);
  map.enable_end_fields();
  map.set_odeint_algorithm("rk4");
  map.set_nsteps(400);
  const Particle p = track_proton(map, x0);
  // the closed form [mm, MeV/c]
  const double P = 100.0, a = 0.5 * B * clight * 1e-9;  // [MeV/c], [MeV/c per mm]
  double px = 0.0, py = -a * x0;
  const double Pz = std::sqrt(P * P - px * px - py * py), w = 2.0 * a / Pz, Lmm = 1e3 * L;  // [1/mm], [mm]
  const double c = std::cos(w * Lmm), s = std::sin(w * Lmm);
  const double x1 = x0 + (px * s + py * (1.0 - c)) / (Pz * w), y1 = (py * s - px * (1.0 - c)) / (Pz * w);
  const double px1 = px * c + py * s, py1 = -px * s + py * c;
  const double qx = px1 - a * y1, qy = py1 + a * x1, qz = std::sqrt(P * P - qx * qx - qy * qy);
  // rk4 in 400 steps through a uniform field: 1e-12 of the offset
  EXPECT_NEAR(p.x, x1, 1e-10);
  EXPECT_NEAR(p.y, y1, 1e-10);
  EXPECT_NEAR(p.xp, 1e3 * qx / qz, 1e-10);
  EXPECT_NEAR(p.yp, 1e3 * qy / qz, 1e-10);
  // the matrix, to the second-order terms it leaves out (1.5e-6 mm, 2.2e-6 mm)
  const double K = B / (2 * Brho), C = std::cos(K * L), S = std::sin(K * L);  // [1/m]
  EXPECT_NEAR(p.x, C * C * x0, 3e-6);
  EXPECT_NEAR(p.x, 1.8256, 1e-4);
  EXPECT_NEAR(p.y, -S * C * x0, 3e-6);
  // slopes to 1e-4 of the kick K x0: the matrix leaves out terms of second order in the slopes
  EXPECT_NEAR(p.xp, -K * S * C * x0, 1e-4 * K * x0);  // [mrad] = [1/m] [mm]
  EXPECT_NEAR(p.yp, K * S * S * x0, 1e-4 * K * x0);
}
