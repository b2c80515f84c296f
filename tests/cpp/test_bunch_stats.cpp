// Bunch statistics and phase-space tables: records of edge cases, Twiss parameters and
// dispersions recovered from bunches built to have them exactly, and the format-string tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "BunchStatistics.hh"
#include "Quolvar.hh"
#include "messages.hh"
#include "test_support.hh"

namespace {

  constexpr double me = 0.51099895;  // [MeV/c^2]

  Particle make(double x, double xp, double y, double yp, double t, double Pc, int id, double N = 1.0)
  {
    Particle p(x, xp, y, yp, t, Pc);
    p.mass = me, p.Q = -1, p.N = N;
    p.set_id(id);
    return p;
  }

  // Two-level full factorial design in k factors, values +-1: together with one centre point (the
  // reference particle) every column has mean 0 and sample variance 2^k / 2^k = 1, and every pair
  // of columns has sample covariance 0 exactly.
  std::vector<std::vector<double>> factorial(int k)
  {
    const int n = 1 << k;
    std::vector<std::vector<double>> rows(n, std::vector<double>(k));
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < k; ++j)
        rows[i][j] = ((i >> j) & 1) ? 1.0 : -1.0;
    return rows;
  }

  bool all_nan(std::initializer_list<double> v)
  {
    for (double d : v)
      if (!std::isnan(d))
        return false;
    return true;
  }
}

// An empty bunch has statistics of nothing: NaN at its position, with one warning, and no real
// particle.
TEST(BunchInfo, EmptyBunchGivesNaNAtItsPositionWithOneWarning)
{
  Bunch6d b;
  b.S = 3.5;
  Bunch6d_info info;
  Quolvar::warning(0);
  EXPECT_EQ(captured_errors([&] { info = b.get_info(); }),
            "warning: Bunch6d::get_info(): the bunch has no selected (good) particle: its statistics are NaN\n");
  const std::vector<double> all = info.get_bunch_info("%S %mean_x %sigma_x %emitt_6d %rmax %N");
  EXPECT_EQ(all[0], 3.5);
  EXPECT_TRUE(all_nan({all[1], all[2], all[3], all[4]}));
  EXPECT_EQ(all[5], 0);
  Bunch6dT bt;
  bt.t = 100;
  EXPECT_EQ(bt.get_info().t, 100);
  EXPECT_TRUE(std::isnan(bt.get_info().mean_Z));
  EXPECT_EQ(bt.get_info().transmission, 0);
}

TEST(BunchInfo, TenRadiiGivePercentilesOfRankEight)
{
  Bunch6d b;
  for (int r = 1; r <= 10; ++r)
    b.get_particles().push_back(make(0.6 * r, 0, 0.8 * r, 0, 0, 100, r - 1, 2.0));
  const Bunch6d_info info = b.get_info();
  EXPECT_NEAR(info.rmax, 10, 1e-12);
  EXPECT_NEAR(info.rmax90, 9, 1e-12);
  EXPECT_NEAR(info.rmax99, 9, 1e-12);
  EXPECT_NEAR(info.rmax99p9, 9, 1e-12);
  EXPECT_NEAR(info.xmax, 6, 1e-12);
  EXPECT_NEAR(info.ymax90, 7.2, 1e-12);
  EXPECT_EQ(info.transmission, 20);  // real particles, not macro-particles
}

TEST(BunchInfo, OneSelectedParticle)
{
  Bunch6d b;
  b.get_particles().push_back(make(3, 1, -4, 2, 7, 100, 0, 5.0));
  const Bunch6d_info s = b.get_info();
  EXPECT_EQ(s.mean_x, 3);
  EXPECT_EQ(s.mean_t, 7);
  EXPECT_NEAR(s.rmax, 5, 1e-12);
  EXPECT_EQ(s.xmax, 3);
  EXPECT_EQ(s.ymax, 4);
  EXPECT_EQ(s.transmission, 5);
  EXPECT_EQ(s.sigma_x, 0);
  EXPECT_EQ(s.emitt_x, 0);
  EXPECT_EQ(s.emitt_6d, 0);
  EXPECT_EQ(s.beta_x, 0);
  EXPECT_EQ(s.disp_x, 0);

  Bunch6dT bt(b, 0.0, false);
  const Bunch6dT_info t = bt.get_info();
  EXPECT_EQ(t.mean_X, 3);
  EXPECT_EQ(t.transmission, 5);
  // A single particle has no sample spread: NaN, and so are its 4-D and 6-D emittances.
  EXPECT_TRUE(all_nan({t.sigma_X, t.sigma_Pz, t.sigma_E, t.emitt_x, t.emitt_4d, t.emitt_6d, t.alpha_x, t.beta_x, t.disp_x}));
}

