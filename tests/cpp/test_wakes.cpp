// Wakefields: the wake functions against their closed forms and an independent quadrature, the
// binned convolution against direct sums, the taper and cells of a structure, bunch trains,
// and the loss factors of Gaussian bunches.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <malloc.h>
#include <memory>
#include <random>
#include <string>

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_integration.h>

#include "ConstantField.hh"
#include "Lattice.hh"
#include "LongRangeWakefield.hh"
#include "Quolvar.hh"
#include "ResistiveWallWake.hh"
#include "ShortRangeWakefield.hh"
#include "Wakefield_1d.hh"
#include "rng.hh"
#include "test_support.hh"

namespace {
  constexpr double pi = 3.141592653589793;
  constexpr double clight = 299792458.0;    // [m/s]
  constexpr double per_pC = 1e-12;          // [C/pC]
  constexpr double per_mm = 1e-3;           // [m/mm]
  const double NaN = std::numeric_limits<double>::quiet_NaN();

  // A particle of charge Q [e] standing for N real ones at x, y [mm] and arrival time t [mm/c].
  Particle macro(double t, double x = 0.0, double y = 0.0, double Q = -1.0, double N = 1e9)
  {
    Particle p(x, 0.0, y, 0.0, t, 100.0);
    p.mass = Quolvar::electronmass;
    p.Q = Q;
    p.N = N;
    return p;
  }

  double charge_pC(const Particle &p) { return p.Q * p.N / Quolvar::pC; }

  // Gaussian bunch of n particles, rms length sigma_t [mm/c], all at offset x0 [mm].
  Bunch6d gaussian_bunch(size_t n, double sigma_t, double x0, unsigned seed)
  {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, sigma_t);
    Bunch6d b;
    for (size_t i = 0; i < n; ++i)
      b.get_particles().push_back(macro(g(rng), x0, 0.0, -1.0, 1e10 / double(n)));
    return b;
  }

  // Loss factor of a wake w(s) [per pC] for a Gaussian bunch of rms length sigma [m]: the wake
  // averaged over the separation d >= 0 of two particles, whose density is
  // exp(-d^2 / (4 sigma^2)) / (2 sigma sqrt(pi)) (half a Gaussian of rms sqrt(2) sigma).
  template <class W>
  double gaussian_loss_factor(W &&w, double sigma)
  {
    const size_t n = 20000;
    const double dmax = 12 * sigma, h = dmax / double(n);
    double sum = 0.0;
    for (size_t i = 0; i <= n; ++i) {  // Simpson's rule
      const double d = double(i) * h;
      // at d = 0 the limit from behind (w(0) itself is the halved self-wake)
      const double f = w(-std::max(d, 1e-300)) * std::exp(-d * d / (4 * sigma * sigma)) / (2 * sigma * std::sqrt(pi));
      sum += f * (i == 0 || i == n ? 1.0 : (i % 2 ? 4.0 : 2.0));
    }
    return sum * h / 3;
  }
}

namespace {
  // The wake of bin l for bins of width h [m]: the point wake averaged over the hat of node l,
  // (1/h) int w(-d) (1 - |d/h - l|) dd for d in [(l - 1) h, (l + 1) h], d >= 0, by GSL's adaptive
  // quadrature (split at the multiples of `step` [m], the samples of a table, when given).
  double hat_average(const std::function<double(double)> &w, size_t l, double h, double step = 0.0)
  {
    struct P { const std::function<double(double)> *w; double h, l; } p{&w, h, double(l)};
    gsl_function f;
    f.function = [](double d, void *v) {
      const P &q = *static_cast<P *>(v);
      return (*q.w)(-d) * (1 - std::abs(d / q.h - q.l));
    };
    f.params = &p;
    gsl_integration_workspace *ws = gsl_integration_workspace_alloc(1000);
    double sum = 0.0;
    for (int side = 0; side < 2; ++side) {
      const double a = std::max(0.0, (double(l) - 1 + side) * h), b = (double(l) + side) * h;
      std::vector<double> cuts{a};
      if (step > 0.0)
        for (double c = (std::floor(a / step) + 1) * step; c < b; c += step)
          cuts.push_back(c);
      cuts.push_back(b);
      for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        if (!(cuts[i + 1] > cuts[i]))
          continue;
        double result, error;
        gsl_integration_qag(&f, cuts[i], cuts[i + 1], 0.0, 1e-12, 1000, GSL_INTEG_GAUSS21, ws, &result, &error);
        sum += result;
      }
    }
    gsl_integration_workspace_free(ws);
    return sum / h;
  }

  // Curvature term of the interval l ... l + 1 behind a charge, int w(-d) (d - l h) ((l + 1) h - d)
  // dd over it, by quadrature (the resistive wall's longitudinal bin wakes carry it).
  double curvature_term(const std::function<double(double)> &w, size_t l, double h)
  {
    struct P { const std::function<double(double)> *w; double h, l; } p{&w, h, double(l)};
    gsl_function f;
    f.function = [](double d, void *v) {
      const P &q = *static_cast<P *>(v);
      return (*q.w)(-d) * (d - q.l * q.h) * ((q.l + 1) * q.h - d);
    };
    f.params = &p;
    gsl_integration_workspace *ws = gsl_integration_workspace_alloc(1000);
    double result, error;
    gsl_integration_qag(&f, double(l) * h, double(l + 1) * h, 0.0, 1e-12, 1000, GSL_INTEG_GAUSS21, ws, &result, &error);
    gsl_integration_workspace_free(ws);
    return result;
  }
}

// ---------------------------------------------------------------------------------------------
// Wake functions

struct StructureCase {
  double a, g, L;  // [m]
};
class ShortRangeFits : public ::testing::TestWithParam<StructureCase> {};

// w_long = Z0 c / (pi a^2) exp(-sqrt(|s|/s0L)), halved at s = 0; w_transv = -4 Z0 c s0T / (pi a^4)
// (1 - (1 + r) exp(-r)) per mm; both 0 ahead of the source.
TEST_P(ShortRangeFits, MatchClosedForms)
{
  const StructureCase c = GetParam();
  const double Z0 = 376.730313668;  // [Ohm]
  const ShortRangeWakefield w = (c.a == 1 && c.g == 1 && c.L == 1) ? ShortRangeWakefield() : ShortRangeWakefield(c.a, c.g, c.L);
  const double s0L = 0.41 * std::pow(c.a, 1.8) * std::pow(c.g, 1.6) / std::pow(c.L, 2.4);
  const double s0T = 0.169 * std::pow(c.a, 1.79) * std::pow(c.g, 0.38) / std::pow(c.L, 1.17);
  const double WL = Z0 * clight / (pi * c.a * c.a) * per_pC;
  const double WT = 4 * Z0 * clight * s0T / (pi * std::pow(c.a, 4)) * per_pC * per_mm;
  EXPECT_NEAR(w.w_long(0.0), WL / 2, 1e-12 * WL);
  EXPECT_EQ(w.w_long(1e-6), 0.0);
  EXPECT_EQ(w.w_transv(0.0), 0.0);
  EXPECT_EQ(w.w_transv(1e-6), 0.0);
  for (double s : {-1e-6, -1e-4, -1e-3, -0.05}) {
    const double r = std::sqrt(-s / s0T);
    EXPECT_NEAR(w.w_long(s), WL * std::exp(-std::sqrt(-s / s0L)), 1e-12 * WL) << s;
    EXPECT_NEAR(w.w_transv(s), -WT * (1 - (1 + r) * std::exp(-r)), 1e-12 * WT) << s;
    EXPECT_LT(w.w_transv(s), 0.0);
  }
}
INSTANTIATE_TEST_SUITE_P(Geometries, ShortRangeFits, ::testing::Values(
    StructureCase{1, 1, 1},                   // the default structure
    StructureCase{0.004, 0.008, 0.0105},      // an X-band-like cell
    StructureCase{0.0035, 0.0292, 0.0333}));  // an S-band-like cell

namespace {
  // Resistive-wall kernel integrals by GSL's adaptive quadrature on [0, inf), tight tolerance.
  double gsl_kernel(double tau, bool with_t2)
  {
    struct P { double tau; bool t2; } p{tau, with_t2};
    gsl_function f;
    f.function = [](double t, void *v) {
      const P &q = *static_cast<P *>(v);
      const double r = std::exp(-q.tau * t * t) / (std::pow(t, 6) + 8);
      return q.t2 ? t * t * r : r;
    };
    f.params = &p;
    gsl_integration_workspace *ws = gsl_integration_workspace_alloc(1000);
    double result, error;
    gsl_integration_qagiu(&f, 0.0, 1e-13, 1e-12, 1000, ws, &result, &error);
    gsl_integration_workspace_free(ws);
    return result;
  }
}

struct PipeCase {
  double b, sigma;  // [m], [S/m]
};
class ResistiveWallFunctions : public ::testing::TestWithParam<PipeCase> {};

// The round-pipe wakes from Z0 = 376.730313409876 Ohm: the self-wake Z0 c / (8 pi b^2) ... /2,
// the quadrature branch against GSL, and a continuous switch to the asymptotes.
TEST_P(ResistiveWallFunctions, SelfWakeQuadratureAndAsymptotes)
{
  const PipeCase c = GetParam();
  const double Z0 = 376.730313409876;
  const ResistiveWallWake w(c.b, c.sigma);
  const double s0 = std::cbrt(c.b * c.b / (Z0 / 2 * c.sigma));
  // Z0 c / (4 pi b^2) [V/(pC m)] as s -> 0-, half of it at s = 0
  EXPECT_NEAR(w.w_long(0.0), 1 / (8 * 6.954062851293041 * c.b * c.b), 1e-8 * w.w_long(0.0));
  EXPECT_NEAR(w.w_long(0.0), Z0 * clight / (2 * pi * c.b * c.b) * per_pC, 1e-8 * w.w_long(0.0));
  EXPECT_EQ(w.w_transv(0.0), 0.0);
  EXPECT_EQ(w.w_long(1e-9), 0.0);
  EXPECT_LE(w.w_transv(-1e-3 * s0), 0.0);
  for (double tau : {0.01, 0.3, 1.0, 2.5, 6.0, 9.9}) {
    const double s = -tau * s0, e = std::exp(-tau);
    const double WL = 4 * Z0 * clight / (pi * c.b * c.b) * per_pC;
    const double wl = WL * (e * std::cos(std::sqrt(3.0) * tau) / 3 - std::sqrt(2.0) * gsl_kernel(tau, true) / pi);
    const double WT = 8 * Z0 * clight * s0 / (pi * std::pow(c.b, 4)) * per_pC * per_mm;
    const double wt = WT * (e * std::cos(std::sqrt(3.0) * tau) / 12 - e * std::sin(std::sqrt(3.0) * tau) / (4 * std::sqrt(3.0)) -
                            std::sqrt(2.0) * gsl_kernel(tau, false) / pi);
    EXPECT_NEAR(w.w_long(s), wl, 1e-6 * std::abs(WL)) << tau;
    EXPECT_NEAR(w.w_transv(s), wt, 1e-6 * std::abs(WT)) << tau;
  }
  // The asymptotes (with their next terms) take over where they agree with the quadrature: the
  // wakes are continuous across the switch (25 decay lengths) to 1e-6, and agree with GSL's
  // quadrature there (at ten decay lengths the leading asymptote alone was 2e-3 off).
  const double s_switch = -25 * s0;
  const double below = w.w_long(s_switch * (1 - 1e-9)), above = w.w_long(s_switch * (1 + 1e-9));
  EXPECT_NEAR(above / below, 1.0, 1e-6);
  EXPECT_NEAR(w.w_transv(s_switch * (1 + 1e-9)) / w.w_transv(s_switch * (1 - 1e-9)), 1.0, 1e-6);
  const double WL_far = 4 * Z0 * clight / (pi * c.b * c.b) * per_pC;
  const double e25 = std::exp(-25.0);
  EXPECT_NEAR(above / (WL_far * (e25 * std::cos(std::sqrt(3.0) * 25) / 3 - std::sqrt(2.0) * gsl_kernel(25, true) / pi)), 1.0, 1e-6);
  const double WT_far = 8 * Z0 * clight * s0 / (pi * std::pow(c.b, 4)) * per_pC * per_mm;
  EXPECT_NEAR(w.w_transv(s_switch * (1 + 1e-9)) /
                  (WT_far * (e25 * std::cos(std::sqrt(3.0) * 25) / 12 - e25 * std::sin(std::sqrt(3.0) * 25) / (4 * std::sqrt(3.0)) -
                             std::sqrt(2.0) * gsl_kernel(25, false) / pi)),
              1.0, 1e-6);
  // Far away: -(Z0 c / (4 pi sqrt(2 pi))) (s0/|s|)^(3/2) / b^2 and -(c / (pi b^3)) sqrt(Z0 / (pi sigma |s|))
  // (their next terms are 1.6e-9 and 2.3e-10 of them at 1000 s0).
  const double s = -1000 * s0;
  EXPECT_NEAR(w.w_long(s), -Z0 * clight / (4 * pi * std::sqrt(2 * pi)) * std::pow(s0 / -s, 1.5) / (c.b * c.b) * per_pC,
              3e-9 * std::abs(w.w_long(s)));
  EXPECT_NEAR(w.w_transv(s), -clight / (pi * std::pow(c.b, 3)) * std::sqrt(Z0 / (pi * c.sigma * -s)) * per_pC * per_mm,
              1e-9 * std::abs(w.w_transv(s)));
}
INSTANTIATE_TEST_SUITE_P(Pipes, ResistiveWallFunctions, ::testing::Values(
    PipeCase{0.01, 5.8e7},    // copper, 1 cm
    PipeCase{0.002, 1e6},     // stainless steel, 2 mm
    PipeCase{0.05, 1e5}));    // carbon, 5 cm

