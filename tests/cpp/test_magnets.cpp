// Closed-form magnets against their analytic maps: thick quadrupole and sector bend transfer
// matrices (with det M = 1 and forward-then-backward identity), the dispersion of a sector bend,
// rectangular-bend geometry, and the thin multipole, corrector and sextupole kicks.
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "Beam.hh"
#include "ConstantField.hh"
#include "Multipole.hh"
#include "Quadrupole.hh"
#include "SBend.hh"
#include "Sextupole.hh"
#include "constants.hh"
#include "test_support.hh"

namespace {
  using test_particles::electron;
  using test_particles::proton;
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  using cplx = std::complex<double>;


  // 4x4 transverse matrix of one pass of an element, column j = image of unit vector j
  // (x, y in mm; xp, yp in mrad). The maps tested are linear, so unit amplitudes are exact.
  using M4 = std::array<std::array<double, 4>, 4>;
  template <class Track> M4 matrix_of(const Particle &ref, Track track)
  {
    M4 M{};
    for (int j = 0; j < 4; ++j) {
      Particle p = ref;
      double *v[4] = {&p.x, &p.xp, &p.y, &p.yp};
      *v[j] += 1.0;
      track(p);
      const double out[4] = {p.x, p.xp, p.y, p.yp};
      Particle q = ref;
      track(q);
      const double base[4] = {q.x, q.xp, q.y, q.yp};
      for (int i = 0; i < 4; ++i)
        M[i][j] = out[i] - base[i];
    }
    return M;
  }
  // The same about `ref` for a map that is not exactly linear: central differences with steps
  // 1 and 2 (mm, mrad) combined so that the cubic terms cancel.
  template <class Track> M4 central_matrix_of(const Particle &ref, Track track)
  {
    M4 M{};
    for (int j = 0; j < 4; ++j) {
      double d[2][4];
      for (int k = 0; k < 2; ++k) {
        Particle p = ref, q = ref;
        double *vp[4] = {&p.x, &p.xp, &p.y, &p.yp}, *vq[4] = {&q.x, &q.xp, &q.y, &q.yp};
        *vp[j] += k + 1.0, *vq[j] -= k + 1.0;
        track(p), track(q);
        const double out_p[4] = {p.x, p.xp, p.y, p.yp}, out_q[4] = {q.x, q.xp, q.y, q.yp};
        for (int i = 0; i < 4; ++i)
          d[k][i] = (out_p[i] - out_q[i]) / (2.0 * (k + 1.0));
      }
      for (int i = 0; i < 4; ++i)
        M[i][j] = (4.0 * d[0][i] - d[1][i]) / 3.0;
    }
    return M;
  }
  double det2(const M4 &M, int o) { return M[o][o] * M[o + 1][o + 1] - M[o][o + 1] * M[o + 1][o]; }

  // Horizontal (x, x') and vertical block of u'' = -K u over L [m], x in mm, x' in mrad.
  void thick_lens(double K, double L, double m[2][2])
  {
    if (K > 0) {
      const double k = std::sqrt(K);
      m[0][0] = std::cos(k * L), m[0][1] = std::sin(k * L) / k, m[1][0] = -k * std::sin(k * L), m[1][1] = std::cos(k * L);
    } else if (K < 0) {
      const double k = std::sqrt(-K);
      m[0][0] = std::cosh(k * L), m[0][1] = std::sinh(k * L) / k, m[1][0] = k * std::sinh(k * L), m[1][1] = std::cosh(k * L);
    } else {
      m[0][0] = 1, m[0][1] = L, m[1][0] = 0, m[1][1] = 1;
    }
  }

  Beam beam_of(const std::vector<Particle> &ps)
  {
    Bunch6d b(ps.size());
    for (size_t i = 0; i < ps.size(); ++i)
      b.get_particles()[i] = ps[i];
    return Beam(b);
  }
}

TEST(Quadrupole, ThickMapReferenceNumbers)
{
  // K = strength / L / (P/Q) = 1000 / 0.5 / 1000 = 2 m^-2; from x = 1 mm, x' = 0 the focusing
  // thick map gives x = cos(sqrt(K) L) [mm], x' = -sqrt(K) sin(sqrt(K) L) [mrad] (to rounding).
  const Quadrupole q(0.5, 1000.0);
  Particle p = proton(1000.0, 1.0);
  q.track0(p, 0, 1, 1, 0);
  const double phase = std::sqrt(2.0) * 0.5;
  EXPECT_NEAR(p.x, std::cos(phase), 1e-15);
  EXPECT_NEAR(p.xp, -std::sqrt(2.0) * std::sin(phase), 1e-15);
}

