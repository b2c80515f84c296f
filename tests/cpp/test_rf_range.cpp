// RF structures, cavities and on-axis maps over the whole range a user can ask for: velocities
// from beta 0.001 to 1 - 1e-13, frequencies from 100 MHz to 30 GHz, cells from 15 um to 1.5 m,
// backward and far space harmonics, modes far below cut-off, on-axis maps cut off hard at any
// node density. The tabulated fields are checked against the series and modes written here with
// the C++17 Bessel functions (independent of the library's), the off-axis field of hard-edged RF
// and static maps against the paraxial field of their sampled function, orbits of fixed-step
// integrators against an adaptive one, crest energy gains against the transit-time integral, and
// impossible parameters against their refusal lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "rf_fixtures.hh"
#include "test_support.hh"
#include "Pillbox_Cavity.hh"
#include "RadialScale.hh"
#include "Static_Magnetic_FieldMap_1d.hh"
#include "SW_Structure.hh"
#include "TW_Field.hh"
#include "TW_Structure.hh"

namespace {
  using namespace rf_test;
  typedef std::complex<double> C;
  constexpr double proton_mass = 938.27208816;  // [MeV/c^2]

  // The radial profile of one harmonic at t = kappa r >= 0: Z0(t) and Z1(t)/t (J for a fast
  // harmonic, I for a slow one), infinite beyond the range of double.
  void profile(bool fast, double t, double &Z0, double &W)
  {
    if (t < 1e-6) {
      Z0 = 1.0, W = 0.5;
      return;
    }
    if (fast) {
      Z0 = std::cyl_bessel_j(0.0, t), W = std::cyl_bessel_j(1.0, t) / t;
      return;
    }
    if (t > 700.0) {  // e^t / sqrt(2 pi t) beyond 1e302
      Z0 = W = std::numeric_limits<double>::infinity();
      return;
    }
    Z0 = std::cyl_bessel_i(0.0, t), W = std::cyl_bessel_i(1.0, t) / t;
  }

  // One harmonic: longitudinal wave number k [rad/mm] and amplitude a [V/m].
  struct Harmonic {
    double k, a;
  };

  // Complex amplitudes (Ez, Er [V/m], Btheta [T]) of a series at one point, with the sums of the
  // magnitudes of their terms as the scale of each.
  struct Series {
    C Ez, Er, Bt;
    double sEz = 0.0, sEr = 0.0, sBt = 0.0;
  };
}

// ---------------------------------------------------------------- tabulated fields

struct RangeCase {
  const char *name;
  bool travelling;         // TW_Structure (phase advance, p0) or SW_Structure (cell length)
  std::vector<double> a;   // [V/m]
  double frequency;        // [Hz]
  double cell_or_phase;    // SW: cell length [m]; TW: phase advance per cell [rad]
  int p0;                  // TW: first space harmonic
  double cells;
};

class StructureRange : public ::testing::TestWithParam<RangeCase> {
protected:
  std::unique_ptr<RF_Structure> s;
  std::vector<Harmonic> h;
  double w = 0.0;  // [rad/mm]

  void SetUp() override
  {
    const auto c = GetParam();
    w = 2.0 * pi * c.frequency / c_mm;
    if (c.travelling) {
      s = std::make_unique<TW_Structure>(c.a, c.p0, c.frequency, c.cell_or_phase, c.cells);
      const double L = c.cell_or_phase / w;  // [mm] the harmonic p = 0 travels at c
      for (size_t i = 0; i < c.a.size(); ++i)
        h.push_back({(2.0 * pi * (c.p0 + double(i)) + c.cell_or_phase) / L, c.a[i]});
    } else {
      s = std::make_unique<SW_Structure>(c.a, c.frequency, c.cell_or_phase, c.cells);
      for (size_t i = 0; i < c.a.size(); ++i)
        h.push_back({double(i + 1) * pi / (1e3 * c.cell_or_phase), c.a[i]});
    }
    s->set_t0(0.0);
  }

