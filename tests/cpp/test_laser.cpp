// Laser beam and laser-particle (Thomson / Klein-Nishina) scattering.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "ComptonScattering.hh"
#include "Exception.hh"
#include "LaserBeam.hh"
#include "Lorentz.hh"
#include "Quolvar.hh"
#include "constants.hh"
#include "element_fixtures.hh"
#include "rng.hh"

namespace {
  constexpr double me = 0.51099895;            // [MeV/c^2]
  constexpr double E_laser = 1.2037300818757306e-6;  // [MeV] photon of 1030 nm
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  // Thomson cross-section of the electron [mm^2]: 8 pi r_e^2 / 3
  constexpr double sigma_T = 66.52458735142577e-24;

  FourMomentum massive(double mass, double Pc, const Vector3d &dir)
  {
    const Vector3d P = Pc / norm(dir) * dir;
    return FourMomentum(std::sqrt(mass * mass + Pc * Pc), P[0], P[1], P[2], mass * mass);
  }
  FourMomentum photon(double E, const Vector3d &dir)  // E [MeV]
  {
    const Vector3d k = E / norm(dir) * dir;
    return FourMomentum(E, k[0], k[1], k[2], 0.0);
  }

  // n particles of one species on a round Gaussian beam: rms size sigma_r [mm], divergence
  // sigma_p [mrad], arrival-time spread sigma_t [mm/c], each standing for N real particles.
  Bunch6d make_bunch(size_t n, double mass, double Q, double Pc, double N, double sigma_r, double sigma_p,
                     double sigma_t, unsigned seed = 1)
  {
    std::mt19937 g(seed);
    std::normal_distribution<double> gauss;
    Bunch6d bunch(n);
    for (size_t i = 0; i < n; ++i) {
      Particle &p = bunch.get_particle(i);
      p.mass = mass, p.Q = Q, p.N = N, p.Pc = Pc;
      p.x = sigma_r * gauss(g), p.y = sigma_r * gauss(g);
      p.xp = sigma_p * gauss(g), p.yp = sigma_p * gauss(g);
      p.t = sigma_t * gauss(g);
      p.set_id(int(i));
    }
    return bunch;
  }

  struct Split {
    std::vector<Particle> charged, photons;
  };
  Split split(const Bunch6d &b)
  {
    Split s;
    for (const Particle &p : b.get_particles())
      (p.mass == 0.0 ? s.photons : s.charged).push_back(p);
    return s;
  }
  double total_N(const std::vector<Particle> &v)
  {
    double sum = 0.0;
    for (const Particle &p : v)
      sum += p.N;
    return sum;
  }
}

// ---------------------------------------------------------------- cross-sections

TEST(ComptonCrossSection, ThomsonOfTheElectron)
{
  bool dropped = false;
  const FourMomentum p = massive(me, 100.0, Vector3d(0, 0, 1));
  const FourMomentum k = photon(E_laser, Vector3d(0, 0, -1));
  const double w_r = Compton::rest_frame_energy(p, k);
  EXPECT_NEAR(w_r, 0.47113e-3, 1e-7);  // 2 gamma E_laser: below 0.001 m_e, Thomson
  // CODATA 2018 Thomson cross-section 6.6524587321e-29 m^2 [1e-24 mm^2]; the library's alpha hbar c
  // and electron mass give it to 1e-9.
  EXPECT_NEAR(Compton::cross_section(me, -1.0, {NaN, NaN}, p, k, w_r, dropped), 66.524587321, 66.5 * 1e-9);
}

// Klein-Nishina total cross-section against the textbook form
//   sigma = 2 pi r_e^2 / x [(1 - 4/x - 8/x^2) ln(1 + x) + 1/2 + 8/x - 1/(2 (1 + x)^2)], x = 2 w'/m,
// for particles at rest; charge Q scales it by Q^4 like the Thomson value.
struct KNCase {
  double x, Q;
};
class KleinNishinaTotal : public ::testing::TestWithParam<KNCase> {};
TEST_P(KleinNishinaTotal, MatchesTextbookForm)
{
  const auto c = GetParam();
  const double m = me, w = c.x * m / 2.0;
  const FourMomentum p(m, 0, 0, 0, m * m), k = photon(w, Vector3d(0, 0, 1));
  bool dropped = false;
  const double sigma = Compton::cross_section(m, c.Q, {NaN, NaN}, p, k, Compton::rest_frame_energy(p, k), dropped);
  const double r2 = 3.0 / (8.0 * std::numbers::pi) * 66.524587321;  // r_e^2 [1e-24 mm^2] from the CODATA Thomson value
  const double x = c.x;
  const double kn = 2.0 * std::numbers::pi * r2 / x *
                    ((1 - 4 / x - 8 / (x * x)) * std::log1p(x) + 0.5 + 8 / x - 1 / (2 * (1 + x) * (1 + x)));
  EXPECT_NEAR(sigma, std::pow(c.Q, 4) * kn, 1e-8 * sigma);  // cancellation in F at small x
  EXPECT_FALSE(dropped);
}
INSTANTIATE_TEST_SUITE_P(Cases, KleinNishinaTotal,
                         ::testing::Values(KNCase{0.018, 1}, KNCase{0.5, -1}, KNCase{1, 1}, KNCase{5, 1}, KNCase{50, 1},
                                           KNCase{0.5, 2}, KNCase{5, -3}));