// Statistics of no particle are NaN, never 0 (a zero mean energy read as a loss of all of it):
// one warning says so; the position stays and the count of real particles is 0.
TEST(BunchInfo, AllRejectedGivesNaNWithOneWarning)
{
  Bunch6d b;
  b.S = 2;
  b.get_particles().push_back(make(1, 0, 1, 0, 0, 100, 0));
  b.get_particles().push_back(make(2, 0, 1, 0, 0, 100, 1));
  for (auto &p : b.get_particles())
    p.lost_at(1.0);
  Bunch6d_info info;
  const std::string err = captured_errors([&] { info = b.get_info(); });
  EXPECT_EQ(err, "warning: Bunch6d::get_info(): the bunch has no selected (good) particle: its statistics are NaN\n");
  EXPECT_EQ(info.S, 2);
  EXPECT_TRUE(all_nan({info.mean_x, info.mean_E, info.mean_K, info.rmax, info.sigma_x, info.emitt_x, info.beta_x}));
  EXPECT_EQ(info.transmission, 0);
  Bunch6dT t(b, 0.0, false);
  Bunch6dT_info info_t;
  const std::string err_t = captured_errors([&] { info_t = t.get_info(); });
  EXPECT_EQ(err_t, "warning: Bunch6dT::get_info(): the bunch has no selected (good) particle: its statistics are NaN\n");
  EXPECT_TRUE(all_nan({info_t.mean_X, info_t.mean_E, info_t.sigma_Z, info_t.rmax}));
  EXPECT_EQ(info_t.transmission, 0);
}

namespace {
  struct TwissCase {
    double emitt_x, alpha_x, beta_x, emitt_y, alpha_y, beta_y;  // [mm mrad] normalised, 1, [m]
    double D, Dp;  // dispersions: [m] = mm/permille, [rad] = mrad/permille; 0 = no energy spread
  };
  class TwissRecovery : public ::testing::TestWithParam<TwissCase> {};
}

