// RF structures and axisymmetric RF maps: standing- and travelling-wave structures (geometry,
// windows, shared tables, Maxwell's equations of their series, energy gain of autophased
// electrons), the (r, z) and on-axis RF maps (sample conventions, windows, paraxial fields,
// smoothing) and the travelling-wave field from structure profiles (steady attenuation, filling).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <gsl/gsl_sf_bessel.h>

#include "rf_fixtures.hh"
#include "test_support.hh"
#include "Beam.hh"
#include "Pillbox_Cavity.hh"
#include "Quolvar.hh"
#include "RF_FieldMap_1d.hh"
#include "RF_FieldMap_2d.hh"
#include "SW_Structure.hh"
#include "TW_Field.hh"
#include "TW_Structure.hh"

namespace {
  using namespace rf_test;
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  typedef std::complex<double> C;

  Particle electron(double Pc, double t = 0.0) { return electron_at(Pc, 0.0, t); }

  // The analytic series of a structure as a real field at time t (cylindrical to Cartesian,
  // Btheta along (-y, x)/r).
  template <class S>
  FieldFn analytic_field(const S &s, double w)
  {
    return [&s, w](double x, double y, double z, double t) {
      const double r = std::hypot(x, y);
      const auto f = s.get_field_analytic(r, z);
      const C e = std::polar(1.0, w * t);
      const double Er = (f[0] * e).real(), Ez = (f[2] * e).real(), Bt = (f[4] * e).real();
      return RealField(StaticVector<3>(Er * x / r, Er * y / r, Ez), StaticVector<3>(-Bt * y / r, Bt * x / r, 0.0));
    };
  }

  FieldFn element_field(const Element &e)
  {
    return [&e](double x, double y, double z, double t) { return e.get_field(x, y, z, t); };
  }

  Mesh1d constant_profile(double v, size_t n = 1)
  {
    Mesh1d m(n);
    for (auto &x : m.data)
      x = v;
    return m;
  }
}

// ---------------------------------------------------------------- standing-wave structure

struct SWGeometryCase {
  double cells;
  size_t nz;  // longitudinal table nodes
  int nsteps;
};
class SWGeometry : public ::testing::TestWithParam<SWGeometryCase> {};

TEST_P(SWGeometry, TableLengthStepsAndRadius)
{
  const auto c = GetParam();
  const double L = 0.05;  // [m]
  SW_Structure s(E0, f_rf, L, c.cells);
  ASSERT_NE(s.get_field_mesh(), nullptr);
  EXPECT_EQ(s.get_field_mesh()->nx, 101u);
  EXPECT_EQ(s.get_field_mesh()->ny, c.nz);
  EXPECT_EQ(s.get_nsteps(), c.nsteps);
  EXPECT_NEAR(s.get_length(), std::fabs(c.cells) * L, 1e-15);
  EXPECT_NEAR(s.get_radius(), 2.40483 * clight / (2.0 * pi * f_rf), 1e-12);  // first zero of J0
  EXPECT_DOUBLE_EQ(s.get_aperture_x(), s.get_radius());
}
INSTANTIATE_TEST_SUITE_P(Cells, SWGeometry,
                         ::testing::Values(SWGeometryCase{3.0, 303, 30}, SWGeometryCase{-3.0, 303, 30},
                                           SWGeometryCase{2.5, 252, 25}, SWGeometryCase{2.55, 257, 26}));

TEST(SWStructure, WindowRulesAndCellLength)
{
  SW_Structure s(E0, f_rf, 0.1, 3.0);  // full length 0.3 m
  s.set_z0(-0.01);
  EXPECT_EQ(s.get_z0(), 0.0);
  s.set_z0(0.4);  // beyond z1
  EXPECT_EQ(s.get_z0(), 0.0);
  s.set_z1(10.0);
  EXPECT_NEAR(s.get_z1(), 0.3, 1e-15);
  s.set_z0(0.2);
  s.set_z1(0.1);  // below z0: the full length
  EXPECT_NEAR(s.get_z1(), 0.3, 1e-15);
  EXPECT_NEAR(s.get_length(), 0.1, 1e-15);
  // a new cell length rebuilds the table and ends the window at the new full length
  const StructureMesh *old_mesh = s.get_field_mesh();
  s.set_z0(0.1);
  s.set_cell_length(0.05);
  EXPECT_NE(s.get_field_mesh(), old_mesh);
  EXPECT_NEAR(s.get_z0(), 0.1, 1e-15);
  EXPECT_NEAR(s.get_z1(), 0.15, 1e-15);
  SW_Structure fresh(E0, f_rf, 0.05, 3.0);
  EXPECT_EQ(s.get_field_mesh(), fresh.get_field_mesh());  // the table of the new key
  s.set_cell_length(0.02);  // full length 0.06 m: the entrance at 0.1 m falls back to 0
  EXPECT_EQ(s.get_z0(), 0.0);
  EXPECT_NEAR(s.get_z1(), 0.06, 1e-15);
}

TEST(SWStructure, TablesAreSharedByKey)
{
  const size_t size0 = SW_Structure::field_table_size();
  const std::vector<double> key{E0, 0.31 * E0};  // coefficients of this test only
  auto a = std::make_shared<SW_Structure>(key, f_rf, 0.05, 3.0);
  auto b = std::make_shared<SW_Structure>(key, f_rf, 0.05, 3.0);
  auto minus = std::make_shared<SW_Structure>(key, f_rf, 0.05, -3.0);
  EXPECT_EQ(a->get_field_mesh(), b->get_field_mesh());
  EXPECT_NE(a->get_field_mesh(), minus->get_field_mesh());  // the sign of the cells is in the key
  EXPECT_EQ(SW_Structure::field_table_size(), size0 + 2);
  auto copy = std::dynamic_pointer_cast<SW_Structure>(a->clone());
  EXPECT_EQ(copy->get_field_mesh(), a->get_field_mesh());
  b->set_coefficients({0.77 * E0});
  EXPECT_NE(a->get_field_mesh(), b->get_field_mesh());
  // with every holder gone, the same key refills its expired entry in place
  a.reset(), copy.reset();
  auto again = std::make_shared<SW_Structure>(key, f_rf, 0.05, 3.0);
  EXPECT_NE(again->get_field_mesh(), nullptr);
  EXPECT_EQ(SW_Structure::field_table_size(), size0 + 3);  // + the key of {0.77 E0}
}

TEST(SWStructure, HalfCellShiftOfNegativeCells)
{
  // a single harmonic a1 sin(pi z / L): node (r = 0, z = 0) holds 0, shifted by L/2 it holds a1
  SW_Structure plus(E0, f_rf, 0.05, 3.0), minus(E0, f_rf, 0.05, -3.0);
  EXPECT_NEAR(std::abs(plus.get_field_mesh()->elem(0, 0)[0]), 0.0, 1e-9 * E0);
  EXPECT_NEAR(minus.get_field_mesh()->elem(0, 0)[0].real(), E0, 1e-9 * E0);
  EXPECT_EQ(plus.get_length(), minus.get_length());
}

