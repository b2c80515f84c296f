// Field-defined magnets and apertures: current loop, undulator, toroidal harmonics, adiabatic
// matching device, 1-D aperture and broadband dielectric structure.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include <gsl/gsl_sf_ellint.h>

#include "AdiabaticMatchingDevice.hh"
#include "ConstantField.hh"
#include "Multipole.hh"
#include "Quadrupole.hh"
#include "Sextupole.hh"
#include "Volume.hh"
#include "Aperture_1d.hh"
#include "BroadbandDielectricStructure.hh"
#include "Coil.hh"
#include "ToroidalHarmonics.hh"
#include "Undulator.hh"
#include "element_fixtures.hh"
#include "field_quadrature.hh"

namespace {
  typedef std::function<StaticVector<3>(double, double, double)> BField;  // mm -> T

  // Divergence and the largest curl component [T/m] by central differences of step h [mm].
  std::pair<double, double> div_and_curl(const BField &B, double x, double y, double z, double h)
  {
    auto d = [&](int axis, int comp) {
      double p[3] = {x, y, z}, m[3] = {x, y, z};
      p[axis] += h, m[axis] -= h;
      return (B(p[0], p[1], p[2])[comp] - B(m[0], m[1], m[2])[comp]) / (2.0 * h) * 1e3;
    };
    const double div = d(0, 0) + d(1, 1) + d(2, 2);
    const double curl = std::max({std::fabs(d(1, 2) - d(2, 1)), std::fabs(d(2, 0) - d(0, 2)), std::fabs(d(0, 1) - d(1, 0))});
    return {div, curl};
  }
  bool all_nan(const std::pair<StaticVector<3>, StaticVector<3>> &EB)
  {
    for (int c = 0; c < 3; ++c)
      if (!std::isnan(EB.first[c]) || !std::isnan(EB.second[c]))
        return false;
    return true;
  }
  bool all_zero(const std::pair<StaticVector<3>, StaticVector<3>> &EB)
  {
    for (int c = 0; c < 3; ++c)
      if (EB.first[c] != 0.0 || EB.second[c] != 0.0)
        return false;
    return true;
  }
}

// --- Coil ---------------------------------------------------------------------------------------
struct LoopCase {
  double rho, zeta;  // [mm], zeta from the loop plane; loop radius 40 mm
};
class CoilField : public ::testing::TestWithParam<LoopCase> {};
TEST_P(CoilField, OffAxisFieldMatchesBiotSavartQuadrature)
{
  const auto c = GetParam();
  const double R = 40.0, B0 = 1.7, L = 0.3;
  Coil coil(L, B0, R / 1e3);
  const double x = c.rho * 0.28, y = c.rho * 0.96;  // a direction off the x axis
  const auto B = coil.get_field(x, y, c.zeta + 150.0, 0.0).second;
  const RZField ref = loop_field_quadrature(R, c.rho, c.zeta);
  const double scale = B0 * std::hypot(ref.Br, ref.Bz);
  EXPECT_NEAR(B[2], B0 * ref.Bz, 1e-5 * scale);
  EXPECT_NEAR(std::hypot(B[0], B[1]) * (ref.Br < 0 ? -1 : 1), B0 * ref.Br, 1e-5 * scale);
  EXPECT_NEAR(B[0] * y, B[1] * x, 1e-12);
}
INSTANTIATE_TEST_SUITE_P(Cases, CoilField, ::testing::Values(
  LoopCase{1e-3, 5.0}, LoopCase{10.0, 0.0}, LoopCase{20.0, 15.0}, LoopCase{35.0, -3.0}, LoopCase{45.0, 2.0},
  LoopCase{80.0, -40.0}, LoopCase{150.0, 300.0}, LoopCase{30.0, -700.0}));

