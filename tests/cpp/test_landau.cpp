#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "Landau.hh"

TEST(Landau, DistributionFunctionAtKnownQuantiles)
{
  EXPECT_NEAR(landau_cdf(1.35578), 0.5, 1e-6);     // median
  EXPECT_NEAR(landau_cdf(-2.244733), 0.006, 1e-6);
  EXPECT_NEAR(landau_cdf(53.437996), 0.980, 1e-6);
  EXPECT_LT(landau_cdf(-20.0), 1e-30);
  EXPECT_NEAR(landau_cdf(1e8), 1.0, 1e-7);         // the density is normalised
  // continuous where the table meets the tails and its two parts meet
  for (double x : {-5.5, 12.0, 300.0})
    EXPECT_NEAR(landau_cdf(x * (1 - 1e-9)), landau_cdf(x * (1 + 1e-9)), 1e-9) << x;
  // Phi' = phi
  for (double x : {-3.0, -0.22, 1.0, 7.0, 40.0}) {
    const double h = 1e-4;
    EXPECT_NEAR((landau_cdf(x + h) - landau_cdf(x - h)) / (2 * h), landau_pdf(x), 1e-7) << x;
  }
}

TEST(Landau, QuantileFunction)
{
  EXPECT_NEAR(landaur(0.5), 1.35578, 1e-5);
  EXPECT_NEAR(landaur(0.006), -2.2447, 1e-4);
  EXPECT_GT(landaur(0.9805), 53.437996);
  EXPECT_LT(landaur(0.9805), 56.123356);
  // continuous at the borders between its rules, within the accuracy of the table
  EXPECT_NEAR(landaur(0.07 - 1e-12), landaur(0.07), 1e-6);
  EXPECT_NEAR(landaur(0.801 - 1e-12), landaur(0.801), 1e-6);
  EXPECT_NEAR(landaur(0.981 - 1e-12), landaur(0.981), 0.01);
  EXPECT_NEAR(landaur(1e-11), -4.318014723746887, 1e-12);
  EXPECT_TRUE(std::isfinite(landaur(0.0)));
  EXPECT_TRUE(std::isfinite(landaur(1.0)));
  // inverse of the distribution function
  for (double u : {0.01, 0.1, 0.3, 0.5, 0.75, 0.9, 0.97})
    EXPECT_NEAR(landau_cdf(landaur(u)), u, 2e-6) << u;
}

TEST(Landau, CoarseQuantile)
{
  EXPECT_NEAR(landau(0.9), 11.65, 0.01);
  EXPECT_EQ(landau(0.999), 200.0 / 0.999);
  EXPECT_NEAR(landau(1e-12), -4.552281388155439, 1e-12);
  // table nodes: j / 118.836 and 0.79124 + j / 486.178
  EXPECT_NEAR(landau(1 / 118.836), -2.15412, 5e-5);
  EXPECT_NEAR(landau(2 / 118.836), -1.94167, 5e-5);
  EXPECT_NEAR(landau(50 / 118.836), 0.79746, 5e-5);
  // the upper table holds the quantiles as computed here; the published values there are
  // less accurate (0.1 % at 143.8), so compare relatively
  EXPECT_NEAR(landau(0.79124 + 1 / 486.178), 5.5612, 5.5612 * 2e-3);
  EXPECT_NEAR(landau(0.79124 + 50 / 486.178), 11.02508, 11.02508 * 2e-3);
  EXPECT_NEAR(landau(0.79124 + 98 / 486.178), 143.78539, 143.78539 * 2e-3);
}

TEST(Landau, RejectionHelpers)
{
  EXPECT_DOUBLE_EQ(lambda_mean(0.0, 1.0), -0.2);
  EXPECT_DOUBLE_EQ(lambda_mean(0.5, std::exp(1.0)), -1.7);
  EXPECT_DOUBLE_EQ(fland(0.0), 0.67794 * std::exp(0.74442) + 0.60715);
}

TEST(Landau, DeviatesHaveTheLandauQuartiles)
{
  std::mt19937 g(1);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const int n = 40000;
  std::vector<double> x(n);
  for (double &v : x)
    v = landaur(u(g));
  for (double p : {0.25, 0.5, 0.75}) {
    const double q = landaur(p);
    const double below = double(std::count_if(x.begin(), x.end(), [q](double v) { return v < q; })) / n;
    EXPECT_NEAR(below, p, 4.0 * std::sqrt(p * (1 - p) / n)) << p;  // 4 sigma of a binomial fraction
  }
}

TEST(Vavilov, OutsideItsRangeIsZero)
{
  EXPECT_EQ(vavilov(0.005, 0.5, 0.3), 0.0);
  EXPECT_EQ(vavilov(13.0, 0.5, 0.3), 0.0);
}