TEST(SWStructure, QueriesAtTheEdges)
{
  SW_Structure s(std::vector<double>{E0, 0.5 * E0}, f_rf, 0.05, 2.0);
  s.set_t0(0.0);
  s.set_static_Bfield(0.1, -0.2, 0.3);
  const double R = s.get_radius() * 1e3, Lf = 100.0;  // [mm]
  // on the axis: no transverse E, B the static field
  auto F = s.get_field_complex(0.0, 0.0, 12.5, 3.0);
  EXPECT_EQ(F.first[0], C(0.0));
  EXPECT_EQ(F.first[1], C(0.0));
  EXPECT_NE(F.first[2], C(0.0));
  EXPECT_EQ(F.second[0], C(0.1));
  EXPECT_EQ(F.second[2], C(0.3));
  // beyond the radius: NaN everywhere, the static field included
  const double just = R * (1.0 + 1e-12);
  const auto lost = s.get_field(just, 0.0, 10.0, 0.0);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(std::isnan(lost.first[i]) && std::isnan(lost.second[i])) << i;
  // outside the window: zero, the static field included
  for (double z : {-1e-9, Lf + 1e-9}) {
    const auto out = s.get_field(1.0, 1.0, z, 0.0);
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(out.first[i] == 0.0 && out.second[i] == 0.0) << z;
  }
  EXPECT_EQ(s.get_field(1.0, 1.0, Lf, 0.0).second[2], 0.3);  // the exit itself is inside
  // a NaN position stops the particle
  EXPECT_TRUE(std::isnan(s.get_field(NaN, 0.0, 1.0, 0.0).first[0]));
}

TEST(SWStructure, WarningFrequencyAndPowerSetters)
{
  SW_Structure s(E0, f_rf, 0.05, 1.0);
  const std::string text = "warning: the reference time 't0' is not set in SW_Structure(). Set it or use "
                           "autophase() to have Quolvar set it for you.\n";
  EXPECT_EQ(captured_errors([&] { s.get_field(0.0, 0.0, 10.0, 0.0); }), text);
  s.set_t0(0.0);
  const auto before = s.get_field(2.0, 1.0, 10.0, 5.0);
  s.set_P_map(4.0);
  s.set_P_actual(1.0);
  const auto same = s.get_field(2.0, 1.0, 10.0, 5.0);
  EXPECT_EQ(before.first[2], same.first[2]);
  // the frequency acts in the phase only: same table, same radius, same aperture
  const StructureMesh *mesh = s.get_field_mesh();
  const double R = s.get_radius();
  s.set_frequency(2.0 * f_rf);
  EXPECT_EQ(s.get_field_mesh(), mesh);
  EXPECT_EQ(s.get_radius(), R);
  const C Ez0 = s.get_field_complex(0.0, 0.0, 10.0, 0.0).first[2];
  const double t = 17.0;  // [mm/c]
  EXPECT_NEAR(std::abs(s.get_field_complex(0.0, 0.0, 10.0, t).first[2] - Ez0 * std::polar(1.0, 2.0 * omega * t)),
              0.0, 1e-9 * E0);
  s.unset_t0();
  s.set_frequency(0.0);
  EXPECT_EQ(captured_errors([&] { s.get_field(0.0, 0.0, 10.0, 0.0); }), "");
}

TEST(SWStructure, StructuresWithoutTableHaveNoField)
{
  std::vector<std::unique_ptr<SW_Structure>> none;
  none.push_back(std::make_unique<SW_Structure>());
  none.push_back(std::make_unique<SW_Structure>(E0, 0.0, 0.05, 3.0));        // frequency 0
  none.push_back(std::make_unique<SW_Structure>(E0, f_rf, 0.05, NaN));       // not a number of cells
  none.push_back(std::make_unique<SW_Structure>(E0, f_rf, 0.0, 3.0));        // no cell length
  for (auto &s : none) {
    EXPECT_EQ(s->get_field_mesh(), nullptr);
    s->set_t0(0.0);
    s->set_static_Bfield(0.1, 0.2, 0.3);
    for (double z : {0.0, 1.0, 20.0}) {
      const auto F = s->get_field(0.5, 0.5, z, 0.0);
      for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(F.first[i] == 0.0 && F.second[i] == 0.0);
    }
  }
  // a hundredth of a cell keeps its field, read between the table's two end planes (linear:
  // a relative error (k dz)^2 / 8 ~ 1e-4 over 0.5 mm of sin(pi z / L))
  SW_Structure tiny(E0, f_rf, 0.05, 0.01);
  ASSERT_NE(tiny.get_field_mesh(), nullptr);
  EXPECT_EQ(tiny.get_field_mesh()->ny, 2u);
  tiny.set_t0(0.0);
  const double zt = 0.4, Ezt = E0 * std::sin(pi * zt / 50.0);  // [mm], [V/m]
  EXPECT_NEAR(tiny.get_field(0.0, 0.0, zt, 0.0).first[2], Ezt, 1e-3 * Ezt);
  SW_Structure d;
  EXPECT_EQ(d.get_nsteps(), 10);
  EXPECT_EQ(d.get_frequency(), 0.0);
  EXPECT_TRUE(d.get_coefficients().empty());
  // an empty coefficient list: a zero table, only the static field inside the window
  SW_Structure empty(std::vector<double>{}, f_rf, 0.05, 1.0);
  ASSERT_NE(empty.get_field_mesh(), nullptr);
  empty.set_t0(0.0);
  empty.set_static_Bfield(0.0, 0.0, 0.5);
  const auto F = empty.get_field(3.0, 1.0, 10.0, 0.0);
  EXPECT_EQ(F.first[2], 0.0);
  EXPECT_EQ(F.second[2], 0.5);
}

// Every harmonic of the series solves Maxwell's equations: propagating and evanescent ones.
struct SeriesCase {
  const char *name;
  std::vector<double> a;  // [E0]
  double cell_length;     // [m]
};
class SWMaxwell : public ::testing::TestWithParam<SeriesCase> {};

TEST_P(SWMaxwell, SeriesSatisfiesMaxwell)
{
  const auto c = GetParam();
  std::vector<double> a;
  for (double v : c.a)
    a.push_back(v * E0);
  SW_Structure s(a, f_rf, c.cell_length, 0.05);
  const double R = s.get_radius() * 1e3;
  for (auto p : {StaticVector<3>(0.3 * R, 0.2 * R, 17.0), StaticVector<3>(-0.5 * R, 0.1 * R, 43.0)})
    for (double t : {0.0, 37.0})
      expect_maxwell(analytic_field(s, omega), p, t, 1e-3, E0 * omega, 1e-6, c.name);
}
INSTANTIATE_TEST_SUITE_P(Series, SWMaxwell,
                         ::testing::Values(SeriesCase{"pi mode", {1.0}, lambda / 2.0},
                                           SeriesCase{"evanescent fundamental", {1.0}, 0.4 * lambda},
                                           SeriesCase{"three harmonics", {1.0, -0.4, 0.2}, 0.7 * lambda}));

// Ultra-relativistic electrons on crest through N pi-mode cells: Ez = a1 sin(pi z / L) gives
// the gain a1 N L / 2 (transit-time factor pi/4 of the peak times 2/pi).
TEST(SWStructure, AutophasedGainThroughPiModeCells)
{
  const double L = lambda / 2.0;  // [m]
  SW_Structure s(E0, f_rf, L, 3.0);
  s.set_odeint_epsabs(1e-8);  // [MeV/c]: far below the 1e-3 relative check
  const Particle p = electron(1e5);
  s.autophase(p);
  ASSERT_TRUE(s.t0_is_set());
  const double expected = E0 * 3.0 * L / 2.0 / 1e6;  // [MeV]
  EXPECT_NEAR(gain_through(s, p), expected, 1e-3 * expected);
}

// ---------------------------------------------------------------- travelling-wave structure