  // The series at (r, z) [mm]. SW: Ez = a Z0 sin(kz), Er = -a k r (Z1/t) cos(kz),
  // Btheta = i a (omega / c) r (Z1/t) sin(kz); TW: Ez = -i a Z0 e^{-ikz}, Er = a k r (Z1/t) e^{-ikz},
  // Btheta = a (omega / c) r (Z1/t) e^{-ikz} (Gauss's and Ampere's laws for each harmonic).
  Series series(double r, double z) const
  {
    Series S;
    for (const Harmonic &m : h) {
      if (m.a == 0.0)
        continue;
      const double kappa = std::sqrt(std::fabs(w * w - m.k * m.k));
      double Z0, W;
      profile(w >= std::fabs(m.k), kappa * r, Z0, W);
      const double Er = m.a * m.k * r * W, Bt = m.a * w / clight * r * W;
      if (GetParam().travelling) {
        const C e = std::polar(1.0, -m.k * z);
        S.Ez += C(0.0, -m.a * Z0) * e, S.Er += Er * e, S.Bt += Bt * e;
      } else {
        S.Ez += m.a * Z0 * std::sin(m.k * z), S.Er += -Er * std::cos(m.k * z);
        S.Bt += C(0.0, Bt * std::sin(m.k * z));
      }
      S.sEz += std::fabs(m.a * Z0), S.sEr += std::fabs(Er), S.sBt += std::fabs(Bt);
    }
    return S;
  }
};