struct QuadCase {
  double K1, L;  // [1/m^2], [m]
  int nsteps;
  double Q;      // [e] the sign of the charge flips the focusing plane
};
class QuadMap : public ::testing::TestWithParam<QuadCase> {};

TEST_P(QuadMap, MatchesThickLensMatrixAndReturnsWhenTrackedBack)
{
  const auto c = GetParam();
  const double Pc = 200.0, PQ = Pc / c.Q;
  Quadrupole q(c.L, Pc /*P/Q of a unit charge*/, c.K1);
  q.set_nsteps(c.nsteps);
  Particle ref = proton(Pc);
  ref.Q = c.Q;
  const M4 M = matrix_of(ref, [&](Particle &p) { q.track0(p, 0, c.nsteps, c.nsteps, 0); });
  const double K = c.K1 * Pc / PQ;  // the particle's own normalised gradient
  double mx[2][2], my[2][2];
  thick_lens(K, c.L, mx);
  thick_lens(-K, c.L, my);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      EXPECT_NEAR(M[i][j], mx[i][j], 1e-12) << i << j;
      EXPECT_NEAR(M[2 + i][2 + j], my[i][j], 1e-12) << i << j;
    }
  EXPECT_NEAR(det2(M, 0), 1.0, 1e-12);
  EXPECT_NEAR(det2(M, 2), 1.0, 1e-12);
  EXPECT_EQ(M[0][2], 0.0);  // no coupling

  Particle p = proton(Pc, 1.3, -0.4, -0.7, 0.9);
  p.Q = c.Q;
  const Particle p0 = p;
  q.track0(p, 0, c.nsteps, c.nsteps, 0);
  q.track0(p, c.nsteps, 0, c.nsteps, 0);
  EXPECT_NEAR(p.x, p0.x, 1e-12);
  EXPECT_NEAR(p.xp, p0.xp, 1e-12);
  EXPECT_NEAR(p.y, p0.y, 1e-12);
  EXPECT_NEAR(p.yp, p0.yp, 1e-12);
  EXPECT_NEAR(p.t, p0.t, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuadMap,
                         ::testing::Values(QuadCase{2.0, 0.5, 1, 1.0}, QuadCase{-2.0, 0.5, 3, 1.0},
                                           QuadCase{2.0, 0.5, 4, -1.0},   // negative charge defocuses in x
                                           QuadCase{0.0, 1.0, 2, 1.0},    // drift limit
                                           QuadCase{1e-12, 1.0, 1, 1.0},  // near-drift
                                           QuadCase{40.0, 0.3, 7, 1.0}));

TEST(Quadrupole, DriftTimeAndThinLensAndPhasing)
{
  // zero strength: dt = (1000 ds + ds (xp^2 + yp^2) / 2000) / beta
  const Quadrupole drift(2.0, 0.0);
  Particle p = proton(500.0, 0.0, 3.0, 0.0, -4.0);
  drift.track0(p, 0, 1, 1, 0);
  EXPECT_NEAR(p.t, (2000.0 + 2.0 * 25.0 / 2000.0) / p.get_beta(), 1e-9);
  EXPECT_NEAR(p.x, 6.0, 1e-12);

  // thin lens: the full grid gives the full K1 L kick, split over the calls
  const Quadrupole thin(0.0, 2.0 * 100.0);  // K1L = 2 /m at P/Q = 100
  Particle a = proton(100.0, 1.0, 0.0, 1.0, 0.0), b = a;
  thin.track0(a, 0, 4, 4, 0);
  for (int i = 0; i < 4; ++i)
    thin.track0(b, i, i + 1, 4, 0);
  EXPECT_NEAR(a.xp, -2.0, 1e-14);
  EXPECT_NEAR(a.yp, 2.0, 1e-14);
  EXPECT_NEAR(b.xp, a.xp, 1e-14);

  Quadrupole unphased(0.0, NaN, 1.5);
  EXPECT_TRUE(unphased.needs_autophase());
  unphased.autophase(proton(300.0));
  EXPECT_DOUBLE_EQ(unphased.get_strength(), 450.0);

  // a gradient that was never given stays unknown instead of zeroing the magnet
  Quadrupole by_strength(1.0, 10.0);
  by_strength.set_P_over_Q(100.0);
  EXPECT_TRUE(std::isnan(by_strength.get_strength()));

  Quadrupole g(0.4);
  g.set_gradient(12.5);
  EXPECT_NEAR(g.get_gradient(), 12.5, 1e-12);
}