TEST(ResistiveWall, MaterialsAndUndefinedPipes)
{
  struct { const char *name; double sigma; } table[] = {
      {"iron", 9.929e6}, {"IrOn", 9.929e6}, {"CARBON", 1e5}, {"graphite", 2.5e6}, {"Aluminum", 3.5e7},
      {"aluminium", 3.5e7}, {"Stainless-Steel", 1e6}, {"copper", 5.8e7}, {"COPPER", 5.8e7}};
  for (const auto &m : table) {
    EXPECT_EQ(ResistiveWallWake::material_conductivity(m.name), m.sigma) << m.name;
    EXPECT_EQ(ResistiveWallWake(0.01, m.name).get_conductivity(), m.sigma) << m.name;
  }
  EXPECT_TRUE(std::isnan(ResistiveWallWake("iron").get_radius()));
  EXPECT_TRUE(std::isnan(ResistiveWallWake(1e6).get_radius()));
  EXPECT_EQ(ResistiveWallWake(1e6).get_conductivity(), 1e6);
  // No pipe (no radius, or zero conductivity) and a NaN distance: NaN, never a quadrature.
  EXPECT_TRUE(std::isnan(ResistiveWallWake().w_long(-1e-3)));
  EXPECT_TRUE(std::isnan(ResistiveWallWake(1e6).w_transv(-1e-3)));
  EXPECT_TRUE(std::isnan(ResistiveWallWake(0.01, 1e6).w_long(NaN)));
  EXPECT_TRUE(std::isnan(ResistiveWallWake::w_long(0.0, 0.01, -1.0)));
  // Unknown names, and radii or conductivities without a finite wake, are refused at once.
  struct Refused { std::function<void()> make; const char *text; } refused[] = {
      {[] { ResistiveWallWake(0.01, "unobtainium"); }, "unknown material 'unobtainium'. Possible options are "
       "'copper', 'aluminium', 'aluminum', 'carbon', 'graphite', 'iron', and 'stainless-steel'"},
      {[] { ResistiveWallWake{""}; }, "unknown material ''. Possible options are "
       "'copper', 'aluminium', 'aluminum', 'carbon', 'graphite', 'iron', and 'stainless-steel'"},
      {[] { ResistiveWallWake(5e-324, "copper"); }, "ResistiveWallWake: the pipe radius 4.94066e-324 m and the "
       "conductivity 5.8e+07 S/m give no finite wake"},
      {[] { ResistiveWallWake(1e300, 5.8e7); }, "ResistiveWallWake: the pipe radius 1e+300 m and the conductivity "
       "5.8e+07 S/m give no finite wake"},
      {[] { ResistiveWallWake(-0.01, 5.8e7); }, "ResistiveWallWake: the pipe radius -0.01 m must be finite and positive"},
      {[] { ResistiveWallWake{NaN}; }, "ResistiveWallWake: the conductivity nan S/m must be finite and positive"},
      {[] { ResistiveWallWake(0.01, -1.0); }, "ResistiveWallWake: the conductivity -1 S/m must be finite and positive"},
      // a wall too poor for the radius: its skin depth at the wake's length s0 would exceed the
      // radius (sigma b <= 2 / Z0 = 5.3e-3 S), where 1e-60 S/m gave 3200 times the loss
      {[] { ResistiveWallWake(0.005, 1e-60); }, "ResistiveWallWake: the conductivity 1e-60 S/m is too low for the "
       "pipe radius 0.005 m: the wall's skin depth at the wake's length s0 = 5.1009e+17 m would exceed the radius "
       "(sigma b must exceed 2 / Z0 = 0.00530884 S)"},
      {[] { ResistiveWallWake(0.005, 1.0); }, "ResistiveWallWake: the conductivity 1 S/m is too low for the "
       "pipe radius 0.005 m: the wall's skin depth at the wake's length s0 = 0.0051009 m would exceed the radius "
       "(sigma b must exceed 2 / Z0 = 0.00530884 S)"}};
  for (const Refused &r : refused) {
    try {
      r.make();
      ADD_FAILURE() << r.text;
    } catch (const std::invalid_argument &e) {
      EXPECT_EQ(std::string(e.what()), r.text);
    }
  }

  // The radius of an effect without one of its own comes from the element's aperture for each
  // call and is never stored; without an aperture: one error line and zero rows.
  std::shared_ptr<Element> drift = std::make_shared<Drift>(1.0);
  drift->set_aperture(0.004, 0.001);  // [m]: b = sqrt(4 mm x 1 mm) = 2 mm
  drift->add_collective_effect(std::make_shared<ResistiveWallWake>("copper"));
  auto &rw = dynamic_cast<ResistiveWallWake &>(*drift->get_collective_effects()[0]);
  const Bunch6d two = bunch_of<Bunch6d>({macro(0.0, 1.0), macro(1.0)});
  MatrixNd F, G;
  rw.compute_force(F, two, 0.0, 0.0, ParticleSelector());
  ResistiveWallWake(0.002, 5.8e7).compute_force(G, two, 0.0, 0.0, ParticleSelector());
  EXPECT_EQ(F, G);
  EXPECT_NE(F(1, 2), 0.0);
  EXPECT_TRUE(std::isnan(rw.get_radius()));
  drift->aperture.a = drift->aperture.b = -1.0;  // unset
  const std::string line = error_line_of([&] { rw.compute_force(F, two, 0.0, 0.0, ParticleSelector()); });
  EXPECT_EQ(line.rfind("error: ResistiveWallWake::compute_force: the pipe radius (nan m)", 0), 0u) << line;
  EXPECT_EQ(F.rows(), 2);
  EXPECT_EQ(F.norm(), 0.0);
  // A conductivity without a radius is checked against the aperture's radius at each call: 2 S/m
  // conducts in a pipe of 5 mm (sigma b = 0.01 S), not in one of 2 mm (0.004 S).
  drift->add_collective_effect(std::make_shared<ResistiveWallWake>(2.0));
  auto &poor = dynamic_cast<ResistiveWallWake &>(*drift->get_collective_effects()[1]);
  drift->set_aperture(0.005, 0.005);
  EXPECT_EQ(error_line_of([&] { poor.compute_force(F, two, 0.0, 0.0, ParticleSelector()); }), "");
  EXPECT_TRUE(F.allFinite());
  EXPECT_NE(F(1, 2), 0.0);
  drift->set_aperture(0.002, 0.002);
  EXPECT_EQ(error_line_of([&] { poor.compute_force(F, two, 0.0, 0.0, ParticleSelector()); }),
            "error: ResistiveWallWake::compute_force: the conductivity 2 S/m is too low for the pipe radius 0.002 m "
            "(sigma b must exceed 2 / Z0 = 0.00530884 S); no wake\n");
  EXPECT_EQ(F.norm(), 0.0);
}

TEST(LongRangeModes, SumsSkipAbsentModesAndFollowPolarisation)
{
  // Row 0: a mode at 15 GHz with Q 1000, polarised at 0 deg, and an absent one (NaN A).
  // Row 1: the same frequencies with NaN polarisation, Q = 0 (no mode) in column 1.
  MatrixNd A(2, 2), f1(2, 2), Q(2, 2), pol(2, 2);
  A << 2.0, NaN, 3.0, 5.0;
  f1 << 15.0, 16.0, 15.0, 0.0;
  Q << 1000.0, 500.0, 2000.0, 0.0;
  pol << 0.0, 0.0, NaN, 30.0;
  LongRangeWakefield lr(A, f1, Q, pol, 0.0, 1.0);  // row rows/2 = 1 in use after construction
  const double lambda = clight / 15e9, s = -0.3 * lambda;
  auto mode = [&](double amp, double q) { return amp * std::exp(pi * s / (q * lambda)) * std::sin(2 * pi * s / lambda); };
  EXPECT_NEAR(lr.w_x(s), mode(3.0, 2000.0), 1e-12);  // NaN angle: the full sum in both planes
  EXPECT_NEAR(lr.w_y(s), mode(3.0, 2000.0), 1e-12);
  EXPECT_EQ(lr.w_x(0.0), 0.0);
  EXPECT_EQ(lr.w_y(1e-3), 0.0);
  // The mean over the rows, unpolarised, with the absent modes skipped.
  EXPECT_NEAR(lr.w_transv(s), (mode(2.0, 1000.0) + mode(3.0, 2000.0)) / 2, 1e-12);
  EXPECT_EQ(lr.w_transv(0.0), 0.0);
  // Polarisation 0 (row 0, selected at S = 0): no vertical kick.
  Bunch6d two = bunch_of<Bunch6d>({macro(0.0, 1.0, 1.0), macro(300.0)});
  MatrixNd F;
  lr.compute_force(F, two, 0.0, 0.0, ParticleSelector());
  EXPECT_NE(F(1, 0), 0.0);
  EXPECT_EQ(F(1, 1), 0.0);
  // Tables without rows: NaN mean, zero forces.
  LongRangeWakefield none(MatrixNd(0, 3), MatrixNd(0, 3), MatrixNd(0, 3), 0.0, 1.0);
  EXPECT_TRUE(std::isnan(none.w_transv(-1.0)));
  none.compute_force(F, two, 0.0, 0.0, ParticleSelector());
  EXPECT_EQ(F.norm(), 0.0);
}

