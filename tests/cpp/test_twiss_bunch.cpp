// Gaussian bunches from Twiss parameters: reference particle, exact emittance, Twiss functions,
// longitudinal completion, cut, reproducibility.
#include <gtest/gtest.h>

#include <cmath>

#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "Quolvar.hh"
#include "TwissBunch.hh"

namespace {
  const double mass = Quolvar::electronmass;  // [MeV/c^2]
  const double P_ref = 10.0 * Quolvar::electronmass;  // [MeV/c] beta*gamma = 10

  // Second moments of two columns over all rows (divisor n - 1), as the generator defines them.
  struct Plane {
    double xx, pp, xp;
    double emittance() const { return std::sqrt(xx * pp - xp * xp); }
  };
  template <typename Get> Plane plane(size_t n, Get get)
  {
    double m0 = 0, m1 = 0;
    for (size_t i = 0; i < n; ++i) {
      m0 += get(i).first;
      m1 += get(i).second;
    }
    m0 /= double(n);
    m1 /= double(n);
    Plane P{0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
      const double a = get(i).first - m0, b = get(i).second - m1;
      P.xx += a * a;
      P.pp += b * b;
      P.xp += a * b;
    }
    P.xx /= double(n - 1);
    P.pp /= double(n - 1);
    P.xp /= double(n - 1);
    return P;
  }

  Bunch6d_twiss beam_twiss(double alpha_x)
  {
    Bunch6d_twiss tw;
    tw.emitt_x = 1.0, tw.beta_x = 0.5, tw.alpha_x = alpha_x;
    tw.emitt_y = 2.0, tw.beta_y = 3.0, tw.alpha_y = 0.5;
    tw.sigma_t = 1.0, tw.sigma_pt = 2.0;
    return tw;
  }
}

// Random and quasi-random generators, both signs of alpha: the x plane's rms emittance is exactly
// the geometric emittance, and its Twiss functions follow within the statistics of 1e4 particles.
struct EmittanceCase {
  double alpha_x;
  bool quasi_random;
};
class TwissEmittance : public ::testing::TestWithParam<EmittanceCase> {};

TEST_P(TwissEmittance, ExactEmittanceAndTwissFunctions)
{
  const auto [alpha, qr] = GetParam();
  const size_t n = 10000;
  Quolvar::rng_set_seed(1234);
  const Bunch6d b = qr ? Bunch6d_QR(mass, 1e9, -1.0, P_ref, beam_twiss(alpha), n, 0.0)
                       : Bunch6d(mass, 1e9, -1.0, P_ref, beam_twiss(alpha), n, 0.0);
  ASSERT_EQ(b.size(), n);
  const auto &p = b.get_particles();
  const Plane X = plane(n, [&](size_t i) { return std::make_pair(p[i].x, p[i].xp); });
  const Plane Y = plane(n, [&](size_t i) { return std::make_pair(p[i].y, p[i].yp); });
  EXPECT_NEAR(X.emittance(), 0.1, 1e-12);  // normalised 1 mm mrad at beta*gamma 10
  EXPECT_NEAR(Y.emittance(), 0.2, 1e-12);
  const double tol = 4.0 / std::sqrt(double(n));  // relative statistical spread of second moments
  EXPECT_NEAR(X.xx / 0.1, 0.5, 0.5 * tol);        // beta [m] = <x^2>/emittance
  EXPECT_NEAR(-X.xp / 0.1, alpha, tol);           // alpha = -<x x'>/emittance: sign follows alpha
  EXPECT_NEAR(Y.xx / 0.2, 3.0, 3.0 * tol);
  // Particle 0 is the reference; the bunch is centred.
  EXPECT_NEAR(p[0].x, 0.0, 1e-12);
  EXPECT_NEAR(p[0].xp, 0.0, 1e-12);
  EXPECT_NEAR(p[0].t, 0.0, 1e-12);
  EXPECT_NEAR(p[0].Pc, P_ref, 1e-12);
  EXPECT_EQ(p[n - 1].get_id(), int(n - 1));
  EXPECT_DOUBLE_EQ(p[7].N, 1e5);
  double mx = 0, mt = 0, mE = 0;
  for (size_t i = 1; i < n; ++i) {
    mx += p[i].x;
    mt += p[i].t;
    mE += p[i].get_total_energy() - std::hypot(mass, P_ref);
  }
  const double m_tol = qr ? 0.02 : 1e-12;  // the random rows are centred exactly; QR rows are not
  EXPECT_NEAR(mx / double(n - 1), 0.0, m_tol * std::sqrt(X.xx));
  EXPECT_NEAR(mt / double(n - 1), 0.0, m_tol);
  EXPECT_NEAR(mE / double(n - 1), 0.0, 1e-9 + m_tol * 2e-3 * P_ref);
}