struct BendCase {
  double angle, L, K1;  // [rad], [m], [1/m^2]
  int nsteps;
};
class BendMap : public ::testing::TestWithParam<BendCase> {};

TEST_P(BendMap, MatchesSectorMatrixAndDispersion)
{
  const auto c = GetParam();
  const double Pc = 300.0;
  const SBend b(c.L, c.angle, Pc, 0.0, 0.0, c.K1);
  const double h = c.angle / c.L;
  const Particle ref = proton(Pc);
  // a pure dipole's map is exact, so not linear: its matrix is the derivative about the orbit
  const M4 M = central_matrix_of(ref, [&](Particle &p) { b.track0(p, 0, c.nsteps, c.nsteps, 0); });
  double mx[2][2], my[2][2];
  thick_lens(h * h + c.K1, c.L, mx);
  thick_lens(-c.K1, c.L, my);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      EXPECT_NEAR(M[i][j], mx[i][j], 1e-12);
      EXPECT_NEAR(M[2 + i][2 + j], my[i][j], 1e-12);
    }
  EXPECT_NEAR(det2(M, 0), 1.0, 1e-12);
  EXPECT_NEAR(det2(M, 2), 1.0, 1e-12);

  // the reference particle stays on axis and takes L / beta
  Particle r = ref;
  b.track0(r, 0, c.nsteps, c.nsteps, 0);
  EXPECT_NEAR(r.x, 0.0, 1e-12);
  EXPECT_NEAR(r.t, 1000.0 * c.L / ref.get_beta(), 1e-9);

  // dispersion R16 = h (1 - C) / Kx per unit of relative rigidity, to first order
  const double delta = 1e-6, Kx = h * h + c.K1;
  Particle d = proton(Pc * (1.0 + delta));
  b.track0(d, 0, c.nsteps, c.nsteps, 0);
  const double R16 = 1000.0 * h * (1.0 - mx[0][0]) / Kx;  // [mm]
  EXPECT_NEAR(d.x / delta, R16, 1e-5 * std::fabs(R16) + 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Cases, BendMap,
                         ::testing::Values(BendCase{0.2, 1.0, 0.0, 1}, BendCase{-0.3, 2.0, 0.0, 5},
                                           BendCase{0.1, 0.5, 1.5, 3},  // combined function
                                           BendCase{0.05, 1.0, -0.8, 2}));

TEST(SBend, ForwardThenBackwardWithPoleFacesIsIdentity)
{
  SBend b(1.2, 0.25, 400.0, 0.1, -0.05, 0.3);
  b.set_hgap(0.02);
  b.set_fint(0.5);
  b.set_nsteps(4);
  std::vector<Particle> ps = {proton(400.0, 1.0, 0.5, -2.0, 0.3), proton(410.0, -3.0, -1.0, 1.0, -0.2)};
  for (auto &p : ps)
    p.anomalous_magnetic_moment = 1.79, p.Sy = 1.0;
  Beam beam = beam_of(ps);
  b.track_beam(beam, false);
  EXPECT_GT(std::fabs(beam[0].get_particles()[0].Sx), 1e-6);  // the spin precessed
  b.track_beam(beam, true);
  for (size_t i = 0; i < ps.size(); ++i) {
    const Particle &p = beam[0].get_particles()[i];
    EXPECT_NEAR(p.x, ps[i].x, 1e-12);
    EXPECT_NEAR(p.xp, ps[i].xp, 1e-12);
    EXPECT_NEAR(p.y, ps[i].y, 1e-12);
    EXPECT_NEAR(p.yp, ps[i].yp, 1e-12);
    EXPECT_NEAR(p.t, ps[i].t, 1e-9);
    // the spin step takes the direction at the end of each step: first-order accurate
    EXPECT_NEAR(p.Sx, 0.0, 1e-4);
    EXPECT_NEAR(p.Sy, 1.0, 1e-4);
  }
}

