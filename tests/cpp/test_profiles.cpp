// Tabulated profiles, inverse-CDF sampling and the random and quasi-random matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>

#include "Profiles.hh"
#include "Quolvar.hh"
#include "RandomMatrices.hh"
#include "test_support.hh"

namespace {
  std::string last_error() { return Quolvar::clog_filter().get_last_line(); }

  // Moments of a density table by the trapezoid rule on its own abscissae.
  struct Moments {
    double mean, rms;
  };
  Moments moments(const MatrixNd &T)
  {
    double w = 0, m1 = 0, m2 = 0;
    for (Eigen::Index k = 0; k + 1 < T.rows(); ++k) {
      const double dx = T(k + 1, 0) - T(k, 0);
      for (Eigen::Index j : {k, k + 1}) {
        w += 0.5 * dx * T(j, 1);
        m1 += 0.5 * dx * T(j, 1) * T(j, 0);
        m2 += 0.5 * dx * T(j, 1) * T(j, 0) * T(j, 0);
      }
    }
    const double mean = m1 / w;
    return {mean, std::sqrt(m2 / w - mean * mean)};
  }
}

// Density and rms of the 1001-point profiles the generators use; the half profiles are checked
// through their second moment about 0, which equals the rms of the full profile.
struct ProfileCase {
  const char *name;
  std::function<MatrixNd()> make;
  double lo, hi;       // expected end abscissae
  double rms;          // expected rms (about 0 for half profiles)
  bool half;
};

class ProfileShape : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileShape, GridUnitIntegralAndRms)
{
  const ProfileCase &c = GetParam();
  const MatrixNd T = c.make();
  ASSERT_EQ(T.rows(), 1001);
  EXPECT_EQ(T(0, 0), c.lo);
  EXPECT_EQ(T(1000, 0), c.hi);
  EXPECT_NEAR(profile_table_integral(T), 1.0, 1e-14);
  double m2 = 0, w = 0;
  for (int k = 0; k < 1000; ++k) {
    const double dx = T(k + 1, 0) - T(k, 0);
    w += 0.5 * dx * (T(k, 1) + T(k + 1, 1));
    m2 += 0.5 * dx * (T(k, 1) * T(k, 0) * T(k, 0) + T(k + 1, 1) * T(k + 1, 0) * T(k + 1, 0));
  }
  const double rms = c.half ? std::sqrt(m2 / w) : moments(T).rms;
  EXPECT_NEAR(rms, c.rms, 2e-4 * c.rms) << c.name;  // trapezoid rule on 1000 intervals
}

INSTANTIATE_TEST_SUITE_P(
  Profiles, ProfileShape,
  ::testing::Values(
    ProfileCase{"gauss", [] { return gauss(2.0, 6.0, 1001); }, -12.0, 12.0, 2.0, false},
    ProfileCase{"hgauss", [] { return hgauss(2.0, 6.0, 1001); }, 0.0, 12.0, 2.0, true},
    ProfileCase{"generalized_gauss p=2", [] { return generalized_gauss(2.0, 6.0, 2.0, 1001); }, -12.0, 12.0, 2.0, false},
    // exp(-|x/a|): Laplace distribution of rms sqrt(2) a = 2 sigma
    ProfileCase{"generalized_gauss p=1", [] { return generalized_gauss(1.0, 30.0, 1.0, 1001); }, -30.0, 30.0, 2.0, false},
    ProfileCase{"uniform", [] { return uniform(3.0, 1001); }, -3.0, 3.0, std::sqrt(3.0), false},
    ProfileCase{"huniform", [] { return huniform(3.0, 1001); }, 0.0, 3.0, std::sqrt(3.0), true},
    ProfileCase{"parabola", [] { return parabola(1.5, 1001); }, -1.5 * 2.23606797749979, 1.5 * 2.23606797749979, 1.5, false},
    ProfileCase{"hparabola", [] { return hparabola(1.5, 1001); }, 0.0, 1.5 * 2.23606797749979, 1.5, true},
    // sharp flat top of full length 2: rms 2/sqrt(12)
    ProfileCase{"plateau r=0", [] { return plateau(2.0, 0.0, 1001); }, -4.0, 4.0, 2.0 / std::sqrt(12.0), false},
    ProfileCase{"hplateau r=0", [] { return hplateau(2.0, 0.0, 1001); }, 0.0, 4.0, 2.0 / std::sqrt(12.0), true}),
  [](const auto &info) { return case_name(info.param.name); });