TEST(CoilField, AxisValuesExtentAndStaticFields)
{
  const double R = 0.05, B0 = 2.0;
  Coil coil(0.4, B0, R);
  coil.set_static_Bfield(0.1, 0.0, 0.0);
  coil.set_static_Efield(0.0, 5.0, 0.0);
  auto Bz = [&](double z) { return coil.get_field(0, 0, z, 0).second[2]; };
  EXPECT_DOUBLE_EQ(Bz(200.0), B0);
  EXPECT_NEAR(Bz(250.0), B0 / std::pow(2.0, 1.5), 1e-15);
  EXPECT_NEAR(Bz(150.0), B0 / std::pow(2.0, 1.5), 1e-15);
  // on-axis field 1e-4 of the centre at R sqrt(10^(8/3) - 1)
  const double F = 50.0 * std::sqrt(std::pow(10.0, 8.0 / 3.0) - 1.0);
  EXPECT_NEAR(coil.get_F(), F, 1e-6 * F);
  EXPECT_NE(Bz(200.0 + coil.get_F()), 0.0);
  const auto beyond = coil.get_field(3.0, 4.0, 200.0 + coil.get_F() + 1e-6, 0.0);
  EXPECT_EQ(beyond.second[0], 0.1);
  EXPECT_EQ(beyond.second[2], 0.0);
  EXPECT_EQ(beyond.first[1], 5.0);
  coil.set_R(0.1);
  EXPECT_NEAR(coil.get_F(), 2.0 * F, 2e-6 * F);
  coil.set_R_and_current(0.1, 1000.0);
  EXPECT_NEAR(coil.get_B0(), 4e-7 * M_PI * 1000.0 / 0.2, 1e-15);
  Coil none(0.4, B0, 0.0);
  EXPECT_EQ(none.get_F(), 0.0);
  EXPECT_TRUE(all_zero(none.get_field(1.0, 0.0, 200.0, 0.0)));
}

// --- Undulator ----------------------------------------------------------------------------------
TEST(UndulatorField, PlanarFormAndConstruction)
{
  const double lambda = 0.05, K = 1.0;
  Undulator u(lambda, K, 2.55);
  EXPECT_EQ(u.get_nsteps(), 25);
  EXPECT_NEAR(u.get_length(), 0.1275, 1e-15);
  const double k = 2 * M_PI / lambda, B = k * K / 586.6792055068462;
  EXPECT_DOUBLE_EQ(u.get_B(), B);
  for (double z : {0.0, 7.0, 31.0, 127.5})
    for (double y : {0.0, -2.0, 3.5}) {
      const auto F = u.get_field(1.3, y, z, 0.0).second;
      EXPECT_NEAR(F[0], 0.0, 1e-15);
      EXPECT_NEAR(F[1], B * std::cos(k * z / 1e3) * std::cosh(k * y / 1e3), 1e-14);
      EXPECT_NEAR(F[2], -B * std::sin(k * z / 1e3) * std::sinh(k * y / 1e3), 1e-14);
    }
  u.set_static_Bfield(0.0, 0.0, 1.0);
  EXPECT_TRUE(all_zero(u.get_field(0.0, 0.0, 127.5 + 1e-9, 0.0)));
  EXPECT_TRUE(all_zero(u.get_field(0.0, 0.0, -1e-9, 0.0)));
  EXPECT_EQ(Undulator(0.05, 1.0, 3.0, -4.0).get_kx(), std::complex<double>(0.0, 2.0));
}