// The Thomson and Klein-Nishina values meet at the threshold w' = 0.001 m for any charge.
TEST(ComptonCrossSection, NoJumpAtThresholdForAnyCharge)
{
  for (double Q : {1.0, 2.0, 6.0}) {
    const FourMomentum p(me, 0, 0, 0, me * me);
    bool dropped = false;
    const FourMomentum below = photon(0.9999e-3 * me, Vector3d(0, 0, 1)), above = photon(1.0001e-3 * me, Vector3d(0, 0, 1));
    const double sb = Compton::cross_section(me, Q, {NaN, NaN}, p, below, below.E, dropped);
    const double sa = Compton::cross_section(me, Q, {NaN, NaN}, p, above, above.E, dropped);
    EXPECT_NEAR(sa / sb, 1.0, 3e-3) << "Q = " << Q;  // KN falls by ~x below Thomson
  }
}

// The helicity term is defined only for x > 1: below it is left out, and reported.
TEST(ComptonCrossSection, UndefinedHelicityTermIsDropped)
{
  const FourMomentum p(me, 0, 0, 0, me * me);
  for (double x : {0.1, 0.9}) {
    bool dropped = false;
    const FourMomentum k = photon(x * me / 2, Vector3d(0, 0, 1));
    const double s_pol = Compton::cross_section(me, 1, {1.0, 1.0}, p, k, k.E, dropped);
    bool none = false;
    EXPECT_EQ(s_pol, Compton::cross_section(me, 1, {NaN, NaN}, p, k, k.E, none));
    EXPECT_TRUE(dropped);
  }
}

// ---------------------------------------------------------------- single scatterings

// Every scattering conserves four-momentum, leaves the particle on its mass shell and the
// photon massless.
struct ScatterCase {
  const char *what;
  double mass, Q, Pc;  // [MeV/c^2], [e], [MeV/c]
  Vector3d p_dir;
  double E_gamma;      // [MeV]
  Vector3d k_dir;
  double P, lambda_e;
};
class ComptonScatter : public ::testing::TestWithParam<ScatterCase> {};
TEST_P(ComptonScatter, ConservesFourMomentumOnShell)
{
  const auto c = GetParam();
  const FourMomentum p = massive(c.mass, c.Pc, c.p_dir), k = photon(c.E_gamma, c.k_dir);
  ComptonSampler sampler(7);
  bool dropped = false;
  double worst_shell = 0.0, worst_balance = 0.0, worst_null = 0.0;
  for (int i = 0; i < 2000; ++i) {
    FourMomentum p2, k2;
    Compton::compton_scatter(c.mass, c.Q, {c.P, c.lambda_e}, sampler, p, k, p2, k2, dropped);
    const double scale = p.E + k.E;
    worst_balance = std::max({worst_balance, std::fabs(p2.E + k2.E - scale) / scale,
                              std::fabs(p2.Px + k2.Px - p.Px - k.Px) / scale,
                              std::fabs(p2.Py + k2.Py - p.Py - k.Py) / scale,
                              std::fabs(p2.Pz + k2.Pz - p.Pz - k.Pz) / scale});
    // mass from (E - |P|)(E + |P|), the well-conditioned form of the invariant
    const double P2 = std::sqrt(p2.Px * p2.Px + p2.Py * p2.Py + p2.Pz * p2.Pz);
    worst_shell = std::max(worst_shell, std::fabs(std::sqrt((p2.E - P2) * (p2.E + P2)) - c.mass) / c.mass);
    const double K2 = std::sqrt(k2.Px * k2.Px + k2.Py * k2.Py + k2.Pz * k2.Pz);
    worst_null = std::max(worst_null, std::fabs(k2.E - K2) / k2.E);
  }
  EXPECT_LT(worst_balance, 1e-9) << c.what;
  // m^2 = (E - |P|)(E + |P|) of lab components rounded to E eps cannot resolve better than
  // about gamma^2 eps relative; the bound is 1e-9 wherever that floor is lower
  const double gamma = p.E / c.mass;
  EXPECT_LT(worst_shell, std::max(1e-9, 8.0 * gamma * gamma * std::numeric_limits<double>::epsilon())) << c.what;
  EXPECT_LT(worst_null, 1e-12) << c.what;
}
INSTANTIATE_TEST_SUITE_P(
  Cases, ComptonScatter,
  ::testing::Values(
    ScatterCase{"Thomson, head-on", me, -1, 100, {0, 0, 1}, E_laser, {-0.03, 0, -1}, NaN, NaN},
    ScatterCase{"Thomson, linearly polarised", me, -1, 100, {0.001, 0.002, 1}, E_laser, {0, 0, -1}, 0.6, NaN},
    ScatterCase{"Klein-Nishina, 1 GeV", me, -1, 1000, {0, 0, 1}, E_laser, {0, 0, -1}, NaN, NaN},
    ScatterCase{"Klein-Nishina, side-on keV photon", me, 1, 100, {0, 0, 1}, 1e-3, {1, 0, 0}, NaN, NaN},
    ScatterCase{"Klein-Nishina, helicity term", me, -1, 1000, {0, 0, 1}, 1e-3, {0, 0, -1}, 1, -1},
    ScatterCase{"proton, 7 TeV", 938.2720813, 1, 7e6, {0, 0, 1}, E_laser, {0, 0, -1}, NaN, NaN},
    ScatterCase{"ion at rest, photon along -x", 3727.379, 2, 0, {0, 0, 1}, 5.0, {-1, 0, 0}, NaN, NaN}));