TEST(TWStructure, GeometryAndKeys)
{
  const double phi = 2.0 * pi / 3.0;
  TW_Structure s(E0, 0, f_rf, phi, 4.0), m(E0, 0, f_rf, phi, -4.0);
  EXPECT_NEAR(s.get_cell_length(), clight / (3.0 * f_rf), 1e-15);
  EXPECT_EQ(s.get_length(), m.get_length());
  EXPECT_EQ(s.get_nsteps(), 40);
  EXPECT_EQ(m.get_nsteps(), 40);
  EXPECT_EQ(s.get_field_mesh()->ny, 404u);
  EXPECT_NE(s.get_field_mesh(), m.get_field_mesh());
  // extreme first indices: harmonic numbers beyond the int range stay finite numbers
  TW_Structure far({E0, E0}, std::numeric_limits<int>::max(), f_rf, phi, 0.05);
  ASSERT_NE(far.get_field_mesh(), nullptr);
  EXPECT_TRUE(std::isfinite(std::abs(far.get_field_mesh()->elem(0, 1)[0])));
  TW_Structure same(E0, 0, f_rf, phi, 4.0), other_p0(E0, 1, f_rf, phi, 4.0);
  EXPECT_EQ(same.get_field_mesh(), s.get_field_mesh());
  EXPECT_NE(other_p0.get_field_mesh(), s.get_field_mesh());
  // no table without a cell length: phase advance or frequency 0
  TW_Structure flat(E0, 0, f_rf, 0.0, 4.0), still(E0, 0, 0.0, phi, 4.0), none;
  for (auto *t : {&flat, &still, &none}) {
    EXPECT_EQ(t->get_field_mesh(), nullptr);
    t->set_t0(0.0);
    EXPECT_EQ(t->get_field(0.0, 0.0, 0.0, 0.0).first[2], 0.0);
  }
  const std::string text = "warning: the reference time 't0' is not set in TW_Structure(). Set it or use "
                           "autophase() to have Quolvar set it for you.\n";
  EXPECT_EQ(captured_errors([&] { s.get_field(0.0, 0.0, 10.0, 0.0); }), text);
}

// The synchronous harmonic (p0 = 0, kz = omega): Ez = -i a e^{-i omega z} uniform in r and
// Er = c Btheta, so an electron at the speed of light feels no transverse force.
TEST(TWStructure, SynchronousHarmonicHasNoTransverseForceAtC)
{
  TW_Structure s(E0, 0, f_rf, 2.0 * pi / 3.0, 1.0);
  s.set_t0(0.0);
  const double R = s.get_radius() * 1e3;
  for (double r : {0.1 * R, 0.5 * R, 0.9 * R})
    for (double z : {3.0, 50.0}) {
      const auto F = s.get_field_complex(r, 0.0, z, 11.0);
      EXPECT_NEAR(std::abs(F.first[0] - clight * F.second[1]), 0.0, 1e-6 * E0) << r;
      EXPECT_NEAR(std::abs(F.first[2]), E0, 1e-4 * E0) << r;  // uniform in r
    }
}

class TWMaxwell : public ::testing::TestWithParam<int> {};
TEST_P(TWMaxwell, SpaceHarmonicsSatisfyMaxwell)
{
  const int p0 = GetParam();  // -1: a backward, the synchronous and a forward slow harmonic
  TW_Structure s({E0, 0.5 * E0, -0.3 * E0}, p0, f_rf, 2.0 * pi / 3.0, 0.05);
  const double R = s.get_radius() * 1e3;
  for (auto p : {StaticVector<3>(0.3 * R, 0.2 * R, 17.0), StaticVector<3>(-0.5 * R, 0.1 * R, 43.0)})
    expect_maxwell(analytic_field(s, omega), p, 23.0, 1e-3, E0 * omega, 1e-6, "TW p0 " + std::to_string(p0));
}
INSTANTIATE_TEST_SUITE_P(FirstHarmonic, TWMaxwell, ::testing::Values(-1, 0, 2));

// On crest through N cells of the synchronous harmonic an electron at c gains a N L.
TEST(TWStructure, AutophasedGainOfTheSynchronousHarmonic)
{
  const double phi = 2.0 * pi / 3.0;
  TW_Structure s(E0, 0, f_rf, phi, 3.0);
  s.set_odeint_epsabs(1e-8);
  const Particle p = electron(1e5);
  s.autophase(p);
  const double expected = E0 * 3.0 * s.get_cell_length() / 1e6;  // [MeV]
  EXPECT_NEAR(gain_through(s, p), expected, 1e-3 * expected);
}

// ---------------------------------------------------------------- (r, z) RF map

namespace {
  ComplexMesh2d filled(size_t nz, size_t nr, std::function<C(size_t, size_t)> f)
  {
    ComplexMesh2d m(nz, nr);
    for (size_t i = 0; i < nz; ++i)
      for (size_t j = 0; j < nr; ++j)
        m.data[j + nr * i] = f(i, j);
    return m;
  }
}

TEST(RFMap2d, RealSamplesPutBAQuarterPeriodBehind)
{
  const auto Er = filled(5, 4, [](size_t i, size_t j) { return C(1.0 + i + j); });
  const auto Ez = filled(5, 4, [](size_t i, size_t) { return C(10.0 + i); });
  const auto Bt = filled(5, 4, [](size_t, size_t j) { return C(0.5 * j); });
  const auto Bz = filled(5, 4, [](size_t i, size_t) { return C(-2.0 + i); });
  RF_FieldMap_2d_LINT map(Er, Ez, Bt, Bz, 0.001, 0.001, -1, f_rf, 1.0);
  map.set_t0(0.0);
  const double x = 2.0, z = 1.0;  // (i, j) = (1, 2) exactly
  auto F = map.get_field(x, 0.0, z, 0.0);
  EXPECT_DOUBLE_EQ(F.first[0], 4.0);
  EXPECT_DOUBLE_EQ(F.first[2], 11.0);
  EXPECT_NEAR(F.second[1], 0.0, 1e-15);
  EXPECT_NEAR(F.second[2], 0.0, 1e-15);
  const double quarter = pi / 2.0 / omega;  // [mm/c]
  F = map.get_field(x, 0.0, z, quarter);
  EXPECT_NEAR(F.first[2], 0.0, 1e-12);
  EXPECT_NEAR(F.second[2], -1.0, 1e-12);
  EXPECT_NEAR(F.second[1], -1.0, 1e-12);  // Btheta = 1 along (y, -x)/r
  // one complex sample anywhere: every sample is stored as given
  auto Ez_c = Ez;
  Ez_c.data[19] = C(10.0, 1e-30);
  RF_FieldMap_2d_CINT complex_map(Er, Ez_c, Bt, Bz, 0.001, 0.001, -1, f_rf, 1.0);
  complex_map.set_t0(0.0);
  EXPECT_NEAR(complex_map.get_field(x, 0.0, z, 0.0).second[2], -1.0, 1e-12);
  // the magnetic-only form stores its samples as given
  RF_FieldMap_2d_LINT magnetic(0.0, 0.0, Bt, Bz, 0.001, 0.001, -1, f_rf, 1.0);
  magnetic.set_t0(0.0);
  EXPECT_NEAR(magnetic.get_field(x, 0.0, z, 0.0).second[2], -1.0, 1e-15);
  EXPECT_EQ(magnetic.get_field(x, 0.0, z, 0.0).first[2], 0.0);
}