struct UndulatorCase {
  double p;  // [1/m^2]
};
class UndulatorDivergence : public ::testing::TestWithParam<UndulatorCase> {};
TEST_P(UndulatorDivergence, FieldIsDivergenceAndCurlFree)
{
  const double lambda = 0.05, k = 2 * M_PI / lambda;
  Undulator u(lambda, 2.0, 4.0, GetParam().p);
  const double B = u.get_B();
  BField f = [&](double x, double y, double z) { return u.get_field(x, y, z, 0.0).second; };
  for (double x : {-3.0, 0.0, 4.0})
    for (double y : {-2.5, 0.7})
      for (double z : {3.0, 41.0, 77.7}) {
        const auto [div, curl] = div_and_curl(f, x, y, z, 1e-3);
        EXPECT_LT(std::fabs(div), 1e-6 * k * B) << x << " " << y << " " << z;
        EXPECT_LT(curl, 1e-6 * k * B);
      }
}
INSTANTIATE_TEST_SUITE_P(Cases, UndulatorDivergence, ::testing::Values(
  UndulatorCase{0.0}, UndulatorCase{20.0}, UndulatorCase{-20.0},
  UndulatorCase{(2 * M_PI / 0.05) * (2 * M_PI / 0.05)},          // k^2 = p: g(Y) = Y
  UndulatorCase{2.0 * (2 * M_PI / 0.05) * (2 * M_PI / 0.05)}));  // imaginary ky

// --- Toroidal harmonics -------------------------------------------------------------------------
TEST(ToroidalFunctions, HypergeometricFormMatchesEllipticClosedForms)
{
  // Q_{-1/2}(z) = k K(k), Q_{1/2}(z) = z k K(k) - sqrt(2(z + 1)) E(k), k = sqrt(2/(z + 1))
  for (double z : {1.05, 1.5, 3.0, 20.0}) {
    const double k = std::sqrt(2.0 / (z + 1.0)), t = std::sqrt(1.0 - 1.0 / (z * z));
    const double K = gsl_sf_ellint_Kcomp(k, GSL_PREC_DOUBLE), E = gsl_sf_ellint_Ecomp(k, GSL_PREC_DOUBLE);
    EXPECT_NEAR(ToroidalHarmonics::toroidal_Q(0, -0.5, z, t), k * K, 1e-12 * k * K);
    const double Q12 = z * k * K - std::sqrt(2.0 * (z + 1.0)) * E;
    EXPECT_NEAR(ToroidalHarmonics::toroidal_Q(0, 0.5, z, t), Q12, 1e-10 * std::fabs(Q12));
  }
}

TEST(ToroidalField, SingleM00TermIsAzimuthal)
{
  ToroidalHarmonics th(1.0, 0.6);
  EXPECT_DOUBLE_EQ(th.get_a(), 0.8);
  EXPECT_EQ(th.M00, 0.0);
  th.set_static_Bfield(0.0, 0.0, 0.25);
  EXPECT_EQ(th.get_field(30.0, -40.0, 100.0, 0.0).second[2], 0.25);  // empty matrices: static only
  th.M00 = 5000.0;  // [A]
  for (auto [x, y, z] : {std::array<double, 3>{30.0, -40.0, 100.0}, {-700.0, 200.0, -50.0}, {1500.0, 0.0, 0.0}}) {
    const auto B = th.get_field(x, y, z, 0.0).second;
    const double rho = std::hypot(x, y);
    const double Bphi = -5000.0 / (795.774715023846 * rho);  // mu0 I/(2 pi rho) for I = -2 pi M00
    EXPECT_NEAR(B[0], -Bphi * y / rho, 1e-12);
    EXPECT_NEAR(B[1], Bphi * x / rho, 1e-12);
    EXPECT_NEAR(B[2], 0.25, 1e-12);
  }
  const auto axis = th.get_field(0.0, 0.0, 10.0, 0.0).second;  // the 1/rho term is not evaluated on the axis
  EXPECT_EQ(axis[0], 0.0);
  EXPECT_EQ(axis[2], 0.25);
}

