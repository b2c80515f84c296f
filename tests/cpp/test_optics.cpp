// Optics of the s-based magnets against closed forms, as a user compares them with an optics
// program: the 6-D first-order matrix of sector and rectangular bends (edges and fringe field
// included) with the time-of-flight row that the symplectic condition ties to the dispersion,
// the exact time of flight of a drift, the convergence of thick sextupoles and multipoles with
// the number of steps against an independent integration, and the tunes, beta function,
// dispersion and closed orbit of a FODO ring against the thin-lens formulas.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Beam.hh"
#include "ConstantField.hh"
#include "Lattice.hh"
#include "Multipole.hh"
#include "Quadrupole.hh"
#include "SBend.hh"
#include "Sextupole.hh"
#include "Solenoid.hh"
#include "TransferLine.hh"
#include "test_support.hh"

namespace {
  using test_particles::proton;
  using cplx = std::complex<double>;
  constexpr double pi = 3.14159265358979323846;

  Particle through(Element &e, const Particle &p)
  {
    Bunch6d b(1);
    b.get_particles()[0] = p;
    Beam beam(b);
    e.track_beam(beam, false);
    return beam[0].get_particles()[0];
  }

  // First-order matrix about `ref` by central differences (Richardson-combined steps eps and
  // 2 eps, so the third-order terms cancel). Rows: x [mm], xp [mrad], y [mm], yp [mrad], t [mm/c];
  // columns: the same four and delta = dPc / Pc (unit 1).
  using M56 = std::array<std::array<double, 6>, 5>;
  template <class Track> M56 matrix_of(const Particle &ref, Track track)
  {
    constexpr double eps[6] = {1e-3, 1e-3, 1e-3, 1e-3, 0.0, 1e-6};
    M56 M{};
    for (int j : {0, 1, 2, 3, 5}) {
      double d[2][5];
      for (int k = 0; k < 2; ++k) {
        const double e = (k + 1) * eps[j];
        Particle p = ref, q = ref;
        auto bump = [&](Particle &r, double s) {
          double *v[4] = {&r.x, &r.xp, &r.y, &r.yp};
          if (j < 4)
            *v[j] += s;
          else
            r.Pc *= 1.0 + s;
        };
        bump(p, e), bump(q, -e);
        p = track(p), q = track(q);
        const double a[5] = {p.x, p.xp, p.y, p.yp, p.t}, b[5] = {q.x, q.xp, q.y, q.yp, q.t};
        for (int i = 0; i < 5; ++i)
          d[k][i] = (a[i] - b[i]) / (2.0 * e);
      }
      for (int i = 0; i < 5; ++i)
        M[i][j] = (4.0 * d[0][i] - d[1][i]) / 3.0;
    }
    return M;
  }

  using M2 = std::array<std::array<double, 2>, 2>;
  M2 mul(const M2 &a, const M2 &b)
  {
    M2 c{};
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        c[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j];
    return c;
  }
  // u'' = -K u over L [m]; (u [m], u' [rad]) -- numerically the same in mm and mrad
  M2 body(double K, double L)
  {
    if (K > 0) {
      const double k = std::sqrt(K);
      return {{{std::cos(k * L), std::sin(k * L) / k}, {-k * std::sin(k * L), std::cos(k * L)}}};
    }
    if (K < 0) {
      const double k = std::sqrt(-K);
      return {{{std::cosh(k * L), std::sinh(k * L) / k}, {k * std::sinh(k * L), std::cosh(k * L)}}};
    }
    return {{{1.0, L}, {0.0, 1.0}}};
  }
  M2 thin(double kick) { return {{{1.0, 0.0}, {kick, 1.0}}}; }  // u' += kick u, kick [1/m]
}

// --- bends -----------------------------------------------------------------------------------
// Horizontal: edge(E2) body(h^2 + K1) edge(E1), an edge kicking x' by h tan(E) x; vertical:
// the same with -h tan(E - psi), psi = 2 h g fint (1 + sin^2 E) / cos E the fringe-field
// correction of a half gap g. Dispersion of the body: R16 = h (1 - C) / Kx, R26 = h S, then
// the exit edge. The path-length row follows from the symplectic condition:
//   dl/dx = R11 R26 - R21 R16, dl/dx' = R12 R26 - R22 R16,
// and dl/d(delta) = h^2 (L - S) / Kx (the integral of h D over the body); the time is l / beta
// plus -L / (beta gamma^2) per unit of delta from the speed.
struct BendCase {
  std::string name;
  double L, angle, E1, E2, K1, hgap, fint;  // [m], [rad], [rad], [rad], [1/m^2], [m], [1]
  int nsteps;
  bool rectangular;  // built by RBend (L is then the chord)
};
class BendOptics : public ::testing::TestWithParam<BendCase> {};