// Wherever the series stays below 1e15 times the largest amplitude the structure answers it,
// finite; beyond (a slow harmonic grows as I0(kappa r) ~ e^{kappa r}, kappa ~ omega / beta, far
// inside any real wall) the particle is lost (NaN), never an infinite or polluted value. Near
// the axis the answer is right at every beta: a slow harmonic's growth must not leak into it.
TEST_P(StructureRange, TableFollowsTheSeriesOrLosesTheParticle)
{
  const auto c = GetParam();
  double amax = 0.0;
  for (double a : c.a)
    amax = std::max(amax, std::fabs(a));
  const double R = s->get_radius() * 1e3, Lf = s->get_length() * 1e3;  // [mm]
  // 2e-3: the bicubic table with at most 0.4 / kappa per radial node and 1/101 cell per
  // longitudinal node, fourth order in both (measured below 5e-4)
  const double tol = 2e-3;
  for (double fr : {0.0, 1e-5, 1e-3, 0.01, 0.05, 0.2, 0.5, 0.9, 0.999})
    for (double zc : {0.37, 0.81}) {
      const double r = fr * R, z = zc * Lf;
      const Series S = series(r, z);
      const auto F = s->get_field_complex(r, 0.0, z, 0.0);
      const std::string at = std::string(c.name) + " r/R " + std::to_string(fr) + " z/Lfull " + std::to_string(zc);
      const bool finite = std::isfinite(std::abs(F.first[2])) && std::isfinite(std::abs(F.first[0])) &&
                          std::isfinite(std::abs(F.second[1]));
      if (!finite) {
        EXPECT_TRUE(std::isnan(F.first[2].real()) && std::isnan(F.first[0].real())) << at << ": lost, not infinite";
        EXPECT_GT(S.sEz, 1e15 * amax) << at << ": lost where the field is still sound";
        continue;
      }
      ASSERT_LT(S.sEz, 1e20 * amax) << at;
      EXPECT_NEAR(std::abs(F.first[2] - S.Ez), 0.0, tol * S.sEz) << at << " Ez";
      EXPECT_NEAR(std::abs(F.first[0] - S.Er), 0.0, tol * S.sEr + 1e-12 * amax) << at << " Er";
      EXPECT_NEAR(std::abs(F.second[1] - S.Bt), 0.0, tol * S.sBt + 1e-12 * amax / clight) << at << " Btheta";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Structures, StructureRange,
    ::testing::Values(
        RangeCase{"SW_beta_0p5_at_1p3_GHz", false, {1e6}, 1.3e9, 0.5 * clight / 1.3e9 / 2.0, 0, 3.0},
        RangeCase{"SW_beta_0p01_at_1p3_GHz", false, {1e6}, 1.3e9, 0.01 * clight / 1.3e9 / 2.0, 0, 3.0},
        RangeCase{"SW_beta_0p001_at_100_MHz", false, {1e6}, 1e8, 0.001 * clight / 1e8 / 2.0, 0, 2.0},
        RangeCase{"SW_beta_0p003_at_30_GHz_15_um_cells", false, {1e6}, 3e10, 0.003 * clight / 3e10 / 2.0, 0, 2.0},
        RangeCase{"SW_three_slow_harmonics_at_30_GHz", false, {1e6, 0.0, -3e5}, 3e10, 0.01 * clight / 3e10 / 2.0, 0,
                  3.0},
        RangeCase{"SW_fast_fundamental_and_slow_harmonics", false, {1e6, 0.0, 3e5, 0.0, -1e5}, 1.3e9,
                  0.6 * clight / 1.3e9, 0, 2.0},
        RangeCase{"SW_1p5_m_cells_at_100_MHz", false, {1e6, 2e5}, 1e8, 1.5, 0, 1.0},
        RangeCase{"TW_backward_and_forward_space_harmonics", true, {3e5, 1e6, 2e5}, 1.3e9, 2.0 * pi / 3.0, -1, 3.0},
        RangeCase{"TW_small_phase_advance", true, {1e6, 5e4}, 3e9, 0.05, 0, 3.0},
        RangeCase{"TW_forward_slow_harmonic_only", true, {1e6}, 1.3e9, 2.0 * pi / 3.0, 3, 2.0}),
    [](const auto &info) { return std::string(info.param.name); });

// The scale g(r) = I0(kappa_g r) a tabulated field is multiplied by, over the whole argument range
// of a table, against I0(t) = (1/pi) int_0^pi e^{t cos theta} d theta by the trapezoid rule in
// long double (exact to rounding for a periodic integrand with this many nodes: the error goes as
// I_{2N}(t) / I0(t)). The column form gives the same bits as the point form.
TEST(StructureRadialScale, IsI0ToRoundingOverTheTable)
{
  const auto reference = [](double t) {
    constexpr int N = 128;
    constexpr long double pi_l = 3.141592653589793238462643383279502884L;
    long double sum = 0.5L * (std::exp(static_cast<long double>(t)) + std::exp(-static_cast<long double>(t)));
    for (int j = 1; j < N; ++j)
      sum += std::exp(static_cast<long double>(t) * std::cos(pi_l * j / N));
    return static_cast<double>(sum / N);
  };
  std::vector<double> ts;
  for (int i = 0; i <= 4000; ++i)  // every piece of width 1/4, at several points of each
    ts.push_back(radial_table_scale::max_argument * i / 4000.0);
  for (int i = 1; i < 160; ++i)  // the piece borders and their neighbours
    for (double d : {-1e-13, 0.0, 1e-13})
      ts.push_back(0.25 * i + d);
  for (double t : {1e-9, 4e-8, 5e-8, 1e-6, 1e-3, 39.999999, 40.0, 40.0 * (1.0 + 1e-13)})  // last: R_table rounded up
    ts.push_back(t);
  const double kappa_g = 0.37;  // [rad/mm]
  std::vector<double> r(ts.size()), g(ts.size());
  for (size_t k = 0; k < ts.size(); ++k)
    r[k] = ts[k] / kappa_g;
  radial_table_scale::at_columns(kappa_g, r.size(), r.data(), g.data());
  for (size_t k = 0; k < ts.size(); ++k) {
    const double t = kappa_g * r[k];
    const double exact = reference(t);
    const double got = radial_table_scale::at(kappa_g, r[k]);
    // 5e-16: the pieces' truncation (below 2e-16) and the rounding of their powers of s (1 ulp);
    // below 2^-24.5 the scale is 1, where I0 - 1 = t^2/4 < 2e-17
    EXPECT_NEAR(got, exact, 5e-16 * exact) << "t " << t;
    EXPECT_EQ(got, g[k]) << "t " << t << ": the column form differs from the point form";
  }
}

// ---------------------------------------------------------------- hard-edged on-axis maps

// A map whose field does not vanish at its ends (a travelling wave cut off hard, as a TW_Field
// without ramps) gives off the axis the paraxial field of the sampled function up to its ends:
// Er = x [f' (k^2 r^2/16 - 1/2) + f''' r^2/16] for f = A e^{g z}, g = -(alpha + i k). The
// third derivative must not blow up in the end intervals as the samples get denser.
class HardEdgedMap : public ::testing::TestWithParam<size_t> {};

TEST_P(HardEdgedMap, OffAxisFieldIsTheParaxialFieldUpToTheEnds)
{
  const size_t per_wavelength = GetParam();
  const double f = 3e9, lam = c_mm / f, w = 2.0 * pi / lam;  // [Hz], [mm], [rad/mm]
  const double alpha = 3e-4;                                   // [1/mm] attenuation
  const C g(-alpha, -w);
  const size_t N = 6 * per_wavelength + 1;  // six wavelengths
  const double hz = lam / double(per_wavelength);  // [mm]
  ComplexMesh1d m(N);
  for (size_t i = 0; i < N; ++i)
    m.data[i] = E0 * std::exp(g * (double(i) * hz));
  RF_FieldMap_1d_CINT map(m, hz / 1e3, -1, f, 1.0);
  map.set_t0(0.0);
  const double x = 2.0, r2 = x * x;  // [mm]
  const double Lm = map.get_length() * 1e3;  // [mm]
  for (double z : {0.0, 0.3 * hz, 0.7 * hz, 1.5 * hz, 2.5 * lam, Lm - 1.5 * hz, Lm - 0.2 * hz, Lm}) {
    const C E = E0 * std::exp(g * z);
    const C Er = x * (g * E * (w * w * r2 / 16.0 - 0.5) + g * g * g * E * (r2 / 16.0));
    const C Ez = E * (1.0 - w * w * r2 / 4.0) - g * g * E * (r2 / 4.0);
    const auto F = map.get_field_complex(x, 0.0, z, 0.0);
    // The spline's value is fourth order in k hz, its second derivative second order and its third
    // first order (the ends' extrapolation included): bounds 2e-2 (k hz)^2 on Ez and 4e-2 k hz on
    // Er relative to x k E0 / 2 (about 5 times the errors measured at 25, 100 and 400 nodes).
    const double kh = w * hz, scale = 0.5 * x * w * E0;
    EXPECT_NEAR(std::abs(F.first[0] - Er), 0.0, 4e-2 * kh * scale) << per_wavelength << " z " << z;
    EXPECT_NEAR(std::abs(F.first[2] - Ez), 0.0, 2e-2 * kh * kh * E0) << per_wavelength << " z " << z;
  }
}
INSTANTIATE_TEST_SUITE_P(SamplesPerWavelength, HardEdgedMap, ::testing::Values(size_t(25), size_t(100), size_t(400)));

// The same for a static on-axis solenoid map cut off where its field still curves:
// Bz = f - f'' r^2/4 and Br = -f' r/2 + f''' r^3/16 for f = B0 sin(k z + 0.3).
class HardEdgedStaticMap : public ::testing::TestWithParam<size_t> {};

TEST_P(HardEdgedStaticMap, OffAxisFieldIsTheParaxialFieldUpToTheEnds)
{
  const size_t per_period = GetParam();
  const double period = 200.0, k = 2.0 * pi / period, B0 = 0.5;  // [mm], [rad/mm], [T]
  const size_t N = 2 * per_period + 1;
  const double hz = period / double(per_period);  // [mm]
  Mesh1d m(N);
  for (size_t i = 0; i < N; ++i)
    m.data[i] = B0 * std::sin(k * double(i) * hz + 0.3);
  Static_Magnetic_FieldMap_1d<Mesh1d_CINT> map(m, hz / 1e3);
  const double x = 5.0, r2 = x * x;  // [mm]
  const double Lm = map.get_length() * 1e3;
  for (double z : {0.0, 0.3 * hz, 0.7 * hz, 1.5 * hz, 0.5 * period, Lm - 1.5 * hz, Lm - 0.2 * hz, Lm}) {
    const double s = std::sin(k * z + 0.3), c = std::cos(k * z + 0.3);
    const double Bz = B0 * s * (1.0 + k * k * r2 / 4.0);
    const double Br = -B0 * k * c * (x / 2.0 + k * k * x * r2 / 16.0);
    const auto F = map.get_field(x, 0.0, z, 0.0);
    // orders as for the RF map above; Br ~ x k B0 / 2 sets the scale
    const double kh = k * hz, scale = 0.5 * x * k * B0;
    EXPECT_NEAR(F.second[0], Br, 4e-2 * kh * scale) << per_period << " z " << z;
    EXPECT_NEAR(F.second[2], Bz, 2e-2 * kh * kh * B0) << per_period << " z " << z;
  }
}
INSTANTIATE_TEST_SUITE_P(SamplesPerPeriod, HardEdgedStaticMap, ::testing::Values(size_t(25), size_t(100), size_t(400)));

// The exit face of a map is its last node: the element's grid reaches it as 1000 times the length
// in m and divides by the node spacing, both rounded, and must still read the last sample there
// (a fixed-step integrator's last half kick), not the empty space beyond it.
struct ExitCase {
  size_t N;  // samples
  double L;  // [m] from the first to the last sample
};
class MapExitFace : public ::testing::TestWithParam<ExitCase> {};

TEST_P(MapExitFace, ReadsTheLastSample)
{
  const auto c = GetParam();
  const double h = c.L / double(c.N - 1);  // [m]
  ComplexMesh1d e(c.N);
  Mesh1d b(c.N);
  for (size_t i = 0; i < c.N; ++i)
    e.data[i] = E0 * (1.0 + double(i) / double(c.N)), b.data[i] = 0.5 + double(i) / double(c.N);
  RF_FieldMap_1d_CINT rf(e, h, -1, f_rf, 1.0);
  rf.set_t0(0.0);
  Static_Magnetic_FieldMap_1d<Mesh1d_CINT> st(b, h);
  const double z_rf = 1e3 * rf.get_length(), z_st = 1e3 * st.get_length();  // [mm] as the grid reaches the exit
  EXPECT_NEAR(rf.get_field(0.0, 0.0, z_rf, 0.0).first[2], e.data[c.N - 1].real(), 1e-12 * E0) << c.N << " " << c.L;
  EXPECT_NEAR(st.get_field(0.0, 0.0, z_st, 0.0).second[2], b.data[c.N - 1], 1e-12) << c.N << " " << c.L;
}
INSTANTIATE_TEST_SUITE_P(Lengths, MapExitFace,
                         ::testing::Values(ExitCase{101, 0.1}, ExitCase{101, 0.009}, ExitCase{101, 0.143},
                                           ExitCase{1001, 0.7}, ExitCase{4001, 0.7}));

// Through a hard-edged TW_Field an off-axis electron comes out where the adaptive integrator
// puts it, with the fixed-step methods converging on it as they refine (second order).
struct PushCase {
  const char *algorithm;
  int nsteps;
  double tol;  // [mm] second-order error at this step count over six cells (measured / 3)
};
class HardEdgedTWField : public ::testing::TestWithParam<PushCase> {};

TEST_P(HardEdgedTWField, FixedStepMethodsConvergeOnTheAdaptiveOrbit)
{
  const auto c = GetParam();
  Mesh1d Q(1), RQ(1), bg(1);
  Q.data[0] = 1e4, RQ.data[0] = 5e3, bg.data[0] = 0.01;
  TW_Field f(1e7, Q, RQ, bg, 3e9, 2.0 * pi / 3.0, 6.0);
  f.set_t0(0.0);
  Particle p = electron_at(10.0, 2.0, 0.0);
  f.set_odeint_algorithm("rk4");
  f.set_odeint_epsabs(1e-11);
  const Particle ref = tracked_through(f, p);
  f.set_odeint_algorithm(c.algorithm);
  f.set_nsteps(c.nsteps);
  const Particle q = tracked_through(f, p);
  EXPECT_NEAR(q.x, ref.x, c.tol) << c.algorithm << " " << c.nsteps;
  EXPECT_NEAR(q.xp, ref.xp, 10.0 * c.tol / 2.0) << c.algorithm << " " << c.nsteps;  // [mrad] over ~200 mm
}
INSTANTIATE_TEST_SUITE_P(Integrators, HardEdgedTWField,
                         ::testing::Values(PushCase{"analytic", 80, 1e-5}, PushCase{"analytic", 320, 1e-6},
                                           PushCase{"leapfrog", 80, 1e-5}, PushCase{"leapfrog", 320, 1e-6}),
                         [](const auto &info) {
                           return std::string(info.param.algorithm) + "_" + std::to_string(info.param.nsteps);
                         });

// ---------------------------------------------------------------- pillbox modes below cut-off

// Axially symmetric modes n of a pillbox cell, Ez = a_n Z0(K_n r) cos(kz_n z), kz_n = n pi / L,
// K_n^2 = |omega^2 - kz_n^2|; Gauss's law gives Er = a_n kz_n (Z1(K_n r) / K_n) sin(kz_n z)
// (Z = J above cut-off, I below). Short cells (low beta) put the modes n >= 1 far below cut-off.
struct PillboxCase {
  const char *name;
  std::vector<double> a;  // [V/m] modes n = 0, 1, ... of azimuthal order 0
  double beta;            // the cell is beta lambda / 2
  double frequency;       // [Hz]
};
class PillboxRange : public ::testing::TestWithParam<PillboxCase> {};

TEST_P(PillboxRange, TableFollowsTheModesOrLosesTheParticle)
{
  const auto c = GetParam();
  MatrixNd a(1, c.a.size());
  double amax = 0.0;
  for (size_t n = 0; n < c.a.size(); ++n)
    a(0, n) = c.a[n], amax = std::max(amax, std::fabs(c.a[n]));
  const double Lc = c.beta * clight / c.frequency / 2.0;  // [m]
  Pillbox_Cavity cav(a, c.frequency, Lc, 0.5);  // half a cell: a table of 203 x 203 x 50 nodes
  cav.set_t0(0.0);
  const double w = 2.0 * pi * c.frequency / c_mm, L = 1e3 * Lc, R = cav.get_radius() * 1e3;
  // 2e-3: the tricubic table at 0.4 / K per transverse node and 1/100 cell along z
  const double tol = 2e-3;
  for (double fr : {0.0, 1e-3, 0.01, 0.1, 0.5, 0.9})
    for (double zc : {0.11, 0.37}) {
      const double r = fr * R / std::sqrt(2.0), z = zc * L;  // on the diagonal x = y
      double Ez = 0.0, Er = 0.0, sEz = 0.0, sEr = 0.0;
      for (size_t n = 0; n < c.a.size(); ++n) {
        if (c.a[n] == 0.0)  // an absent mode, not 0 times an overflowing I0
          continue;
        const double kz = double(n) * pi / L, K = std::sqrt(std::fabs(w * w - kz * kz));
        double Z0, W;
        profile(w >= kz, K * std::hypot(r, r), Z0, W);
        const double er = c.a[n] * kz * std::hypot(r, r) * W;
        Ez += c.a[n] * Z0 * std::cos(kz * z), Er += er * std::sin(kz * z);
        sEz += std::fabs(c.a[n] * Z0), sEr += std::fabs(er);
      }
      const auto F = cav.get_field_complex(r, r, z, 0.0);
      const std::string at = std::string(c.name) + " r/R " + std::to_string(fr) + " z/L " + std::to_string(zc);
      if (!std::isfinite(F.first[2].real())) {
        EXPECT_TRUE(std::isnan(F.first[2].real()) && std::isnan(F.first[0].real())) << at << ": lost, not infinite";
        EXPECT_GT(sEz, 1e15 * amax) << at << ": lost where the field is still sound";
        continue;
      }
      EXPECT_NEAR(F.first[2].real(), Ez, tol * sEz) << at << " Ez";
      EXPECT_NEAR(F.first[0].real(), Er / std::sqrt(2.0), tol * sEr + 1e-12 * amax) << at << " Ex";
    }
}

INSTANTIATE_TEST_SUITE_P(Cells, PillboxRange,
                         ::testing::Values(PillboxCase{"beta_0p01_at_1p3_GHz", {1e6, 3e5}, 0.01, 1.3e9},
                                           PillboxCase{"beta_0p001_at_352_MHz", {1e6, 0.0, 1e5}, 0.001, 3.52e8}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- refused parameters

// A value no structure can have is refused with one line of kind Argument (ValueError in Python)
// naming it; a refused setter leaves the element as it was.
struct RefusalCase {
  const char *name;
  std::function<void()> call;
  const char *text;  // the error line without its prefix
};
class RFRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RFRefusal, NamesTheValue)
{
  (void)Quolvar::take_error_report();
  GetParam().call();
  const Quolvar::ErrorReport r = Quolvar::take_error_report();
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(r.kind, Quolvar::ErrorKind::Argument);
  EXPECT_EQ(r.text, GetParam().text);
}

namespace {
  const double NaN = std::numeric_limits<double>::quiet_NaN(), Inf = std::numeric_limits<double>::infinity();
  MatrixNd modes(double a0, double a1)
  {
    MatrixNd a(1, 2);
    a(0, 0) = a0, a(0, 1) = a1;
    return a;
  }
  // A setter refused on a sound element: it still holds its coefficients and cell length.
  template <class S, class SET>
  std::function<void()> refused_setter(std::function<S()> make, SET set)
  {
    return [make, set] {
      S s = make();
      const auto a = s.get_coefficients();
      const double L = s.get_cell_length();
      const auto *mesh = s.get_field_mesh();
      set(s);
      EXPECT_EQ(s.get_coefficients(), a);
      EXPECT_EQ(s.get_cell_length(), L);
      EXPECT_EQ(s.get_field_mesh(), mesh);
    };
  }
  SW_Structure sound_sw() { return SW_Structure(E0, f_rf, 0.05, 1.0); }
  Pillbox_Cavity sound_pillbox() { return Pillbox_Cavity(modes(E0, 0.0), f_rf, 0.05, 0.1); }
}

INSTANTIATE_TEST_SUITE_P(
    Values, RFRefusal,
    ::testing::Values(
        RefusalCase{"SW_frequency_NaN", [] { SW_Structure s(E0, NaN, 0.05, 3.0); },
                    "SW_Structure(): the frequency must be positive and finite, not nan Hz"},
        RefusalCase{"SW_negative_frequency", [] { SW_Structure s(E0, -f_rf, 0.05, 3.0); },
                    "SW_Structure(): the frequency must be positive and finite, not -1.3e+09 Hz"},
        RefusalCase{"SW_zero_cell_length", [] { SW_Structure s(E0, f_rf, 0.0, 3.0); },
                    "SW_Structure(): the cell length must be positive and finite, not 0 m"},
        RefusalCase{"SW_infinite_cells", [] { SW_Structure s(E0, f_rf, 0.05, -Inf); },
                    "SW_Structure(): the number of cells must be finite, not -inf"},
        RefusalCase{"SW_coefficient_NaN", [] { SW_Structure s({E0, NaN}, f_rf, 0.05, 3.0); },
                    "SW_Structure(): the coefficients must be finite, not nan V/m (element 1)"},
        RefusalCase{"TW_zero_phase_advance", [] { TW_Structure s(E0, 0, f_rf, 0.0, 3.0); },
                    "TW_Structure(): the phase advance per cell must be positive and finite, not 0 rad"},
        RefusalCase{"TW_infinite_frequency", [] { TW_Structure s(E0, 0, Inf, 2.0, 3.0); },
                    "TW_Structure(): the frequency must be positive and finite, not inf Hz"},
        RefusalCase{"Pillbox_negative_cell_length", [] { Pillbox_Cavity s(modes(E0, 0.0), f_rf, -0.1, 1.0); },
                    "Pillbox_Cavity(): the cell length must be positive and finite, not -0.1 m"},
        RefusalCase{"SW_set_cell_length_NaN",
                    refused_setter<SW_Structure>(sound_sw, [](SW_Structure &s) { s.set_cell_length(NaN); }),
                    "set_cell_length(): the cell length must be positive and finite, not nan m"},
        RefusalCase{"SW_set_coefficients_Inf",
                    refused_setter<SW_Structure>(sound_sw, [](SW_Structure &s) { s.set_coefficients({Inf}); }),
                    "set_coefficients(): the coefficients must be finite, not inf V/m (element 0)"},
        RefusalCase{"Pillbox_set_coefficients_NaN",
                    refused_setter<Pillbox_Cavity>(sound_pillbox,
                                                   [](Pillbox_Cavity &s) { s.set_coefficients(modes(E0, NaN)); }),
                    "set_coefficients(): the coefficients must be finite, not nan V/m (element 1)"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- energy gain over the range

// A particle on the crest of a synchronous wave gains the transit-time integral at constant speed:
// through N pi-mode cells of L = beta lambda / 2, Ez = a sin(pi z / L) cos(omega t + phi) with
// omega t = pi z / L along the path gives -q a sin(phi) N L / 2; through N cells of the synchronous
// TW harmonic, Ez = a sin(omega (t - z / c) + phi), a particle at c gains q a sin(phi) N L.
struct GainCase {
  const char *name;
  bool travelling;
  double mass, q;      // [MeV/c^2], [e]
  double beta;         // entrance speed (SW: also the cell's beta)
  double frequency;    // [Hz]
  double a;            // [V/m] small enough that the speed changes by < 5e-4
  double cells;
};
class CrestGain : public ::testing::TestWithParam<GainCase> {};

TEST_P(CrestGain, IsTheTransitTimeIntegral)
{
  const auto c = GetParam();
  const double lam = clight / c.frequency;  // [m]
  std::unique_ptr<RF_Field> e;
  double expected;  // [MeV]
  if (c.travelling) {
    const double phase_advance = 2.0 * pi / 3.0;
    auto tw = std::make_unique<TW_Structure>(c.a, 0, c.frequency, phase_advance, c.cells);
    expected = c.a * c.cells * tw->get_cell_length() / 1e6;
    tw->set_phi(c.q * pi / 2.0);
    e = std::move(tw);
  } else {
    const double L = c.beta * lam / 2.0;
    e = std::make_unique<SW_Structure>(c.a, c.frequency, L, c.cells);
    expected = c.a * c.cells * L / 2.0 / 1e6;
    e->set_phi(-c.q * pi / 2.0);
  }
  e->set_t0(0.0);
  e->set_odeint_epsabs(1e-12);  // far below the gain's 1e-4 check
  const double gamma = 1.0 / std::sqrt((1.0 - c.beta) * (1.0 + c.beta));
  Particle p(0.0, 0.0, 0.0, 0.0, 0.0, c.mass * c.beta * gamma);
  p.mass = c.mass, p.Q = c.q;
  const Particle out = tracked_through(*e, p);
  ASSERT_TRUE(std::isfinite(out.Pc)) << c.name;
  const double E0_ = std::hypot(c.mass, p.Pc), E1 = std::hypot(c.mass, out.Pc);
  const double gain = (out.Pc - p.Pc) * (out.Pc + p.Pc) / (E1 + E0_);  // [MeV] without cancellation
  // 1e-4: the table's interpolation (few 1e-5) and the phase slip of a speed changing by < 5e-4
  // (its first-order effect on the integral is below 1e-4 of it)
  EXPECT_NEAR(gain, expected, 1e-4 * expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Particles, CrestGain,
    ::testing::Values(GainCase{"proton_beta_0p01_at_1p3_GHz", false, proton_mass, 1.0, 0.01, 1.3e9, 1e4, 3.0},
                      GainCase{"proton_beta_0p001_at_352_MHz", false, proton_mass, 1.0, 0.001, 3.52e8, 100.0, 3.0},
                      GainCase{"electron_beta_0p5_at_3_GHz", false, electron_mass, -1.0, 0.5, 3e9, 1e3, 2.0},
                      GainCase{"electron_at_1_TeV_TW", true, electron_mass, -1.0, 1.0 - 1.3e-13, 1.3e9, 1e7, 3.0}),
    [](const auto &info) { return std::string(info.param.name); });