INSTANTIATE_TEST_SUITE_P(Twiss, TwissEmittance,
                         ::testing::Values(EmittanceCase{-1.0, false}, EmittanceCase{+1.0, false},
                                           EmittanceCase{-1.0, true}, EmittanceCase{+1.0, true}));

TEST(TwissBunch, DefaultRecordGivesParticlesAtTheReference)
{
  const Bunch6d b(mass, 100.0, -1.0, P_ref, Bunch6d_twiss{}, 4, 0.0);
  const Bunch6dT bt(mass, 100.0, -1.0, P_ref, Bunch6dT_twiss{}, 4, 0.0);
  ASSERT_EQ(b.size(), 4u);
  ASSERT_EQ(bt.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const Particle &p = b.get_particle(i);
    EXPECT_EQ(p.x, 0.0);
    EXPECT_EQ(p.xp, 0.0);
    EXPECT_EQ(p.t, 0.0);
    EXPECT_DOUBLE_EQ(p.Pc, P_ref);
    EXPECT_EQ(p.N, 25.0);
    const ParticleT &q = bt.get_particle(i);
    EXPECT_EQ(q.X, 0.0);
    EXPECT_EQ(q.Z, 0.0);
    EXPECT_DOUBLE_EQ(q.Pz, P_ref);
    EXPECT_EQ(q.get_id(), int(i));
  }
  EXPECT_EQ(bt.t, 0.0);
  EXPECT_EQ(Bunch6d(mass, 1.0, -1.0, P_ref, Bunch6d_twiss{}, 0, 0.0).size(), 0u);
}

TEST(TwissBunch, LongitudinalCompletionAndChirp)
{
  // emitt_z 2 at beta*gamma 1 with sigma_t 1: sigma_pt becomes 2, beta_z 0.5, so K = 2 alpha_z.
  const size_t n = 20000;
  const double tol = 4.0 / std::sqrt(double(n));
  Bunch6d_twiss tw;
  tw.emitt_z = 2.0, tw.sigma_t = 1.0, tw.alpha_z = 0.25;  // K = 0.5 permil per mm/c
  Quolvar::rng_set_seed(7);
  const Bunch6d b(mass, 1.0, -1.0, mass, tw, n, 0.0);
  const double E_ref = std::hypot(mass, mass);
  // Energy deviation [permil of P_ref] = d - K t with d independent of t: slope -K, rms of d 2.
  const auto &p = b.get_particles();
  const Plane L = plane(n, [&](size_t i) { return std::make_pair(p[i].t, 1000.0 * (p[i].get_total_energy() - E_ref) / mass); });
  EXPECT_NEAR(std::sqrt(L.xx), 1.0, tol);
  EXPECT_NEAR(L.xp / L.xx, -0.5, 2.0 * tol);
  EXPECT_NEAR(std::sqrt(L.pp - L.xp * L.xp / L.xx), 2.0, 2.0 * tol);

  // Both spreads given and emitt_z 0: used as given, K = alpha_z / beta_z.
  Bunch6dT_twiss twt;
  twt.sigma_z = 2.0, twt.sigma_pz = 1.0, twt.beta_z = 2.0, twt.alpha_z = 1.0;
  const Bunch6dT bt(mass, 1.0, -1.0, P_ref, twt, n, 0.0);
  const auto &q = bt.get_particles();
  const Plane Z = plane(n, [&](size_t i) { return std::make_pair(q[i].Z, 1000.0 * (q[i].Pz - P_ref) / P_ref); });
  EXPECT_NEAR(std::sqrt(Z.xx), 2.0, 2.0 * tol);
  EXPECT_NEAR(Z.xp / Z.xx, -0.5, 2.0 * tol);
}