// In a pure dipole every particle runs on a helix. One started on the helix whose axis is that
// of the reference arc (horizontal radius sqrt(1 - ny^2) / w about the arc's centre, no radial
// slope) stays at its radius, climbs ny per unit of path, and covers angle / w: far from the
// reference orbit, where a first-order map would drift off it.
struct HelixCase {
  double angle, L, d1, ny;  // [rad], [m], rigidity ratio, vertical direction cosine
  int nsteps;
};
class DipoleHelix : public ::testing::TestWithParam<HelixCase> {};

TEST_P(DipoleHelix, StaysOnItsHelixBothWays)
{
  const auto c = GetParam();
  const double PQ = 1000.0, h = c.angle / c.L, w = h / c.d1;  // [MeV/c], [1/m], [1/m]
  const SBend b(c.L, c.angle, PQ);
  const double x0 = std::sqrt(1.0 - c.ny * c.ny) / w - 1.0 / h;  // [m]
  const double yp0 = c.ny / std::sqrt(1.0 - c.ny * c.ny);         // [rad]
  Particle p = proton(PQ * c.d1, 1e3 * x0, 0.0, 0.5, 1e3 * yp0);
  const Particle start = p;
  b.track0(p, 0, c.nsteps, c.nsteps, 0);
  const double path = c.angle / w;  // [m]
  EXPECT_NEAR(p.x, 1e3 * x0, 1e-9);
  EXPECT_NEAR(p.xp, 0.0, 1e-11);
  EXPECT_NEAR(p.y, 0.5 + 1e3 * c.ny * path, 1e-9);
  EXPECT_NEAR(p.yp, 1e3 * yp0, 1e-11);
  EXPECT_NEAR(p.t, 1e3 * path / start.get_beta(), 1e-9);
  b.track0(p, c.nsteps, 0, c.nsteps, 0);  // and back to where it started
  EXPECT_NEAR(p.x, start.x, 1e-9);
  EXPECT_NEAR(p.xp, start.xp, 1e-11);
  EXPECT_NEAR(p.y, start.y, 1e-9);
  EXPECT_NEAR(p.yp, start.yp, 1e-11);
  EXPECT_NEAR(p.t, 0.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Cases, DipoleHelix,
                         ::testing::Values(HelixCase{0.2, 1.0, 1.05, 0.01, 1}, HelixCase{-0.3, 2.0, 0.9, -0.02, 5},
                                           HelixCase{1.0, 1.5, 1.0, 0.05, 3},  // on momentum, 57 degrees
                                           HelixCase{0.04, 2.0, 1.2, 0.0, 2}));

// The fringe field focuses vertically as a face at the angle the particle crosses it: E + x'
// on the entrance face, E - x' on the exit face (x' > 0 points away from the centre of
// curvature), x' the slope where the path meets the face: the one that arrives on the way in,
// the one the wedge of field before the exit face gave on the way out (its horizontal kick
// tan(E) h x comes first there). Per face, dyp/dy = -h tan(crossing angle) on the design
// momentum. Particles at y = +-1 mm, on the design axis in x and beside it.
TEST(SBend, PoleFaceFocusesAtTheCrossingAngle)
{
  const double PQ = 1000.0, L = 2.0, angle = 0.1, E1 = 0.2, E2 = -0.15, h = angle / L;
  SBend b(L, angle, PQ, E1, E2);
  for (double x0 : {0.0, 2.0}) {            // [mm]
    for (double slope : {-3.0, 0.0, 4.0}) {  // [mrad]
      for (bool entrance : {true, false}) {
        Bunch6d bunch(2);
        bunch.get_particles()[0] = proton(PQ, x0, slope, 1.0, 0.0);
        bunch.get_particles()[1] = proton(PQ, x0, slope, -1.0, 0.0);
        if (entrance)
          b.track0_initialize(bunch, false);
        else
          b.track0_finalize(bunch, false);
        const auto &q = bunch.get_particles();
        const double E = entrance ? E1 : E2;
        const double wedge = std::tan(E) * h * x0;  // [mrad] the exit wedge's kick, before the crossing
        const double crossing = entrance ? E1 + slope / 1000.0 : E2 - (slope + wedge) / 1000.0;  // [rad]
        EXPECT_NEAR((q[0].yp - q[1].yp) / 2.0, -h * std::tan(crossing), 1e-14) << slope << entrance;
        // symplectic companion: x moves by -+ d(crossing)/dx' h sec^2 y^2 / 2; the entrance's
        // horizontal kick tan(E) h x follows with the moved x, the exit's came before
        const double shift = (entrance ? 1.0 : -1.0) * 0.5 * h * (1.0 + std::pow(std::tan(crossing), 2)) * 1e-3;  // [mm]
        EXPECT_NEAR(q[0].x, x0 + shift, 1e-15);
        EXPECT_NEAR(q[0].xp, entrance ? slope + std::tan(E) * h * (x0 + shift) : slope + wedge, 1e-14);
      }
    }
  }
}

// About a trajectory off the design orbit in both planes, through pole faces with fringe
// fields, the pure dipole's transverse map keeps the symplectic form of (x, px, y, py). The
// faces kick slopes rather than canonical momenta, which leaves terms of second order in the
// slopes (~1e-7 here); a vertical kick that depends on the crossing angle without its
// companion shift of x would break the form by h y ~ 2e-4.
TEST(SBend, SymplecticAboutAnOffsetTrajectory)
{
  const double PQ = 1000.0;
  SBend b(2.5, 0.3, PQ, 0.12, -0.05);
  b.set_hgap(0.03);
  b.set_fint(0.5);
  b.set_nsteps(3);
  // particle in canonical transverse coordinates x, y [m], px = Px/P, py = Py/P [1]
  auto track = [&](const double z[4]) {
    const double pz = std::sqrt(1.0 - z[1] * z[1] - z[3] * z[3]);
    Bunch6d bunch(1);
    bunch.get_particles()[0] = proton(PQ, 1e3 * z[0], 1e3 * z[1] / pz, 1e3 * z[2], 1e3 * z[3] / pz);
    Beam beam(bunch);
    b.track_beam(beam, false);
    const Particle &p = beam[0].get_particles()[0];
    const double n = std::sqrt(1e6 + p.xp * p.xp + p.yp * p.yp);
    return std::array<double, 4>{p.x / 1e3, p.xp / n, p.y / 1e3, p.yp / n};
  };
  const double z0[4] = {3e-3, 2e-3, -2e-3, 1.5e-3};
  const double step = 1e-5;
  double M[4][4];
  for (int j = 0; j < 4; ++j) {
    double zp[4], zm[4];
    std::copy(z0, z0 + 4, zp), std::copy(z0, z0 + 4, zm);
    zp[j] += step, zm[j] -= step;
    const auto a = track(zp), c = track(zm);
    for (int i = 0; i < 4; ++i)
      M[i][j] = (a[i] - c[i]) / (2.0 * step);
  }
  // M^T J M = J with J the form of the pairs (x, px), (y, py)
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double s = 0.0;
      for (int k = 0; k < 4; k += 2)
        s += M[k][i] * M[k + 1][j] - M[k + 1][i] * M[k][j];
      const double J = (i % 2 == 0 && j == i + 1) ? 1.0 : (j % 2 == 0 && i == j + 1) ? -1.0 : 0.0;
      EXPECT_NEAR(s, J, 1e-6) << i << j;
    }
}