TEST(Profiles, SmallTablesHaveExactValues)
{
  const MatrixNd u = uniform(2.0, 5);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(u(k, 0), -2.0 + k);
    EXPECT_EQ(u(k, 1), 0.25);  // table integral of five ones is 4
  }
  const MatrixNd h = huniform(1.0, 2);
  EXPECT_EQ(h(0, 0), 0.0);
  EXPECT_EQ(h(1, 0), 1.0);
  EXPECT_EQ(h(0, 1), 1.0);
  EXPECT_EQ(h(1, 1), 1.0);
  const MatrixNd p = parabola(1.0, 3);
  EXPECT_DOUBLE_EQ(p(0, 0), -std::sqrt(5.0));
  EXPECT_EQ(p(1, 0), 0.0);
  EXPECT_NEAR(p(0, 1), 0.0, 1e-16);
  EXPECT_DOUBLE_EQ(p(1, 1), 0.75);
  EXPECT_NEAR(p(2, 1), 0.0, 1e-16);
  const MatrixNd g = gauss(1.0, 5.0, 1001);
  EXPECT_EQ(g(500, 0), 0.0);
  EXPECT_EQ(g(1, 0), -4.99);
  // A sharp plateau is half high exactly at its edge (no 0/0).
  const MatrixNd pl = plateau(1.0, 0.0, 9);  // abscissae -2, -1.5, ..., 2; edge at 0.5
  EXPECT_EQ(pl(3, 1), pl(5, 1));
  EXPECT_EQ(2.0 * pl(3, 1), pl(4, 1));
  EXPECT_EQ(pl(2, 1), 0.0);
  for (const MatrixNd &e : {gauss(1, 4, 0), hgauss(1, 4, 0), generalized_gauss(1, 4, 2, 0), generalized_hgauss(1, 4, 2, 0),
                            uniform(1, 0), huniform(1, 0), plateau(1, 1, 0), hplateau(1, 1, 0), parabola(1, 0),
                            hparabola(1, 0)}) {
    EXPECT_EQ(e.rows(), 0);
    EXPECT_EQ(e.cols(), 2);
  }
}

TEST(RandPDF, InvertsTheGaussianTable)
{
  const MatrixNd T = gauss(1.0, 5.0, 1001);
  MatrixNd Q(3, 1);
  Q << 0.5, 0.0, 0.8413447460685429;  // Phi(1)
  const VectorNd x = randPDF(T, Q, 0, false);
  ASSERT_EQ(x.size(), 3);
  EXPECT_NEAR(x[0], 0.0, 1e-12);
  EXPECT_NEAR(x[1], -5.0, 1e-12);
  EXPECT_NEAR(x[2], 1.0, 1e-4);  // 0.01 grid, cut at 5 sigma changes Phi by 3e-7
}

TEST(RandPDF, ShiftMovesRowZeroToTheMedian)
{
  const MatrixNd T = parabola(1.0, 1001);
  MatrixNd Q(4, 2);
  Q << 0.0, 0.137, 0.0, 0.9, 0.0, 1.137, 0.0, -0.863;
  const VectorNd x = randPDF(T, Q, 1, true);
  EXPECT_NEAR(x[0], 0.0, 1e-12);
  EXPECT_NEAR(x[2], x[0], 1e-12);  // rows differing by whole numbers map together
  EXPECT_NEAR(x[3], x[0], 1e-12);
  EXPECT_LT(x[1], 2.5);
}