TEST(ToroidalField, HarmonicTermsAreDivergenceAndCurlFreeAndScaleWithTheCoefficients)
{
  ToroidalHarmonics th(1.0, 0.5);  // a = 866 mm
  MatrixNd cc(3, 3), cs(3, 3), sc(3, 3), ss(3, 3);
  cc << 100, 20, 5, -30, 8, 0, 10, 0, 2;
  cs << 0, 15, 0, 25, 0, 3, -7, 4, 0;
  sc << 0, -12, 6, 0, 9, 0, 0, 0, 1;
  ss << 0, 0, 0, 18, -5, 0, 0, 3, 0;
  th.Mcc = cc, th.Mcs = cs, th.Msc = sc, th.Mss = ss;
  BField f = [&](double x, double y, double z) { return th.get_field(x, y, z, 0.0).second; };
  for (auto [x, y, z] : {std::array<double, 3>{300.0, 200.0, 150.0}, {-600.0, 100.0, -250.0}, {900.0, -300.0, 50.0},
                         {100.0, -1200.0, 400.0}}) {
    const auto B = f(x, y, z);
    const double Bn = std::sqrt(B[0] * B[0] + B[1] * B[1] + B[2] * B[2]);
    ASSERT_GT(Bn, 0.0);
    const auto [div, curl] = div_and_curl(f, x, y, z, 1e-2);
    // |B| / (distance to the focal ring) sets the size of the derivatives
    EXPECT_LT(std::fabs(div), 1e-6 * Bn * 1e3 / 100.0) << x << " " << y << " " << z;
    EXPECT_LT(curl, 1e-6 * Bn * 1e3 / 100.0) << x << " " << y << " " << z;
    th.Mcc *= -2.0, th.Mcs *= -2.0, th.Msc *= -2.0, th.Mss *= -2.0;
    const auto B2 = f(x, y, z);
    th.Mcc /= -2.0, th.Mcs /= -2.0, th.Msc /= -2.0, th.Mss /= -2.0;
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(B2[c], -2.0 * B[c], 1e-12 * Bn);
  }
}

TEST(ToroidalField, MissingEntriesReadAsZeroAndImpossibleTorusIsRefused)
{
  ToroidalHarmonics small(1.0, 0.5), padded(1.0, 0.5);
  MatrixNd cc(2, 3), cs(1, 1), cs_padded = MatrixNd::Zero(2, 3);
  cc << 50, 10, 0, 20, 0, 4;
  cs << 30;
  cs_padded(0, 0) = 30;
  small.Mcc = padded.Mcc = cc;
  small.set_Mcs(cs);
  padded.set_Mcs(cs_padded);
  padded.set_Msc(MatrixNd::Zero(2, 3));
  padded.set_Mss(MatrixNd::Zero(2, 3));
  const auto a = small.get_field(400.0, 100.0, 120.0, 0.0).second, b = padded.get_field(400.0, 100.0, 120.0, 0.0).second;
  for (int c = 0; c < 3; ++c)
    EXPECT_EQ(a[c], b[c]);
  const std::string line = error_line_of([] {
    ToroidalHarmonics bad(0.5, 1.0);
    bad.M00 = 100.0;
    EXPECT_EQ(bad.get_a(), 0.0);
    EXPECT_TRUE(all_zero(bad.get_field(10.0, 20.0, 5.0, 0.0)));
  });
  EXPECT_NE(line.find("minor radius"), std::string::npos);
  EXPECT_DOUBLE_EQ(ToroidalHarmonics(-1.0, 0.0).get_a(), -1.0);
}