// The row in use follows the bunch along the span [S_start, S_end]; positions before it take the
// first row, at or past its end the last, a span of zero length the middle one. Evaluating the
// mean wake leaves the row in use alone.
TEST(LongRangeModes, RowSelectionAlongTheSpan)
{
  MatrixNd A(4, 1), f1 = MatrixNd::Constant(4, 1, 10.0), Q = MatrixNd::Constant(4, 1, 1e3);
  A << 1.0, 2.0, 3.0, 4.0;
  const double s = -0.007;  // [m]
  const double unit = LongRangeWakefield(MatrixNd::Ones(1, 1), f1.topRows(1), Q.topRows(1), 0.0, 1.0).w_x(s);
  const Bunch6d two = bunch_of<Bunch6d>({macro(0.0, 1.0), macro(1.0)});
  MatrixNd F;
  struct { double S_start, S_end, S_mm, amplitude; } cases[] = {
      {1.0, 2.0, 500.0, 1.0},   // before the span: first row
      {1.0, 2.0, 1000.0, 1.0},  // at its start
      {1.0, 2.0, 1500.0, 3.0},  // u = 2
      {1.0, 2.0, 2000.0, 4.0},  // at its end: last row
      {1.0, 2.0, 9000.0, 4.0},  // past it
      {1.0, 1.0, 1000.0, 3.0},  // zero length: row rows/2
  };
  for (const auto &c : cases) {
    LongRangeWakefield lr(A, f1, Q, c.S_start, c.S_end);
    lr.compute_force(F, two, c.S_mm, 0.0, ParticleSelector());
    EXPECT_NEAR(lr.w_x(s), c.amplitude * unit, 1e-12 * std::abs(unit)) << c.S_mm;
    lr.w_transv(s);
    EXPECT_NEAR(lr.w_x(s), c.amplitude * unit, 1e-12 * std::abs(unit)) << c.S_mm;
  }
}

TEST(LongRangeModes, TablesOfDifferentShapesAreRefused)
{
  MatrixNd A = MatrixNd::Ones(2, 3), B = MatrixNd::Ones(2, 2);
  std::string line = error_line_of([&] { EXPECT_THROW(LongRangeWakefield(A, A, B), std::invalid_argument); });
  EXPECT_EQ(line, "error: in LongRangeWakefield(), A, f1, Q, and polarization must be matrices with the same size\n");
  EXPECT_THROW(LongRangeWakefield(A, A, A, B), std::invalid_argument);
}

// Tabulated wakes at hz = 1 mm with the table (1, 2, 3).
TEST(TabulatedWakes, LookupsOfBothInstances)
{
  Mesh1d table(3);
  table.data = {1.0, 2.0, 3.0};
  Wakefield_1d_LINT lin(table, table, 0.001);
  EXPECT_EQ(lin.w_long(0.001), 0.0);
  EXPECT_EQ(lin.w_long(0.0), 1.0);
  EXPECT_EQ(lin.w_long(-0.0005), 1.5);
  EXPECT_EQ(lin.w_long(-0.002), 3.0);
  EXPECT_EQ(lin.w_long(-0.0021), 0.0);
  EXPECT_EQ(lin.w_transv(-0.001), 2.0);
  lin.set_hz(0.002);
  EXPECT_EQ(lin.w_long(-0.002), 2.0);
  lin.set_hz(0.0);  // s = 0 still reads sample 0; any s < 0 is beyond the table
  EXPECT_EQ(lin.w_long(0.0), 1.0);
  EXPECT_EQ(lin.w_long(-1e-9), 0.0);
  lin.set_hz(NaN);
  EXPECT_EQ(lin.w_long(-1e-3), 0.0);
  EXPECT_EQ(lin.w_long(0.0), 1.0);
  EXPECT_EQ(lin.w_long(NaN), 0.0);

  Mesh1d five(5);
  five.data = {4.0, 1.0, 7.0, 2.0, 9.0};
  Wakefield_1d_CINT cub(five, 0.5);  // transverse table only
  EXPECT_NEAR(cub.w_transv(0.0), 4.0, 1e-12);  // the end samples are reproduced
  EXPECT_NEAR(cub.w_transv(-2.0), 9.0, 1e-12);
  EXPECT_NE(cub.w_transv(-1.0), 7.0);  // interior samples are smoothed
  EXPECT_EQ(cub.w_long(-0.5), 0.0);    // no longitudinal table
  EXPECT_EQ(Wakefield_1d_CINT().get_hz(), 0.001);
  EXPECT_EQ(Wakefield_1d_LINT(size_t(7)).get_nbins(), 7u);
  EXPECT_EQ(Wakefield_1d_LINT().get_nbins(), 63u);
}

// ---------------------------------------------------------------------------------------------
// The binned convolution

TEST(WakeConvolution, SampleLayoutAndCumulativeCharge)
{
  // A constant longitudinal wake turns the causal convolution into the charge ahead of each
  // bin plus half of the bin's own (its wake averaged over the half hat behind the charge), so
  // the tail reads the whole deposited charge less half of the tail node's: the deposit
  // conserves charge. A linear transverse wake -d has the bin wakes -l h, and -h/6 in bin 0.
  WakeConvolution conv;
  WakeFunctions wakes;
  wakes.w_long = [](double) { return 1.0; };
  wakes.w_x = [](double s) { return s; };
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> U(0.0, 50.0);
  Bunch6d b;
  for (int i = 0; i < 1000; ++i)
    b.get_particles().push_back(macro(U(rng), 0.0, 0.0, -1.0, 1e6 * (1 + i % 7)));
  b.get_particles()[0].t = 0.0;
  b.get_particles()[1].t = 50.0;  // the tail, at u = nbins exactly
  double q = 0.0, q_tail_node = 0.0;
  for (const Particle &p : b.get_particles()) {
    q += charge_pC(p);
    const double u = p.t * 63 / 50.0;
    if (u > 62.0)
      q_tail_node += charge_pC(p) * (u - 62.0);
  }
  MatrixNd F(b.size(), 3);
  const auto ext = conv.extent(b, ParticleSelector());
  EXPECT_EQ(ext.D, 50.0);
  conv.compute(F, b, ext, 63, wakes, "test");
  EXPECT_EQ(conv.charge_mesh.n, 128u);
  ASSERT_EQ(conv.wl_samples.size(), 128u);
  const double h = 50.0 / 63 / 1000;  // [m]
  for (size_t l = 0; l < 128; ++l) {
    EXPECT_NEAR(conv.wl_samples[l], l == 0 ? 0.5 : l <= 63 ? 1.0 : 0.0, 1e-12) << l;
    EXPECT_NEAR(conv.wx_samples[l], l == 0 ? -h / 6 : l <= 63 ? -double(l) * h : 0.0, 1e-12 * h * double(l + 1)) << l;
  }
  EXPECT_NEAR(F(1, 2), -(-1.0) * (q - q_tail_node / 2) * 1e-6, 1e-12 * std::abs(q * 1e-6));
}

namespace {
  // Force rows of an effect on the two-particle bunch head (bin 0) + tail (bin nbins).
  MatrixNd head_and_tail(CollectiveEffect &effect, const Particle &head, const Particle &tail)
  {
    MatrixNd F;
    effect.compute_force(F, bunch_of<Bunch6d>({head, tail}), 0.0, 0.0, ParticleSelector());
    return F;
  }
}

// The head feels only its own bin (the wake of bin 0, about half the wake just behind a
// charge); the tail feels the head's charge through the wake of bin nbins (the point wake
// averaged over that bin, by an independent quadrature) and its own bin.
TEST(WakeConvolution, HeadAndTailOfEachEffect)
{
  const Particle head = macro(0.0, 1.5, -0.5, -1.0, 2e9), tail = macro(3.0, 0.2, 0.1, -1.0, 1e9);
  const double qh = charge_pC(head), qt = charge_pC(tail), s = -3.0 / 1000;  // [m]
  const double Q = -1.0, tol = 1e-8;  // the bin wakes from closed forms, the reference by quadrature

  ShortRangeWakefield sr(0.004, 0.008, 0.0105);
  Mesh1d table(50);
  for (size_t i = 0; i < 50; ++i)
    table.data[i] = 1e3 * std::cos(0.1 * double(i)) + 50.0;
  Wakefield_1d_LINT tab(table, table, 1e-4);
  Wakefield_1d_CINT cub(table, table, 1e-4);  // cubic B-splines between the samples
  ResistiveWallWake rw(0.001, 1e6), carbon(0.05, 1e5);  // s0 = 17 um and 0.5 mm: bins of 0.05 mm
  struct Effect {
    CollectiveEffect *e;
    std::function<double(double)> wl, wt;
  } effects[] = {
      {&sr, [&](double x) { return sr.w_long(x); }, [&](double x) { return sr.w_transv(x); }},
      {&tab, [&](double x) { return tab.w_long(x); }, [&](double x) { return tab.w_transv(x); }},
      {&cub, [&](double x) { return cub.w_long(x); }, [&](double x) { return cub.w_transv(x); }},
      {&rw, [&](double x) { return rw.w_long(x); }, [&](double x) { return rw.w_transv(x); }},
      {&carbon, [&](double x) { return carbon.w_long(x); }, [&](double x) { return carbon.w_transv(x); }},
  };
  const double h = -s / 63;  // [m] bin width
  for (const Effect &e : effects) {
    const MatrixNd F = head_and_tail(*e.e, head, tail);
    const double step = e.e == &tab || e.e == &cub ? 1e-4 : 0.0;
    double l0 = hat_average(e.wl, 0, h, step), lD = hat_average(e.wl, 63, h, step);
    if (e.e == &rw || e.e == &carbon) {  // with the curvature terms: K[j] -= (e_j - 2 e_(j-1) + e_(j-2)) / (2 h^3)
      auto c = [&](size_t l) { return curvature_term(e.wl, l, h); };
      // less the jump J = w(0-) at s = 0 where the bins resolve its fall (share exp(-(h/s0)^2)):
      // a constant J h^3 / 6 in every e_l, which shows only at the charge's own node and the next
      const ResistiveWallWake &r = *static_cast<ResistiveWallWake *>(e.e);
      const double s0 = std::cbrt(std::pow(r.get_radius(), 2) / (376.730313409876 / 2 * r.get_conductivity()));
      const double e_jump = std::exp(-(h / s0) * (h / s0)) * 2 * e.wl(0.0) * h * h * h / 6;
      l0 -= (c(0) - e_jump) / (2 * h * h * h);
      lD -= (c(63) - 2 * c(62) + c(61)) / (2 * h * h * h);
    }
    const double t0 = hat_average(e.wt, 0, h, step), tD = hat_average(e.wt, 63, h, step);
    const double Vt = qh * lD + qt * l0, Vh = qh * l0;
    EXPECT_NEAR(F(0, 2), -Q * Vh * 1e-6, tol * std::abs(Vh));
    EXPECT_NEAR(F(1, 2), -Q * Vt * 1e-6, tol * std::abs(Vt));
    // (the transforms leave round-off of the order of the largest potential)
    EXPECT_NEAR(F(0, 0), -Q * qh * head.x * t0 * 1e-6, tol * std::abs(qh * (t0 + tD)));
    EXPECT_NEAR(F(1, 0), -Q * (qh * head.x * tD + qt * tail.x * t0) * 1e-6, tol * std::abs(qh * tD));
    EXPECT_NEAR(F(1, 1), -Q * (qh * head.y * tD + qt * tail.y * t0) * 1e-6, tol * std::abs(qh * tD));
  }
  // Long-range modes: only dipole moments act (their own bin's a little), polarised at 90 deg.
  MatrixNd A(1, 1), f1(1, 1), Qm(1, 1), pol(1, 1);
  A << 100.0;
  f1 << 30.0;
  Qm << 50.0;
  pol << 90.0;
  LongRangeWakefield lr(A, f1, Qm, pol, 0.0, 1.0);
  const MatrixNd F = head_and_tail(lr, head, tail);
  auto wy = [&lr](double x) { return lr.w_y(x); };
  const double y0 = hat_average(wy, 0, h), yD = hat_average(wy, 63, h);
  EXPECT_NEAR(F(0, 1), -Q * qh * head.y * y0 * 1e-6, tol * std::abs(qh * yD));
  EXPECT_NEAR(F(0, 0), 0.0, 1e-12 * std::abs(F(1, 1)));  // round-off of the transforms
  EXPECT_EQ(F(0, 2), 0.0);
  EXPECT_NEAR(F(1, 1), -Q * (qh * head.y * yD + qt * tail.y * y0) * 1e-6, tol * std::abs(qh * yD));
  EXPECT_NEAR(F(1, 0), 0.0, 1e-12 * std::abs(F(1, 1)));
  EXPECT_EQ(F(1, 2), 0.0);
}