TEST(SBend, ThinBendHasFiniteExitFrameAndLimitDeflection)
{
  const SBend thin(0.0, 0.1, 100.0);
  const Frame f = thin.get_s1();
  EXPECT_EQ(f.origin[0], 0.0);
  EXPECT_EQ(f.origin[2], 0.0);
  EXPECT_NEAR(f.rotation.y, -std::sin(0.05), 1e-15);
  // on axis, the thick map over a vanishing length deflects by angle (1 - 1/d1)
  Particle p = proton(110.0), q = proton(110.0);
  thin.track0(p, 0, 1, 1, 0);
  const SBend short_bend(1e-9, 0.1, 100.0);
  short_bend.track0(q, 0, 1, 1, 0);
  const double n = std::sin(0.1) * (1.0 - 100.0 / 110.0);  // direction across the turned frame
  EXPECT_NEAR(p.xp, 1000.0 * n / std::sqrt(1.0 - n * n), 1e-12);
  EXPECT_NEAR(p.xp, q.xp, 1e-6);  // the thick map at L = 1 nm
  Particle r = proton(100.0);
  thin.track0(r, 0, 1, 1, 0);
  EXPECT_EQ(r.xp, 0.0);  // the reference particle follows the bend
}

struct RBendCase {
  double L, angle;
};
class RBendGeometry : public ::testing::TestWithParam<RBendCase> {};
TEST_P(RBendGeometry, ArcLengthAndEdgeAngles)
{
  const auto c = GetParam();
  const SBend b = RBend(c.L, c.angle, 100.0, 0.01, 0.02);
  const double half = 0.5 * c.angle;
  const double arc = half == 0.0 ? c.L : c.L * half / std::sin(half);
  EXPECT_NEAR(b.get_length(), arc, 1e-15 * arc);
  EXPECT_NEAR(b.get_E1(), 0.01 + half, 1e-15);
  EXPECT_NEAR(b.get_E2(), 0.02 + half, 1e-15);
  // the chord of the arc is the rectangular magnet's length
  const Frame f = b.get_s1();
  EXPECT_NEAR(std::hypot(f.origin[0], f.origin[2]), 1000.0 * c.L * (half == 0 ? 1.0 : 1.0), 1e-9);
}
INSTANTIATE_TEST_SUITE_P(Cases, RBendGeometry,
                         ::testing::Values(RBendCase{1.0, 0.0}, RBendCase{1.0, 0.02},  // series form of sinc
                                           RBendCase{2.0, 0.5}, RBendCase{1.5, -0.3}));