// --- Adiabatic matching device ------------------------------------------------------------------
TEST(AdiabaticMatchingDeviceField, TaperConeAndSeries)
{
  const double L = 0.2, B0 = 6.0, mu = 40.0;
  AdiabaticMatchingDevice amd(L, B0, mu);
  EXPECT_EQ(amd.get_entrance_aperture(), -0.001);
  EXPECT_DOUBLE_EQ(amd.get_field(0, 0, 0.0, 0).second[2], B0);
  EXPECT_DOUBLE_EQ(amd.get_field(0, 0, 200.0, 0).second[2], B0 / (1 + mu * L));
  EXPECT_TRUE(all_zero(amd.get_field(0, 0, 200.0 + 1e-9, 0)));
  // off axis: the paraxial series of b(z) = B0/(1 + mu z) is divergence-free up to its first
  // omitted order, (mu r / c)^6 relative
  BField f = [&](double x, double y, double z) { return amd.get_field(x, y, z, 0.0).second; };
  for (double r : {2.0, 5.0})
    for (double z : {10.0, 150.0}) {
      const double c = 1 + mu * z / 1e3, s = mu * r / (1e3 * c);
      const auto [div, curl] = div_and_curl(f, r * 0.6, r * 0.8, z, 1e-3);
      EXPECT_LT(std::fabs(div), 10.0 * std::pow(s, 6) * (B0 / c) * mu / c + 1e-7) << r << " " << z;
      EXPECT_LT(curl, 10.0 * std::pow(s, 5) * (B0 / c) * mu / c + 1e-7);
    }
  // cone from 10 mm to 4 mm: on the surface inside, beyond it NaN in every component
  amd.set_entrance_aperture(0.010);
  amd.set_exit_aperture(0.004);
  EXPECT_FALSE(all_nan(amd.get_field(7.0, 0.0, 100.0, 0)));
  EXPECT_TRUE(all_nan(amd.get_field(7.0 + 1e-9, 0.0, 100.0, 0)));
  Bunch6d bunch = electron_bunch(2);
  bunch.get_particles()[1].x = 9.0;  // inside at the entrance, outside the cone later
  Beam beam(bunch);
  amd.track_beam(beam);
  EXPECT_TRUE(beam[0].get_particles()[0].is_valid());
  EXPECT_FALSE(beam[0].get_particles()[1].is_valid());
  AdiabaticMatchingDevice uniform(0.1, 2.0, 0.0);
  const auto B = uniform.get_field(3.0, 4.0, 50.0, 0).second;
  EXPECT_EQ(B[0], 0.0);
  EXPECT_EQ(B[2], 2.0);
}

// --- 1-D aperture -------------------------------------------------------------------------------
struct ProfileCase {
  double z;       // [mm] from the entrance
  double radius;  // [mm] expected interpolated radius; < 0: beyond the profile
};
class Aperture1dRadius : public ::testing::TestWithParam<ProfileCase> {};
TEST_P(Aperture1dRadius, InsideZeroOnOrOutsideNaN)
{
  Mesh1d R(4);
  R.data = {0.010, 0.006, -0.008, 0.004};  // [m]; only the square of the interpolated radius counts
  Aperture_1d ap(R, 0.1, 0.35);             // 300 mm of profile, 350 mm of element
  const auto c = GetParam();
  if (c.radius < 0) {
    EXPECT_TRUE(all_nan(ap.get_field(0.0, 0.0, c.z, 0.0)));
    return;
  }
  EXPECT_TRUE(all_zero(ap.get_field(0.0, c.radius * (1 - 1e-9), c.z, 0.0)));
  EXPECT_TRUE(all_nan(ap.get_field(c.radius * 0.6, c.radius * 0.8, c.z, 0.0)));  // on the edge
}
INSTANTIATE_TEST_SUITE_P(Cases, Aperture1dRadius, ::testing::Values(
  ProfileCase{0.0, 10.0}, ProfileCase{50.0, 8.0}, ProfileCase{175.0, 4.5}, ProfileCase{300.0, 4.0},
  ProfileCase{300.5, -1.0}));