TEST(TwissBunch, CutAndFlatDistributions)
{
  const size_t n = 20000;
  Bunch6d_twiss tw;
  tw.emitt_x = 10.0, tw.beta_x = 1.0;  // geometric 1 mm mrad: x and x' of rms 1
  tw.sigma_t = -3.0;                   // flat of full width 3 mm/c
  Quolvar::rng_set_seed(99);
  const Bunch6d b(mass, 1.0, -1.0, P_ref, tw, n, 3.0);
  double max_x = 0, max_t = 0, tt = 0;
  for (const Particle &p : b.get_particles()) {
    max_x = std::max(max_x, std::fabs(p.x));
    max_t = std::max(max_t, std::fabs(p.t));
    tt += p.t * p.t;
  }
  EXPECT_LE(max_x, 3.0 * 1.05);  // the cut acts before centring and rescaling
  EXPECT_GT(max_x, 2.5);
  EXPECT_LE(max_t, 1.5 + 0.02);
  EXPECT_NEAR(std::sqrt(tt / double(n - 1)), 3.0 / std::sqrt(12.0), 0.03);  // flat of width 3
}

TEST(TwissBunch, SeedsReproduceAndQuasiRandomIgnoresThem)
{
  const Bunch6d_twiss tw = beam_twiss(-1.0);
  Quolvar::rng_set_seed(5);
  const Bunch6d a(mass, 1.0, -1.0, P_ref, tw, 50, 4.0);
  Quolvar::rng_set_seed(5);
  const Bunch6d b(mass, 1.0, -1.0, P_ref, tw, 50, 4.0);
  const Bunch6d c(mass, 1.0, -1.0, P_ref, tw, 50, 4.0);
  EXPECT_EQ(a.get_particle(49).x, b.get_particle(49).x);
  EXPECT_NE(a.get_particle(49).x, c.get_particle(49).x);

  Quolvar::rng_set_seed(5);
  const Bunch6d q1 = Bunch6d_QR(mass, 1.0, -1.0, P_ref, tw, 50, 0.0);
  Quolvar::rng_set_seed(6);
  const Bunch6d q2 = Bunch6d_QR(mass, 1.0, -1.0, P_ref, tw, 50, 6.0);  // cut 0 means 6
  for (size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(q1.get_particle(i).x, q2.get_particle(i).x);
    EXPECT_EQ(q1.get_particle(i).Pc, q2.get_particle(i).Pc);
  }
  EXPECT_NEAR(q1.get_particle(0).x, 0.0, 1e-12);
  EXPECT_NEAR(q1.get_particle(0).Pc, P_ref, 1e-12);
}