TEST(RFMap2d, OrientationWindowAndEdges)
{
  // Er = 1 and Btheta = 1 at every node; one imaginary sample keeps them as given
  const auto one = filled(3, 3, [](size_t, size_t) { return C(1.0); });
  auto Ez = filled(3, 3, [](size_t, size_t) { return C(0.0); });
  Ez.data[8] = C(0.0, 1.0);
  RF_FieldMap_2d_LINT map(one, Ez, one, one, 0.002, 0.01, -1, 0.0, 1.0);  // hr = 2 mm, hz = 10 mm
  map.set_static_Bfield(0.0, 0.0, 0.0);
  auto F = map.get_field(2.0, 0.0, 5.0, 0.0);  // (hr, 0)
  EXPECT_DOUBLE_EQ(F.first[0], 1.0);
  EXPECT_DOUBLE_EQ(F.first[1], 0.0);
  EXPECT_DOUBLE_EQ(F.second[0], 0.0);
  EXPECT_DOUBLE_EQ(F.second[1], -1.0);
  map.set_static_Bfield(0.1, 0.2, 0.3);
  F = map.get_field(0.0, 0.0, 5.0, 0.0);  // axis: Ex = Ey = 0, Bx, By static, Bz from node 0
  EXPECT_EQ(F.first[0], 0.0);
  EXPECT_EQ(F.first[1], 0.0);
  EXPECT_DOUBLE_EQ(F.second[0], 0.1);
  EXPECT_DOUBLE_EQ(F.second[2], 1.3);
  for (double z : {-0.001, 20.001}) {
    F = map.get_field(1.0, 0.0, z, 0.0);
    EXPECT_TRUE(F.first[2] == 0.0 && F.second[2] == 0.0 && F.second[0] == 0.0) << z;
  }
  F = map.get_field(2.0 * 2.0 + 1.0, 0.0, 5.0, 0.0);  // beyond the last radial node
  EXPECT_EQ(F.first[0], 0.0);
  EXPECT_DOUBLE_EQ(F.second[2], 0.3);
  for (double bad : {NaN, std::numeric_limits<double>::infinity()}) {  // not a position: the particle stops
    F = map.get_field(bad, 0.0, 5.0, 0.0);
    EXPECT_TRUE(std::isnan(F.first[0]) && std::isnan(F.second[2]));
    F = map.get_field(1.0, 0.0, bad, 0.0);
    EXPECT_TRUE(std::isnan(F.first[2]));
  }
  map.set_z0(0.005);  // the entrance moves, the exit stays
  EXPECT_NEAR(map.get_length(), 0.015, 1e-15);
  map.set_length(-1.0);
  EXPECT_NEAR(map.get_z1(), 0.02, 1e-15);
  // power and phase act on the samples only
  map.set_P_actual(4.0);
  map.set_phid(180.0);
  EXPECT_NEAR(map.get_field(2.0, 0.0, 0.0, 0.0).first[0], -2.0, 1e-12);
}

TEST(RFMap2d, MagneticOnlyMarksLostRegionsAndBadMeshesAreRefused)
{
  auto Bt = filled(3, 3, [](size_t, size_t) { return C(1.0); });
  Bt.data[2] = C(NaN);  // node (0, 2)
  const auto Bz = filled(3, 3, [](size_t, size_t) { return C(0.5); });
  RF_FieldMap_2d_CINT map(1.0, 2.0, Bt, Bz, 0.001, 0.001, -1, 0.0, 1.0);
  auto F = map.get_field(0.0, 2.0, 0.0, 0.0);  // reads the NaN node
  EXPECT_TRUE(std::isnan(F.first[0]) && std::isnan(F.first[2]));
  F = map.get_field(0.0, 0.0, 0.0, 0.0);  // on the axis Bx is the static component
  EXPECT_EQ(F.first[2], 0.0);
  const ComplexMesh2d other(3, 4), none(0, 3);
  EXPECT_THROW({ RF_FieldMap_2d_LINT m(Bz, Bz, Bz, other, 1e-3, 1e-3, -1, f_rf, 1.0); }, std::invalid_argument);
  EXPECT_THROW({ RF_FieldMap_2d_LINT m(none, none, 0.0, 0.0, 1e-3, 1e-3, -1, f_rf, 1.0); }, std::invalid_argument);
  RF_FieldMap_2d_CINT empty;
  EXPECT_EQ(empty.get_nz(), 1.0);
  EXPECT_EQ(empty.get_hr(), 1.0);
  EXPECT_EQ(empty.get_nsteps(), 0);
  F = empty.get_field(0.0, 0.0, 0.0, 0.0);
  EXPECT_TRUE(F.first[2] == 0.0 && F.second[2] == 0.0);
}

// The (r, z) map of real standing-wave samples (the SW series: Ez, Er and the magnetic
// quadrature part along (y, -x)/r) satisfies Maxwell's equations with the -i rule.
TEST(RFMap2d, RealStandingWaveSamplesSatisfyMaxwell)
{
  SW_Structure s(std::vector<double>{E0, 0.3 * E0}, f_rf, lambda / 2.0, 1.0);
  const double R = s.get_radius() * 1e3, hr = R / 100.0, Lz = lambda / 2.0 * 1e3, hz = Lz / 400.0;  // [mm]
  const size_t nr = 101, nz = 401;
  ComplexMesh2d Er(nz, nr), Ez(nz, nr), Bt(nz, nr), Bz(nz, nr);
  for (size_t i = 0; i < nz; ++i)
    for (size_t j = 0; j < nr; ++j) {
      const auto f = s.get_field_analytic(j * hr, i * hz);
      Er.data[j + nr * i] = f[0].real();
      Ez.data[j + nr * i] = f[2].real();
      Bt.data[j + nr * i] = f[4].imag();  // phasor i P along (-y, x)/r: P stored, times -i along (y, -x)/r
    }
  RF_FieldMap_2d_CINT map(Er, Ez, Bt, Bz, hr / 1e3, hz / 1e3, -1, f_rf, 1.0);
  map.set_t0(0.0);
  for (auto p : {StaticVector<3>(0.3 * R, 0.2 * R, 0.3 * Lz), StaticVector<3>(-0.4 * R, 0.1 * R, 0.55 * Lz)})
    expect_maxwell(element_field(map), p, 29.0, 0.05, E0 * omega, 2e-3, "(r, z) map");
}

// ---------------------------------------------------------------- on-axis RF map