TEST(Aperture1d, LengthsLossesAndDegenerateProfiles)
{
  Mesh1d R(5);
  R.data = {0.005, 0.005, 0.002, 0.005, 0.005};
  Aperture_1d ap(R, 0.05);
  EXPECT_DOUBLE_EQ(ap.get_length(), 0.2);
  EXPECT_EQ(ap.get_nsteps(), 4);
  Bunch6d bunch = electron_bunch(2);
  bunch.get_particles()[0].x = 1.5;
  bunch.get_particles()[0].xp = 3.0;  // drifts to 2.1 mm at 0.2 m
  bunch.get_particles()[1].x = 3.0;   // hits the 2 mm waist
  Beam beam(bunch);
  ap.track_beam(beam);
  const auto &p = beam[0].get_particles();
  EXPECT_TRUE(p[0].is_valid());
  EXPECT_NEAR(p[0].x, 2.1, 1e-9);
  EXPECT_FALSE(p[1].is_valid());
  ap.set_z0(0.05);
  EXPECT_DOUBLE_EQ(ap.get_z1(), 0.2);
  EXPECT_DOUBLE_EQ(ap.get_length(), 0.15);
  // degenerate profiles: reported once, then no field and no loss
  for (auto make : std::vector<std::function<void()>>{[] { Aperture_1d a(Mesh1d(0), 0.01); EXPECT_TRUE(all_zero(a.get_field(9, 9, 0, 0))); },
                                                      [&] { Aperture_1d a(R, 0.0); EXPECT_TRUE(all_zero(a.get_field(9, 9, 0, 0))); }})
    EXPECT_NE(error_line_of(make).find("Aperture_1d"), std::string::npos);
  EXPECT_TRUE(all_zero(Aperture_1d().get_field(1.0, 1.0, 0.0, 0.0)));
}

// --- Broadband dielectric structure ------------------------------------------------------------
namespace {
  Mesh3d filled(double v, size_t n = 3)
  {
    Mesh3d m(n, n, n);
    std::fill(m.data.begin(), m.data.end(), v);
    return m;
  }
  // grid from (-1, -1) mm, spacing 1 mm, 3 x 3 x 3 nodes, element 2 mm long; slices at t = 0, 1, 2
  BroadbandDielectricStructure three_slices()
  {
    BroadbandDielectricStructure s(-0.001, -0.001, 0.001, 0.001, 0.001, 0.002, 0.0, 2.0, 3);
    for (size_t n = 0; n < 3; ++n)
      s.set_field_n(n, filled(10.0 * n), filled(1.0), filled(0.0), filled(0.0), filled(0.1 * n), filled(0.0));
    return s;
  }
}

struct SliceCase {
  double t;       // [mm/c]
  double Ex;      // expected; NaN: outside the time window
};
class BroadbandSlices : public ::testing::TestWithParam<SliceCase> {};
TEST_P(BroadbandSlices, InterpolatesLinearlyInTime)
{
  const auto c = GetParam();
  const auto s = three_slices();
  const auto EB = s.get_field(0.3, -0.2, 1.1, c.t);
  if (std::isnan(c.Ex)) {
    EXPECT_TRUE(all_nan(EB));
    return;
  }
  EXPECT_NEAR(EB.first[0], c.Ex, 1e-12);
  EXPECT_NEAR(EB.second[1], c.Ex / 100.0, 1e-12);
  EXPECT_NEAR(EB.first[1], 1.0, 1e-12);
}
INSTANTIATE_TEST_SUITE_P(Cases, BroadbandSlices, ::testing::Values(
  SliceCase{0.0, 0.0}, SliceCase{0.25, 2.5}, SliceCase{1.0, 10.0}, SliceCase{1.5, 15.0}, SliceCase{2.0, 20.0},
  SliceCase{2.0001, NAN}, SliceCase{-0.1, NAN}));