TEST(Corrector, StrengthsAndKicksRoundTripAndDeflect)
{
  Corrector c(0.0, 2.0, -3.0);
  EXPECT_NEAR(c.get_strength()[0], 2.0, 1e-14);
  EXPECT_NEAR(c.get_strength()[1], -3.0, 1e-14);
  c.vary_strength(0.5, 1.0);
  EXPECT_NEAR(c.get_strength()[0], 2.5, 1e-14);
  EXPECT_NEAR(c.get_strength()[1], -2.0, 1e-14);

  const double PQ = 500.0;
  c.set_kick(PQ, 0.4, 0.7);
  EXPECT_NEAR(c.get_kick(PQ)[0], 0.4, 1e-14);
  EXPECT_NEAR(c.get_kick(PQ)[1], 0.7, 1e-14);
  Particle p = proton(PQ);
  c.track0(p, 0, 1, 1, 0);
  EXPECT_NEAR(p.xp, 0.4, 1e-6);   // small-angle deflection raises xp by h
  EXPECT_NEAR(p.yp, -0.7, 1e-6);  // and lowers yp by v
  EXPECT_EQ(p.x, 0.0);

  const Corrector four(0.0, PQ, 0.3, -0.2);  // laid out as set_kick lays it
  EXPECT_NEAR(four.get_kick(PQ)[0], 0.3, 1e-14);
  EXPECT_NEAR(four.get_kick(PQ)[1], -0.2, 1e-14);

  Corrector outside(0.0, 1.0, 1.0);
  outside.set_aperture(0.001, 0.001, "circular");
  Particle q = proton(PQ, 2.0);
  outside.track0(q, 0, 1, 1, 0);
  EXPECT_EQ(q.S_lost, 0.0);
  EXPECT_EQ(q.xp, 0.0);
}

struct KickPoint {
  double x, y;  // [mm]
};
class SextupoleKick : public ::testing::TestWithParam<KickPoint> {};
TEST_P(SextupoleKick, EqualsThinMultipoleWithSameSecondCoefficient)
{
  const auto c = GetParam();
  const double S = 3000.0;  // [MeV/c/m^2 per e]
  const Sextupole s(0.0, S);
  Multipole m(0.0);
  m.set_strengths({0.0, 0.0, cplx(S, 0.0)});
  Particle a = proton(800.0, c.x, 0.2, c.y, -0.1), b = a;
  s.track0(a, 0, 1, 1, 0);
  m.track0(b, 0, 1, 1, 0);
  EXPECT_NEAR(a.xp, b.xp, 1e-13);
  EXPECT_NEAR(a.yp, b.yp, 1e-13);
  EXPECT_EQ(a.x, c.x);
  if (c.x == c.y)  // on the diagonal only the (second-order) Pz update touches xp
    EXPECT_NEAR(a.xp, 0.2, 1e-8);
}
INSTANTIATE_TEST_SUITE_P(Points, SextupoleKick,
                         ::testing::Values(KickPoint{0, 0}, KickPoint{3, 3}, KickPoint{5, -2}, KickPoint{-1, 4}));