// Lone particles, single positions, rejected particles and bin counts.
TEST(WakeConvolution, DegenerateBunches)
{
  ShortRangeWakefield sr(0.004, 0.008, 0.0105);
  MatrixNd F;
  sr.compute_force(F, Bunch6d(), 0.0, 0.0, ParticleSelector());
  EXPECT_EQ(F.rows(), 0);
  EXPECT_EQ(F.cols(), 3);

  // One accepted particle, or several at one time: the halved self-wake of the accepted charge.
  const Particle p = macro(1.0, 2.0, 3.0, -1.0, 1e9);
  const double w0 = sr.w_long(0.0);
  sr.compute_force(F, bunch_of<Bunch6d>({p}), 0.0, 0.0, ParticleSelector());
  EXPECT_NEAR(F(0, 2), charge_pC(p) * w0 * 1e-6, 1e-12);
  EXPECT_EQ(F(0, 0), 0.0);
  Particle lost = macro(7.0, 0.0, 0.0, -1.0, 5e9);
  lost.lost_at(0.0);
  sr.compute_force(F, bunch_of<Bunch6d>({p, p, lost}), 0.0, 0.0, ParticleSelector());
  EXPECT_NEAR(F(0, 2), 2 * charge_pC(p) * w0 * 1e-6, 1e-12);
  EXPECT_EQ(F(1, 2), F(0, 2));
  EXPECT_EQ(F.row(2).norm(), 0.0);
  sr.compute_force(F, bunch_of<Bunch6d>({lost}), 0.0, 0.0, ParticleSelector());
  EXPECT_EQ(F.row(0).norm(), 0.0);

  // A rejected particle loads nothing: the others feel what they feel without it.
  const Particle a = macro(0.0, 1.0), b = macro(2.0, -1.0);
  MatrixNd G;
  Particle far = macro(1.0, 9.0, 9.0, -1.0, 1e12);
  far.lost_at(0.0);
  sr.compute_force(F, bunch_of<Bunch6d>({a, far, b}), 0.0, 0.0, ParticleSelector());
  sr.compute_force(G, bunch_of<Bunch6d>({a, b}), 0.0, 0.0, ParticleSelector());
  EXPECT_EQ(F.row(1).norm(), 0.0);
  EXPECT_EQ(F.row(0), G.row(0));
  EXPECT_EQ(F.row(2), G.row(1));

  // No bins: one error line, zero rows.
  sr.set_nbins(0);
  std::string line = error_line_of([&] { sr.compute_force(F, bunch_of<Bunch6d>({a, b}), 0.0, 0.0, ParticleSelector()); });
  EXPECT_EQ(line, "error: ShortRangeWakefield::compute_force: the number of bins must be positive\n");
  EXPECT_EQ(F.norm(), 0.0);
  // Bins beyond the memory: refused before anything is allocated, naming the call and nbins.
  for (size_t n : {std::numeric_limits<size_t>::max(), size_t(1) << 40}) {
    sr.set_nbins(n);
    try {
      sr.compute_force(F, bunch_of<Bunch6d>({a, b}), 0.0, 0.0, ParticleSelector());
      ADD_FAILURE() << n;
    } catch (const std::bad_alloc &e) {
      EXPECT_EQ(std::string(e.what()).rfind("ShortRangeWakefield::compute_force: 'nbins' = " + std::to_string(n), 0), 0u)
          << e.what();
    }
  }
}

// Results do not depend on the number of worker threads.
TEST(WakeConvolution, IndependentOfThreadCount)
{
  const Bunch6d b = gaussian_bunch(20000, 1.0, 0.5, 11);
  ResistiveWallWake rw(0.002, 5.8e7);
  rw.set_nbins(200);
  const size_t saved = Quolvar::number_of_threads;
  MatrixNd F1, F4;
  Quolvar::number_of_threads = 1;
  rw.compute_force(F1, b, 0.0, 0.0, ParticleSelector());
  Quolvar::number_of_threads = 4;
  rw.compute_force(F4, b, 0.0, 0.0, ParticleSelector());
  Quolvar::number_of_threads = saved;
  EXPECT_LE((F1 - F4).norm(), 1e-12 * F1.norm());
}