TEST(BroadbandStructure, WindowsScalingSlicesAndLength)
{
  auto s = three_slices();
  EXPECT_EQ(s.get_nsteps(), 2);
  EXPECT_EQ(s.get_dt(), 1.0);
  s.set_static_Efield(0.0, 0.0, 7.0);
  EXPECT_TRUE(all_zero(s.get_field(-1.5, 0.0, 1.0, 1.0)));  // x < x0: nothing, static fields neither
  EXPECT_TRUE(all_zero(s.get_field(0.0, 0.0, 2.5, 1.0)));   // beyond the element
  s.set_P_actual(4.0);
  auto EB = s.get_field(0.0, 0.0, 1.0, 1.0);
  EXPECT_NEAR(EB.first[0], 20.0, 1e-12);  // sqrt(4) times the slice
  EXPECT_NEAR(EB.first[2], 7.0, 1e-12);   // the static field is not scaled
  // an index beyond the slices is refused and changes nothing
  EXPECT_NE(error_line_of([&] { s.set_field_n(3, filled(1), filled(1), filled(1), filled(1), filled(1), filled(1)); })
              .find("time slices needed"), std::string::npos);
  // resize keeps the first slices, adds zeros and recomputes the times
  s.resize(5);
  EXPECT_EQ(s.get_slice_times()[1], 0.5);
  EXPECT_NEAR(s.get_field(0.0, 0.0, 1.0, 0.5).first[0], 20.0, 1e-12);   // slice 1 (x2 power)
  EXPECT_NEAR(s.get_field(0.0, 0.0, 1.0, 1.75).first[0], 0.0, 1e-12);   // new zero slices
  EXPECT_NE(error_line_of([&] { s.resize(0); }).find("at least 1"), std::string::npos);
  EXPECT_EQ(s.get_n_slices(), 5u);
  // length: the whole grid, never beyond its last node plane
  s.set_length(-1.0);
  EXPECT_DOUBLE_EQ(s.get_length(), 0.002);
  s.set_length(1.0);
  EXPECT_DOUBLE_EQ(s.get_length(), 0.002);
  // one slice: a field without time dependence, no wrap-around of the counts
  BroadbandDielectricStructure one(0.0, 0.0, 0.001, 0.001, 0.001, 0.002, 0.0, 2.0, 1);
  one.set_field_n(0, filled(3.0), filled(0), filled(0), filled(0), filled(0), filled(0));
  EXPECT_EQ(one.get_nsteps(), 0);
  EXPECT_NEAR(one.get_field(1.0, 1.0, 1.0, 50.0).first[0], 3.0, 1e-12);
  BroadbandDielectricStructure none(0.0, 0.0, 0.001, 0.001, 0.001, 0.002, 0.0, 2.0, 0);
  EXPECT_EQ(none.get_n_slices(), 0u);
  none.set_static_Bfield(0.0, 1.0, 0.0);
  EXPECT_EQ(none.get_field(99.0, 0.0, -5.0, 1e9).second[1], 1.0);
}

// --- tracking through the fields ------------------------------------------------------------------
TEST(FieldTracking, LoopConservesCanonicalAngularMomentumAndRotatesByTheLarmorAngle)
{
  const double R = 0.02, B0 = 0.5, Pc = 20.0, x0 = 0.5;  // [m], [T], [MeV/c], [mm]
  Coil probe(0.0, B0, R);
  const double F = probe.get_F();   // [mm]
  Coil coil(2.0 * F / 1e3, B0, R);  // the whole field region inside the element
  coil.set_odeint_epsabs(1e-9);
  coil.set_nsteps(20);
  Bunch6d bunch = electron_bunch(1, 0.0, x0);
  bunch.get_particles()[0].Pc = Pc;
  Beam beam(bunch);
  coil.track_beam(beam);
  const Particle &p = beam[0].get_particles()[0];
  ASSERT_TRUE(p.is_valid());
  // Busch: x yp - y xp + K r^2 is conserved, K = Bz/(2 P/Q) [1/m] the half cyclotron wave number.
  // Both ends sit where the cut-off field is 1e-4 B0, so some mechanical angular momentum remains.
  const double K_end = 0.5 * 299.792458 * 1e-4 * B0 / (Pc / -1.0);
  const double r2_in = x0 * x0, r2_out = p.x * p.x + p.y * p.y;
  EXPECT_NEAR(p.x * p.yp - p.y * p.xp + K_end * r2_out, K_end * r2_in, 1e-3 * std::fabs(K_end) * r2_in);
  // Larmor angle int Bz dz / (2 B rho) with int Bz dz = B0 2R F/sqrt(F^2 + R^2) [T m]; the field
  // at the cut lets the ray enter with a small azimuthal velocity in the Larmor frame, a shift of
  // about K_end L / larmor ~ 2e-3
  const double integral = B0 * 2.0 * R * F / std::hypot(F, R * 1e3);
  const double larmor = integral / (2.0 * Pc / 299.792458);
  EXPECT_NEAR(std::fabs(std::atan2(p.y, p.x)), larmor, 4e-3 * larmor);
}