// A thin kick is an impulse: Px and Py change by Q times the integrated field whatever the
// particle's slopes (dP = Q dr x B), and |P| stays, so that Pz follows.
TEST(Corrector, ThinKickIsTheSameImpulseAtEverySlope)
{
  const double PQ = 1000.0, hkick = 2.0, vkick = -1.5;  // [MeV/c per e], [mrad]
  const Corrector c(0.0, PQ, hkick, vkick);
  for (double xp : {-40.0, 0.0, 25.0})
    for (double yp : {-30.0, 10.0}) {
      Particle p = proton(PQ, 1.0, xp, -2.0, yp);
      const double n0 = std::sqrt(1e6 + xp * xp + yp * yp);  // [mrad]
      const double Px0 = PQ * xp / n0, Py0 = PQ * yp / n0;   // [MeV/c]
      c.track0(p, 0, 1, 1, 0);
      const double n = std::sqrt(1e6 + p.xp * p.xp + p.yp * p.yp);
      EXPECT_NEAR(PQ * p.xp / n - Px0, PQ * hkick / 1000.0, 1e-12) << xp << yp;
      EXPECT_NEAR(PQ * p.yp / n - Py0, -PQ * vkick / 1000.0, 1e-12) << xp << yp;  // vkick > 0 lowers Py
      EXPECT_EQ(p.Pc, PQ);
    }
}

TEST(Multipole, CoefficientBookkeeping)
{
  Multipole m(2.0, std::vector<cplx>{cplx(0.1, 0.0), cplx(3.0, 1.0)});
  const auto K = m.get_KnL(100.0);
  m.set_P_over_Q(200.0);  // rescales the field by 2
  EXPECT_NEAR(m.get_Bn()[1].real(), 6.0, 1e-13);
  EXPECT_NEAR(m.get_Bn()[1].imag(), 2.0, 1e-13);
  EXPECT_EQ(K.size(), 2u);

  Multipole phased(0.0, NaN, {cplx(0.0, 0.0), cplx(0.5, 0.0)});
  EXPECT_TRUE(phased.needs_autophase());
  phased.autophase(proton(300.0));
  EXPECT_FALSE(phased.needs_autophase());
  EXPECT_NEAR(phased.get_KnL(300.0)[1].real(), 0.5, 1e-14);

  Sextupole s(0.2, 100.0, 4.0);
  s.set_P_over_Q(200.0);
  EXPECT_NEAR(s.get_strength(), 160.0, 1e-12);
  Sextupole never(0.2, 5.0);
  never.set_P_over_Q(100.0);
  EXPECT_TRUE(std::isnan(never.get_strength()));
}

TEST(Drift, FieldFreeDriftIsStraightLine)
{
  Drift d(1.5);
  d.set_nsteps(3);
  Beam beam = beam_of({proton(100.0, 1.0, 2.0, -1.0, 0.5)});
  d.track_beam(beam, false);
  const Particle &p = beam[0].get_particles()[0];
  EXPECT_NEAR(p.x, 1.0 + 2.0 * 1.5, 1e-12);
  EXPECT_NEAR(p.y, -1.0 + 0.5 * 1.5, 1e-12);
  EXPECT_NEAR(beam[0].S, 1.5, 1e-15);
}