TEST(RFMap1d, GeometryDefaultsAndDerivativeRules)
{
  ComplexMesh1d three(3);
  three.data = {C(1.0), C(4.0), C(9.0)};
  RF_FieldMap_1d_CINT cubic(three, 0.001, -1, 0.0, 1.0);  // hz = 1 mm; frequency 0: k = 0
  RF_FieldMap_1d_LINT linear(three, 0.001, -1, 0.0, 1.0);
  EXPECT_EQ(cubic.get_nz(), 3.0);
  EXPECT_NEAR(cubic.get_length(), 0.002, 1e-15);
  EXPECT_EQ(cubic.get_nsteps(), 2);
  EXPECT_EQ(cubic.get_P_map(), 1.0);
  const double r = 2.0, u = 0.4;  // [mm]
  // with k = 0: Ez(r) - Ez(0) = -E'' r^2/4 and Ex/x = -E'/2 + E''' r^2/16
  const double Ez0 = cubic.get_field(0.0, 0.0, u, 0.0).first[2];
  const auto F = cubic.get_field(r, 0.0, u, 0.0);
  EXPECT_NEAR(Ez0 - F.first[2], 2.0 * r * r / 4.0, 1e-12);  // N = 3: the constant second difference
  const double E1 = (1.0 * (2.0 * u - 3.0) + 4.0 * (4.0 - 4.0 * u) + 9.0 * (2.0 * u - 1.0)) / 2.0;  // parabola
  EXPECT_NEAR(F.first[0] / r, -E1 / 2.0, 1e-12);  // third derivative 0
  const auto G = linear.get_field(r, 0.0, u, 0.0);
  // the second difference of the samples, 2, as the off-axis curvature
  EXPECT_NEAR(linear.get_field(0.0, 0.0, u, 0.0).first[2] - G.first[2], 2.0 * r * r / 4.0, 1e-12);
  EXPECT_NEAR(G.first[0] / r, -(4.0 - 1.0) / 2.0, 1e-12);  // difference of the neighbouring nodes
  for (size_t n : {1u, 2u}) {
    ComplexMesh1d few(n);
    for (size_t i = 0; i < n; ++i)
      few.data[i] = C(1.0 + 2.0 * i);
    RF_FieldMap_1d_CINT m(few, 0.001, -1, 0.0, 1.0);
    const double at = n == 1 ? 0.0 : 0.5;
    EXPECT_NEAR(m.get_field(r, 0.0, at, 0.0).first[2], m.get_field(0.0, 0.0, at, 0.0).first[2], 1e-12) << n;
  }
  const ComplexMesh1d none(0);
  EXPECT_THROW({ RF_FieldMap_1d_CINT m(none, 0.001, -1, 0.0, 1.0); }, std::invalid_argument);
  EXPECT_TRUE(std::isnan(cubic.get_field(0.0, 0.0, NaN, 0.0).first[2]));
  EXPECT_TRUE(std::isnan(cubic.get_field(-std::numeric_limits<double>::infinity(), 0.0, 1.0, 0.0).first[0]));
  RF_FieldMap_1d_LINT d;
  EXPECT_EQ(d.get_nz(), 4.0);
  EXPECT_EQ(d.get_P_map(), 0.0);
  EXPECT_EQ(d.get_nsteps(), 1);
  d.set_phid(30.0);  // no power mapped or applied: still no field (not 0/0)
  const auto D = d.get_field(1.0, 0.0, 0.0, 0.0);
  EXPECT_TRUE(D.first[0] == 0.0 && D.first[2] == 0.0 && D.second[1] == 0.0);
}

// A TM mode below cut-off, Ez = E0 cos(kz z) on the axis, is E0 I0(kappa r) cos(kz z) off the
// axis with Er = E0 (kz/kappa) I1(kappa r) sin(kz z), kappa^2 = kz^2 - omega^2: the paraxial
// expansion reproduces both to O((kappa r)^4).
TEST(RFMap1d, ParaxialFieldOfATMModeAtSmallRadius)
{
  const double kz = 2.0 * omega, kappa = std::sqrt(kz * kz - omega * omega);  // [rad/mm]
  const size_t N = 1001;
  const double hz = tm_mode_step(kz, N);
  auto map = tm_mode_axis_map(kz, N);
  for (double r : {0.5, 2.0})
    for (double z : {0.3 * N * hz / 2.0, 0.7 * N * hz / 2.0}) {
      const auto F = map.get_field_complex(r, 0.0, z, 0.0);
      EXPECT_NEAR(F.first[2].real(), E0 * gsl_sf_bessel_I0(kappa * r) * std::cos(kz * z), 1e-3 * E0) << r;
      EXPECT_NEAR(F.first[0].real(), E0 * kz / kappa * gsl_sf_bessel_I1(kappa * r) * std::sin(kz * z),
                  1e-3 * E0 * kz * r / 2.0)
          << r;
    }
  expect_maxwell(element_field(map), StaticVector<3>(0.6, -0.4, 40.0), 7.0, 0.01, E0 * kz, 1e-3, "on-axis map");
}

TEST(RFMap1d, SmoothingRestoresAndNeverAccumulates)
{
  ComplexMesh1d samples(9);
  for (size_t i = 0; i < 9; ++i)
    samples.data[i] = C(i % 3 == 0 ? 3.0 : 0.0, double(i));
  RF_FieldMap_1d_CINT map(samples, 0.001, -1, f_rf, 1.0);
  auto equal = [](const ComplexMesh1d &a, const ComplexMesh1d &b, double tol) {
    for (size_t i = 0; i < a.n; ++i)
      if (std::abs(a.data[i] - b.data[i]) > tol)
        return false;
    return a.n == b.n;
  };
  map.set_smooth(2.0);
  const ComplexMesh1d once = map.get_Ez();
  EXPECT_FALSE(equal(once, samples, 1e-3));
  map.set_smooth(2.0);
  EXPECT_TRUE(equal(map.get_Ez(), once, 0.0));
  map.set_smooth(0.0);
  EXPECT_TRUE(equal(map.get_Ez(), samples, 0.0));
  map.set_smooth(-0.5);  // no pass
  EXPECT_TRUE(equal(map.get_Ez(), samples, 0.0));
  map.set_smooth(-3.0);  // three passes of neighbour averaging, ends kept
  ComplexMesh1d expected = samples;
  for (int p = 0; p < 3; ++p) {
    ComplexMesh1d next = expected;
    for (size_t j = 1; j + 1 < 9; ++j)
      next.data[j] = (expected.data[j - 1] + expected.data[j + 1]) / 2.0;
    expected = next;
  }
  EXPECT_TRUE(equal(map.get_Ez(), expected, 1e-15));
  // a width whose pass count overflows an int is refused, the samples unchanged
  const std::string out = captured_errors([&] { map.set_smooth(-3e9); });
  EXPECT_EQ(out.rfind("error: set_smooth()", 0), 0u) << out;
  EXPECT_TRUE(equal(map.get_Ez(), expected, 0.0));
  captured_errors([&] { map.set_smooth(-std::numeric_limits<double>::infinity()); });
  EXPECT_TRUE(equal(map.get_Ez(), expected, 0.0));
  // a constant table stays constant under any positive width
  ComplexMesh1d flat(7);
  for (auto &v : flat.data)
    v = C(2.5, -1.0);
  RF_FieldMap_1d_LINT constant(flat, 0.001, -1, f_rf, 1.0);
  for (double s : {0.3, 1.7, 50.0}) {
    constant.set_smooth(s);
    for (const C &v : constant.get_Ez().data)
      EXPECT_NEAR(std::abs(v - C(2.5, -1.0)), 0.0, 1e-13) << s;
  }
  ComplexMesh1d two(2);
  two.data = {C(1.0), C(3.0)};
  RF_FieldMap_1d_LINT short_map(two, 0.001, -1, f_rf, 1.0);
  short_map.set_smooth(-5.0);
  EXPECT_TRUE(equal(short_map.get_Ez(), two, 0.0));
}

// ---------------------------------------------------------------- travelling-wave field

namespace {
  constexpr double f_tw = 3e9;          // [Hz]
  constexpr double phi_tw = 2.0 * pi / 3.0;
  constexpr double Q_tw = 1e4;
  constexpr double RQ_tw = 5000.0;      // [Ohm/m]
  constexpr double P_tw = 1e7;          // [W]

  // Steady amplitude and attenuation of constant profiles (SI): A [V/m], alpha [1/m].
  double amplitude_of(double bg) { return std::sqrt(2.0 * pi * f_tw * P_tw * RQ_tw / (clight * bg)); }
  double alpha_of(double bg) { return 2.0 * pi * f_tw / (2.0 * Q_tw * clight * bg); }
}