TEST(FieldTracking, QuarterPeriodOfUndulatorDeflectsByKOverBetaGamma)
{
  const double K = 1.0, Pc = 500.0;
  Undulator u(0.05, K, 0.25);
  u.set_odeint_epsabs(1e-10);
  Bunch6d bunch = electron_bunch(1);
  bunch.get_particles()[0].Pc = Pc;
  Beam beam(bunch);
  u.track_beam(beam);
  const Particle &p = beam[0].get_particles()[0];
  const double beta_gamma = Pc / Quolvar::electronmass;
  // an electron in By = B cos(kz) > 0 is pushed towards +x; xp = (K / beta gamma) sin(kz)
  EXPECT_NEAR(p.xp, 1e3 * K / beta_gamma, 1e-5 * 1e3 * K / beta_gamma);
  EXPECT_EQ(p.y, 0.0);
}

// The box of a hard-edged element's field along its axis: both faces and every point between
// them inside, anything before the entrance, beyond the exit or not a number (NaN) outside, for
// each kind of element with hard ends. Placed in a volume at its origin, the element's field
// and the volume's sum agree at every such point but the exit face, which the volume's sum gives
// to what follows the element (nothing here: zero), so that abutting boxes share no point.
TEST(FieldBox, BothFacesInsideNaNOutsideForEveryHardEdgedKind)
{
  const double L = 0.4, L_mm = 400.0;  // [m], [mm]
  auto constant = std::make_shared<ConstantField>(L);
  constant->set_static_Bfield(0.1, 0.2, 0.3);
  auto undulator = std::make_shared<Undulator>(0.05, 1.0, 8.0);  // 8 periods of 50 mm: 400 mm
  const std::pair<const char *, std::shared_ptr<Element>> kinds[] = {
      {"quadrupole", std::make_shared<Quadrupole>(L, 1000.0, 2.0)},
      {"sextupole", std::make_shared<Sextupole>(L, 1000.0, 5.0)},
      {"multipole", std::make_shared<Multipole>(L, 1000.0, std::vector<std::complex<double>>{0.0, 0.3, 0.2})},
      {"constant field", constant},
      {"undulator", undulator},
      {"adiabatic matching device", std::make_shared<AdiabaticMatchingDevice>(L, 6.0, 40.0)}};
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  const double before = std::nextafter(0.0, -1.0), beyond = std::nextafter(L_mm, 1e9);
  const struct {
    double z;  // [mm]
    bool inside;
  } points[] = {{-1.0, false}, {before, false}, {0.0, true}, {L_mm / 3, true}, {L_mm, true}, {beyond, false},
                {L_mm + 1.0, false}, {NaN, false}};
  for (const auto &[what, element] : kinds) {
    ASSERT_DOUBLE_EQ(element->get_length(), L) << what;
    Volume v;
    v.add_ref(element, 0.0, 0.0, 0.0);
    for (const auto &p : points) {
      const auto F = element->get_field(1.0, 2.0, p.z, 0.0);  // off axis, where every kind has a field
      EXPECT_EQ(all_zero(F), !p.inside) << what << " at z = " << p.z;
      if (std::isnan(p.z) || p.z == L_mm)
        continue;
      const auto V = v.get_field(1.0, 2.0, p.z, 0.0);
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(V.first[i], F.first[i]) << what << " at z = " << p.z;
        EXPECT_EQ(V.second[i], F.second[i]) << what << " at z = " << p.z;
      }
    }
  }
}