// Angular patterns in the rest frame of the particle: for a particle at rest and a photon along
// z, the scattered direction d follows 1 + cos^2 theta (unpolarised) or 1 - (d.e)^2 for light
// polarised along e = -sqrt(1 - P^2) x - P y. Sampled second moments against the exact ones.
struct PatternCase {
  double P;
  double dx2, dy2, dxdy;  // <dx^2>, <dy^2>, <dx dy>
};
class ThomsonPattern : public ::testing::TestWithParam<PatternCase> {};
TEST_P(ThomsonPattern, MatchesDipoleMoments)
{
  const auto c = GetParam();
  const FourMomentum p(me, 0, 0, 0, me * me), k = photon(1e-6, Vector3d(0, 0, 1));
  ComptonSampler sampler(11);
  bool dropped = false;
  const int n = 40000;
  double sx = 0, sy = 0, sxy = 0;
  for (int i = 0; i < n; ++i) {
    FourMomentum p2, k2;
    Compton::compton_scatter(me, -1, {c.P, NaN}, sampler, p, k, p2, k2, dropped);
    const double dx = k2.Px / k2.E, dy = k2.Py / k2.E;
    sx += dx * dx, sy += dy * dy, sxy += dx * dy;
  }
  const double tol = 5.0 * 0.3 / std::sqrt(double(n));  // 5 standard errors of a second moment
  EXPECT_NEAR(sx / n, c.dx2, tol);
  EXPECT_NEAR(sy / n, c.dy2, tol);
  EXPECT_NEAR(sxy / n, c.dxdy, tol);
}
INSTANTIATE_TEST_SUITE_P(Cases, ThomsonPattern,
                         ::testing::Values(PatternCase{NaN, 0.3, 0.3, 0.0}, PatternCase{1.0, 0.4, 0.2, 0.0},
                                           PatternCase{-1.0, 0.4, 0.2, 0.0}, PatternCase{0.0, 0.2, 0.4, 0.0},
                                           PatternCase{std::sqrt(0.5), 0.3, 0.3, -0.1}));

// Klein-Nishina spectrum: the mean scattered energy and mean cos(theta) in the rest frame, found
// by boosting the lab photon back (an independent transformation), against quadrature of
//   dsigma/dcos ~ r^2 (r + 1/r - sin^2 theta), r = w_s/w' = 1 / (1 + (w'/m)(1 - cos theta)).
TEST(ComptonScatterSpectrum, KleinNishinaMomentsInRestFrame)
{
  const double x = 2.0;  // 2 w'/m
  const FourMomentum p = massive(me, 50.0, Vector3d(0, 0, 1));
  const double gamma = p.E / me, w_r = x * me / 2.0;
  const FourMomentum k = photon(w_r / (gamma * (1.0 + p.Pz / p.E)), Vector3d(0, 0, -1));  // head-on: w' = gamma (1 + beta) E
  ASSERT_NEAR(Compton::rest_frame_energy(p, k), w_r, 1e-12);

  double num_r = 0, num_c = 0, den = 0;
  const int nq = 20000;
  for (int i = 0; i < nq; ++i) {
    const double cth = -1.0 + (i + 0.5) * 2.0 / nq;
    const double r = 1.0 / (1.0 + x / 2.0 * (1.0 - cth));
    const double f = r * r * (r + 1.0 / r - (1.0 - cth * cth));
    num_r += r * f, num_c += cth * f, den += f;
  }
  ComptonSampler sampler(3);
  bool dropped = false;
  const int n = 40000;
  double sum_r = 0, sum_c = 0;
  const StaticVector<3> beta(p.Px / p.E, p.Py / p.E, p.Pz / p.E);
  const StaticVector<4> k_rest = Quolvar::lorentz_boost(beta, StaticVector<4>(k.E, k.Px, k.Py, k.Pz));
  for (int i = 0; i < n; ++i) {
    FourMomentum p2, k2;
    Compton::compton_scatter(me, -1, {NaN, NaN}, sampler, p, k, p2, k2, dropped);
    const StaticVector<4> s = Quolvar::lorentz_boost(beta, StaticVector<4>(k2.E, k2.Px, k2.Py, k2.Pz));
    sum_r += s[0] / w_r;
    sum_c += (s[1] * k_rest[1] + s[2] * k_rest[2] + s[3] * k_rest[3]) / (s[0] * k_rest[0]);
  }
  EXPECT_NEAR(sum_r / n, num_r / den, 5.0 * 0.25 / std::sqrt(double(n)));  // spread of r below 0.25
  EXPECT_NEAR(sum_c / n, num_c / den, 5.0 * 0.6 / std::sqrt(double(n)));   // spread of cos below 0.6
}