TEST(TWField, SteadyNodeCountsRampAndRefusals)
{
  const double bg = 0.01;
  TW_Field f(P_tw, constant_profile(Q_tw), constant_profile(RQ_tw), constant_profile(bg), f_tw, phi_tw, 10.0);
  EXPECT_TRUE(f.is_steady());
  EXPECT_EQ(f.get_nz(), 1000.0);
  const double Lc = clight / f_tw / 3.0;  // [m]
  EXPECT_NEAR(f.get_length(), 10.0 * Lc, 1e-12);
  // default steps: 10 per half wavelength of the samples' wave e^{-i k z}, k = 2 pi / lambda over
  // 10 cells of lambda / 3, that is ceil(10 * 20 / 3)
  EXPECT_EQ(f.get_nsteps(), 67);
  TW_Field ramped(P_tw, constant_profile(Q_tw), constant_profile(RQ_tw), constant_profile(bg), f_tw, phi_tw, 10.0,
                  1.0);
  const double h = 10.0 * Lc / 999.0;
  const double w = std::floor(Lc / h) - 1.0;  // 98 nodes at each end
  EXPECT_EQ(ramped.get_nz(), 1000.0 + 2.0 * w);
  EXPECT_NEAR(ramped.get_length(), f.get_length() + 2.0 * w * h, 1e-12);
  EXPECT_EQ(ramped.get_Ez().data[0], C(0.0));
  // no input power: no field (not 0/0)
  TW_Field off(0.0, constant_profile(Q_tw), constant_profile(RQ_tw), constant_profile(bg), f_tw, phi_tw, 1.0);
  off.set_t0(0.0);
  off.set_phid(10.0);
  const auto F = off.get_field(1.0, 1.0, 10.0, 0.0);
  EXPECT_TRUE(F.first[0] == 0.0 && F.first[2] == 0.0 && F.second[1] == 0.0);
  const Mesh1d q = constant_profile(Q_tw), roq = constant_profile(RQ_tw), g = constant_profile(bg);
  EXPECT_THROW({ TW_Field t(P_tw, q, roq, g, f_tw, phi_tw, 0.015); }, std::invalid_argument);  // one node
  EXPECT_THROW({ TW_Field t(P_tw, q, roq, g, 0.0, phi_tw, 1.0); }, std::invalid_argument);
  EXPECT_THROW({ TW_Field t(P_tw, q, roq, g, f_tw, -1.0, 1.0); }, std::invalid_argument);
  EXPECT_THROW({ TW_Field t(P_tw, q, roq, g, f_tw, phi_tw, NaN); }, std::invalid_argument);
  EXPECT_THROW({ TW_Field t(P_tw, q, roq, g, f_tw, phi_tw, 1.0, NaN); }, std::invalid_argument);
  EXPECT_THROW({ TW_Field t(constant_profile(1.0), 0.0, 0.0, q, roq, g, f_tw, phi_tw, 1.0); }, std::invalid_argument);
  EXPECT_THROW({ TW_Field t(constant_profile(1.0), 10.0, 0.0, q, roq, g, NaN, phi_tw, 1.0); }, std::invalid_argument);
  // no steady field without a group velocity (A ~ 1/sqrt(v_g)), none from a negative power (A ~ sqrt(P))
  EXPECT_THROW({ TW_Field t(P_tw, q, roq, constant_profile(0.0), f_tw, phi_tw, 1.0); }, std::invalid_argument);
  EXPECT_THROW({ TW_Field t(P_tw, q, roq, constant_profile(-0.01), f_tw, phi_tw, 1.0); }, std::invalid_argument);
  EXPECT_THROW({ TW_Field t(-1.0, q, roq, g, f_tw, phi_tw, 1.0); }, std::invalid_argument);
  EXPECT_THROW({ TW_Field t(constant_profile(-1.0), 10.0, 0.0, q, roq, g, f_tw, phi_tw, 1.0); }, std::invalid_argument);
  // the unset-t0 warning names the class
  EXPECT_EQ(captured_errors([&] { f.get_field(0.0, 0.0, 10.0, 0.0); }),
            "warning: the reference time 't0' is not set in TW_Field(). Set it or use autophase() to have Quolvar set "
            "it for you.\n");
  // the default field answers zeros
  TW_Field d;
  EXPECT_EQ(d.get_nz(), 4.0);
  EXPECT_EQ(d.get_field(0.0, 0.0, 0.0, 0.0).first[2], 0.0);
  EXPECT_EQ(d.get_field(1.0, 0.0, 0.0, 0.0).first[0], 0.0);
}

// Constant profiles: |Ez| = A e^{-alpha z}, and an electron at c on crest gains
// A (1 - e^{-alpha L}) / alpha.
TEST(TWField, SteadyAttenuationAndAutophasedGain)
{
  const double bg = 0.01, cells = 10.0;
  TW_Field f(P_tw, constant_profile(Q_tw, 3), constant_profile(RQ_tw), constant_profile(bg, 5), f_tw, phi_tw, cells);
  const double A = amplitude_of(bg), alpha = alpha_of(bg), L = f.get_length();  // [V/m], [1/m], [m]
  for (size_t i : {0u, 400u, 999u}) {
    const double z = i * L / 999.0;
    EXPECT_NEAR(std::abs(f.get_Ez().data[i]), A * std::exp(-alpha * z), 1e-6 * A) << i;
  }
  f.set_odeint_epsabs(1e-8);
  const Particle p = electron(1e5);
  f.autophase(p);
  const double expected = A * (1.0 - std::exp(-alpha * L)) / alpha / 1e6;  // [MeV]
  EXPECT_NEAR(gain_through(f, p), expected, 1e-3 * expected);
  expect_maxwell(element_field(f), StaticVector<3>(0.5, 0.3, 150.0), 13.0, 0.01, A * omega, 1e-3, "steady TW_Field");
}

// Filling with a long constant pulse: behind the front moving at v_g the envelope is the steady
// profile A e^{-alpha z}; ahead of it the structure is still empty.
TEST(TWField, TransientFillingFront)
{
  const double bg = 0.05, cells = 10.0, dt = 100.0;  // dt [mm/c]
  const Mesh1d pulse = constant_profile(P_tw, 200);
  TW_Field f(pulse, dt, 0.0, constant_profile(Q_tw), constant_profile(RQ_tw), constant_profile(bg), f_tw, phi_tw,
             cells);
  ASSERT_NE(f.get_envelope(), nullptr);
  const auto &table = *f.get_envelope();
  EXPECT_EQ(table.nx, 1001u);
  const double L = f.get_length() * 1e3;             // [mm]
  const double T = L / bg + dt * 199.0;              // fill plus pulse [mm/c]
  EXPECT_EQ(table.ny, size_t(std::ceil(T / dt - 1e-9)));
  const double A = amplitude_of(bg), alpha = alpha_of(bg) / 1e3;  // [V/m], [1/mm]
  f.set_t0(0.0);
  // column 0 is empty
  EXPECT_EQ(f.get_field(0.0, 0.0, 0.0, 0.0).first[2], 0.0);
  // the front at z = bg tau: 60 mm behind it the steady profile, 40 mm ahead of it nothing yet
  // (the upwind scheme smears the front over a few mm)
  for (double tau : {3000.0, 5000.0}) {  // [mm/c]
    const double front = bg * tau;      // [mm]
    for (double z : {20.0, front - 60.0}) {
      const double Ez = std::abs(f.get_field_complex(0.0, 0.0, z, tau).first[2]);
      EXPECT_NEAR(Ez, A * std::exp(-alpha * z), 2e-3 * A) << tau << " " << z;
    }
    EXPECT_LT(std::abs(f.get_field_complex(0.0, 0.0, front + 40.0, tau).first[2]), 1e-4 * A) << tau;
  }
  const double tau = 3000.0;
  // after the pulse the last column holds
  const double t_end = (table.ny - 1) * dt;
  const auto late = f.get_field_complex(0.0, 0.0, 77.0, t_end + 1e5), last = f.get_field_complex(0.0, 0.0, 77.0, t_end);
  EXPECT_NEAR(std::abs(late.first[2]), std::abs(last.first[2]), 1e-9 * A);
  // on the axis no transverse field; B the static field
  f.set_static_Bfield(0.0, 0.0, 0.2);
  const auto axis = f.get_field(0.0, 0.0, 50.0, tau);
  EXPECT_EQ(axis.first[0], 0.0);
  EXPECT_EQ(axis.second[2], 0.2);
  // a clone evaluates alike and shares the table
  auto copy = std::dynamic_pointer_cast<TW_Field>(f.clone());
  EXPECT_EQ(copy->get_envelope(), f.get_envelope());
  EXPECT_EQ(copy->get_field(1.0, 0.0, 50.0, tau).first[2], f.get_field(1.0, 0.0, 50.0, tau).first[2]);
}