// x = sqrt(eps beta) u + D pt, xp = sqrt(eps/beta)(v - alpha u) + D' pt with u, v, pt mutually
// uncorrelated: the record must return alpha, beta, D and D' (the betatron emittance is what the
// dispersion-corrected formulas see).
TEST_P(TwissRecovery, SBasedBunchReportsItsConstructionParameters)
{
  const TwissCase c = GetParam();
  const double P = 100, E0 = std::hypot(me, P), sigma_E = (c.D != 0 || c.Dp != 0) ? 0.1 : 0.0;  // [MeV]
  const auto design = factorial(6);
  // The reference particle (id 0) sits at the centre, with the reference momentum; the design
  // points keep zero means and covariances about it.
  Bunch6d b;
  b.get_particles().push_back(make(0, 0, 0, 0, 0, P, 0));
  const double stretch = 1.0;
  const double bg = P / me;
  const double ex = c.emitt_x / bg, ey = c.emitt_y / bg;  // geometric [mm mrad]
  for (size_t i = 0; i < design.size(); ++i) {
    const auto &d = design[i];
    const double u = d[0] * stretch, v = d[1] * stretch, w = d[2] * stretch, s = d[3] * stretch, e = d[4] * stretch;
    const double E = E0 + sigma_E * e;
    const double pt = 1000.0 * (E - E0) / P;  // [permille]
    Particle p = make(std::sqrt(ex * c.beta_x) * u + c.D * pt, std::sqrt(ex / c.beta_x) * (v - c.alpha_x * u) + c.Dp * pt,
                      std::sqrt(ey * c.beta_y) * w, std::sqrt(ey / c.beta_y) * (s - c.alpha_y * w), d[5] * stretch,
                      sigma_E != 0 ? std::sqrt(E * E - me * me) : P, int(i) + 1);
    b.get_particles().push_back(p);
  }
  const Bunch6d_info info = b.get_info();
  const double tol = 1e-9;  // rounding of sums over 65 particles
  // alpha, beta and gamma of one ellipse: the dispersive part D D' var(pt) is taken off cov(x, xp)
  // as D^2 var(pt) is off var(x).
  EXPECT_NEAR(info.alpha_x, c.alpha_x, tol);
  EXPECT_NEAR(info.beta_x, c.beta_x, tol * c.beta_x);
  EXPECT_NEAR(info.alpha_y, c.alpha_y, tol);
  EXPECT_NEAR(info.beta_y, c.beta_y, tol * c.beta_y);
  EXPECT_NEAR(info.emitt_y, c.emitt_y, tol * c.emitt_y);
  EXPECT_NEAR(info.disp_x, c.D, tol);
  EXPECT_NEAR(info.disp_px, c.Dp, tol);
  if (c.D == 0 && c.Dp == 0) {
    EXPECT_NEAR(info.emitt_x, c.emitt_x, tol * c.emitt_x);
    // Without energy spread, 4-D emittance of uncoupled planes is the geometric mean.
    EXPECT_NEAR(info.emitt_4d, std::sqrt(c.emitt_x * c.emitt_y), tol * c.emitt_x);
    EXPECT_TRUE(std::isnan(info.alpha_z));
    EXPECT_TRUE(std::isinf(info.beta_z));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TwissRecovery,
                         ::testing::Values(TwissCase{1.0, 0.0, 10.0, 2.0, 0.0, 5.0, 0, 0},
                                           TwissCase{0.5, -1.5, 3.0, 0.2, 2.0, 25.0, 0, 0},
                                           TwissCase{1.0, 0.7, 8.0, 1.0, -0.3, 4.0, 1.2, 0.0},
                                           TwissCase{1.0, 0.7, 8.0, 1.0, -0.3, 4.0, -0.4, 0.05}));

TEST(TwissRecovery, PureDispersionGivesDispExactly)
{
  // x = D * pt exactly (no betatron part), for a spread of energies.
  const double D = 2.5;  // [m]
  Bunch6d b;
  const double P0 = 50;
  b.get_particles().push_back(make(0, 0, 0, 0, 0, P0, 0));
  const double E0 = std::hypot(me, P0);
  for (int k = -5; k <= 5; ++k) {
    if (k == 0)
      continue;
    const double E = E0 + 0.01 * k, Pc = std::sqrt(E * E - me * me);
    b.get_particles().push_back(make(0, 0, 0, 0, 0, Pc, k + 10));
  }
  double mean_E = 0;
  for (const auto &p : b.get_particles())
    mean_E += std::hypot(me, p.Pc);
  mean_E /= b.size();
  for (auto &p : b.get_particles())
    p.x = D * 1000.0 * (std::hypot(me, p.Pc) - mean_E) / P0;
  EXPECT_NEAR(b.get_info().disp_x, D, 1e-12 * D);
}

TEST(TwissRecovery, TBasedBunchReportsItsConstructionParameters)
{
  const double P = 100, ex = 1e-3, beta = 10, alpha = -0.8;  // geometric [mm mrad], [m]
  Bunch6dT b;
  ParticleT ref;
  ref.mass = me, ref.Q = -1, ref.N = 1, ref.Pz = P;
  b.get_particles().push_back(ref);
  const auto design = factorial(4);
  const double stretch = 1.0;
  for (size_t i = 0; i < design.size(); ++i) {
    ParticleT p = ref;
    const double u = design[i][0] * stretch, v = design[i][1] * stretch;
    p.X = std::sqrt(ex * beta) * u;
    p.Px = P / 1000.0 * std::sqrt(ex / beta) * (v - alpha * u);  // [MeV/c]
    p.Y = design[i][2], p.Z = design[i][3];
    p.set_id(int(i) + 1);
    b.get_particles().push_back(p);
  }
  const Bunch6dT_info info = b.get_info();
  EXPECT_NEAR(info.alpha_x, alpha, 1e-9);
  EXPECT_NEAR(info.beta_x, beta, 1e-9 * beta);
  EXPECT_NEAR(info.emitt_x, ex * P / me, 1e-9 * ex * P / me);
  EXPECT_EQ(info.disp_x, 0);  // no momentum spread: Sigma(Pz, Pz) = 0
  EXPECT_TRUE(std::isnan(info.alpha_z));
  EXPECT_TRUE(std::isinf(info.beta_z));
}

TEST(BunchTemperature, SpeciesAreSeparateGroupsAndSingletonsAddNothing)
{
  Bunch6d b;
  // Two electrons with transverse momenta 0 and 1 MeV/c: Px^2/2m = 0 and 1/(2 m).
  b.get_particles().push_back(make(0, 0, 0, 0, 0, 10, 0));
  Particle q = make(0, 100, 0, 0, 0, 10, 1);
  b.get_particles().push_back(q);
  Particle proton = make(0, 500, 0, 0, 0, 10, 2);
  proton.mass = 938.272, proton.Q = 1;
  b.get_particles().push_back(proton);
  const StaticVector<3> T = b.get_bunch_temperature();
  const double Px = q.get_Px_Py_Pz()[0], v = Px * Px / (2 * me);
  EXPECT_NEAR(T[0], 1e6 * v * v / 2, 1e-9 * T[0]);  // sample variance of {0, v}
  EXPECT_EQ(Bunch6d().get_bunch_temperature()[0], 0);
}

// Phase-space tables: s-based example with a reference particle.
TEST(PhaseSpace, ReferenceQuantitiesOfTheWorkedExample)
{
  Bunch6d b;
  b.S = 1.5;
  b.get_particles().push_back(make(0, 1, 0, 0.5, 2, 99, 0));
  b.get_particles().push_back(make(1, 2, -1, 4, 5, 100, 1));
  const MatrixNd M = b.get_phase_space("%dt %X %d %deg@100 %S %id %zp %z");
  ASSERT_EQ(M.rows(), 2);
  ASSERT_EQ(M.cols(), 8);
  const Particle &p = b.get_particles()[1];
  const double E = std::hypot(me, 100.0), Px = p.get_Px_Py_Pz()[0];
  EXPECT_DOUBLE_EQ(M(1, 0), 3);
  EXPECT_DOUBLE_EQ(M(1, 1), 1 - 3 * Px / E);
  EXPECT_NEAR(M(1, 2), 10.1010101010101, 1e-12);
  EXPECT_NEAR(M(1, 3), 0.60041537, 1e-8);
  EXPECT_EQ(M(1, 4), 1500);
  EXPECT_EQ(M(1, 5), 1);
  EXPECT_EQ(M(1, 6), 1000);
  EXPECT_EQ(M(1, 7), 0);
}

TEST(PhaseSpace, SelectionAllGivesNaNRowsForLostParticlesWithTheirRealLossPosition)
{
  Bunch6d b;
  b.get_particles().push_back(make(1, 0, 2, 0, 0, 100, 0));
  b.get_particles().push_back(make(3, 0, 4, 0, 0, 100, 1));
  b.get_particles()[1].lost_at(12.5);
  const MatrixNd all = b.get_phase_space("%x 2.5 %y %lost", "all");
  ASSERT_EQ(all.rows(), 2);
  EXPECT_EQ(all(0, 0), 1);
  EXPECT_EQ(all(0, 1), 2.5);
  EXPECT_TRUE(std::isnan(all(0, 3)));
  EXPECT_TRUE(std::isnan(all(1, 0)));
  EXPECT_EQ(all(1, 1), 2.5);
  EXPECT_TRUE(std::isnan(all(1, 2)));
  EXPECT_EQ(all(1, 3), 12.5);
  EXPECT_EQ(b.get_phase_space("%x", "lost").rows(), 1);  // any text but "all" means "good"
  const MatrixNd none = b.get_phase_space("", "all");
  EXPECT_EQ(none.rows(), 2);
  EXPECT_EQ(none.cols(), 0);
  EXPECT_EQ(Bunch6d().get_phase_space().size(), 0);
}

TEST(PhaseSpace, AllLostBunch)
{
  Bunch6d b;
  b.get_particles().push_back(make(1, 0, 2, 0, 0, 100, 0));
  b.get_particles()[0].lost_at(1.0);
  MatrixNd good, all;
  const std::string err = captured_errors([&] {
    good = b.get_phase_space();
    all = b.get_phase_space("%x 7", "all");
  });
  EXPECT_EQ(good.rows(), 0);
  EXPECT_EQ(good.cols(), 6);  // no row taken: the default format's six columns are kept
  ASSERT_EQ(all.rows(), 1);
  EXPECT_TRUE(std::isnan(all(0, 0)));
  EXPECT_NE(err.find("Bunch6d::get_phase_space() will use the beam centroid"), std::string::npos);
}

TEST(PhaseSpace, TimeBasedColumns)
{
  Bunch6dT b;
  b.t = 42;
  ParticleT p0(0, 0, 0, 0, 10, 100), p1(1, 10, 2, 0, 7, 100);
  for (ParticleT *p : {&p0, &p1})
    p->mass = me, p->Q = -1, p->N = 1;
  p1.set_id(1);
  b.get_particles() = {p0, p1};
  MatrixNd M;
  try {
    b.get_phase_space("%X %xp %S %t %dt %P %deg@");
    ADD_FAILURE() << "a phase without its frequency must throw";
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(), "modifier %deg requies to specify a frequency, in MHz, e.g. %deg@2998.5");
  }
  M = b.get_phase_space("%X %xp %S %t %dt %P");
  ASSERT_EQ(M.cols(), 6);
  EXPECT_EQ(M(1, 0), 1);
  EXPECT_NEAR(M(1, 1), 10, 1e-12);
  EXPECT_EQ(M(1, 2), 7);
  EXPECT_EQ(M(1, 3), 42);
  const double E = std::hypot(me, 100.0), betaz = p1.Pz / E;
  EXPECT_DOUBLE_EQ(M(1, 4), 3 / betaz);  // reaches the reference Z after (10 - 7)/betaz
  EXPECT_DOUBLE_EQ(M(1, 5), 100);
}