// The field conventions of the integrated magnets agree with the closed-form ones: a thick
// multipole with only a quadrupole coefficient S follows the thick quadrupole of strength S,
// and a thick sextupole the thick multipole with the same second coefficient.
TEST(ThickMagnets, FieldConventionsAgreeWithClosedFormMaps)
{
  const double S = 600.0, L = 0.4;  // [MeV/c/m per e], [m]
  Multipole m(L);
  m.set_strengths({0.0, cplx(S, 0.0)});
  Quadrupole q(L, S);
  Beam a = beam_of({proton(1000.0, 1.0, 0.2, -0.5, 0.1)}), b = a;
  m.track_beam(a, false);
  q.track_beam(b, false);
  const Particle &pa = a[0].get_particles()[0], &pb = b[0].get_particles()[0];
  EXPECT_NEAR(pa.x, pb.x, 1e-4);  // integration tolerance of the field-defined element
  EXPECT_NEAR(pa.xp, pb.xp, 1e-4);
  EXPECT_NEAR(pa.y, pb.y, 1e-4);
  EXPECT_NEAR(pa.yp, pb.yp, 1e-4);
  EXPECT_LT(pa.x, 1.0 + 0.2 * L);  // focused in x

  const double S2 = 5000.0;
  Sextupole s(L, S2);
  Multipole m2(L);
  m2.set_strengths({0.0, 0.0, cplx(S2, 0.0)});
  Beam c = beam_of({proton(500.0, 3.0, 0.0, -2.0, 0.0)}), d = c;
  s.track_beam(c, false);
  m2.set_nsteps(1);
  m2.track_beam(d, false);
  EXPECT_NEAR(c[0].get_particles()[0].xp, d[0].get_particles()[0].xp, 1e-9);
  EXPECT_NEAR(c[0].get_particles()[0].yp, d[0].get_particles()[0].yp, 1e-9);
}

struct BendFieldCase {
  double hgap;        // [m]
  double x, y, z;     // [mm] in the entrance frame
  double By_over_B0;  // expected
};
class BendField : public ::testing::TestWithParam<BendFieldCase> {};
TEST_P(BendField, DipoleFieldInsideAndAtTheFaces)
{
  const auto c = GetParam();
  SBend b(1.0, 0.3, 600.0);
  b.set_hgap(c.hgap);
  const double B0 = b.get_Bfield();  // [T]
  EXPECT_NEAR(B0, 0.3 * 600.0 / 299.792458, 1e-12);
  const auto EB = b.get_field(c.x, c.y, c.z, 0.0);
  EXPECT_NEAR(EB.second[1] / B0, c.By_over_B0, 1e-9);
  EXPECT_EQ(EB.first[0], 0.0);
}
INSTANTIATE_TEST_SUITE_P(Cases, BendField,
                         ::testing::Values(BendFieldCase{0.0, 0.0, 0.0, 500.0, 1.0},  // on the orbit, hard edge
                                           BendFieldCase{0.0, 0.0, 0.0, -0.01, 0.0},  // just before the entrance
                                           BendFieldCase{0.02, 0.0, 0.0, 0.0, 0.5},   // soft edge: half at the face
                                           BendFieldCase{0.02, 0.0, 0.0, -200.0, 0.0}));  // far outside

// Points on either face of a hard-edged bend are inside the field, whatever the offset and the
// sign of the curvature: the exit face reached through the transform of the exit frame rounds to
// either side of it.
TEST(BendField, PointsOnBothFacesAreInside)
{
  for (const double angle : {0.3, -0.3, 1e-3})
    for (const auto &[E1, E2] : {std::pair{0.0, 0.0}, std::pair{0.1, -0.05}, std::pair{-0.2, 0.15}}) {
      SBend b(1.3, angle, 600.0, E1, E2);
      const double B0 = b.get_Bfield();
      const Frame exit = b.get_s1();
      for (const double x : {-25.0, -3.7, 1e-3, 7.1, 31.3})
        for (const double y : {0.0, 2.5}) {
          const auto entrance_field = b.get_field(x, y, x * std::tan(E1), 0.0);
          EXPECT_EQ(entrance_field.second[1], B0) << "entrance, angle " << angle << ", E1 " << E1 << ", x " << x;
          const Vector3d pe = exit * Vector3d(x, y, -x * std::tan(E2));
          const auto exit_field = b.get_field(pe[0], pe[1], pe[2], 0.0);
          EXPECT_EQ(exit_field.second[1], B0) << "exit, angle " << angle << ", E2 " << E2 << ", x " << x;
          // a micrometre beyond each face is outside
          EXPECT_EQ(b.get_field(x, y, x * std::tan(E1) - 1e-3, 0.0).second[1], 0.0);
          const Vector3d past = exit * Vector3d(x, y, -x * std::tan(E2) + 1e-3);
          EXPECT_EQ(b.get_field(past[0], past[1], past[2], 0.0).second[1], 0.0);
        }
    }
}