TEST(TWField, TransientTablesKeysAndDegenerateProfiles)
{
  const double dt = 500.0;
  const Mesh1d pulse = constant_profile(P_tw, 20), q = constant_profile(Q_tw), roq = constant_profile(RQ_tw);
  const Mesh1d g = constant_profile(0.05);
  TW_Field a(pulse, dt, 0.0, q, roq, g, f_tw, phi_tw, 2.0), b(pulse, dt, 1234.0, q, roq, g, f_tw, phi_tw, 2.0);
  EXPECT_EQ(a.get_envelope(), b.get_envelope());  // t_offset is not in the key
  Mesh1d other = pulse;
  other.data[3] *= 1.5;
  TW_Field c(other, dt, 0.0, q, roq, g, f_tw, phi_tw, 2.0);
  EXPECT_NE(c.get_envelope(), a.get_envelope());
  // no group velocity: no time node, no field
  TW_Field still(pulse, dt, 0.0, q, roq, constant_profile(0.0, 3), f_tw, phi_tw, 2.0);
  still.set_t0(0.0);
  EXPECT_EQ(still.get_envelope()->ny, 0u);
  for (double t : {0.0, 1e3, 1e5})
    EXPECT_EQ(still.get_field(1.0, 0.0, 10.0, t).first[2], 0.0);
  // profiles of different lengths are each read over the whole structure
  Mesh1d q2(2), roq3(3), g5(5);
  q2.data = {Q_tw, Q_tw};
  roq3.data = {RQ_tw, RQ_tw, RQ_tw};
  g5.data = {0.05, 0.045, 0.04, 0.035, 0.03};
  TW_Field tapered(pulse, dt, 0.0, q2, roq3, g5, f_tw, phi_tw, 2.0);
  double peak = 0.0;
  for (double v : tapered.get_envelope()->data) {
    ASSERT_TRUE(std::isfinite(v));
    peak = std::max(peak, std::fabs(v));
  }
  EXPECT_GT(peak, 0.5 * amplitude_of(0.05));
  // a time step far beyond the Courant limit of 100 sub-steps stays stable
  TW_Field coarse(constant_profile(P_tw, 3), 5000.0, 0.0, q, roq, g, f_tw, phi_tw, 2.0);
  for (double v : coarse.get_envelope()->data)
    EXPECT_LE(std::fabs(v), amplitude_of(0.05) * (1.0 + 1e-12));
}

// ---------------------------------------------------------------------------------------------
// shared tables never mix geometries

// An element whose frequency changes keeps its radius (and a travelling-wave structure its cell
// length), so at the new frequency it has another geometry than a fresh element of that
// frequency: each must read a table of its own geometry, whichever is built first. Every
// element's tabulated Ez at half its radius equals its own analytic series, and the fresh
// pillbox's TM010 field is E0 J0(j01 / 2) there.
TEST(SharedTables, ElementsOfOneFrequencyAndTwoGeometriesReadTheirOwnFields)
{
  const double f_a = 1.3e9, f_b = 1.0e9;  // [Hz]
  const double j01 = 2.40483;
  struct Kind {
    const char *name;
    std::function<std::shared_ptr<RF_Field>(double f)> make;
    std::function<void(RF_Field &)> rebuild;  // the setter that refiles the element's table
    std::function<std::complex<double>(const RF_Field &, double r, double z)> analytic;
    std::function<double(const RF_Field &)> radius;  // [mm]
  };
  const Kind kinds[] = {
    {"Pillbox_Cavity", [](double f) { return std::make_shared<Pillbox_Cavity>(MatrixNd::Constant(1, 1, E0), f, 0.1, 0.05); },
     [](RF_Field &e) { auto &c = dynamic_cast<Pillbox_Cavity &>(e); c.set_coefficients(MatrixNd(c.get_coefficients())); },
     [](const RF_Field &e, double r, double z) { return dynamic_cast<const Pillbox_Cavity &>(e).get_field_analytic(r, 0.0, z)[2]; },
     [](const RF_Field &e) { return 1e3 * dynamic_cast<const Pillbox_Cavity &>(e).get_radius(); }},
    {"SW_Structure", [](double f) { return std::make_shared<SW_Structure>(E0, f, 0.05, 1.0); },
     [](RF_Field &e) { auto &s = dynamic_cast<SW_Structure &>(e); s.set_coefficients(s.get_coefficients()); },
     [](const RF_Field &e, double r, double z) { return dynamic_cast<const SW_Structure &>(e).get_field_analytic(r, z)[2]; },
     [](const RF_Field &e) { return 1e3 * dynamic_cast<const RF_Structure &>(e).get_radius(); }},
    {"SW_Structure, cell length", [](double f) { return std::make_shared<SW_Structure>(E0, f, 0.05, 1.0); },
     [](RF_Field &e) { dynamic_cast<SW_Structure &>(e).set_cell_length(0.07); },
     [](const RF_Field &e, double r, double z) { return dynamic_cast<const SW_Structure &>(e).get_field_analytic(r, z)[2]; },
     [](const RF_Field &e) { return 1e3 * dynamic_cast<const RF_Structure &>(e).get_radius(); }},
    {"TW_Structure", [](double f) { return std::make_shared<TW_Structure>(E0, 0, f, 2.0 * pi / 3.0, 1.0); },
     [](RF_Field &e) { auto &s = dynamic_cast<TW_Structure &>(e); s.set_coefficients(s.get_coefficients(), 0); },
     [](const RF_Field &e, double r, double z) { return dynamic_cast<const TW_Structure &>(e).get_field_analytic(r, z)[2]; },
     [](const RF_Field &e) { return 1e3 * dynamic_cast<const RF_Structure &>(e).get_radius(); }},
  };
  for (const Kind &kind : kinds)
    for (bool changed_first : {true, false}) {
      std::shared_ptr<RF_Field> changed, fresh;
      auto change = [&] {
        changed = kind.make(f_a);
        changed->set_frequency(f_b);
        kind.rebuild(*changed);
      };
      if (changed_first) {
        change();
        fresh = kind.make(f_b);
      } else {
        fresh = kind.make(f_b);
        change();
      }
      for (const auto &e : {changed, fresh}) {
        e->set_t0(0.0);
        const double r = kind.radius(*e) / 2.0, z = 0.3 * 1e3 * e->get_length();  // [mm]
        const std::complex<double> table = e->get_field_complex(r, 0.0, z, 0.0).first[2];
        const std::complex<double> exact = kind.analytic(*e, r, z);
        // the structures' tables reproduce their series to a few 1e-4 (the pillbox's to 1e-5); a table
        // of another geometry is off by percents
        EXPECT_NEAR(std::abs(table - exact), 0.0, 1e-3 * std::abs(exact) + 1e-4 * E0) << kind.name << (e == fresh ? " fresh" : " changed")
                                                             << (changed_first ? ", changed first" : ", fresh first");
      }
      if (std::string(kind.name) == "Pillbox_Cavity") {
        const double r = kind.radius(*fresh) / 2.0;
        EXPECT_NEAR(fresh->get_field(r, 0.0, 1.0, 0.0).first[2] / E0, gsl_sf_bessel_J0(j01 / 2.0), 1e-4)
          << (changed_first ? "changed first" : "fresh first");
      }
    }
}