// The same bits on 1, 2 and 3 threads: the accepted charge (which the single-bin self-wake of a
// bunch at one position uses directly) and the force rows of the binned wakes, for bunches of
// charges spread over six decades, so that any regrouping of a sum shows in its last bits.
TEST(WakeConvolution, SameBitsOnAnyNumberOfThreads)
{
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> decades(0.0, 6.0);
  Bunch6d point, spread = gaussian_bunch(30001, 1.0, 0.5, 13);
  for (int i = 0; i < 30001; ++i)
    point.get_particles().push_back(macro(2.0, 0.1, 0.0, -1.0, std::pow(10.0, decades(rng))));
  for (Particle &p : spread.get_particles())
    p.N = std::pow(10.0, decades(rng));
  ShortRangeWakefield sr(0.004, 0.008, 0.0105);
  ResistiveWallWake rw(0.002, 5.8e7);
  rw.set_nbins(200);
  const size_t saved = Quolvar::number_of_threads;
  for (const Bunch6d *b : {&point, &spread}) {
    std::vector<double> charge;
    std::vector<MatrixNd> Fsr, Frw;
    for (size_t threads : {size_t(1), size_t(2), size_t(3)}) {
      Quolvar::number_of_threads = threads;
      WakeConvolution conv;
      charge.push_back(conv.extent(*b, ParticleSelector()).charge);
      Fsr.emplace_back();
      Frw.emplace_back();
      sr.compute_force(Fsr.back(), *b, 0.0, 0.0, ParticleSelector());
      rw.compute_force(Frw.back(), *b, 0.0, 0.0, ParticleSelector());
    }
    Quolvar::number_of_threads = saved;
    ASSERT_NE(Fsr[0].norm(), 0.0);
    for (size_t k = 1; k < 3; ++k) {
      EXPECT_EQ(charge[k], charge[0]) << k + 1 << " threads";
      EXPECT_TRUE(Fsr[k] == Fsr[0]) << k + 1 << " threads";
      EXPECT_TRUE(Frw[k] == Frw[0]) << k + 1 << " threads";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Taper and cells

namespace {
  // An effect attached to a drift of the given length [m]; returns the bound clone.
  template <class E>
  std::shared_ptr<E> attached(std::shared_ptr<Element> &element, const E &effect)
  {
    element->add_collective_effect(std::make_shared<E>(effect));
    return std::dynamic_pointer_cast<E>(element->get_collective_effects().back());
  }
}

TEST(StructureTaper, ExitGeometryMiddleOfZeroSpanAndCells)
{
  VectorNd a(2), g(2), L(2);
  a << 0.0045, 0.0030;
  g << 0.008, 0.009;
  L << 0.0105, 0.0105;
  ShortRangeWakefield taper(a, g, L, 5);
  Quolvar::rng_set_seed(42);
  taper.scatter_cells(2.0, 4.0);

  // At the exit: the exit geometry and the last cell's offset as the source offset.
  std::shared_ptr<Element> drift = std::make_shared<Drift>(2.0);
  auto on_drift = attached(drift, taper);
  EXPECT_EQ(on_drift->get_dx_cells(), taper.get_dx_cells());  // the clone keeps the offsets
  const Particle head = macro(0.0), tail = macro(1.0);
  MatrixNd F;
  on_drift->compute_force(F, bunch_of<Bunch6d>({head, tail}), 2000.0, 0.0, ParticleSelector());
  const ShortRangeWakefield exit(0.0030, 0.009, 0.0105);
  EXPECT_NEAR(on_drift->w_long(-1e-3), exit.w_long(-1e-3), 1e-12 * exit.w_long(-1e-3));
  const double x_off = taper.get_dx_cells()[4], y_off = taper.get_dy_cells()[4];
  const double qh = charge_pC(head), h = 1e-3 / 63;  // [m] bin width
  // the tail reads the head through the wake of the last bin (the transverse wake averaged over
  // that bin) and its own charge, of the same size and offset from the cell, through bin 0
  auto tail_wake = [h](const ShortRangeWakefield &w) {
    auto wt = [&w](double x) { return w.w_transv(x); };
    return hat_average(wt, 63, h) + hat_average(wt, 0, h);
  };
  EXPECT_NEAR(F(1, 0), (qh * (0 - x_off) * tail_wake(exit)) * 1e-6, 1e-8 * std::abs(F(1, 0)));
  EXPECT_NEAR(F(1, 1), (qh * (0 - y_off) * tail_wake(exit)) * 1e-6, 1e-8 * std::abs(F(1, 1)));
  // Before the entrance: the entrance geometry (clamped) and the first cell.
  on_drift->compute_force(F, bunch_of<Bunch6d>({head, tail}), -500.0, 0.0, ParticleSelector());
  const ShortRangeWakefield entrance(0.0045, 0.008, 0.0105);
  EXPECT_NEAR(on_drift->w_long(-1e-3), entrance.w_long(-1e-3), 1e-12 * entrance.w_long(-1e-3));
  EXPECT_NEAR(F(1, 0), (qh * -taper.get_dx_cells()[0] * tail_wake(entrance)) * 1e-6, 1e-8 * std::abs(F(1, 0)));

  // A span of zero length (an element without length): the mean geometry and the middle cell.
  std::shared_ptr<Element> marker = std::make_shared<Drift>(0.0);
  auto on_marker = attached(marker, taper);
  on_marker->compute_force(F, bunch_of<Bunch6d>({head, tail}), 0.0, 0.0, ParticleSelector());
  const ShortRangeWakefield mean(0.00375, 0.0085, 0.0105);
  EXPECT_NEAR(on_marker->w_long(-1e-3), mean.w_long(-1e-3), 1e-12 * mean.w_long(-1e-3));
  EXPECT_NEAR(F(1, 0), (qh * -taper.get_dx_cells()[2] * tail_wake(mean)) * 1e-6, 1e-8 * std::abs(F(1, 0)));
}

TEST(StructureTaper, ScatterDrawsAllXBeforeYAndOwnerOnlyForSeveralCells)
{
  VectorNd a(2), g(2), L(2);
  a << 0.004, 0.003;
  g << 0.008, 0.008;
  L << 0.01, 0.01;
  ShortRangeWakefield w(a, g, L, 3);
  Quolvar::rng_set_seed(7);
  double U[6];
  for (double &u : U)
    u = Quolvar::rng_uniform(0.0, 1.0);
  Quolvar::rng_set_seed(7);
  w.scatter_cells(1.0, 10.0);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(w.get_dx_cells()[i], (U[i] - 0.5) * 1.0);
    EXPECT_EQ(w.get_dy_cells()[i], (U[3 + i] - 0.5) * 10.0);
  }
  MatrixNd F;
  const Bunch6d two = bunch_of<Bunch6d>({macro(0.0), macro(1.0)});
  EXPECT_THROW(w.compute_force(F, two, 0.0, 0.0, ParticleSelector()), std::logic_error);
  EXPECT_NO_THROW(w.compute_force(F, Bunch6d(), 0.0, 0.0, ParticleSelector()));
  ShortRangeWakefield one(a, g, L, 1);
  EXPECT_NO_THROW(one.compute_force(F, two, 0.0, 0.0, ParticleSelector()));
  EXPECT_THROW(ShortRangeWakefield(VectorNd::Ones(1), g, L, 2), std::invalid_argument);
  EXPECT_THROW(ShortRangeWakefield(a, g, L, 0), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Trains

namespace {
  // Two bunches 10 mm/c apart; bunch 0 offset by (1, -2) mm.
  Beam two_bunches()
  {
    Beam beam;
    beam.append(bunch_of<Bunch6d>({macro(0.0, 1.0, -2.0), macro(0.5, 1.0, -2.0)}));
    beam.append(bunch_of<Bunch6d>({macro(10.0, 0.3), macro(10.5, -0.3)}));
    return beam;
  }
}

TEST(WakeTrains, BunchToBunchAndOwnWakes)
{
  const Beam beam = two_bunches();
  const double q0 = 2 * charge_pC(beam[0].get_particles()[0]), Q = -1.0;
  std::valarray<MatrixNd> F;

  // Resistive wall: own wake plus the centroid wake of the bunch ahead.
  ResistiveWallWake rw(0.005, 5.8e7);
  rw.compute_force(F, beam, 0.0, 0.0, ParticleSelector());
  MatrixNd own0, own1;
  rw.compute_force(own0, beam[0], 0.0, 0.0, ParticleSelector());
  rw.compute_force(own1, beam[1], 0.0, 0.0, ParticleSelector());
  EXPECT_EQ(F[0], own0);
  for (int k = 0; k < 2; ++k) {
    const double s = (0.25 - beam[1].get_particles()[k].t) / 1000;
    EXPECT_NEAR(F[1](k, 0) - own1(k, 0), -Q * q0 * 1.0 * rw.w_transv(s) * 1e-6, 1e-12);
    EXPECT_NEAR(F[1](k, 1) - own1(k, 1), -Q * q0 * -2.0 * rw.w_transv(s) * 1e-6, 1e-12);
    EXPECT_NEAR(F[1](k, 2) - own1(k, 2), -Q * q0 * rw.w_long(s) * 1e-6, 1e-9 * std::abs(own1(k, 2)));
  }

  // Tabulated: likewise its own wake plus the centroid wake of the bunch ahead.
  Mesh1d table(101);
  for (size_t i = 0; i < 101; ++i)
    table.data[i] = 100.0 - double(i);
  Wakefield_1d_LINT tab(table, table, 1e-4);
  tab.compute_force(F, beam, 0.0, 0.0, ParticleSelector());
  tab.compute_force(own0, beam[0], 0.0, 0.0, ParticleSelector());
  tab.compute_force(own1, beam[1], 0.0, 0.0, ParticleSelector());
  EXPECT_EQ(F[0], own0);
  for (int k = 0; k < 2; ++k) {
    const double s = (0.25 - beam[1].get_particles()[k].t) / 1000;
    EXPECT_NEAR(F[1](k, 0) - own1(k, 0), -Q * q0 * tab.w_transv(s) * 1e-6, 1e-12);
    EXPECT_NEAR(F[1](k, 2) - own1(k, 2), -Q * q0 * tab.w_long(s) * 1e-6, 1e-12);
  }
  // A source whose particles are all lost is skipped.
  Beam dead = beam;
  for (Particle &p : dead[0].get_particles())
    p.lost_at(0.0);
  tab.compute_force(F, dead, 0.0, 0.0, ParticleSelector());
  EXPECT_EQ(F[1], own1);
  // One bunch: exactly the per-bunch result.
  tab.compute_force(F, Beam(beam[1]), 0.0, 0.0, ParticleSelector());
  MatrixNd single;
  tab.compute_force(single, beam[1], 0.0, 0.0, ParticleSelector());
  EXPECT_EQ(F[0], single);
}

// A long-range dipole mode kicks a particle behind an offset bunch by
// A exp(-pi |s| / (Q lambda)) sin(2 pi s / lambda): opposite signs at lambda/4 and 3 lambda/4.
TEST(WakeTrains, LongRangeKickChangesSignOverHalfAWavelength)
{
  MatrixNd A(3, 1), f1(3, 1), Q(3, 1);
  A << 1.0, 250.0, 1.0;  // only the middle row is used, at S = L/2
  f1 << 12.0, 12.0, 12.0;
  Q << 300.0, 300.0, 300.0;
  std::shared_ptr<Element> drift = std::make_shared<Drift>(3.0);
  auto lr = attached(drift, LongRangeWakefield(A, f1, Q));
  const double lambda_mm = 1000 * clight / 12e9, x0 = 0.7;
  Beam beam;
  beam.append(bunch_of<Bunch6d>({macro(0.0, x0), macro(0.0, x0)}));
  beam.append(bunch_of<Bunch6d>({macro(lambda_mm / 4), macro(3 * lambda_mm / 4)}));
  std::valarray<MatrixNd> F;
  lr->compute_force(F, beam, 1500.0, 0.0, ParticleSelector());
  const double q0 = 2 * charge_pC(beam[0].get_particles()[0]);
  for (int k = 0; k < 2; ++k) {
    const double s = -beam[1].get_particles()[k].t / 1000;  // [m]
    const double w = 250.0 * std::exp(pi * s / (300.0 * lambda_mm / 1000)) * std::sin(2 * pi * s / (lambda_mm / 1000));
    EXPECT_NEAR(F[1](k, 0), q0 * x0 * w * 1e-6, 1e-9 * std::abs(q0 * x0 * w * 1e-6));
    EXPECT_NEAR(F[1](k, 1), 0.0, 1e-20);
  }
  EXPECT_LT(F[1](0, 0) * F[1](1, 0), 0.0);
  EXPECT_EQ(F[0].norm(), 0.0);
  // The owner destroyed: refused for trains and bunches of two, not for a lone particle.
  drift.reset();
  EXPECT_THROW(lr->compute_force(F, beam, 0.0, 0.0, ParticleSelector()), std::logic_error);
  MatrixNd G;
  EXPECT_NO_THROW(lr->compute_force(G, bunch_of<Bunch6d>({macro(0.0)}), 0.0, 0.0, ParticleSelector()));
}

// Tracking through a drift with collective-effect steps: the trailing bunch of an offset train
// is deflected, the leading one not; time-based trains go bunch by bunch.
TEST(WakeTrains, TrackingThroughADrift)
{
  MatrixNd A(1, 1), f1(1, 1), Q(1, 1);
  A << 1e4;
  f1 << 12.0;
  Q << 300.0;
  auto drift = std::make_shared<Drift>(1.0);
  drift->set_cfx_nsteps(4);
  drift->add_collective_effect(std::make_shared<LongRangeWakefield>(A, f1, Q));
  const double lambda_mm = 1000 * clight / 12e9;
  Beam beam;
  beam.append(bunch_of<Bunch6d>({macro(0.0, 1.0), macro(0.0, 1.0)}));
  beam.append(bunch_of<Bunch6d>({macro(lambda_mm / 4), macro(lambda_mm / 4)}));
  drift->track_beam(beam);
  EXPECT_EQ(beam[0].get_particles()[0].xp, 0.0);
  EXPECT_NE(beam[1].get_particles()[0].xp, 0.0);

  // Refusal of time-based bunches: zero forces, one line per run of identical lines.
  LongRangeWakefield lr(A, f1, Q);
  BeamT train;
  Bunch6dT bt(size_t(3));
  train.append(bt);
  train.append(bt);
  std::valarray<MatrixNd> F;
  const std::string err = captured_errors([&] { lr.compute_force(F, train, 1.0, ParticleSelector()); });
  EXPECT_EQ(err, "error: Long-range wakefields cannot be used with Bunch6dT\n");
  ASSERT_EQ(F.size(), 2u);
  EXPECT_EQ(F[1].rows(), 3);
  EXPECT_EQ(F[1].norm(), 0.0);

  // Tabulated wake on a time-based train: each bunch its own wake (the default train form).
  Mesh1d table(11);
  for (size_t i = 0; i < 11; ++i)
    table.data[i] = 10.0 - double(i);
  Wakefield_1d_LINT tab(table, table, 1e-3);
  BeamT tt;
  Bunch6dT b1(size_t(2));
  for (size_t i = 0; i < 2; ++i) {
    ParticleT &p = b1.get_particles()[i];
    p.mass = Quolvar::electronmass;
    p.Q = -1.0;
    p.N = 1e9;
    p.Pz = 100.0;
    // 3 mm/c behind the head as the particles pass a plane: beta 3 mm apart at one instant
    p.Z = -3.0 * double(i) * 100.0 / std::hypot(100.0, Quolvar::electronmass);
  }
  tt.append(b1);
  Bunch6dT b2 = b1;
  for (ParticleT &p : b2.get_particles())
    p.Z -= 100.0;
  tt.append(b2);
  tab.compute_force(F, tt, 1.0, ParticleSelector());
  MatrixNd own;
  tab.compute_force(own, b1, 1.0, ParticleSelector());
  EXPECT_EQ(F[0], own);
  // the same shape 100 mm behind: the same own wake (to the rounding of its length, taken from
  // coordinates 100 mm farther out), nothing from ahead
  EXPECT_LT((F[1] - own).cwiseAbs().maxCoeff(), 1e-15);
  const double qh = 1e9 * -1.0 / Quolvar::pC;
  // The tail: the head's charge through the linear table at 3 mm (a hat average of a linear wake
  // is its value), and its own bin's share, the wake 10 - d / hz averaged over the half hat
  // behind the charge: 10 / 2 - (h / hz) / 6 with h / hz = 3 / 63.
  EXPECT_NEAR(own(1, 2), (qh * tab.w_long(-3e-3) + qh * (5.0 - 1.0 / 126)) * 1e-6, 1e-12);
}

// Through a drift with collective-effect steps, under every wake: a bunch leading a train of 2 or
// 3 tracks bit for bit as it does alone (its own wake is kept in trains, nothing acts from behind),
// and a trailing bunch behind an on-axis leader gets its own transverse wake as it would alone
// (an on-axis source gives no dipole kick) and is deflected once the leader is offset.
struct TrainCase {
  const char *name;
  std::function<std::shared_ptr<CollectiveEffect>()> make;
};
class WakesInTrains : public ::testing::TestWithParam<TrainCase> {};
TEST_P(WakesInTrains, LeadingBunchAsAloneAndOwnWakeOfEveryBunch)
{
  const TrainCase &c = GetParam();
  auto drift = std::make_shared<Drift>(1.0);
  drift->set_cfx_nsteps(3);
  drift->add_collective_effect(c.make());
  const Bunch6d lead = bunch_of<Bunch6d>({macro(0.0, 0.5, 0.2), macro(0.4, 0.6, 0.1), macro(0.7, 0.4, 0.3)});
  Bunch6d trail = bunch_of<Bunch6d>({macro(10.0, 0.3, -0.2), macro(10.3, 0.5), macro(10.6, 0.2, 0.1)});
  Beam alone(lead);
  drift->track_beam(alone);
  for (const size_t n : {size_t(2), size_t(3)}) {
    Beam train(lead);
    for (size_t b = 1; b < n; ++b) {
      Bunch6d behind = trail;
      for (Particle &p : behind.get_particles())
        p.t += 10.0 * double(b - 1);
      train.append(behind);
    }
    drift->track_beam(train);
    for (size_t k = 0; k < 3; ++k) {
      const Particle &p = train[0].get_particles()[k], &q = alone[0].get_particles()[k];
      EXPECT_EQ(p.xp, q.xp) << c.name << ", train of " << n;
      EXPECT_EQ(p.yp, q.yp) << c.name << ", train of " << n;
      EXPECT_EQ(p.Pc, q.Pc) << c.name << ", train of " << n;
    }
  }
  ASSERT_NE(alone[0].get_particles()[2].xp, 0.0) << c.name;  // the own wake acts
  if (std::string(c.name) == "LongRange")  // no longitudinal force: the kicks turn the momentum
    for (const Particle &p : alone[0].get_particles())
      EXPECT_EQ(p.Pc, 100.0);
  // the force tables: a trailing bunch's transverse forces behind an on-axis leader are its own
  Bunch6d centred = lead;
  for (Particle &p : centred.get_particles())
    p.x = p.y = 0.0;
  Beam pair(centred);
  pair.append(trail);
  std::valarray<MatrixNd> F;
  MatrixNd own;
  auto effect = drift->get_collective_effects()[0];
  effect->compute_force(F, pair, 500.0, 250.0, ParticleSelector());
  effect->compute_force(own, trail, 500.0, 250.0, ParticleSelector());
  ASSERT_EQ(F.size(), 2u);
  for (Eigen::Index k = 0; k < 3; ++k)
    for (Eigen::Index col : {0, 1})
      EXPECT_EQ(F[1](k, col), own(k, col)) << c.name << " particle " << k;
}
INSTANTIATE_TEST_SUITE_P(Wakes, WakesInTrains, ::testing::Values(
  TrainCase{"ShortRange", [] { return std::make_shared<ShortRangeWakefield>(3e-3, 4e-3, 5e-3); }},
  TrainCase{"ResistiveWall", [] { return std::make_shared<ResistiveWallWake>(0.002, 1e6); }},
  TrainCase{"Tabulated", [] {
    Mesh1d table(2001);
    for (size_t i = 0; i < 2001; ++i)
      table.data[i] = 50.0 * std::cos(1e-2 * double(i));
    return std::make_shared<Wakefield_1d_LINT>(table, table, 1e-5);
  }},
  TrainCase{"LongRange", [] {
    MatrixNd A(1, 1), f1(1, 1), Q(1, 1);
    A << 1000.0;
    f1 << 1.3;
    Q << 1e5;
    return std::make_shared<LongRangeWakefield>(A, f1, Q);
  }}),
  [](const testing::TestParamInfo<TrainCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Loss factors of Gaussian bunches

struct LossCase {
  const char *name;
  double sigma_t;  // [mm/c] rms bunch length
};
class GaussianLoss : public ::testing::TestWithParam<LossCase> {};

// The mean longitudinal force on a Gaussian bunch is -Q q k with k the loss factor of the wake
// for that shape, and the mean dipole force -Q q x0 k_T; the tolerance covers the binning
// (400 bins over about 9 sigma, a bin well below the decay lengths s0L and s0 of 0.5 mm: the
// square-root cusp of the wakes at s = 0 makes the error fall as the bin width to the 1.5) and the
// sampling noise of 4e5 particles.
TEST_P(GaussianLoss, MeanForcesAreTheLossFactors)
{
  const LossCase c = GetParam();
  const double x0 = 0.8;  // [mm]
  const Bunch6d b = gaussian_bunch(400000, c.sigma_t, x0, 5);
  double q = 0.0;
  for (const Particle &p : b.get_particles())
    q += charge_pC(p);
  const double sigma = c.sigma_t / 1000;  // [m]
  ShortRangeWakefield sr(0.004, 0.008, 0.0105);
  ResistiveWallWake rw(0.05, 1e5);  // s0 = 0.5 mm
  struct Item {
    CollectiveEffect *e;
    std::function<double(double)> wl, wt;
  } items[] = {{&sr, [&](double s) { return sr.w_long(s); }, [&](double s) { return sr.w_transv(s); }},
               {&rw, [&](double s) { return rw.w_long(s); }, [&](double s) { return rw.w_transv(s); }}};
  for (Item &it : items) {
    if (auto *s = dynamic_cast<ShortRangeWakefield *>(it.e))
      s->set_nbins(400);
    if (auto *r = dynamic_cast<ResistiveWallWake *>(it.e))
      r->set_nbins(400);
    MatrixNd F;
    it.e->compute_force(F, b, 0.0, 0.0, ParticleSelector());
    const double k = gaussian_loss_factor(it.wl, sigma), kT = gaussian_loss_factor(it.wt, sigma);
    const double Fz = F.col(2).mean(), Fx = F.col(0).mean(), Q = -1.0;
    EXPECT_NEAR(Fz / (-Q * q * k * 1e-6), 1.0, 5e-3) << c.name;
    EXPECT_NEAR(Fx / (-Q * q * x0 * kT * 1e-6), 1.0, 5e-3) << c.name;
  }
}
INSTANTIATE_TEST_SUITE_P(Bunches, GaussianLoss, ::testing::Values(
    LossCase{"short", 0.2}, LossCase{"long", 1.0}));

// ---------------------------------------------------------------------------------------------
// Convergence of the binned wakes in the bin count

namespace {
  // Quiet Gaussian bunch: n particles at the quantiles (i + 1/2) / n of a Gaussian of rms
  // sigma_t [mm/c], all at the offset x0 [mm], 1e10 electrons in all. Without sampling noise,
  // the mean forces differ from those of the continuous Gaussian only by the binning and by
  // the cut of the tails beyond 4 sigma (a few 1e-5).
  Bunch6d quiet_gaussian(size_t n, double sigma_t, double x0)
  {
    Bunch6d b;
    for (size_t i = 0; i < n; ++i)
      b.get_particles().push_back(macro(sigma_t * gsl_cdf_ugaussian_Pinv((double(i) + 0.5) / double(n)), x0, 0.0,
                                        -1.0, 1e10 / double(n)));
    return b;
  }

  // Loss factor of a point wake w(s) [per pC] for a Gaussian of rms sigma [m], by GSL's adaptive
  // quadrature of w(-d) exp(-d^2 / (4 sigma^2)) / (2 sigma sqrt(pi)) over d >= 0, in pieces
  // that double from the wake's own length scale `scale` [m] up to 14 sigma; a table's wake
  // (step > 0 [m], up to `reach` [m]) interval by interval between its samples.
  double loss_factor_by_quadrature(const std::function<double(double)> &w, double sigma, double scale,
                                   double step = 0.0, double reach = 0.0)
  {
    struct P { const std::function<double(double)> *w; double sigma; } p{&w, sigma};
    gsl_function f;
    f.function = [](double d, void *v) {
      const P &q = *static_cast<P *>(v);
      return (*q.w)(-d) * std::exp(-d * d / (4 * q.sigma * q.sigma)) / (2 * q.sigma * std::sqrt(pi));
    };
    f.params = &p;
    gsl_integration_workspace *ws = gsl_integration_workspace_alloc(2000);
    const double end = step > 0.0 ? std::min(14 * sigma, reach) : 14 * sigma;
    double sum = 0.0, lo = 0.0, hi = std::min(step > 0.0 ? step : scale, end);
    for (size_t i = 1; lo < end; ++i) {
      double result, error;
      gsl_integration_qag(&f, lo, hi, 0.0, 1e-10, 2000, GSL_INTEG_GAUSS21, ws, &result, &error);
      sum += result;
      lo = hi;
      hi = std::min(step > 0.0 ? double(i + 1) * step : 2 * hi, end);
    }
    gsl_integration_workspace_free(ws);
    return sum;
  }

  // Mean longitudinal and horizontal forces [MeV/m] of a bunch under an effect, divided by the
  // loss and kick factors k, kT: 1 when the binned convolution gives the continuous answer.
  std::pair<double, double> loss_and_kick_ratios(CollectiveEffect &e, const Bunch6d &b, double x0, double k, double kT)
  {
    MatrixNd F;
    e.compute_force(F, b, 0.0, 0.0, ParticleSelector());
    double q = 0.0;
    for (const Particle &p : b.get_particles())
      q += charge_pC(p);
    const double Q = -1.0;
    return {F.col(2).mean() / (-Q * q * k * 1e-6), F.col(0).mean() / (-Q * q * x0 * kT * 1e-6)};
  }
}

namespace {
  // Loss factor [V/(pC m)] of a Gaussian bunch of rms length sigma [m] in a round pipe of radius b
  // [m] and conductivity sg [S/m], from the pipe's impedance (the wall's surface impedance
  // (1 - i) sqrt(omega mu0 / (2 sg)) with the pipe's inductive term):
  //   Re Z / L = (Z0 / (2 pi b)) A / (A^2 + (A - k b / 2)^2),  A = b / sqrt(s0^3 k),
  //   k_loss = (c / pi) int_0^inf Re Z(k) exp(-k^2 sigma^2) dk,
  // which for s0 << sigma is Gamma(3/4) c sqrt(Z0 / (2 sg)) / (4 pi^2 b sigma^(3/2)).
  double resistive_wall_loss_factor(double b, double sg, double sigma)
  {
    constexpr double Z0 = 376.730313409876, c = 299792458.0;
    struct P { double b, s0c, sigma; } p{b, b * b / (Z0 / 2 * sg), sigma};
    gsl_function f;
    f.function = [](double x, void *v) {  // x = k sigma
      const P &q = *static_cast<P *>(v);
      const double k = x / q.sigma;
      if (!(k > 0.0))
        return 0.0;
      const double A = q.b / std::sqrt(q.s0c * k), B = A - k * q.b / 2;
      return Z0 / (2 * pi * q.b) * A / (A * A + B * B) * std::exp(-x * x) / q.sigma;
    };
    f.params = &p;
    gsl_integration_workspace *ws = gsl_integration_workspace_alloc(2000);
    double result, error;
    gsl_integration_qagiu(&f, 0.0, 0.0, 1e-11, 2000, ws, &result, &error);
    gsl_integration_workspace_free(ws);
    return c / pi * result * 1e-12;
  }
}

struct PipeLossCase {
  double b;        // [m] copper pipe radius
  double sigma_z;  // [mm] rms bunch length
};
class ResistiveWallLoss : public ::testing::TestWithParam<PipeLossCase> {};

// Mean energy loss of a Gaussian bunch in a copper pipe against the loss factor from the
// impedance, and the dipole kick against the kick factor of the point wake (the wake's spike is
// s0 = 13 um or 21 um long, from a tenth of a bin to a thousandth of one). The bin wakes with their
// curvature term make both second order in the bin width h = 8 sigma / nbins: the loss is within
// 0.3 % at the default bins and its error falls by about 4 per halving of h (between 3 and 5.5,
// the terms of higher order still showing at 32 bins); the kick, whose wake is integrable at
// s = 0, within 0.3 % too.
TEST_P(ResistiveWallLoss, MeanForcesConvergeAsTheSquareOfTheBinWidth)
{
  const PipeLossCase c = GetParam();
  const double x0 = 0.5;  // [mm]
  const Bunch6d b = quiet_gaussian(20000, c.sigma_z, x0);
  ResistiveWallWake rw(c.b, "copper");
  const double s0 = std::cbrt(c.b * c.b / (376.730313409876 / 2 * 5.8e7)), sigma = c.sigma_z / 1000;
  const double k = resistive_wall_loss_factor(c.b, 5.8e7, sigma);
  // the point wake and the impedance agree (the quadrature of the wake to 1e-6)
  EXPECT_NEAR(loss_factor_by_quadrature([&](double s) { return rw.w_long(s); }, sigma, s0) / k, 1.0, 1e-6);
  const double kT = loss_factor_by_quadrature([&](double s) { return rw.w_transv(s); }, sigma, s0);
  std::vector<double> err;
  for (size_t n : {32, 63, 126}) {
    rw.set_nbins(n);
    const auto [loss, kick] = loss_and_kick_ratios(rw, b, x0, k, kT);
    err.push_back(loss - 1.0);
    if (n == 63) {
      EXPECT_NEAR(loss, 1.0, 3e-3) << "b " << c.b << " sigma_z " << c.sigma_z;
      EXPECT_NEAR(kick, 1.0, 3e-3) << "b " << c.b << " sigma_z " << c.sigma_z;
    }
  }
  for (size_t i = 0; i + 1 < err.size(); ++i) {
    if (std::fabs(err[i + 1]) < 1e-4)
      continue;  // bins that resolve the spike (h < s0) take its jump whole: no h^2 term of its own
    EXPECT_GT(std::fabs(err[i] / err[i + 1]), 3.0) << "b " << c.b << " sigma_z " << c.sigma_z << " step " << i;
    EXPECT_LT(std::fabs(err[i] / err[i + 1]), 5.5) << "b " << c.b << " sigma_z " << c.sigma_z << " step " << i;
  }
}
INSTANTIATE_TEST_SUITE_P(CopperPipes, ResistiveWallLoss, ::testing::Values(
    PipeLossCase{0.005, 1.0}, PipeLossCase{0.005, 10.0}, PipeLossCase{0.010, 1.0}, PipeLossCase{0.010, 10.0},
    PipeLossCase{0.005, 0.1}, PipeLossCase{0.010, 100.0}));

namespace {
  // The classic long-range wakes of a round resistive pipe, -(c / (pi b^3)) sqrt(Z0 / (pi sigma d))
  // [V/(C m^2)] and -(Z0 c / (4 pi sqrt(2 pi))) (s0 / d)^(3/2) / b^2 [V/(C m)] at a distance d [m]
  // behind a point charge, each times the series of the kernel 1 / (t^6 + 8) for large d:
  // sum_k (-1)^k Gamma(a + 3k) / (Gamma(a) 8^k x^k), x = (d / s0)^3, a = 1/2 and 3/2. Three
  // terms leave 2500 (d / s0)^-9 (1e-10 at 30 s0). In V/(pC m mm) and V/(pC m).
  double kernel_tail(double a, double x)
  {
    double sum = 0.0;
    for (int k = 0; k < 3; ++k)
      sum += (k % 2 ? -1.0 : 1.0) * std::tgamma(a + 3 * k) / (std::tgamma(a) * std::pow(8.0 * x, k));
    return sum;
  }
  constexpr double Z0 = 376.730313409876;  // [Ohm]

  double long_range_transverse(double d, double b, double sg)
  {
    const double x = d * d * d / (b * b / (Z0 / 2 * sg));
    return -clight / (pi * b * b * b) * std::sqrt(Z0 / (pi * sg * d)) * kernel_tail(0.5, x) * per_pC * per_mm;
  }
  double long_range_longitudinal(double d, double b, double sg)
  {
    const double x = d * d * d / (b * b / (Z0 / 2 * sg));
    return -Z0 * clight / (4 * pi * std::sqrt(2 * pi)) / std::sqrt(x) / (b * b) * kernel_tail(1.5, x) * per_pC;
  }
}

struct PointSourceCase {
  double b, sg;  // [m] pipe radius, [S/m] conductivity
  double D;      // [mm] distance of the last witness
};
class ResistiveWallPointSource : public ::testing::TestWithParam<PointSourceCase> {};

// The classic kick of a short bunch on the particles far behind it: a head of 1e10 electrons at
// x = 1 mm and weightless witnesses on axis from 0.003 D to D behind it, each reading the head's
// point wake. The binned value is the point wake averaged over the hat of a node and read
// linearly between nodes, so it converges to the point wake as h^2 (h = D / nbins), from 1e2 to
// 1e6 bins, against the closed long-range forms beyond 30 s0 and the quadrature of the wake
// nearer. The bound is the hat's and the read-back's h^2 w'' / 12 + h^2 w'' / 8 (0.3 h^2 w''
// with margin) for the tail, which bends over d, and for the spike's oscillation A exp(-d / s0),
// which bends over s0, plus the round-off of the transforms, 1e-15 of the largest potential (the
// head's own bin's, of the spike's size A) and 1e-12 of the wake. (Second differences of
// twice-integrated wakes cancelled to 1e-4 of the wake at a million bins, and the last node's
// curvature term was first order.)
TEST_P(ResistiveWallPointSource, BinnedWakesConvergeToThePointWakeAsTheSquareOfTheBinWidth)
{
  const PointSourceCase c = GetParam();
  const double s0 = std::cbrt(c.b * c.b / (Z0 / 2 * c.sg)) / per_mm;  // [mm]
  const double fractions[] = {0.003, 0.01, 0.03, 0.1, 0.3, 1.0};
  const Particle head = macro(0.0, 1.0, 0.0, -1.0, 1e10);
  Bunch6d bunch = bunch_of<Bunch6d>({head});
  std::vector<double> wT, wL;  // [V/(pC m mm)], [V/(pC m)]
  ResistiveWallWake rw(c.b, c.sg);
  for (double f : fractions) {
    const double d = f * c.D;  // [mm]
    bunch.get_particles().push_back(macro(d, 0.0, 0.0, -1.0, 1e-6));
    const bool far = d > 30 * s0;  // exp(-d / s0) below 2e-10 of the tail
    wT.push_back(far ? long_range_transverse(d * per_mm, c.b, c.sg) : rw.w_transv(-d * per_mm));
    wL.push_back(far ? long_range_longitudinal(d * per_mm, c.b, c.sg) : rw.w_long(-d * per_mm));
  }
  // amplitudes of the spike's oscillation: w_long(0-) = Z0 c / (pi b^2) and the transverse
  // wake's scale 2 Z0 c s0 / (pi b^4) (per mm of offset: / 1000)
  const double AL = 2 * std::abs(rw.w_long(0.0)), AT = 2 * AL * s0 / (c.b * c.b) * per_mm * per_mm;
  const double qh = charge_pC(head), Q = -1.0;
  for (size_t nbins : {size_t(100), size_t(1000), size_t(10000), size_t(100000), size_t(1000000)}) {
    rw.set_nbins(nbins);
    MatrixNd F;
    rw.compute_force(F, bunch, 0.0, 0.0, ParticleSelector());
    const double h = c.D / double(nbins);
    for (size_t k = 0; k < wT.size(); ++k) {
      const double d = fractions[k] * c.D;
      if (h > 0.3 * d)
        continue;  // the head's spike is not resolved at the witness
      const double tail = 0.3 * (h / d) * (h / d), spike = 0.3 * (h / s0) * (h / s0) * std::exp(-d / s0);
      const Eigen::Index r = Eigen::Index(k + 1);
      const double rT = AT / std::abs(wT[k]), rL = AL / std::abs(wL[k]);
      EXPECT_NEAR(F(r, 0) / (-Q * qh * head.x * wT[k] * 1e-6), 1.0, tail + spike * rT + 1e-15 * rT + 1e-12)
          << "nbins " << nbins << " d " << d;
      EXPECT_NEAR(F(r, 2) / (-Q * qh * wL[k] * 1e-6), 1.0, tail + spike * rL + 1e-15 * rL + 1e-12)
          << "nbins " << nbins << " d " << d;
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Pipes, ResistiveWallPointSource, ::testing::Values(
    PointSourceCase{0.002, 5.8e7, 10.0},    // copper, s0 = 7 um: witnesses at 4 to 1400 s0
    PointSourceCase{0.05, 1e5, 100.0},      // carbon, s0 = 0.5 mm: 0.6 to 200 s0
    PointSourceCase{0.001, 1e6, 3.0}));     // stainless steel, s0 = 17 um: 0.5 to 170 s0

struct SelfWakeCase {
  double b, sigma;  // [m] pipe radius, [S/m] conductivity
};
class ResistiveWallSelfWake : public ::testing::TestWithParam<SelfWakeCase> {};

// The fundamental theorem of beam loading: a point charge sees half the wake just behind it,
// q W(0+) / 2, W(0+) = Z0 c / (pi b^2) for a round pipe. Two macro-particles of 1e11 electrons
// 0.01 mm apart, each alone in its bin (the head at the first node, the tail at the last), at 15
// to 4095 bins: the head's force is its own half wake, and so is the part of the tail's force
// that grows with the tail's charge. The bins resolve the wake's fall behind its jump (h <= s0 /
// 20); what the bin's hat average adds of the wake's continuous rest falls as (h / s0)^(3/2) (the
// rest goes as tau^(3/2)), hence 2 (h / s0)^(3/2). (The curvature term once took a sixth of the
// jump from the charge's own bin: 5/6 of the theorem at every bin count.)
TEST_P(ResistiveWallSelfWake, PointChargesSeeHalfTheWakeJustBehindThemAtEveryBinCount)
{
  const SelfWakeCase c = GetParam();
  const double s0 = std::cbrt(c.b * c.b / (Z0 / 2 * c.sigma));  // [m]
  const double half_W0 = Z0 * clight / (pi * c.b * c.b) * per_pC / 2;  // [V/(pC m)]
  ResistiveWallWake rw(c.b, c.sigma);
  const double D = 0.01;  // [mm]
  for (size_t nbins : {size_t(15), size_t(63), size_t(255), size_t(1023), size_t(4095)}) {
    rw.set_nbins(nbins);
    const double tol = 2 * std::pow(D / 1000 / double(nbins) / s0, 1.5);
    MatrixNd F1, F2;
    const Particle head = macro(0.0, 0.0, 0.0, -1.0, 1e11);
    rw.compute_force(F1, bunch_of<Bunch6d>({head, macro(D, 0.0, 0.0, -1.0, 1e11)}), 0.0, 0.0, ParticleSelector());
    rw.compute_force(F2, bunch_of<Bunch6d>({head, macro(D, 0.0, 0.0, -1.0, 2e11)}), 0.0, 0.0, ParticleSelector());
    const double q = charge_pC(head), Q = -1.0, self = -Q * q * half_W0 * 1e-6;  // [MeV/m]
    EXPECT_NEAR(F1(0, 2) / self, 1.0, tol) << "nbins " << nbins;
    EXPECT_NEAR((F2(1, 2) - F1(1, 2)) / self, 1.0, tol) << "nbins " << nbins;
  }
}
INSTANTIATE_TEST_SUITE_P(Pipes, ResistiveWallSelfWake, ::testing::Values(
    SelfWakeCase{0.005, 5.8e7},    // copper, 5 mm: s0 = 13 um
    SelfWakeCase{0.002, 1e6}));    // stainless steel, 2 mm: s0 = 26 um

struct StructureLossCase {
  double sigma_z;  // [mm] rms bunch length
};
class StructureAndTableLoss : public ::testing::TestWithParam<StructureLossCase> {};

// The same for the short-range wake of an X-band-like structure (decay lengths s0L = 0.5 mm and
// s0T = 0.4 mm, square-root cusps at s = 0) and for a tabulated damped oscillation (a period of
// 63 mm, which 16 bins of a 10 mm bunch resolve with 8 bins per period) read
// linearly between samples 0.05 mm apart (up to 100 mm): both wakes are bounded at s = 0, so the
// bin wakes' linear reading of the charge line is second order in h without a curvature term:
// within 0.3 % at the default bins, 0.03 % at four times as many (the errors fall by 14 to 17),
// 5 % at a quarter of them.
TEST_P(StructureAndTableLoss, MeanForcesConvergeInTheBinCount)
{
  const StructureLossCase c = GetParam();
  const double x0 = 0.5, sigma = c.sigma_z / 1000;  // [mm], [m]
  const Bunch6d b = quiet_gaussian(20000, c.sigma_z, x0);
  ShortRangeWakefield sr(0.004, 0.008, 0.0105);
  const double hz = 5e-5;  // [m]
  Mesh1d table(2001);
  for (size_t i = 0; i < table.n; ++i) {
    const double d = double(i) * hz;
    table.data[i] = 100.0 * std::exp(-d / 0.02) * std::cos(d / 0.01);
  }
  Wakefield_1d_LINT tab(table, table, hz);
  struct Item {
    const char *name;
    CollectiveEffect *e;
    std::function<double(double)> wl, wt;
    std::function<void(size_t)> set_nbins;
    double scale;  // [m] length scale of the wake near s = 0
  } items[] = {
      {"structure", &sr, [&](double s) { return sr.w_long(s); }, [&](double s) { return sr.w_transv(s); },
       [&](size_t n) { sr.set_nbins(n); }, 1e-5},
      {"table", &tab, [&](double s) { return tab.w_long(s); }, [&](double s) { return tab.w_transv(s); },
       [&](size_t n) { tab.set_nbins(n); }, hz},
  };
  for (Item &it : items) {
    const double step = it.e == &tab ? hz : 0.0, reach = hz * double(table.n - 1);
    const double k = loss_factor_by_quadrature(it.wl, sigma, it.scale, step, reach);
    const double kT = loss_factor_by_quadrature(it.wt, sigma, it.scale, step, reach);
    struct Bins { size_t n; double tol; } bins[] = {{16, 5e-2}, {63, 3e-3}, {252, 3e-4}};
    for (const Bins &nb : bins) {
      it.set_nbins(nb.n);
      const auto [loss, kick] = loss_and_kick_ratios(*it.e, b, x0, k, kT);
      EXPECT_NEAR(loss, 1.0, nb.tol) << it.name << " sigma_z " << c.sigma_z << " nbins " << nb.n;
      EXPECT_NEAR(kick, 1.0, nb.tol) << it.name << " sigma_z " << c.sigma_z << " nbins " << nb.n;
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Bunches, StructureAndTableLoss, ::testing::Values(
    StructureLossCase{0.1}, StructureLossCase{1.0}, StructureLossCase{10.0}, StructureLossCase{100.0}));

struct StructurePointCase {
  double a, g, L;  // [m] iris radius, gap, period
  double D;        // [mm] distance of the last witness
};
class StructurePointSource : public ::testing::TestWithParam<StructurePointCase> {};

// The kick of a short head on weightless witnesses behind it in an accelerating structure: a
// head of 1e10 electrons at x = 1 mm and witnesses on axis from 0.003 D to D behind it, from 1e2
// to 1e6 bins, against the fits' closed forms at the witnesses. The binned value is the point
// wake averaged over the hat of a node and read linearly between nodes: h^2 w'' / 12 + h^2 w'' / 8
// (bound 0.3 h^2 |w''| with margin), with the fits' second derivatives in r = sqrt(d / s0),
// w_long'' = w_long (1 + r) / (4 r^3 s0L^2) and w_transv'' = -A exp(-r) / (4 r s0T^2), plus the
// round-off of the transforms, 1e-15 of the largest potential (the wake's amplitude) and 1e-12.
// (Second differences of the twice-integrated wakes, which grow as d^2 far behind the source,
// cancelled to 1e-3 and beyond of the wake at 1e5 bins.)
TEST_P(StructurePointSource, BinnedWakesConvergeToThePointWakeAsTheSquareOfTheBinWidth)
{
  const StructurePointCase c = GetParam();
  const double s0L = 0.41 * std::pow(c.a, 1.8) * std::pow(c.g, 1.6) / std::pow(c.L, 2.4) / per_mm;  // [mm]
  const double s0T = 0.169 * std::pow(c.a, 1.79) * std::pow(c.g, 0.38) / std::pow(c.L, 1.17) / per_mm;
  const double fractions[] = {0.003, 0.01, 0.03, 0.1, 0.3, 1.0};
  const Particle head = macro(0.0, 1.0, 0.0, -1.0, 1e10);
  Bunch6d bunch = bunch_of<Bunch6d>({head});
  ShortRangeWakefield sr(c.a, c.g, c.L);
  const double AL = 2 * sr.w_long(0.0), AT = -sr.w_transv(-1e9);  // amplitudes, per mm for the transverse
  std::vector<double> wT, wL, cT, cL;  // the wakes and their relative curvatures |w''| / |w| [mm^-2]
  for (double f : fractions) {
    const double d = f * c.D;  // [mm]
    bunch.get_particles().push_back(macro(d, 0.0, 0.0, -1.0, 1e-6));
    wT.push_back(sr.w_transv(-d * per_mm));
    wL.push_back(sr.w_long(-d * per_mm));
    const double rL = std::sqrt(d / s0L), rT = std::sqrt(d / s0T);
    cL.push_back((1 + rL) / (4 * rL * rL * rL * s0L * s0L));
    cT.push_back(AT * std::exp(-rT) / (4 * rT * s0T * s0T) / std::abs(wT.back()));
  }
  const double qh = charge_pC(head), Q = -1.0;
  for (size_t nbins : {size_t(100), size_t(1000), size_t(10000), size_t(100000), size_t(1000000)}) {
    sr.set_nbins(nbins);
    MatrixNd F;
    sr.compute_force(F, bunch, 0.0, 0.0, ParticleSelector());
    const double h = c.D / double(nbins);
    for (size_t k = 0; k < wT.size(); ++k) {
      const double d = fractions[k] * c.D;
      if (h > 0.3 * d)
        continue;  // the witness is not resolved
      const Eigen::Index r = Eigen::Index(k + 1);
      const double rT = AT / std::abs(wT[k]), rL = AL / std::abs(wL[k]);
      EXPECT_NEAR(F(r, 0) / (-Q * qh * head.x * wT[k] * 1e-6), 1.0, 0.3 * h * h * cT[k] + 1e-15 * rT + 1e-12)
          << "nbins " << nbins << " d " << d;
      EXPECT_NEAR(F(r, 2) / (-Q * qh * wL[k] * 1e-6), 1.0, 0.3 * h * h * cL[k] + 1e-15 * rL + 1e-12)
          << "nbins " << nbins << " d " << d;
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Structures, StructurePointSource, ::testing::Values(
    StructurePointCase{0.004, 0.008, 0.0105, 10.0},     // X-band-like, s0L = 0.5 mm: witnesses at 0.06 to 20 s0L
    StructurePointCase{0.0115, 0.029, 0.0333, 30.0},    // S-band-like, s0L = 1.6 mm: 0.06 to 19 s0L
    StructurePointCase{0.002, 0.002, 0.00333, 1.0}));   // a small iris, s0L = 0.24 mm: 0.012 to 4 s0L

// The bunch-to-bunch wakes of a resistive pipe in a train: a source bunch of one particle at
// (1, -2) mm and a trailing bunch of weightless witnesses at a table of spacings, from 0.05 to
// 1000 decay lengths, across the switch to the asymptotes at 25. Each witness feels the point
// wake of the source (its force less that of its own bunch alone) to 1e-11 of the wake's scale
// (GSL's quadrature of the kernels at 1e-13 as reference, the point wakes' series 3e-15 of it),
// and beyond 25 s0 to 1e-9 of the classic long-range forms with their next two terms.
TEST(WakeTrains, ResistiveWallBunchToBunchWakesAreThePointWakes)
{
  const double b = 0.002, sg = 1e6, Z0 = 376.730313409876;  // stainless steel, 2 mm
  const double s0 = std::cbrt(b * b / (Z0 / 2 * sg)) / per_mm;  // [mm]
  const double spacings[] = {0.05, 0.3, 1.0, 2.5, 6.0, 12.0, 24.0, 60.0, 1000.0};  // [s0]
  const Particle source = macro(0.0, 1.0, -2.0, -1.0, 1e10);
  Bunch6d witnesses;
  for (double f : spacings)
    witnesses.get_particles().push_back(macro(f * s0, 0.0, 0.0, -1.0, 1e-6));
  Beam beam;
  beam.append(bunch_of<Bunch6d>({source}));
  beam.append(witnesses);
  ResistiveWallWake rw(b, sg);
  std::valarray<MatrixNd> F;
  rw.compute_force(F, beam, 0.0, 0.0, ParticleSelector());
  MatrixNd own;
  rw.compute_force(own, witnesses, 0.0, 0.0, ParticleSelector());
  const double q = charge_pC(source), Q = -1.0, r3 = std::sqrt(3.0);
  const double WL = 4 * Z0 * clight / (pi * b * b) * per_pC, WT = 8 * Z0 * clight * s0 * per_mm / (pi * std::pow(b, 4)) * per_pC * per_mm;
  for (size_t k = 0; k < std::size(spacings); ++k) {
    const double tau = spacings[k], d = tau * s0 * per_mm, e = std::exp(-tau);  // [m]
    double wl, wt, tol_l, tol_t;
    if (tau <= 25) {
      wl = WL * (e * std::cos(r3 * tau) / 3 - std::sqrt(2.0) * gsl_kernel(tau, true) / pi);
      wt = WT * (e * std::cos(r3 * tau) / 12 - e * std::sin(r3 * tau) / (4 * r3) - std::sqrt(2.0) * gsl_kernel(tau, false) / pi);
      tol_l = 1e-11 * WL;
      tol_t = 1e-11 * WT;
    } else {
      wl = long_range_longitudinal(d, b, sg);
      wt = long_range_transverse(d, b, sg);
      tol_l = 1e-9 * std::abs(wl);
      tol_t = 1e-9 * std::abs(wt);
    }
    const Eigen::Index r = Eigen::Index(k);
    const double scale = -Q * q * 1e-6;
    EXPECT_NEAR((F[1](r, 0) - own(r, 0)) / scale, 1.0 * wt, tol_t) << "tau " << tau;
    EXPECT_NEAR((F[1](r, 1) - own(r, 1)) / scale, -2.0 * wt, 2 * tol_t) << "tau " << tau;
    EXPECT_NEAR((F[1](r, 2) - own(r, 2)) / scale, wl, tol_l) << "tau " << tau;
  }
}

// ---------------------------------------------------------------------------------------------
// Memory: a wake's convolution meshes belong to the run, not to the element

namespace {
  // Bytes the allocator has handed out and not taken back (heap and mapped blocks).
  size_t heap_in_use()
  {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  }

  struct HeldCase {
    const char *name;
    std::function<std::shared_ptr<CollectiveEffect>()> make;  // a wake of thousands of bins
  };
  std::string held_case_name(const testing::TestParamInfo<HeldCase> &info) { return info.param.name; }
  void PrintTo(const HeldCase &c, std::ostream *os) { *os << c.name; }
  class WakeMemory : public testing::TestWithParam<HeldCase> {};

  // A lattice of n drifts, each with its own copy of the wake, kicked once.
  std::shared_ptr<Lattice> row_of_wakes(const HeldCase &c, size_t n)
  {
    auto lattice = std::make_shared<Lattice>();
    for (size_t i = 0; i < n; ++i) {
      auto drift = std::make_shared<Drift>(0.1);
      drift->add_collective_effect(c.make());
      drift->set_cfx_nsteps(1);
      lattice->append_ref(drift);
    }
    lattice->set_tt_nsteps(0);
    return lattice;
  }
}

// After tracking, no element holds anything of the bunch's or the bins' size (held_bytes counts
// the state its physics carries: nothing for the short-range wakes, the mode tables for the
// long-range ones), and twenty elements leave no more in the heap than one: the work meshes of a
// wake of 4e3 to 2e4 bins (0.3 to 3 MB) are the run's and are freed when it ends, where each
// element used to keep its own. The first run leaves what outlives runs on purpose (transform
// plans); 256 kB covers the lattice's own entries.
TEST_P(WakeMemory, ARunLeavesNoMeshesBehind)
{
  const HeldCase &c = GetParam();
  const Bunch6d bunch = gaussian_bunch(2000, 3.0, 0.5, 11);
  const size_t start = heap_in_use();
  const auto one = row_of_wakes(c, 1);
  { const Bunch6d out = one->track(bunch); }
  const size_t after_one = heap_in_use();
  const auto twenty = row_of_wakes(c, 20);
  { const Bunch6d out = twenty->track(bunch); }
  const size_t after_twenty = heap_in_use();
  EXPECT_EQ(twenty->held_bytes(), 20 * one->held_bytes());  // each its own physics state only
  if (std::string(c.name) != "LongRange")
    EXPECT_EQ(one->held_bytes(), 0u);
  const double one_element = double(after_one) - double(start), more = double(after_twenty) - double(after_one);
  EXPECT_LT(more, std::max(0.0, one_element) + 256e3) << "one element left " << one_element << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Wakes, WakeMemory, testing::Values(
  HeldCase{"ResistiveWall", [] {
             auto w = std::make_shared<ResistiveWallWake>(0.005, "copper");
             w->set_nbins(20000);
             return std::shared_ptr<CollectiveEffect>(w);
           }},
  HeldCase{"ShortRange", [] {
             auto w = std::make_shared<ShortRangeWakefield>(0.005, 0.01, 0.012);
             w->set_nbins(20000);
             return std::shared_ptr<CollectiveEffect>(w);
           }},
  HeldCase{"LongRange", [] {
             MatrixNd A(1, 1), f1(1, 1), Q(1, 1);
             A << 1.0;
             f1 << 15.0;
             Q << 1000.0;
             auto w = std::make_shared<LongRangeWakefield>(A, f1, Q);
             w->set_nbins(4000);  // its wakes cost a mode sum per bin
             return std::shared_ptr<CollectiveEffect>(w);
           }}),
  held_case_name);