// The statistics run on all threads in fixed blocks of particles: the records must not depend on
// the thread count, bit for bit, and must agree with plain single-pass sums within rounding. The
// bunch is large enough for many blocks and for the histogram selection of the percentiles, and
// loses every seventh particle so that the blocks hold different numbers of selected values.
namespace {
  struct ThreadCount {
    size_t saved = Quolvar::number_of_threads;
    explicit ThreadCount(size_t n) { Quolvar::number_of_threads = n; }
    ~ThreadCount() { Quolvar::number_of_threads = saved; }
  };

  // Value of ascending rank floor(p (m - 1)) of the values, by sorting.
  double sorted_rank(std::vector<double> v, double p)
  {
    std::sort(v.begin(), v.end());
    return v[size_t(p * double(v.size() - 1))];
  }
}

TEST(BunchInfo, RecordsDoNotDependOnTheThreadCount)
{
  // bunches in statistics blocks of either size
  for (size_t n : {size_t(100000), statistics_large_bunch + 4099}) {
    std::mt19937 rng(20261212);
    std::normal_distribution<double> g(0.0, 1.0);
    Bunch6d b;
    Bunch6dT bt;
    for (size_t i = 0; i < n; ++i) {
      Particle p = make(1 + g(rng), 0.1 * g(rng), g(rng), 0.1 * g(rng), 3 + g(rng), 100 * (1 + 1e-3 * g(rng)), int(i));
      p.Sz = g(rng);
      ParticleT q(g(rng), 0.1 * g(rng), g(rng), 0.1 * g(rng), 5 + g(rng), 100 * (1 + 1e-3 * g(rng)));
      q.mass = me, q.Q = -1, q.N = 1;
      if (i % 7 == 3)
        p.lost_at(1.0), q.lost_at(1.0);
      b.get_particles().push_back(p);
      bt.get_particles().push_back(q);
    }
    std::vector<Bunch6d_info> s;
    std::vector<Bunch6dT_info> t;
    for (size_t threads : {1, 3, 8}) {
      ThreadCount scope(threads);
      s.push_back(b.get_info());
      t.push_back(bt.get_info());
    }
    for (size_t k = 1; k < s.size(); ++k) {
      EXPECT_EQ(std::memcmp(&s[0], &s[k], sizeof(Bunch6d_info)), 0) << "record " << k << " of " << n;
      EXPECT_EQ(std::memcmp(&t[0], &t[k], sizeof(Bunch6dT_info)), 0) << "record " << k << " of " << n;
    }

    // Single-pass references over the good particles.
    std::vector<double> r2, ax;
    double sum_x = 0, sum_xx = 0;
    for (const Particle &p : b.get_particles())
      if (p.is_valid()) {
        r2.push_back(p.x * p.x + p.y * p.y), ax.push_back(std::fabs(p.x));
        sum_x += p.x;
      }
    const double m = double(r2.size()), mean_x = sum_x / m;
    for (const Particle &p : b.get_particles())
      if (p.is_valid())
        sum_xx += (p.x - mean_x) * (p.x - mean_x);
    const Bunch6d_info &info = s[0];
    const double rounding = 1e-18 * double(n);  // of the single-pass sums of n terms of size ~1
    EXPECT_EQ(info.transmission, m);
    EXPECT_NEAR(info.mean_x, mean_x, rounding);
    EXPECT_NEAR(info.sigma_x, std::sqrt(sum_xx / (m - 1)), rounding);
    EXPECT_NEAR(info.mean_t, b.get_average_particle().t, rounding);
    EXPECT_EQ(info.rmax, std::sqrt(*std::max_element(r2.begin(), r2.end())));  // selection is exact
    EXPECT_EQ(info.rmax90, std::sqrt(sorted_rank(r2, 0.9)));
    EXPECT_EQ(info.rmax99, std::sqrt(sorted_rank(r2, 0.99)));
    EXPECT_EQ(info.rmax99p9, std::sqrt(sorted_rank(r2, 0.999)));
    EXPECT_EQ(info.xmax90, sorted_rank(ax, 0.9));
    EXPECT_EQ(info.xmax99, sorted_rank(ax, 0.99));
    EXPECT_NEAR(t[0].mean_Z, bt.get_average_particle().Z, rounding);
  }
}