TEST(RandPDF, ClampsAndRefusesTablesItCannotInvert)
{
  const MatrixNd T = uniform(1.0, 101);
  MatrixNd Q(2, 1);
  Q << -0.25, 1.5;  // outside the cumulative range: clamped to the table ends
  const VectorNd x = randPDF(T, Q, 0, false);
  EXPECT_NEAR(x[0], -1.0, 1e-12);
  EXPECT_NEAR(x[1], 1.0, 1e-12);

  EXPECT_EQ(randPDF(uniform(1.0, 2), Q, 0, false).size(), 0);  // two points: no cubic spline
  EXPECT_NE(last_error().find("at least 3 distinct"), std::string::npos);
  MatrixNd bad = uniform(1.0, 11);
  bad(4, 1) = -3.0;
  EXPECT_EQ(randPDF(bad, Q, 0, false).size(), 0);
  EXPECT_NE(last_error().find("increases"), std::string::npos);
  bad(4, 1) = std::nan("");
  EXPECT_EQ(randPDF(bad, Q, 0, false).size(), 0);
  EXPECT_EQ(randPDF(T, Q, 1, false).size(), 0);  // column beyond Q
  EXPECT_EQ(randPDF(MatrixNd(11, 1), Q, 0, false).size(), 0);
}

TEST(RandomMatrices, RanduFollowsTheGlobalSeedColumnByColumn)
{
  Quolvar::rng_set_seed(77);
  const uint64_t seed = Quolvar::rng_get_value();
  Quolvar::rng_set_seed(77);
  const MatrixNd U = randu(2, 3);
  std::mt19937 e{uint32_t(seed)};
  for (int k = 0; k < 2; ++k) {  // the first two values fill column 0
    const double a = e(), b = e();
    EXPECT_EQ(U(k, 0), (a + b * 4294967296.0) / 18446744073709551616.0);
  }
  EXPECT_TRUE((U.array() >= 0.0).all() && (U.array() < 1.0).all());
  Quolvar::rng_set_seed(77);
  EXPECT_EQ(randu(2, 3), U);
  EXPECT_NE(randu(2, 3), U);
  EXPECT_EQ(randu(0, 4).cols(), 4);
}

TEST(RandomMatrices, QrandIsRepeatableAndChecksItsArguments)
{
  EXPECT_EQ(qrand(4, 2, "sobol"), qrand(4, 2, "sobol"));
  EXPECT_NE(qrand(4, 2, "sobol"), qrand(4, 2, "halton"));
  const MatrixNd h = qrand(4, 2, "Sobol");  // names are case-sensitive
  EXPECT_EQ(last_error(),
            "error: 'Sobol' distribution is unknown, using 'halton' instead. Alternative options are 'reversehalton', 'niederreiter', and 'sobol'.\n");
  EXPECT_EQ(h, qrand(4, 2));
  EXPECT_DOUBLE_EQ(h(0, 0), 0.5);  // first Halton point: (1/2, 1/3)
  EXPECT_DOUBLE_EQ(h(0, 1), 1.0 / 3.0);
  for (const char *name : {"halton", "reversehalton", "niederreiter", "sobol"}) {
    const MatrixNd q = qrand(256, 3, name);
    EXPECT_TRUE((q.array() >= 0.0).all() && (q.array() < 1.0).all()) << name;
    EXPECT_NEAR(q.mean(), 0.5, 0.02) << name;  // low discrepancy: far below 1/sqrt(768)
  }
  // GSL's Niederreiter tables end at 12 dimensions: refused, not undefined.
  const MatrixNd none = qrand(4, 13, "niederreiter");
  EXPECT_EQ(none.size(), 0);
  EXPECT_NE(last_error().find("at most 12"), std::string::npos);
  EXPECT_EQ(qrand(4, 12, "niederreiter").rows(), 4);
}

TEST(RandomMatrices, QrandnIsTheMappedQrand)
{
  const MatrixNd g = qrandn(1000, 2, "sobol");
  const MatrixNd q = qrand(1000, 2, "sobol");
  const MatrixNd T = gauss(1.0, 5.0, 1001);
  for (int c = 0; c < 2; ++c) {
    const VectorNd m = randPDF(T, q, c, false);
    for (int i = 0; i < 1000; ++i)
      EXPECT_EQ(g(i, c), m[i]);
    const double mean = g.col(c).mean();
    const double rms = std::sqrt((g.col(c).array() - mean).square().sum() / 999.0);
    EXPECT_NEAR(mean, 0.0, 0.01);  // quasi-random: well inside 1/sqrt(1000)
    EXPECT_NEAR(rms, 1.0, 0.03);
  }
  EXPECT_TRUE((g.array().abs() <= 5.0).all());
  EXPECT_EQ(qrandn(3, 13, "niederreiter").size(), 0);
}