// ---------------------------------------------------------------- laser parameters

TEST(LaserBeamParameters, DefaultPulse)
{
  LaserBeam laser;
  EXPECT_EQ(laser.get_nsteps(), 21);
  EXPECT_EQ(laser.get_length(), 0.0);
  EXPECT_EQ(LaserBeam(2.5).get_length(), 2.5);
  laser.R = 0.05;
  const LaserBeam::Pulse_Setup s = laser.get_pulse_setup();
  EXPECT_NEAR(s.E_gamma, 1.2037, 1e-4);        // [eV]
  EXPECT_NEAR(s.N_gamma / 1.452e17, 1.0, 1e-3);
  EXPECT_NEAR(s.sigma_z, 1.49896229, 1e-8);  // 5 ps
  // axes of a pulse along -z: e1 = -x, e2 = y
  LaserBeam along_z;
  along_z.set_direction(0, 0, -2);
  const auto a = along_z.get_pulse_setup();
  EXPECT_NEAR(a.e1[0], -1.0, 1e-15);
  EXPECT_NEAR(a.e2[1], 1.0, 1e-15);
  EXPECT_NEAR(a.n[2], -1.0, 1e-15);
  laser.set_position(0.1);
  EXPECT_EQ(laser.get_position(), 0.1);
  EXPECT_EQ(laser.position[0], 0.0);
}

// zR = pi R^2 / (M2 wavelength), and set_zR gives back the quality factor.
struct RayleighCase {
  double R, zR;  // [mm], [mm]
};
class Rayleigh : public ::testing::TestWithParam<RayleighCase> {};
TEST_P(Rayleigh, LengthAndInverse)
{
  const auto c = GetParam();
  LaserBeam laser;
  laser.R = c.R;
  EXPECT_NEAR(laser.get_zR(), c.zR, 1e-12 * c.zR);
  EXPECT_EQ(laser.Rx, c.R);  // the checks filled the radii
  EXPECT_EQ(laser.M2x, 1.0);
  EXPECT_NEAR(laser.get_zRx(), c.zR, 1e-12 * c.zR);
  laser.set_zR(2.0 * c.zR);
  EXPECT_NEAR(laser.get_M2(), 0.5, 1e-14);
  laser.set_zRy(c.zR / 4.0);
  EXPECT_NEAR(laser.get_M2y(), 4.0, 1e-13);
}
INSTANTIATE_TEST_SUITE_P(Cases, Rayleigh,
                         ::testing::Values(RayleighCase{0.05, std::numbers::pi * 1e6 * 0.0025 / 1030},  // ~7.625 mm
                                           RayleighCase{0.025, 1.9063062218384668}));

TEST(LaserBeamParameters, SetZRFromDocumentedCase)
{
  LaserBeam laser;
  laser.R = 0.025;
  EXPECT_DOUBLE_EQ(laser.get_zR(), 1.9063062218384668);
  laser.set_zR(2.0);
  EXPECT_DOUBLE_EQ(laser.M2, 0.9531531109192334);
}

// The radius check fills what is missing of (Rx, Ry) from the other, or both from R.
struct CheckCase {
  double R, Rx, Ry;
  bool ok;
  double Rx_after, Ry_after;
};
class CheckR : public ::testing::TestWithParam<CheckCase> {};
TEST_P(CheckR, FillsThePair)
{
  const auto c = GetParam();
  LaserBeam laser;
  laser.R = c.R, laser.Rx = c.Rx, laser.Ry = c.Ry;
  std::string line;
  bool ok = false;
  line = error_line_of([&] { ok = laser.check_R(); });
  EXPECT_EQ(ok, c.ok);
  if (c.ok) {
    EXPECT_EQ(laser.Rx, c.Rx_after);
    EXPECT_EQ(laser.Ry, c.Ry_after);
  } else
    EXPECT_EQ(line, "error: LaserBeam(), uninitialized laser spot radius. You need to provide either R, or a pair Rx, Ry\n");
  // the same rule for the quality factors
  LaserBeam m;
  m.M2 = c.R, m.M2x = c.Rx, m.M2y = c.Ry;
  line = error_line_of([&] { ok = m.check_M2(); });
  EXPECT_EQ(ok, c.ok);
  if (c.ok) {
    EXPECT_EQ(m.M2x, c.Rx_after);
    EXPECT_EQ(m.M2y, c.Ry_after);
  } else
    EXPECT_EQ(line, "error: LaserBeam(), uninitialized M2 parameter.\n");
}
INSTANTIATE_TEST_SUITE_P(Cases, CheckR,
                         ::testing::Values(CheckCase{0.5, NaN, NaN, true, 0.5, 0.5}, CheckCase{0.5, 0.1, NaN, true, 0.1, 0.1},
                                           CheckCase{NaN, NaN, 0.2, true, 0.2, 0.2}, CheckCase{0.5, 0.1, 0.2, true, 0.1, 0.2},
                                           CheckCase{NaN, NaN, NaN, false, NaN, NaN}));