TEST_P(BendOptics, SixDimensionalMatrixMatchesClosedForms)
{
  const auto c = GetParam();
  const double Pc = 300.0;  // [MeV/c]
  SBend b = c.rectangular ? RBend(c.L, c.angle, Pc, c.E1, c.E2) : SBend(c.L, c.angle, Pc, c.E1, c.E2, c.K1);
  b.set_hgap(c.hgap);
  b.set_fint(c.fint);
  b.set_nsteps(c.nsteps);
  const double L = b.get_length(), h = b.get_h(), E1 = b.get_E1(), E2 = b.get_E2(), K1 = b.get_K1();
  const Particle ref = proton(Pc);
  const M56 M = matrix_of(ref, [&](const Particle &p) { return through(b, p); });

  auto psi = [&](double E) { return 2.0 * h * c.hgap * c.fint * (1.0 + std::sin(E) * std::sin(E)) / std::cos(E); };
  const double Kx = h * h + K1;
  const M2 Bx = body(Kx, L), By = body(-K1, L);
  const M2 Mx = mul(thin(h * std::tan(E2)), mul(Bx, thin(h * std::tan(E1))));
  const M2 My = mul(thin(-h * std::tan(E2 - psi(E2))), mul(By, thin(-h * std::tan(E1 - psi(E1)))));
  const double D_body = h * (1.0 - Bx[0][0]) / Kx, Dp_body = h * Bx[0][1];  // [m], [rad]
  const double R16 = 1e3 * D_body, R26 = 1e3 * (Dp_body + h * std::tan(E2) * D_body);  // [mm], [mrad]
  const double beta = ref.get_beta(), gamma = ref.get_gamma();
  const double l_x = (Mx[0][0] * R26 - Mx[1][0] * R16) / 1e3;  // [mm / mm]
  const double l_xp = (Mx[0][1] * R26 - Mx[1][1] * R16) / 1e3;  // [mm / mrad]
  const double l_delta = 1e3 * h * h * (L - Bx[0][1]) / Kx;     // [mm]

  // expected, scale: tolerances of 1e-8 of each entry's scale cover the differences' truncation
  const std::array<std::array<double, 6>, 5> expected = {{
    {Mx[0][0], Mx[0][1], 0, 0, 0, R16},
    {Mx[1][0], Mx[1][1], 0, 0, 0, R26},
    {0, 0, My[0][0], My[0][1], 0, 0},
    {0, 0, My[1][0], My[1][1], 0, 0},
    {l_x / beta, l_xp / beta, 0, 0, 0, l_delta / beta - 1e3 * L / (beta * gamma * gamma)},
  }};
  for (int i = 0; i < 5; ++i)
    for (int j : {0, 1, 2, 3, 5}) {
      const double tol = j == 5 ? 1e-6 * (1.0 + std::fabs(expected[i][j])) : 1e-8 * (1.0 + std::fabs(expected[i][j]));
      EXPECT_NEAR(M[i][j], expected[i][j], tol) << c.name << " R" << i + 1 << (j + 1);
    }
  if (c.rectangular && c.E1 == 0.0 && c.E2 == 0.0) {
    // textbook: the horizontal matrix of a rectangular magnet is that of a drift of rho sin(angle)
    EXPECT_NEAR(M[0][0], 1.0, 1e-9);
    EXPECT_NEAR(M[1][0], 0.0, 1e-9);
    EXPECT_NEAR(M[0][1], std::sin(c.angle) / h, 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(
  Cases, BendOptics,
  ::testing::Values(BendCase{"sector", 1.5, 0.3, 0.0, 0.0, 0.0, 0.0, 0.0, 1, false},
                    BendCase{"sector_negative_angle", 1.0, -0.2, 0.0, 0.0, 0.0, 0.0, 0.0, 4, false},
                    BendCase{"edges_and_fringe", 1.5, 0.3, 0.1, -0.05, 0.0, 0.02, 0.5, 2, false},
                    BendCase{"combined_focusing", 1.0, 0.2, 0.05, 0.08, 0.7, 0.0, 0.0, 3, false},
                    BendCase{"combined_defocusing", 2.0, 0.1, 0.0, 0.0, -0.9, 0.01, 0.4, 5, false},
                    BendCase{"rectangular", 1.0, 0.4, 0.0, 0.0, 0.0, 0.0, 0.0, 1, true},
                    BendCase{"rectangular_extra_edges", 1.2, -0.25, 0.03, -0.02, 0.0, 0.015, 0.6, 2, true}),
  [](const auto &info) { return info.param.name; });

// --- drift -------------------------------------------------------------------------------------
// A field-free particle runs straight: x grows by L x', and its time is the exact path
// L sqrt(1 + x'^2 + y'^2) over its own speed, for any momentum and step count.
struct DriftCase {
  double delta, xp, yp;  // [1], [mrad], [mrad]
  int nsteps;
};
class DriftTime : public ::testing::TestWithParam<DriftCase> {};
TEST_P(DriftTime, IsTheStraightPathOverTheSpeed)
{
  const auto c = GetParam();
  const double L = 2.0;  // [m]
  Drift d(L);
  d.set_nsteps(c.nsteps);
  const Particle p = proton(500.0 * (1.0 + c.delta), 1.0, c.xp, -2.0, c.yp);
  const Particle q = through(d, p);
  const double path = 1e3 * L * std::sqrt(1.0 + (c.xp * c.xp + c.yp * c.yp) * 1e-6);  // [mm]
  EXPECT_NEAR(q.t, path / p.get_beta(), 1e-12 * path / p.get_beta());  // exact: rounding only
  EXPECT_NEAR(q.x, 1.0 + L * c.xp, 1e-12 * (1.0 + std::fabs(L * c.xp)));
  EXPECT_NEAR(q.y, -2.0 + L * c.yp, 1e-12 * (1.0 + std::fabs(L * c.yp)));
}
INSTANTIATE_TEST_SUITE_P(Cases, DriftTime,
                         ::testing::Values(DriftCase{0.0, 0.0, 0.0, 1}, DriftCase{0.01, 30.0, -40.0, 1},
                                           DriftCase{-0.02, 30.0, -40.0, 3}, DriftCase{0.5, -200.0, 150.0, 2}));

// --- thick sextupoles and multipoles -----------------------------------------------------------
// Independent integration of the exact equations of motion in s through a static transverse
// field B(x, y) [T] (x, y in m): dP/ds = Q c (dr/ds x B), classical RK4 with a fine step.
template <class Field> Particle rk4_reference(Particle p, double L, int n, Field B)
{
  const double beta = p.get_beta(), k = 299.792458 * p.Q;  // [MeV/c per T m]
  auto rhs = [&](const double *s, double *d) {
    const double xp = s[2] / s[4], yp = s[3] / s[4];
    const auto [Bx, By] = B(s[0], s[1]);
    d[0] = xp, d[1] = yp;
    d[2] = -k * By, d[3] = k * Bx, d[4] = k * (xp * By - yp * Bx);
    d[5] = 1e3 * std::sqrt(1.0 + xp * xp + yp * yp) / beta;
  };
  const double n0 = std::sqrt(1e6 + p.xp * p.xp + p.yp * p.yp);
  double s[6] = {p.x / 1e3, p.y / 1e3, p.Pc * p.xp / n0, p.Pc * p.yp / n0, 1e3 * p.Pc / n0, p.t};
  const double h = L / n;
  for (int i = 0; i < n; ++i) {
    double k1[6], k2[6], k3[6], k4[6], t[6];
    rhs(s, k1);
    for (int j = 0; j < 6; ++j)
      t[j] = s[j] + 0.5 * h * k1[j];
    rhs(t, k2);
    for (int j = 0; j < 6; ++j)
      t[j] = s[j] + 0.5 * h * k2[j];
    rhs(t, k3);
    for (int j = 0; j < 6; ++j)
      t[j] = s[j] + h * k3[j];
    rhs(t, k4);
    for (int j = 0; j < 6; ++j)
      s[j] += h / 6.0 * (k1[j] + 2.0 * k2[j] + 2.0 * k3[j] + k4[j]);
  }
  p.x = 1e3 * s[0], p.y = 1e3 * s[1], p.xp = 1e3 * s[2] / s[4], p.yp = 1e3 * s[3] / s[4], p.t = s[5];
  return p;
}

// A long sextupole (its kick changes the slope by a tenth of itself): the error against the
// reference falls at the integrator's order as the steps double, and at the default settings
// (integrator "rk2", one step) it is already below 1e-4 of the kick.
struct IntegratorCase {
  const char *algorithm;
  int order;
  int n0;  // first step count of the doubling table, where the error is still well above rounding
};
class SextupoleConvergence : public ::testing::TestWithParam<IntegratorCase> {};
TEST_P(SextupoleConvergence, ErrorFallsAtTheIntegratorsOrder)
{
  const auto c = GetParam();
  const double S = 3000.0, L = 0.4;  // [MeV/c/m^2 per e], [m]
  const double g = S / L / 299.792458;  // [T/m^2]
  const Particle start = proton(300.0, 5.0, 1.0, 3.0, -2.0);
  const Particle ref = rk4_reference(start, L, 4000, [g](double x, double y) {
    return std::pair<double, double>(g * x * y, 0.5 * g * (x * x - y * y));
  });
  const double kick = std::hypot(ref.xp - start.xp, ref.yp - start.yp);  // [mrad]
  {
    Sextupole s(L, S);  // defaults
    const Particle q = through(s, start);
    EXPECT_LT(std::hypot(q.xp - ref.xp, q.yp - ref.yp), 1e-4 * kick);
  }
  double previous = 0.0;
  for (int n = c.n0; n <= 8 * c.n0; n *= 2) {
    Sextupole s(L, S);
    ASSERT_TRUE(s.set_odeint_algorithm(c.algorithm));
    s.set_nsteps(n);
    const Particle q = through(s, start);
    const double err = std::hypot(q.xp - ref.xp, q.yp - ref.yp) + std::hypot(q.x - ref.x, q.y - ref.y);
    if (n > c.n0)  // 0.7: the error's next order still shows at these step counts
      EXPECT_GT(previous / err, 0.7 * std::pow(2.0, c.order)) << c.algorithm << " n = " << n;
    previous = err;
  }
}
INSTANTIATE_TEST_SUITE_P(Integrators, SextupoleConvergence,
                         ::testing::Values(IntegratorCase{"analytic", 2, 2}, IntegratorCase{"leapfrog", 2, 2},
                                           IntegratorCase{"implicit_midpoint", 2, 2}, IntegratorCase{"rk2", 2, 4},
                                           IntegratorCase{"rk4", 4, 1}, IntegratorCase{"yoshida4", 4, 1}),
                         [](const auto &info) { return std::string(info.param.algorithm); });

// A short multipole tends to its thin kick between two half drifts as the length falls at fixed
// integrated strengths (normal and skew coefficients of every order mixed). The thin lens
// misses the focusing of the orbit inside the magnet: of the order (K1 L)^2 L x / 6 in the
// slopes (a thick quadrupole's R21 is -K1 L (1 - K1 L^2 / 6)), one order higher in the
// positions; so halving L halves the slope difference and quarters the position difference.
TEST(MultipoleThinLimit, ShortThickMultipoleTendsToHalfDriftKickHalfDrift)
{
  const std::vector<cplx> S = {cplx(0.3, -0.2), cplx(50.0, 20.0), cplx(3000.0, -1000.0), cplx(1e5, 2e5)};
  const Particle start = proton(300.0, 5.0, 1.0, 3.0, -2.0);
  double previous_slope = 0.0, previous_position = 0.0;
  for (double L : {0.02, 0.01, 0.005, 0.0025}) {
    Multipole thick(L);
    thick.set_strengths(S);  // integrated: the same for every length
    Multipole kick(0.0);
    kick.set_strengths(S);
    Drift half(0.5 * L);
    const Particle a = through(thick, start);
    const Particle b = through(half, through(kick, through(half, start)));
    const double slope = std::hypot(a.xp - b.xp, a.yp - b.yp);  // [mrad]
    const double position = std::hypot(a.x - b.x, a.y - b.y);  // [mm]
    if (previous_slope > 0.0) {  // first and second order, the next order leaving 10 %
      EXPECT_NEAR(previous_slope / slope, 2.0, 0.2) << "L = " << L;
      EXPECT_NEAR(previous_position / position, 4.0, 0.4) << "L = " << L;
    }
    previous_slope = slope, previous_position = position;
  }
  // the quadrupole's part, |K1 L| = 0.18 /m at 5.8 mm off axis: (K1 L)^2 L r / 6 = 8e-5 mrad at
  // L = 2.5 mm; the sextupole's and octupole's parts are of the same size
  EXPECT_LT(previous_slope, 4.0 * 8e-5);
}

// --- FODO ring ---------------------------------------------------------------------------------
// Cells of thin quadrupoles (focal length f, half a lens at each end) and sector bends of length
// Lb and angle theta filling the half cells. Thin-lens closed forms, with the bends' weak
// focusing (h^2) and their sagitta dropped, which costs O(theta^2):
//   sin(mu/2) = Lb / (2 f), beta at the focusing lens = 2 Lb (1 + sin(mu/2)) / sin(mu),
//   D there = Lb theta (1 + sin(mu/2) / 2) / sin^2(mu/2).
// The vertical plane sees no bend focusing, so its phase advance is the closed form exactly.
namespace {
  void build_ring(Lattice &lat, double Pc, double f, double Lb, double theta, int cells)
  {
    for (int i = 0; i < cells; ++i) {
      lat.append(std::make_shared<Quadrupole>(0.0, Pc / (2.0 * f)));  // K1 L = 1 / (2 f)
      lat.append(std::make_shared<SBend>(Lb, theta, Pc));
      lat.append(std::make_shared<Quadrupole>(0.0, -Pc / f));
      lat.append(std::make_shared<SBend>(Lb, theta, Pc));
      lat.append(std::make_shared<Quadrupole>(0.0, Pc / (2.0 * f)));
    }
  }
  Particle around(Lattice &lat, const Particle &p)
  {
    Bunch6d b(1);
    b.get_particles()[0] = p;
    Beam beam(b);
    lat.track_beam(beam, false);
    return beam[0].get_particles()[0];
  }
  // phase advance [rad] and beta [m] of a periodic 2x2 block (a, b; c, d)
  void periodic(double a, double b, double c, double d, double &mu, double &beta)
  {
    const double cos_mu = 0.5 * (a + d);
    mu = std::acos(cos_mu);
    if (b < 0)
      mu = 2.0 * pi - mu;
    beta = b / std::sin(mu);
    (void)c;
  }
}

TEST(FodoRing, TunesBetaAndDispersionConvergeToTheThinLensFormsAsTheBendsFlatten)
{
  const double Pc = 1000.0, f = 2.0, Lb = 2.5;  // [MeV/c], [m], [m]: mu = 2 asin(Lb / 2f)
  const int cells = 4;
  const double s2 = Lb / (2.0 * f), mu_thin = 2.0 * std::asin(s2);
  const double beta_thin = 2.0 * Lb * (1.0 + s2) / std::sin(mu_thin);
  double previous_err = 0.0;
  for (double theta : {0.04, 0.02, 0.01}) {
    Lattice lat;
    build_ring(lat, Pc, f, Lb, theta, cells);
    const M56 M = matrix_of(proton(Pc), [&](const Particle &p) { return around(lat, p); });
    double mux, betax, muy, betay;
    periodic(M[0][0], M[0][1], M[1][0], M[1][1], mux, betax);
    periodic(M[2][2], M[2][3], M[3][2], M[3][3], muy, betay);
    const double tune_thin = cells * mu_thin / (2.0 * pi);
    // vertical: no approximation in the closed form (drifts and thin lenses only)
    const double beta_y_thin = 2.0 * Lb * (1.0 - s2) / std::sin(mu_thin);
    EXPECT_NEAR(muy / (2.0 * pi), tune_thin - std::floor(tune_thin), 1e-9);
    EXPECT_NEAR(betay, beta_y_thin, 1e-8 * beta_y_thin);
    // horizontal: the fractional tune, beta and dispersion at the focusing lens, O(theta^2)
    const double D = 1e-3 * ((1.0 - M[1][1]) * M[0][5] + M[0][1] * M[1][5]) / (2.0 - M[0][0] - M[1][1]);  // [m]
    const double D_thin = Lb * theta * (1.0 + 0.5 * s2) / (s2 * s2);
    const double err = std::fabs(mux / (2.0 * pi) - (tune_thin - std::floor(tune_thin))) +
                       std::fabs(betax / beta_thin - 1.0) + std::fabs(D / D_thin - 1.0);
    EXPECT_LT(err, 6.0 * theta * theta) << theta;  // O(theta^2): weak focusing and sagitta
    if (previous_err > 0.0)
      EXPECT_NEAR(previous_err / err, 4.0, 0.5) << theta;  // halving theta quarters the error
    previous_err = err;
  }
}

// The optics of the ring as a table (periodic beta, alpha, phase advance and dispersion from its
// one-turn matrix) drive a transfer line that must reproduce the ring's one-turn matrix,
// dispersion included: a particle on the dispersive closed orbit stays on it. And a corrector
// kick theta_k at the start of the ring puts the closed orbit there at
// theta_k beta / (2 tan(pi Q)), with beta and Q of the same one-turn matrix.
TEST(FodoRing, TwissTableLineReproducesTheOneTurnMapAndTheClosedOrbitOfAKick)
{
  const double Pc = 1000.0, f = 2.0, Lb = 2.5, theta = 0.02;
  Lattice lat;
  build_ring(lat, Pc, f, Lb, theta, 1);
  const M56 M = matrix_of(proton(Pc), [&](const Particle &p) { return around(lat, p); });
  double mux, betax, muy, betay;
  periodic(M[0][0], M[0][1], M[1][0], M[1][1], mux, betax);
  periodic(M[2][2], M[2][3], M[3][2], M[3][3], muy, betay);
  const double alphax = (M[0][0] - M[1][1]) / (2.0 * std::sin(mux));
  const double alphay = (M[2][2] - M[3][3]) / (2.0 * std::sin(muy));
  const double den = 2.0 - M[0][0] - M[1][1];
  const double D = 1e-3 * ((1.0 - M[1][1]) * M[0][5] + M[0][1] * M[1][5]) / den;   // [m]
  const double Dp = 1e-3 * ((1.0 - M[0][0]) * M[1][5] + M[1][0] * M[0][5]) / den;  // [rad]
  const double length = 2.0 * Lb;
  MatrixNd table(2, 11);
  for (int r = 0; r < 2; ++r) {
    const double row[11] = {r * length, betax, alphax, r * mux / (2.0 * pi), betay, alphay, r * muy / (2.0 * pi),
                            D, Dp, 0.0, 0.0};
    for (int k = 0; k < 11; ++k)
      table(r, k) = row[k];
  }
  TransferLine line(table, Pc);
  const M56 T = matrix_of(proton(Pc), [&](const Particle &p) { return through(line, p); });
  for (int i = 0; i < 4; ++i)
    for (int j : {0, 1, 2, 3, 5})
      EXPECT_NEAR(T[i][j], M[i][j], 1e-6 * (1.0 + std::fabs(M[i][j]))) << "R" << i + 1 << j + 1;

  // the closed orbit of a corrector kick, as the fixed point of the tracked one-turn map
  const double kick = 0.01;  // [mrad]: small, so that the bends' second-order terms stay below 1e-6
  auto ring = std::make_shared<Lattice>();
  ring->append(std::make_shared<Corrector>(0.0, Pc, kick, 0.0));
  build_ring(*ring, Pc, f, Lb, theta, 1);
  const Particle k0 = around(*ring, proton(Pc));  // the image of the origin: M 0 + kick
  const double b0 = k0.x, b1 = k0.xp;
  // (I - M) z = b for the horizontal pair
  const double a11 = 1.0 - M[0][0], a12 = -M[0][1], a21 = -M[1][0], a22 = 1.0 - M[1][1];
  const double x_co = (a22 * b0 - a12 * b1) / (a11 * a22 - a12 * a21);  // [mm]
  EXPECT_NEAR(x_co, kick * betax / (2.0 * std::tan(mux / 2.0)), 1e-5 * std::fabs(x_co));
  Particle on = proton(Pc);
  on.x = x_co, on.xp = (-a21 * b0 + a11 * b1) / (a11 * a22 - a12 * a21);
  const Particle again = around(*ring, on);  // the orbit closes
  EXPECT_NEAR(again.x, on.x, 1e-7);  // [mm] second order in the orbit, h x^2 ~ 3e-8 mm
  EXPECT_NEAR(again.xp, on.xp, 1e-7);
}

// --- chromatic terms ---------------------------------------------------------------------------
// A magnet of normalised strength K at the design momentum focuses a particle of relative
// momentum deviation delta with K / (1 + delta): the chromatic terms T_ij6 = dR_ij / d(delta)
// of a quadrupole are those of dK = -K delta, and a solenoid's those of its angle K L falling as
// 1 / (1 + delta). The tracked matrices at delta = +-1e-4 against the closed forms (the
// solenoid's coupled one: focusing and rotation by K L, K = c B / (2 P/Q)), and their central
// differences against those of the closed forms (difference error ~1e-8 of the entry).
struct ChromaticCase {
  std::string name;
  double K1;    // quadrupole [1/m^2], or the solenoid's field [T] when solenoid
  double L;     // [m]
  int nsteps;
  bool solenoid;
};
class ChromaticTerms : public ::testing::TestWithParam<ChromaticCase> {};
TEST_P(ChromaticTerms, AreThoseOfTheStrengthFallingAsOneOverMomentum)
{
  const auto c = GetParam();
  const double Pc = 300.0, dd = 1e-4;
  std::unique_ptr<Element> e;
  if (c.solenoid)
    e = std::make_unique<Solenoid>(c.L, c.K1, 0.0);
  else
    e = std::make_unique<Quadrupole>(c.L, Pc, c.K1);
  e->set_nsteps(c.nsteps);
  auto matrix_at = [&](double delta) {
    return matrix_of(proton(Pc * (1.0 + delta)), [&](const Particle &p) { return through(*e, p); });
  };
  const M56 Mp = matrix_at(dd), Mm = matrix_at(-dd);
  // closed forms of the 4x4 block at delta, differentiated numerically in the same way
  auto closed = [&](double delta) {
    std::array<std::array<double, 4>, 4> R{};
    if (c.solenoid) {
      const double K = 0.5 * 299.792458 * c.K1 / (Pc * (1.0 + delta)), th = K * c.L;  // [1/m], [rad]
      const double C = std::cos(th), S = std::sin(th);
      R = {{{C * C, S * C / K, S * C, S * S / K},
            {-K * S * C, C * C, -K * S * S, S * C},
            {-S * C, -S * S / K, C * C, S * C / K},
            {K * S * S, -S * C, -K * S * C, C * C}}};
    } else {
      const M2 X = body(c.K1 / (1.0 + delta), c.L), Y = body(-c.K1 / (1.0 + delta), c.L);
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
          R[i][j] = X[i][j], R[2 + i][2 + j] = Y[i][j];
    }
    return R;
  };
  const auto Cp = closed(dd), Cm = closed(-dd);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const double T = (Mp[i][j] - Mm[i][j]) / (2.0 * dd), T_closed = (Cp[i][j] - Cm[i][j]) / (2.0 * dd);
      EXPECT_NEAR(T, T_closed, 1e-6 * (1.0 + std::fabs(T_closed))) << c.name << " T" << i + 1 << j + 1 << 6;
      EXPECT_NEAR(Mp[i][j], Cp[i][j], 1e-9 * (1.0 + std::fabs(Cp[i][j]))) << c.name << " R" << i + 1 << j + 1;
    }
  // and the quadrupole's focusing term written out: R21 = -k sin(k L), k = sqrt(K), with
  // dk/d(delta) = -k/2, so T216 = (k/2) sin(k L) + (K L / 2) cos(k L) (K1 L for a thin lens)
  if (!c.solenoid && c.K1 > 0) {
    const double k = std::sqrt(c.K1), kl = k * c.L;
    const double dR21 = 0.5 * k * std::sin(kl) + 0.5 * c.K1 * c.L * std::cos(kl);  // d/d(delta), dK = -K delta
    EXPECT_NEAR((Mp[1][0] - Mm[1][0]) / (2.0 * dd), dR21, 1e-6 * (1.0 + dR21));
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, ChromaticTerms,
                         ::testing::Values(ChromaticCase{"quadrupole_focusing", 2.0, 0.5, 1, false},
                                           ChromaticCase{"quadrupole_defocusing", -3.0, 0.4, 4, false},
                                           ChromaticCase{"solenoid", 1.2, 0.6, 1, true},
                                           ChromaticCase{"solenoid_in_steps", -0.7, 0.8, 5, true}),
                         [](const auto &info) { return info.param.name; });

// The natural chromaticity of a ring of thin-lens FODO cells (quadrupoles of focal length +-f,
// drifts Lb between them): per cell -(1 / 4 pi) sum(beta K1 L) = -tan(mu/2) / pi in both planes.
TEST(FodoRing, NaturalChromaticityIsMinusTanHalfMuOverPiPerCell)
{
  const double Pc = 1000.0, f = 2.0, Lb = 2.5, dd = 1e-5;
  const int cells = 3;
  Lattice lat;
  for (int i = 0; i < cells; ++i) {
    lat.append(std::make_shared<Quadrupole>(0.0, Pc / (2.0 * f)));
    lat.append(std::make_shared<Drift>(Lb));
    lat.append(std::make_shared<Quadrupole>(0.0, -Pc / f));
    lat.append(std::make_shared<Drift>(Lb));
    lat.append(std::make_shared<Quadrupole>(0.0, Pc / (2.0 * f)));
  }
  auto tunes = [&](double delta, double &qx, double &qy) {
    const M56 M = matrix_of(proton(Pc * (1.0 + delta)), [&](const Particle &p) { return around(lat, p); });
    double mu, beta;
    periodic(M[0][0], M[0][1], M[1][0], M[1][1], mu, beta);
    qx = mu / (2.0 * pi);
    periodic(M[2][2], M[2][3], M[3][2], M[3][3], mu, beta);
    qy = mu / (2.0 * pi);
  };
  double qxp, qyp, qxm, qym;
  tunes(dd, qxp, qyp);
  tunes(-dd, qxm, qym);
  const double mu = 2.0 * std::asin(Lb / (2.0 * f));
  const double xi = -cells * std::tan(0.5 * mu) / pi;
  // the fractional tunes of the whole ring: their derivative is the chromaticity
  EXPECT_NEAR((qxp - qxm) / (2.0 * dd), xi, 1e-5 * std::fabs(xi));  // difference error (dd^2)
  EXPECT_NEAR((qyp - qym) / (2.0 * dd), xi, 1e-5 * std::fabs(xi));
}

// --- symplecticity -------------------------------------------------------------------------------
// The maps are symplectic in the canonical variables (x, Px/P0, y, Py/P0, -c t, E/(P0 c)). About
// a trajectory off the design orbit in every plane (a few mm and mrad, delta = 1e-3) the Jacobian
// of the tracked map keeps the symplectic form: a time of flight that does not match the
// transverse map's dependence on the amplitudes and the momentum breaks it at first order in the
// amplitudes (a solenoid whose path missed its Larmor terms: 4e-3), while the paraxial models
// and the slope kicks of the pole faces differ from a symplectic map at second order (3e-6 to
// 7e-6 here, a hundred times less at a tenth of the amplitudes).
namespace {
  struct Canonical {
    double P0, mass;
    std::array<double, 6> of(const Particle &p) const
    {
      const double n = std::sqrt(1e6 + p.xp * p.xp + p.yp * p.yp);
      return {p.x / 1e3, p.Pc * p.xp / n / P0, p.y / 1e3, p.Pc * p.yp / n / P0, -p.t / 1e3, std::hypot(mass, p.Pc) / P0};
    }
    Particle particle(const std::array<double, 6> &z) const
    {
      const double Pc = std::sqrt(z[5] * z[5] * P0 * P0 - mass * mass);
      const double px = z[1] * P0 / Pc, py = z[3] * P0 / Pc, pz = std::sqrt(1.0 - px * px - py * py);
      Particle p = proton(Pc, 1e3 * z[0], 1e3 * px / pz, 1e3 * z[2], 1e3 * py / pz);
      p.t = -1e3 * z[4];
      return p;
    }
  };
  template <class Track> double symplectic_defect(const Particle &start, Track track)
  {
    const Canonical c{start.Pc, start.mass};
    const auto z0 = c.of(start);
    double M[6][6];
    for (int j = 0; j < 6; ++j) {
      const double e = j == 5 ? 1e-7 : 1e-6;
      double d[2][6];
      for (int k = 0; k < 2; ++k) {
        auto zp = z0, zm = z0;
        zp[j] += (k + 1) * e, zm[j] -= (k + 1) * e;
        const auto a = c.of(track(c.particle(zp))), b = c.of(track(c.particle(zm)));
        for (int i = 0; i < 6; ++i)
          d[k][i] = (a[i] - b[i]) / (2.0 * (k + 1) * e);
      }
      for (int i = 0; i < 6; ++i)
        M[i][j] = (4.0 * d[0][i] - d[1][i]) / 3.0;
    }
    double worst = 0.0;
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < 6; ++j) {
        double s = 0.0;
        for (int k = 0; k < 6; k += 2)
          s += M[k][i] * M[k + 1][j] - M[k + 1][i] * M[k][j];
        const double J = (i % 2 == 0 && j == i + 1) ? 1.0 : (j % 2 == 0 && i == j + 1) ? -1.0 : 0.0;
        worst = std::max(worst, std::fabs(s - J));
      }
    return worst;
  }
}

struct SymplecticCase {
  std::string name;
  std::function<std::unique_ptr<Element>()> make;
  double tolerance;  // second order of the model in the amplitudes, or the integrator's accuracy
};
class Symplectic : public ::testing::TestWithParam<SymplecticCase> {};
TEST_P(Symplectic, JacobianKeepsTheSymplecticFormOffTheDesignOrbit)
{
  const auto &c = GetParam();
  auto e = c.make();
  Particle start = proton(300.0 * 1.001, 3.0, 2.0, -2.0, 1.5);
  start.t = 0.0;
  const double defect = symplectic_defect(start, [&](const Particle &p) { return through(*e, p); });
  EXPECT_LT(defect, c.tolerance) << c.name;
}
INSTANTIATE_TEST_SUITE_P(
  Elements, Symplectic,
  ::testing::Values(
    SymplecticCase{"quadrupole", [] { return std::make_unique<Quadrupole>(0.5, 300.0, 2.0); }, 1e-5},
    SymplecticCase{"solenoid", [] { return std::make_unique<Solenoid>(0.6, 1.2, 0.0); }, 1e-5},
    SymplecticCase{"sector_bend", [] { return std::make_unique<SBend>(1.5, 0.3, 300.0); }, 1e-5},
    SymplecticCase{"combined_bend", [] { return std::make_unique<SBend>(1.0, 0.2, 300.0, 0.0, 0.0, 0.7); }, 1e-5},
    SymplecticCase{"thin_sextupole", [] { return std::make_unique<Sextupole>(0.0, 3000.0); }, 1e-5},
    SymplecticCase{"thick_sextupole", [] { auto s = std::make_unique<Sextupole>(0.4, 3000.0); s->set_nsteps(8); return s; }, 1e-5},
    SymplecticCase{"drift", [] { return std::make_unique<Drift>(2.0); }, 1e-8}),
  [](const auto &info) { return info.param.name; });

// --- thick corrector -----------------------------------------------------------------------------
// A straight corrector of length L is a uniform dipole field By over 0 <= z <= L: Px falls
// linearly, Px(z) = Px0 - kappa z with kappa = Q c By, the particle runs on a circle and
//   x(L) - x0 = (Pz(L) - Pz(0)) / kappa,  y(L) - y0 = Py (a0 - a1) / kappa,
//   path = P (a0 - a1) / kappa,  a = asin(Px / sqrt(P^2 - Py^2)).
// The closed-form pusher ("analytic") follows the circle to rounding at any step count; the
// adaptive drivers ("rk2", the default, and "rk4") keep it within their step-size control
// (a few 1e-6 mm and mm/c here at the default 10 steps, 1e-5 allowed).
struct CorrectorCase {
  const char *algorithm;
  int nsteps;
  double tol_mm;  // [mm] on x and y, and [mm/c] on t
};
class ThickCorrector : public ::testing::TestWithParam<CorrectorCase> {};
TEST_P(ThickCorrector, FollowsTheCircleOfItsUniformField)
{
  const auto c = GetParam();
  const double L = 0.5, h = 40.0;  // [m], [T mm]: a 40 T mm corrector
  Corrector k(L, h, 0.0);
  ASSERT_TRUE(k.set_odeint_algorithm(c.algorithm));
  k.set_nsteps(c.nsteps);
  const Particle start = proton(100.0, 1.0, 20.0, 3.0, -15.0);
  const Particle q = through(k, start);
  const double By = -h / (1e3 * L);                   // [T]
  const double kappa = start.Q * 299.792458 * By;     // [MeV/c per m]
  const double n0 = std::sqrt(1e6 + start.xp * start.xp + start.yp * start.yp);
  const double P = start.Pc, Px0 = P * start.xp / n0, Py = P * start.yp / n0, Pz0 = 1e3 * P / n0;
  const double Px1 = Px0 - kappa * L, A = std::sqrt(P * P - Py * Py), Pz1 = std::sqrt(A * A - Px1 * Px1);
  const double a0 = std::asin(Px0 / A), a1 = std::asin(Px1 / A);
  EXPECT_NEAR(q.xp, 1e3 * Px1 / Pz1, 1e-9 * 1e3);  // the slope change is exact for every method
  EXPECT_NEAR(q.yp, 1e3 * Py / Pz1, 1e-9 * 1e3);
  EXPECT_NEAR(q.x, start.x + 1e3 * (Pz1 - Pz0) / kappa, c.tol_mm);
  EXPECT_NEAR(q.y, start.y + 1e3 * Py * (a0 - a1) / kappa, c.tol_mm);
  EXPECT_NEAR(q.t, 1e3 * P * (a0 - a1) / kappa / start.get_beta(), c.tol_mm);
}
INSTANTIATE_TEST_SUITE_P(Cases, ThickCorrector,
                         ::testing::Values(CorrectorCase{"analytic", 1, 1e-9}, CorrectorCase{"analytic", 7, 1e-9},
                                           CorrectorCase{"rk2", 10, 1e-5}, CorrectorCase{"rk2", 40, 1e-5},
                                           CorrectorCase{"rk4", 3, 1e-5}));
