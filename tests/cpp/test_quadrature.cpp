// The Gauss-Legendre table against its definition: the nodes are the roots of the Legendre
// polynomial P_n, the weights 2 / ((1 - x^2) P_n'(x)^2), and the n-point rule integrates the
// monomials up to degree 2n - 1 exactly (and not degree 2n).
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>

#include "GaussLegendre.hh"

namespace {
  using namespace Quolvar::GaussLegendre;

  // P_n(x) and P_n'(x) by the three-term recurrence, in long double.
  void legendre(size_t n, long double x, long double &p, long double &dp)
  {
    long double p0 = 1.0L, p1 = x;
    if (n == 0) {
      p = 1.0L, dp = 0.0L;
      return;
    }
    for (size_t k = 2; k <= n; ++k) {
      const long double p2 = ((2.0L * k - 1.0L) * x * p1 - (k - 1.0L) * p0) / k;
      p0 = p1, p1 = p2;
    }
    p = p1;
    dp = n * (x * p1 - p0) / (x * x - 1.0L);
  }

  template <size_t N>
  void check_rule()
  {
    SCOPED_TRACE(N);
    const double *x = Rule<N>::node, *w = Rule<N>::weight;
    for (size_t i = 0; i < N; ++i) {
      EXPECT_DOUBLE_EQ(x[i], -x[N - 1 - i]);  // symmetric
      EXPECT_DOUBLE_EQ(w[i], w[N - 1 - i]);
      if (i > 0)
        EXPECT_LT(x[i - 1], x[i]);  // increasing
      long double p, dp;
      legendre(N, x[i], p, dp);
      // a root to the 16 digits of the table: |P_n(x)| <= |P_n'(x)| 1e-16
      EXPECT_LE(std::fabs(double(p)), 1e-16 * std::fabs(double(dp)) + 1e-300);
      const long double exact = 2.0L / ((1.0L - (long double)x[i] * x[i]) * dp * dp);
      EXPECT_NEAR(w[i], double(exact), 4e-16);  // 16 significant digits
    }
    // Monomials on [0, 1]: int x^k = 1/(k + 1), exact to rounding up to degree 2N - 1.
    for (int k = 0; k <= int(2 * N); ++k) {
      const double I = integrate<N>([k](double t) { return std::pow(t, k); }, 0.0, 1.0);
      if (k < int(2 * N))
        EXPECT_NEAR(I, 1.0 / (k + 1), 1e-15) << "degree " << k;
      else
        EXPECT_GT(std::fabs(I - 1.0 / (k + 1)), 1e-13) << "degree " << k;  // the first inexact degree (8 points: 4e-10)
    }
  }
}

TEST(GaussLegendre, RulesAreLegendreRootsWithExactPolynomialDegree)
{
  check_rule<1>();
  check_rule<2>();
  check_rule<3>();
  check_rule<4>();
  check_rule<8>();
}