TEST(LaserBeamParameters, UnsetT0ForgetsPulseTiming)
{
  LaserBeam laser;
  laser.set_t0(3.0);
  laser.tLaser_IP = 5.0;
  laser.unset_t0();
  EXPECT_TRUE(laser.t0_is_unset());
  EXPECT_TRUE(std::isnan(laser.tLaser_IP));
  const auto copy = std::dynamic_pointer_cast<LaserBeam>(laser.clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->get_nsteps(), 21);
}

// ---------------------------------------------------------------- tracking: refusals and slices

TEST(LaserBeamTracking, RefusesBackwardTrackingAndBadSettings)
{
  Beam beam(make_bunch(10, me, -1, 100, 1, 0.01, 0.01, 0.1));
  const Beam before = beam;
  LaserBeam laser;
  laser.R = 0.05;
  TransportTable table;
  EXPECT_EQ(error_line_of([&] { table = laser.track_beam(beam, true); }), "error: backtracking is not implemented in LaserBeam\n");
  EXPECT_EQ(table.size_s(), 0u);
  EXPECT_EQ(beam[0].get_phase_space("%x %xp %t %Pc"), before[0].get_phase_space("%x %xp %t %Pc"));

  LaserBeam no_radius;
  std::string line = error_line_of([&] {
    try {
      no_radius.track_beam(beam);
      ADD_FAILURE() << "no exception";
    } catch (Quolvar::EXCEPTION e) {
      EXPECT_EQ(int(e), 0);
    }
  });
  EXPECT_EQ(line, "error: LaserBeam(), uninitialized laser spot radius. You need to provide either R, or a pair Rx, Ry\n");

  laser.P = 1.5;  // the polarised pattern needs |P| <= 1
  EXPECT_THROW(laser.track_beam(beam), Quolvar::EXCEPTION);
  EXPECT_EQ(beam[0].get_phase_space("%x %xp %t %Pc"), before[0].get_phase_space("%x %xp %t %Pc"));
  EXPECT_EQ(beam[0].S, before[0].S);
}