// ---------------------------------------------------------------------------------------------
// direction of (r, z) maps

// The TM01 travelling wave of a uniform guide, sampled for the time factor e^{i omega t}:
// Ez = E0 J0(kappa r) e^{-i s k z}, Er = i s (k/kappa) E0 J1 e^{-i s k z},
// Bphi = i (omega/(c kappa)) E0 J1 e^{-i s k z} (stored along (y, -x)/r: -Bphi), with s = +1 for
// the wave towards +z and -1 towards -z, kappa^2 + k^2 = (omega/c)^2.
TEST(RFFieldMap2d, DirectionMinusOneReversesTheWaveAndKeepsMaxwell)
{
  using C = std::complex<double>;
  const double f = 3e9, w = 2.0 * pi * f / c_mm;  // [Hz], [rad/mm]
  const double k = 0.8 * w, kappa = 0.6 * w;      // [rad/mm]
  const double hr = 0.5, hz = 0.5;                // [mm]
  const size_t nr = 41, nz = 201;
  auto wave = [&](double s) {
    std::array<ComplexMesh2d, 4> m{ComplexMesh2d(nz, nr), ComplexMesh2d(nz, nr), ComplexMesh2d(nz, nr),
                                   ComplexMesh2d(nz, nr)};  // Er, Ez, Btheta, Bz
    for (size_t i = 0; i < nz; ++i)
      for (size_t j = 0; j < nr; ++j) {
        const double z = double(i) * hz, u = kappa * double(j) * hr;
        const C e = std::exp(C(0.0, -s * k * z));
        m[0].elem(i, j) = C(0.0, s * k / kappa) * E0 * gsl_sf_bessel_J1(u) * e;
        m[1].elem(i, j) = E0 * gsl_sf_bessel_J0(u) * e;
        m[2].elem(i, j) = -C(0.0, w / kappa / clight) * E0 * gsl_sf_bessel_J1(u) * e;
        m[3].elem(i, j) = 0.0;
      }
    return m;
  };
  const auto forward = wave(+1.0), backward = wave(-1.0);
  RF_FieldMap_2d_CINT fwd(forward[0], forward[1], forward[2], forward[3], hr / 1e3, hz / 1e3, -1, f, +1.0);
  RF_FieldMap_2d_CINT rev(forward[0], forward[1], forward[2], forward[3], hr / 1e3, hz / 1e3, -1, f, -1.0);
  RF_FieldMap_2d_CINT bwd(backward[0], backward[1], backward[2], backward[3], hr / 1e3, hz / 1e3, -1, f, +1.0);
  for (auto *m : {&fwd, &rev, &bwd})
    m->set_t0(0.0);
  // Faraday, y component at (x, 0, z): dEx/dz - dEz/dx = -c dBy/dt (derivatives per mm and per
  // mm/c, central differences of step 1e-3 mm: truncation (k h)^2 ~ 1e-9)
  auto faraday_residual = [&](const RF_FieldMap_2d_CINT &m, double x, double z, double t) {
    const double h = 1e-3;
    const double dEx_dz = (m.get_field(x, 0.0, z + h, t).first[0] - m.get_field(x, 0.0, z - h, t).first[0]) / (2 * h);
    const double dEz_dx = (m.get_field(x + h, 0.0, z, t).first[2] - m.get_field(x - h, 0.0, z, t).first[2]) / (2 * h);
    const double dBy_dt = (m.get_field(x, 0.0, z, t + h).second[1] - m.get_field(x, 0.0, z, t - h).second[1]) / (2 * h);
    const double curl = dEx_dz - dEz_dx, scale = E0 * w;  // [V/m per mm]
    return std::fabs(curl + clight * dBy_dt) / scale;
  };
  for (double x : {3.0, 9.0, 15.0})
    for (double t : {0.0, 7.0, 31.0}) {
      const double z = 40.0 + x;
      EXPECT_LT(faraday_residual(fwd, x, z, t), 1e-4) << "forward " << x << " " << t;
      EXPECT_LT(faraday_residual(rev, x, z, t), 1e-4) << "reversed " << x << " " << t;
      // the reversed map is the backward wave, component by component
      const auto a = rev.get_field(x, 0.3 * x, z, t), b = bwd.get_field(x, 0.3 * x, z, t);
      for (int n = 0; n < 3; ++n) {
        EXPECT_NEAR(a.first[n], b.first[n], 1e-9 * E0);
        EXPECT_NEAR(a.second[n], b.second[n], 1e-9 * E0 * w / kappa / clight);
      }
    }
  // on the axis the reversed wave is E0 cos(omega t + k z): it travels towards -z (the cubic
  // B-spline of samples 0.5 mm apart smooths by (k h)^2 / 6 ~ 1e-4)
  for (double t : {0.0, 10.0, 25.0})
    for (double z : {20.0, 33.3, 61.0}) {
      EXPECT_NEAR(rev.get_field(0.0, 0.0, z, t).first[2], E0 * std::cos(w * t + k * z), 2e-4 * E0) << z << " " << t;
      EXPECT_NEAR(fwd.get_field(0.0, 0.0, z, t).first[2], E0 * std::cos(w * t - k * z), 2e-4 * E0) << z << " " << t;
    }
}

// A standing wave from real samples (B a quarter period behind E) is its own reverse: the
// reversed map gives the same field everywhere.
TEST(RFFieldMap2d, AStandingWaveIsItsOwnReverse)
{
  const size_t nr = 11, nz = 41;
  ComplexMesh2d Er(nz, nr), Ez(nz, nr), Bt(nz, nr), Bz(nz, nr);
  for (size_t i = 0; i < nz; ++i)
    for (size_t j = 0; j < nr; ++j) {
      const double z = double(i), r = double(j);
      Ez.elem(i, j) = E0 * std::cos(0.05 * z) * (1.0 - 1e-3 * r * r);
      Er.elem(i, j) = E0 * 1e-2 * r * std::sin(0.05 * z);
      Bt.elem(i, j) = 1e-3 * r * std::cos(0.05 * z);
      Bz.elem(i, j) = 0.0;
    }
  RF_FieldMap_2d_LINT fwd(Er, Ez, Bt, Bz, 0.001, 0.001, -1, f_rf, +1.0), rev(Er, Ez, Bt, Bz, 0.001, 0.001, -1, f_rf, -1.0);
  fwd.set_t0(3.0);
  rev.set_t0(3.0);
  double B_seen = 0.0;
  for (double t : {3.0, 40.0, 97.0}) {
    const auto a = fwd.get_field(2.5, -1.5, 17.0, t), b = rev.get_field(2.5, -1.5, 17.0, t);
    for (int n = 0; n < 3; ++n) {
      EXPECT_NEAR(a.first[n], b.first[n], 1e-9 * E0) << t;
      EXPECT_NEAR(a.second[n], b.second[n], 1e-12) << t;
    }
    B_seen += std::fabs(a.second[0]) + std::fabs(a.second[1]);
  }
  EXPECT_GT(B_seen, 1e-4);  // [T] the magnetic part took part
}