// Truncated Gaussians for any cut: a cut of c sigmas gives deviates in [-c, c] with the variance
// of the truncated normal, 1 - 2 c phi(c) / (2 Phi(c) - 1), also where rejection alone would
// practically never accept (c = 1e-3). The bunch length is drawn with sigma_t = 1 and is not
// rescaled, so t shows the deviates (centred over rows 1 .. n-1).
struct CutCase {
  double cut;  // [sigmas]
};
class TruncatedGaussian : public ::testing::TestWithParam<CutCase> {};
TEST_P(TruncatedGaussian, StaysWithinTheCutWithTheTruncatedVariance)
{
  const double c = GetParam().cut;
  const size_t n = 20000;
  Bunch6d_twiss tw;
  tw.sigma_t = 1.0;  // [mm/c]
  Quolvar::rng_set_seed(7);
  const Bunch6d b(mass, 1.0, -1.0, P_ref, tw, n, c);
  double max_t = 0, tt = 0;
  for (const Particle &p : b.get_particles()) {
    max_t = std::max(max_t, std::fabs(p.t));
    tt += p.t * p.t;
  }
  const double phi = std::exp(-c * c / 2.0) / std::sqrt(2.0 * M_PI), width = std::erf(c / std::sqrt(2.0));
  const double variance = 1.0 - 2.0 * c * phi / width;
  EXPECT_LE(max_t, 2.0 * c);  // the centring moves every deviate by the small mean
  // a few 1/sqrt(n) of the variance: its spread for n deviates is about sqrt(2/n) of it
  EXPECT_NEAR(tt / double(n - 1) / variance, 1.0, 4.0 * std::sqrt(2.0 / double(n)));
}
INSTANTIATE_TEST_SUITE_P(Cuts, TruncatedGaussian, ::testing::Values(
  CutCase{3.0}, CutCase{0.3}, CutCase{1e-3}));

// Parameters that give no real particle: an error line and an empty bunch; two quasi-random
// particles are finite (their sample has no area to scale to an emittance).
TEST(TwissBunch, ParametersWithoutRealParticlesGiveAnEmptyBunch)
{
  Bunch6d_twiss good = beam_twiss(-1.0);
  for (auto spoil : std::initializer_list<void (*)(Bunch6d_twiss &)>{
         [](Bunch6d_twiss &t) { t.beta_x = -1.0; }, [](Bunch6d_twiss &t) { t.emitt_y = -1e-9; },
         [](Bunch6d_twiss &t) { t.alpha_x = NAN; }, [](Bunch6d_twiss &t) { t.disp_x = INFINITY; }}) {
    Bunch6d_twiss t = good;
    spoil(t);
    EXPECT_EQ(Bunch6d(mass, 1.0, -1.0, P_ref, t, 10, 0.0).size(), 0u);
    EXPECT_EQ(Bunch6d_QR(mass, 1.0, -1.0, P_ref, t, 10).size(), 0u);
  }
  EXPECT_EQ(Bunch6d(mass, 1.0, -1.0, 0.0, good, 10, 0.0).size(), 0u);
  EXPECT_EQ(Bunch6d(mass, 1.0, -1.0, -P_ref, good, 10, 0.0).size(), 0u);
  Bunch6dT_twiss tt;
  tt.emitt_x = -1.0, tt.beta_x = 1.0;
  EXPECT_EQ(Bunch6dT(mass, 1.0, -1.0, P_ref, tt, 10, 0.0).size(), 0u);
  // Finite parameters whose products overflow: refused, never good particles at infinity.
  Bunch6d_twiss huge = good;
  huge.emitt_x = 1e308;  // the geometric emittance 1e308 / (beta gamma = 0.5) overflows
  EXPECT_EQ(Bunch6d_QR(mass, 1.0, -1.0, 0.5 * mass, huge, 10).size(), 0u);
  EXPECT_EQ(Bunch6d(mass, 1.0, -1.0, 1e308, good, 10, 0.0).size(), 0u);
  Bunch6dT_twiss tt_good;
  tt_good.emitt_x = 1.0, tt_good.beta_x = 1.0;
  EXPECT_EQ(Bunch6dT(mass, 1.0, -1.0, 1e308, tt_good, 10, 0.0).size(), 0u);
  for (size_t n : {1, 2, 3}) {
    const Bunch6d q = Bunch6d_QR(mass, 1.0, -1.0, P_ref, good, n);
    ASSERT_EQ(q.size(), n);
    for (const Particle &p : q.get_particles())
      EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.xp) && std::isfinite(p.Pc)) << n;
  }
}