// The count resolves the window into slices no longer than h_max; a smaller nsteps is raised.
TEST(LaserBeamTracking, SliceCounts)
{
  LaserBeam laser;
  const double h = 1.5;  // [mm]
  laser.set_nsteps(20);
  EXPECT_EQ(laser.number_of_slices(3.2 * h, h), 21u);
  laser.set_nsteps(2);
  testing::internal::CaptureStdout();
  std::string line = error_line_of([&] { EXPECT_EQ(laser.number_of_slices(6.5 * h, h), 7u); });
  EXPECT_EQ(line, "warning: insufficient number of steps in LaserBeam(). Recommended nsteps >= 7.\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "info: LaserBeam() automatically set nsteps = 7.\n");
  laser.set_nsteps(0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(laser.number_of_slices(3.2 * h, h), 5u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "info: LaserBeam() automatically set nsteps = 5.\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(laser.number_of_slices(0.0, h), 1u);
  testing::internal::GetCapturedStdout();
}

// The spot's axes exist for every direction of the light: e1, e2 and n orthonormal and right-handed;
// e1 = y x n normalised, x for light along +-y; for light along -z, e1 = -x and e2 = y.
class SpotAxes : public ::testing::TestWithParam<Vector3d> {};
TEST_P(SpotAxes, OrthonormalForEveryDirection)
{
  const Vector3d d = GetParam();
  LaserBeam laser;
  laser.R = 0.05;
  laser.set_direction(d[0], d[1], d[2]);
  const auto s = laser.get_pulse_setup();
  for (const Vector3d &a : {s.n, s.e1, s.e2})
    EXPECT_NEAR(norm(a), 1.0, 1e-15);
  EXPECT_NEAR(dot(s.n, s.e1), 0.0, 1e-15);
  EXPECT_NEAR(dot(s.n, s.e2), 0.0, 1e-15);
  EXPECT_NEAR(dot(s.e1, s.e2), 0.0, 1e-15);
  EXPECT_NEAR(dot(cross(s.e1, s.e2), s.n), 1.0, 1e-15);
  if (d[0] == 0.0 && d[2] == 0.0)
    EXPECT_EQ(s.e1[0], 1.0);
  if (d[0] == 0.0 && d[1] == 0.0 && d[2] < 0.0) {
    EXPECT_EQ(s.e1[0], -1.0);
    EXPECT_EQ(s.e2[1], 1.0);
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, SpotAxes,
                         ::testing::Values(Vector3d(0, 0, -1), Vector3d(0, 0, 1), Vector3d(1, 0, 0), Vector3d(-1, 0, 0),
                                           Vector3d(0, 1, 0), Vector3d(0, -3, 0), Vector3d(1e-300, 1, 0),
                                           Vector3d(1, 0.5, -1), Vector3d(-30, 0, -1000)));

// Whatever happens to the pulses, a bunch crosses the element once: its particles move by the
// element length and its S advances by it.
struct AdvanceCase {
  const char *what;
  double t_shift;       // [mm/c] pulse timing relative to the bunch
  double pulse_length;  // [ps]
  double Rx;            // [mm]
  double rep_frequency; // [Hz]
  size_t pulses;
  bool all_lost;
};
class LaserAdvance : public ::testing::TestWithParam<AdvanceCase> {};
TEST_P(LaserAdvance, BunchCrossesElementOnce)
{
  const auto c = GetParam();
  const double L = 0.7;  // [m]
  Bunch6d bunch = make_bunch(50, me, -1, 100, 1e3, 0.01, 0.5, 50.0);
  bunch.S = 2.0;
  if (c.all_lost)
    for (auto &p : bunch.get_particles())
      p.lost_at(1.0);
  LaserBeam laser(L);
  laser.R = 0.05;
  laser.Rx = c.Rx;
  laser.pulse_length = c.pulse_length;
  laser.rep_frequency = c.rep_frequency;
  laser.number_of_pulses = c.pulses;
  laser.tLaser_IP = bunch.get_t_mean() + c.t_shift;
  laser.set_nsteps(7);
  Bunch6d expected = bunch;
  expected.drift(L);
  Beam beam(bunch);
  laser.track_beam(beam);
  ASSERT_EQ(beam[0].size(), bunch.size()) << c.what;  // nothing scattered
  EXPECT_DOUBLE_EQ(beam[0].S, 2.0 + L) << c.what;
  for (size_t i = 0; i < bunch.size(); ++i) {
    const Particle &a = beam[0].get_particle(i), &b = expected.get_particle(i);
    EXPECT_NEAR(a.x, b.x, 1e-12) << c.what;
    EXPECT_NEAR(a.t, b.t, 1e-9) << c.what;
    EXPECT_EQ(a.Pc, b.Pc) << c.what;
  }
}
INSTANTIATE_TEST_SUITE_P(
  Cases, LaserAdvance,
  ::testing::Values(AdvanceCase{"pulse misses the bunch", 1e6, 5, NaN, 0, 1, false},
                    AdvanceCase{"pulse of no duration", 0, 0, NaN, 0, 1, false},
                    AdvanceCase{"three pulses, no spot", -60, 5, 0, Quolvar::s / 40.0, 3, false},
                    AdvanceCase{"no pulses", 0, 5, NaN, 1e6, 0, false},
                    AdvanceCase{"every particle lost", 0, 5, NaN, 0, 1, true}));

// ---------------------------------------------------------------- tracking: physics

namespace {
  // 100 MeV electrons, a thin round beam (1 um, 1 urad), against a laser of spot radius R.
  Beam electrons_100MeV(size_t n, double N = 1e4)
  {
    return Beam(make_bunch(n, me, -1, 100, N, 1e-3, 1e-3, 1e-3));
  }
}

// Photons per electron for a thin beam through the centre of a pulse of N_gamma photons:
//   head-on, Gaussian spot:     sigma_T N_gamma / (2 pi R^2)            (any longitudinal profile)
//   head-on, flat-top spot:     sigma_T N_gamma / (4 R^2)               (rectangle 2R x 2R)
//   side-on (90 deg), Gaussian: sigma_T N_gamma / (2 pi R sqrt(R^2 + sigma_z^2))
struct YieldCase {
  const char *what;
  Vector3d direction;
  double pulse_length;  // [ps]
  double R;             // [mm]
  int kind;             // 0 head-on Gaussian, 1 flat-top spot, 2 side-on
};
class LaserYield : public ::testing::TestWithParam<YieldCase> {};
TEST_P(LaserYield, MatchesLuminosity)
{
  const auto c = GetParam();
  LaserBeam laser;
  laser.R = c.R;
  laser.pulse_length = c.pulse_length;
  laser.set_direction(c.direction[0], c.direction[1], c.direction[2]);
  laser.set_nsteps(1001);
  const auto s = laser.get_pulse_setup();
  Beam beam = electrons_100MeV(40);
  const double N_e = total_N(beam[0].get_particles());
  laser.track_beam(beam);
  const Split out = split(beam[0]);
  const double R = std::fabs(c.R);
  double expected = sigma_T * s.N_gamma;
  if (c.kind == 0)
    expected /= 2.0 * std::numbers::pi * R * R;
  else if (c.kind == 1)
    expected /= 4.0 * R * R;
  else
    expected /= 2.0 * std::numbers::pi * R * std::hypot(R, s.sigma_z);
  EXPECT_NEAR(total_N(out.photons) / N_e, expected, 0.01 * expected) << c.what;  // slicing of the profiles: < 1 %
}
INSTANTIATE_TEST_SUITE_P(
  Cases, LaserYield,
  ::testing::Values(YieldCase{"head-on Gaussian", {0, 0, -1}, 5, 0.5, 0},
                    YieldCase{"head-on flat-top pulse", {0, 0, -1}, -5, 0.5, 0},
                    YieldCase{"head-on flat-top spot", {0, 0, -1}, 5, -0.5, 1},
                    YieldCase{"side-on", {1, 0, 0}, 5, 0.5, 2}));

// The default pulse (30 mrad crossing) against 100 MeV electrons: no photon above the Compton
// edge 4 gamma^2 E / (1 + 4 gamma E / m), and the photon weight per electron expected for a thin
// beam, sigma_T N_gamma / (2 pi R^2), reduced by the crossing angle alpha to
// 1/sqrt(1 + (alpha sigma_z / (2 R))^2).
TEST(LaserBeamPhysics, ComptonEdgeAndYieldOfDefaultPulse)
{
  LaserBeam laser;
  laser.R = 0.1;
  const auto s = laser.get_pulse_setup();
  Beam beam = electrons_100MeV(2000);
  const double N_e = total_N(beam[0].get_particles());
  const size_t n_e = beam[0].size();
  laser.track_beam(beam);
  const Split out = split(beam[0]);
  ASSERT_EQ(out.charged.size(), n_e);
  ASSERT_GT(out.photons.size(), 1000u);

  const double E = std::hypot(me, 100.0), gamma = E / me, beta = 100.0 / E;
  const double edge = (gamma * gamma * (1 + beta) * (1 + beta) * E_laser) / (1.0 + 2.0 * gamma * (1 + beta) * E_laser / me);
  EXPECT_NEAR(edge, 0.18405, 1e-5);
  double E_max = 0.0;
  for (const Particle &g : out.photons) {
    E_max = std::max(E_max, g.Pc);
    EXPECT_EQ(g.Q, 0.0);
    EXPECT_LT(size_t(g.get_id()), n_e);  // the id of the scattering electron
    EXPECT_TRUE(g.is_valid());
  }
  EXPECT_LE(E_max, edge);
  EXPECT_GT(E_max, 0.995 * edge);  // the backscattered end of the spectrum is reached

  const double alpha = 0.03;
  const double expected = sigma_T * s.N_gamma / (2 * std::numbers::pi * 0.01) /
                          std::sqrt(1.0 + std::pow(alpha * s.sigma_z / (2 * 0.1), 2));
  EXPECT_NEAR(total_N(out.photons) / N_e, expected, 0.1 * expected);
  // the recoil: the electrons lose what the photons carry
  double loss = 0.0, carried = 0.0;
  for (const Particle &p : out.charged)
    loss += p.N * (100.0 - p.Pc);
  for (const Particle &g : out.photons)
    carried += g.N * g.Pc;
  EXPECT_NEAR(loss, carried, 1e-3 * carried);
}

// The same seed gives the same photons, on 3 threads as on one (each particle draws from a
// stream of its own, not of the workers); another seed does not.
TEST(LaserBeamPhysics, Reproducible)
{
  const size_t threads = Quolvar::number_of_threads;
  Quolvar::number_of_threads = 3;
  auto run = [](unsigned long seed, size_t nthreads = 3) {
    Quolvar::number_of_threads = nthreads;
    Quolvar::rng_set_seed(seed);
    LaserBeam laser;
    laser.R = 0.02;
    laser.pulse_energy = 2800.0;  // strong enough for the stochastic mode
    laser.min_number_of_gammas_per_slice = 0;
    Beam beam = electrons_100MeV(300, 1.0);
    laser.track_beam(beam);
    return beam[0].get_phase_space("%x %xp %y %yp %t %Pc", "all");
  };
  const MatrixNd a = run(42), b = run(42), c = run(43), one = run(42, 1);
  Quolvar::number_of_threads = threads;
  ASSERT_GT(a.rows(), 300u);
  ASSERT_EQ(a.rows(), b.rows());
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.rows(), one.rows());
  EXPECT_EQ(a, one);
  EXPECT_FALSE(a.rows() == c.rows() && a == c);
}

// Energy and momentum balance of whole passages. In the stochastic mode each emitted photon is
// one scattering of one laser photon: E_after + sum E_photons = E_before + n E_laser per
// electron. In the weighted mode (n samples per slice) the electrons' momentum change plus the
// photons' momentum equals the absorbed laser momentum (photon weight times k), for any n.
struct BalanceCase {
  size_t samples;  // min_number_of_gammas_per_slice
  double pulse_energy;  // [mJ]
};
class LaserBalance : public ::testing::TestWithParam<BalanceCase> {};
TEST_P(LaserBalance, ConservesEnergyAndMomentum)
{
  const auto c = GetParam();
  LaserBeam laser;
  laser.R = 0.05;
  laser.set_direction(0, 0, -1);
  laser.pulse_energy = c.pulse_energy;
  laser.min_number_of_gammas_per_slice = c.samples;
  laser.M2 = 1e-3;  // long Rayleigh length: the photons all travel along -z
  Bunch6d bunch = make_bunch(20, me, -1, 100, 1.0, 1e-4, 0.0, 0.0);
  Beam beam(bunch);
  laser.track_beam(beam);
  const Split out = split(beam[0]);
  ASSERT_FALSE(out.photons.empty());
  ASSERT_EQ(out.charged.size(), 20u);
  const double k = 1239.8419843320025 / 1030 * 1e-6;  // [MeV]
  for (const Particle &e : out.charged) {
    double E_photons = 0, Pz_photons = 0, weight = 0;
    for (const Particle &g : out.photons)
      if (g.get_id() == e.get_id()) {
        E_photons += g.N * g.Pc;
        Pz_photons += g.N * g.get_Px_Py_Pz()[2];
        weight += g.N;
      }
    const double E0 = std::hypot(me, 100.0);
    if (c.samples == 0)
      EXPECT_NEAR(e.get_total_energy() + E_photons, E0 + weight * k, 1e-9 * E0);
    const double Pz_absorbed = -weight * k;  // laser photons along -z
    EXPECT_NEAR(e.get_Px_Py_Pz()[2] + Pz_photons, 100.0 + Pz_absorbed, 1e-9 * 100.0);
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, LaserBalance,
                         ::testing::Values(BalanceCase{0, 28000.0}, BalanceCase{1, 2800.0}, BalanceCase{5, 2800.0}));

// Photons already in the bunch are carried to the exit, never scattered; photon macro-particles
// below Nmin are not created, while the particles still recoil.
TEST(LaserBeamPhysics, PhotonsPassAndNminSuppressesEmission)
{
  LaserBeam laser(0.5);
  laser.R = 0.05;
  laser.Nmin = 1e9;  // more than any photon macro-particle would carry
  Bunch6d bunch = make_bunch(20, me, -1, 100, 1e4, 1e-3, 1e-3, 1e-3);
  Particle g;
  g.Pc = 0.1, g.N = 5.0, g.xp = 2.0, g.t = 0.0;
  bunch.append(std::vector<Particle>{g});
  Beam beam(bunch);
  laser.track_beam(beam);
  ASSERT_EQ(beam[0].size(), 21u);
  const Particle &h = beam[0].get_particle(20);
  EXPECT_EQ(h.Pc, 0.1);
  EXPECT_NEAR(h.x, 2.0 * 0.5, 1e-12);  // xp [mrad] times L [m]
  double loss = 0;
  for (size_t i = 0; i < 20; ++i)
    loss += 100.0 - beam[0].get_particle(i).Pc;
  EXPECT_GT(loss, 0.0);
}

// 1 GeV electrons scatter in the Klein-Nishina branch (x ~ 0.018); with a helicity given, its
// term is undefined there (x <= 1): the passage uses the unpolarised cross-section and says so
// once. The photons stay below the Compton edge.
TEST(LaserBeamPhysics, KleinNishinaPassageWithUndefinedHelicityTerm)
{
  LaserBeam laser;
  laser.R = 0.05;
  laser.set_direction(0, 0, -1);
  laser.P = 1.0;
  laser.lambda_e = 1.0;
  Beam beam(make_bunch(200, me, -1, 1000.0, 1e4, 1e-3, 1e-3, 1e-3));
  const std::string line = error_line_of([&] { laser.track_beam(beam); });
  EXPECT_EQ(line, "warning: LaserBeam(), the helicity term of the Klein-Nishina cross-section is undefined for some "
                  "scatterings; the unpolarised cross-section was used for them\n");
  const Split out = split(beam[0]);
  ASSERT_FALSE(out.photons.empty());
  const double E = std::hypot(me, 1000.0), gamma = E / me, beta = 1000.0 / E;
  const double edge = (gamma * gamma * (1 + beta) * (1 + beta) * E_laser) / (1.0 + 2.0 * gamma * (1 + beta) * E_laser / me);
  for (const Particle &g : out.photons)
    ASSERT_LE(g.Pc, edge * (1 + 1e-12));
}