// The centroid stands in for the reference particle with a warning that says why: the id-0
// particle was lost, or the bunch holds none (ids from 1), not that one was lost.
TEST(BunchStats, CentroidReferenceWarningSaysWhy)
{
  Bunch6d from_one(3), lost(3);
  for (size_t i = 0; i < 3; ++i) {
    from_one.get_particle(i) = make(double(i), 0, 0, 0, 0, 100.0 + double(i), int(i) + 1);
    lost.get_particle(i) = make(double(i), 0, 0, 0, 0, 100.0 + double(i), int(i));
  }
  lost.get_particle(0).lost_at(1.0);
  const std::string none = "the bunch holds no particle of id 0 (the reference particle): ";
  const std::string was_lost = "as the beam's first particle was lost, ";
  const std::string tail = " will use the beam centroid as reference particle.\n";
  const std::pair<std::function<void()>, std::string> calls[] = {
      {[&] { (void)from_one.get_info(); }, "warning: " + none + "Bunch6d::get_info()" + tail},
      {[&] { (void)from_one.get_phase_space("%x %pt"); }, "warning: " + none + "Bunch6d::get_phase_space()" + tail},
      {[&] { (void)lost.get_info(); }, "warning: " + was_lost + "Bunch6d::get_info()" + tail},
      {[&] { (void)lost.get_phase_space("%x"); }, "warning: " + was_lost + "Bunch6d::get_phase_space()" + tail}};
  for (const auto &[call, line] : calls) {
    Quolvar::warning(0);
    call();
    EXPECT_EQ(Quolvar::clog_filter().get_last_line(), line);
  }
}