struct VavilovCase { double kappa, beta2, mean_tol, var_tol; };
class VavilovMoments : public ::testing::TestWithParam<VavilovCase> {};
TEST_P(VavilovMoments, MatchCumulantsAndGrowWithU)
{
  // Mean -(1 - gamma_E + beta^2 + ln kappa), variance (1 - beta^2/2) / kappa and third cumulant
  // (1/2 - beta^2/3) / kappa^2, from a stratified set of probabilities (a quadrature of the
  // quantile function).
  const auto &c = GetParam();
  const int n = 100000;
  std::vector<double> x(n);
  double s = 0.0, prev = -1e300;
  bool monotone = true;
  for (int i = 0; i < n; ++i) {
    x[size_t(i)] = vavilov(c.kappa, c.beta2, (i + 0.5) / n);
    monotone = monotone && x[size_t(i)] >= prev;
    prev = x[size_t(i)];
    s += x[size_t(i)];
  }
  const double mean = s / n;
  double s2 = 0.0, s3 = 0.0;
  for (double v : x)
    s2 += (v - mean) * (v - mean), s3 += (v - mean) * (v - mean) * (v - mean);
  const double var = s2 / n, k3 = s3 / n;
  EXPECT_TRUE(monotone);
  EXPECT_NEAR(mean, -(0.42278434 + c.beta2 + std::log(c.kappa)), c.mean_tol);
  EXPECT_NEAR(mean, vavilov_lambda_mean(c.kappa, c.beta2), c.mean_tol);
  EXPECT_NEAR(var / ((1 - c.beta2 / 2) / c.kappa), 1.0, c.var_tol);
  // the shape: the third cumulant, to 1 % (the tail beyond the last stratum weighs more in it)
  EXPECT_NEAR(k3 / ((0.5 - c.beta2 / 3) / (c.kappa * c.kappa)), 1.0, std::max(3 * c.var_tol, 1e-2));
}
INSTANTIATE_TEST_SUITE_P(Cases, VavilovMoments, ::testing::Values(
  // the extreme tail beyond the stratification carries ~0.3 % of the variance at the smallest kappa
  VavilovCase{0.01, 0.0, 1e-3, 5e-3}, VavilovCase{0.015, 0.9, 1e-3, 5e-3}, VavilovCase{0.07, 0.3, 1e-3, 5e-3},
  VavilovCase{0.25, 1.0, 1e-3, 5e-3},
  // the thick-layer side, where the distribution narrows to a Gaussian: between the grid's
  // nodes too (0.3 ... 0.9 once went wrong), the computed distributions hold to 1e-3
  VavilovCase{0.3, 0.62, 1e-3, 1e-3}, VavilovCase{0.42, 0.1, 1e-3, 1e-3}, VavilovCase{0.5, 0.5, 1e-3, 1e-3},
  VavilovCase{0.77, 0.95, 1e-3, 1e-3}, VavilovCase{1.0, 0.5, 1e-3, 1e-3}, VavilovCase{3.3, 0.0, 1e-3, 1e-3},
  VavilovCase{8.0, 0.2, 1e-3, 1e-3}, VavilovCase{12.0, 1.0, 1e-3, 1e-3}));

TEST(Landau, CutThatKeepsAGivenVariance)
{
  // The Landau distribution cut at lambda_max, sampled as landaur(u P): its mean and variance by
  // a quadrature over u = 1 - exp(-v), uniform in v, which resolves the 1/lambda^2 tail up to
  // the cut. The cut grows like the variance (the tail's second moment grows like the cut).
  for (double variance : {12.0, 50.0, 400.0, 1e4, 1e6}) {
    const LandauCut cut = landau_cut_for_variance(variance);
    EXPECT_NEAR((1 - landau_cdf(cut.lambda_max)) / (1 - cut.probability), 1.0, 1e-3) << variance;
    EXPECT_GT(cut.lambda_max, 0.5 * variance);
    EXPECT_LT(cut.lambda_max, 2.0 * variance);
    const int n = 200000;
    const double V = std::log(1e3 * variance);  // u up to 1 - 1e-3 / variance: beyond the cut
    double w_sum = 0.0, s1 = 0.0, s2 = 0.0;
    for (int i = 0; i < n; ++i) {
      const double v = (i + 0.5) * V / n, w = std::exp(-v);
      const double l = landaur((1 - w) * cut.probability);
      w_sum += w, s1 += w * l, s2 += w * l * l;
    }
    const double mean = s1 / w_sum, var = s2 / w_sum - mean * mean;
    EXPECT_NEAR(mean, cut.mean, 2e-3) << variance;       // the table's interpolation and the quadrature
    EXPECT_NEAR(var / variance, 1.0, 2e-3) << variance;
  }
}

TEST(Vavilov, SmallKappaTendsToLandau)
{
  for (double x : {-2.0, 0.0, 1.0, 4.0, 12.0})
    EXPECT_NEAR(vavilov_pdf(x, 1e-3, 0.0) / landau_pdf(x), 1.0, 3e-3) << x;
  // the median of the computed distributions approaches the Landau median
  EXPECT_NEAR(vavilov(0.01, 0.0, 0.5), 1.35578, 0.05);
}

// The distributions of the grid are built at their first use, whichever thread asks first: threads
// that all start by drawing at the same kappas (each of them the first draw there) get the same
// deviates, bit for bit, as one thread drawing them again once everything is built. A thread that
// read a distribution while another was still building it would get other values, or crash.
TEST(Vavilov, FirstDrawsOnSeveralThreadsAreTheDeviatesOfOne)
{
  const double kappas[] = {0.012, 0.03, 0.11, 0.29, 0.6, 1.3, 2.9, 6.5, 11.0};
  const double beta2s[] = {0.0, 0.35, 0.9};
  const size_t n_threads = 4;
  std::vector<std::vector<double>> drawn(n_threads);
  std::atomic<size_t> waiting{n_threads};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < n_threads; ++t)
    threads.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0)
        std::this_thread::yield();  // (all start together)
      for (double kappa : kappas)
        for (double beta2 : beta2s)
          for (double u : {0.001, 0.5, 0.97})
            drawn[t].push_back(vavilov(kappa, beta2, u));
    });
  for (std::thread &thread : threads)
    thread.join();
  std::vector<double> serial;
  for (double kappa : kappas)
    for (double beta2 : beta2s)
      for (double u : {0.001, 0.5, 0.97})
        serial.push_back(vavilov(kappa, beta2, u));
  for (size_t t = 0; t < n_threads; ++t)
    EXPECT_EQ(drawn[t], serial) << "thread " << t;
}
