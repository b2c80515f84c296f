/*
 * Exercises the truncated power series type TPSA, whose two parameters the table sizes show to be
 * the number of variables and the order. Checks cover the monomial and product tables,
 * construction and coefficient lookup, equality and printing, arithmetic, how NaN spreads, and the
 * Taylor coefficients of 1/r and of a few elementary functions against closed forms. Two helpers
 * are shared: pos_x0 gives the slot of a pure x0 power, and expect_only checks every coefficient
 * of a series.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TPSA.hh"

using T36 = TPSA<3, 6>;
using T31 = TPSA<3, 1>;
using T26 = TPSA<2, 6>;

namespace {
  // Position of the monomial x0^n in TPSA<3,6>.
  int pos_x0(int n) { return int(T36::find(T36::Exponents{char(n), 0, 0})); }

  // Each of the S coefficients must match its listed value within tol, and an unlisted slot must
  // be zero. With the default tol of 0 the match is exact. If a position is listed twice, the
  // later pair wins.
  template <typename TP> void expect_only(const TP &s, const std::vector<std::pair<int, double>> &nonzero, double tol = 0.0)
  {
    for (size_t k = 0; k < TP::S; ++k) {
      double expected = 0.0;
      for (auto [p, v] : nonzero)
        if (size_t(p) == k)
          expected = v;
      EXPECT_NEAR(s[int(k)], expected, tol) << "position " << k;
    }
  }
}

TEST(TPSATables, SizesAndOrder)
{
  // E counts the monomials of degree up to the order: C(3+6,3) = 84 for three variables at order
  // 6. R counts the pairs of monomials whose degrees sum to at most the order: C(6+6,6) = 924.
  struct { size_t S, R; } sizes[] = {{TPSA<3, 6>::E.size(), TPSA<3, 6>::R.size()}, {TPSA<3, 5>::E.size(), TPSA<3, 5>::R.size()},
                                     {TPSA<3, 4>::E.size(), TPSA<3, 4>::R.size()}, {TPSA<3, 3>::E.size(), TPSA<3, 3>::R.size()},
                                     {TPSA<2, 6>::E.size(), TPSA<2, 6>::R.size()}, {TPSA<2, 5>::E.size(), TPSA<2, 5>::R.size()},
                                     {TPSA<2, 4>::E.size(), TPSA<2, 4>::R.size()}, {TPSA<2, 3>::E.size(), TPSA<2, 3>::R.size()},
                                     {TPSA<3, 1>::E.size(), TPSA<3, 1>::R.size()}};
  const size_t expected[][2] = {{84, 924}, {56, 462}, {35, 210}, {20, 84}, {28, 210}, {21, 126}, {15, 70}, {10, 35}, {4, 7}};
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(sizes[i].S, expected[i][0]) << "instance " << i;
    EXPECT_EQ(sizes[i].R, expected[i][1]) << "instance " << i;
  }
  using X = T36::Exponents;
  // Within a degree, a higher power of a later variable sorts later. Degree 2 starts at slot 4
  // (x0², x0x1, x1², x0x2, x1x2, x2²), and degree 3 starts at slot 10 = 1 + 3 + 6.
  EXPECT_EQ(T36::E[5], (X{1, 1, 0}));
  EXPECT_EQ(T36::E[9], (X{0, 0, 2}));
  EXPECT_EQ(T36::E[10], (X{3, 0, 0}));
  EXPECT_EQ(T36::E[15], (X{1, 1, 1}));
  EXPECT_EQ(T36::E[55], (X{0, 0, 5}));
  EXPECT_EQ(T36::E[83], (X{0, 0, 6}));
  for (size_t k = 0; k < TPSA<3, 5>::S; ++k)  // a lower order is the leading part
    EXPECT_TRUE((TPSA<3, 5>::E[k] == T36::E[k]));
  EXPECT_EQ(T26::E[21], (T26::Exponents{6, 0}));
  EXPECT_EQ(T26::E[27], (T26::Exponents{0, 6}));
  // entries of the product table that land on 110, in table order
  std::vector<std::array<uint64_t, 3>> to5;
  // The x0x1 monomial is reached by four products: 1·x0x1, x0·x1, x1·x0 and x0x1·1.
  for (const auto &p : T36::R)
    if (p.k == 5)
      to5.push_back({p.k, p.i, p.j});
  const std::vector<std::array<uint64_t, 3>> expected5{{5, 0, 5}, {5, 1, 2}, {5, 2, 1}, {5, 5, 0}};
  EXPECT_EQ(to5, expected5);
  EXPECT_EQ(T31().print_R(), "000 <- 000 000\n100 <- 000 100\n010 <- 000 010\n001 <- 000 001\n"
                             "100 <- 100 000\n010 <- 010 000\n001 <- 001 000\n");
}

TEST(TPSASeries, ConstructionAndLookup)
{
  // The index argument adds x1 with coefficient 1 at slot 2, after the constant and x0. The index
  // 83 adds nothing.
  expect_only(T36(2.5, 1ul), {{0, 2.5}, {2, 1.0}});
  expect_only(T36(2.5, 83ul), {{0, 2.5}});
  expect_only(T36(2.5, T36::Exponents{0, 0, 0}), {{0, 2.5}});
  expect_only(T36(2.5, T36::Exponents{0, 2, 0}), {{0, 2.5}, {6, 1.0}});
  // An exponent of 7 is above order 6, so only the constant is set.
  expect_only(T36(2.5, T36::Exponents{7, 0, 0}), {{0, 2.5}});
  T36 s(7.0, 0ul);
  expect_only(s.da(T36::Exponents{0, 0, 0}), {});
  expect_only(s.da(2), {{3, 1.0}});
  // a monomial beyond the order reads 0 and swallows writes
  const T36 c = T36(1.0, 1ul);
  EXPECT_EQ((c[T36::Exponents{4, 3, 0}]), 0.0);
  T36 w = c;
  w[T36::Exponents{4, 3, 0}] = 5.0;
  EXPECT_EQ(w, c);
  const auto zero2 = T31(1.0, 0ul).get2();
  for (size_t i = 0; i < 9; ++i)
    EXPECT_EQ(zero2.data()[i], 0.0);
  const T26 g(0.0, 0ul);
  T26 h = g;
  for (int k = 3; k <= 6; ++k)
    h[k] = k;
  EXPECT_EQ(h.get2()(0, 0), 3.0);
  EXPECT_EQ(h.get2()(1, 1), 6.0);
}

TEST(TPSASeries, EqualityAndPrint)
{
  T36 a(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(a == a);
  EXPECT_TRUE(T36(0.0) == T36(-0.0));
  EXPECT_EQ(T36().print(), "  0.00000000000000000 0 0 0\n");
  EXPECT_EQ(T31(1.0, 0ul).print(), "  1.00000000000000000 0 0 0\n  1.00000000000000000 1 0 0\n");
  EXPECT_EQ(T36(-2.5).print(), " -2.50000000000000000 0 0 0\n");
  T36 z;
  z[3] = 1.0;
  EXPECT_EQ(z.print(), "  0.00000000000000000 0 0 0\n  1.00000000000000000 0 0 1\n");
}

TEST(TPSAArithmetic, ProductQuotientAndSquareRoot)
{
  // (4 + x0)(3 + x1) = 12 + 3x0 + 4x1 + x0x1.
  expect_only(T36(4.0, 0ul) * T36(3.0, 1ul), {{0, 12.0}, {1, 3.0}, {2, 4.0}, {5, 1.0}});
  const T36 x(2.0, 0ul);
  expect_only(x / x, {{0, 1.0}});
  // 1/(2+x) = sum (-1)^n x^n / 2^(n+1)
  std::vector<std::pair<int, double>> inv;
  for (int n = 0; n <= 6; ++n)
    inv.push_back({pos_x0(n), (n % 2 ? -1.0 : 1.0) / std::ldexp(1.0, n + 1)});
  expect_only(T36(1.0) / x, inv);
  // sqrt(4+x) = 2 + x/4 - x^2/64 + ...
  const double root[] = {2.0, 0.25, -0.015625, 0.001953125, -0.00030517578125, 0.00005340576171875, -0.000010013580322265625};
  std::vector<std::pair<int, double>> sq;
  for (int n = 0; n <= 6; ++n)
    sq.push_back({pos_x0(n), root[n]});
  expect_only(sqrt(T36(4.0, 0ul)), sq, 1e-18);
  // in-place with itself equals with a copy
  T36 y = T36(1.5, 0ul) * T36(0.5, 2ul), y1 = y, y2 = y;
  // A series multiplied or divided in place by itself must give the same result as with a copy.
  y1 *= y1;
  y2 *= T36(y);
  EXPECT_EQ(y1, y2);
  y1 = y;
  y2 = y;
  y1 /= y1;
  y2 /= T36(y);
  EXPECT_EQ(y1, y2);
  // scalars
  T36 s = T36(1.0, 0ul);
  s += 1.0;
  expect_only(s, {{0, 2.0}, {1, 1.0}});
  s *= 2.0;
  expect_only(s, {{0, 4.0}, {1, 2.0}});
}

TEST(TPSAArithmetic, BadValuesPropagate)
{
  for (size_t k = 0; k < T36::S; ++k) {
    // sqrt(−1) and division by a zero constant make every coefficient NaN, not just the value.
    EXPECT_TRUE(std::isnan(sqrt(T36(-1.0, 0ul))[int(k)]));
    EXPECT_TRUE(std::isnan((T36(3.0, 1ul) / T36(0.0, 0ul))[int(k)]));
  }
  // sqrt at 0 keeps the value 0. The first derivative 1/(2√0) turns into NaN.
  const T36 r = sqrt(T36(0.0, 0ul));
  EXPECT_EQ(r[0], 0.0);
  EXPECT_TRUE(std::isnan(r[1]));
}

TEST(TPSADerivatives, InverseDistanceMatchesItsAnalyticDerivatives)
{
  // phi = 1/r about (1, 2, 2), r = 3: the point-charge potential of the frozen-bunch field.
  const T36 x(1.0, 0ul), y(2.0, 1ul), z(2.0, 2ul);
  const T36 r2 = x * x + y * y + z * z;
  const T36 phi = T36(1.0) / sqrt(r2);
  const double r = 3.0;
  EXPECT_NEAR(phi[0], 1.0 / r, 1e-15);
  EXPECT_NEAR(phi[1], -1.0 / (r * r * r), 1e-15);              // -x/r^3
  EXPECT_NEAR(phi[2], -2.0 / (r * r * r), 1e-15);              // -y/r^3
  EXPECT_NEAR(phi[4], (3.0 * 1.0 - r * r) / std::pow(r, 5) / 2.0, 1e-15);  // (3x^2 - r^2)/r^5 / 2!
  EXPECT_NEAR(phi[5], 3.0 * 1.0 * 2.0 / std::pow(r, 5), 1e-15);            // 3xy/r^5
  // Along x alone: 1/sqrt((1+t)^2 + 8) to sixth order, against the series of the
  // Legendre generating function: 1/|p + t e| = sum t^n P_n(-cos theta) / r^(n+1), cos theta = 1/3
  const double c = -1.0 / 3.0;
  // The loop uses Bonnet's recurrence. With c = −1/3, P2 = (3c² − 1)/2 = −1/3, so slot 4 expects
  // −1/81, which matches the check of phi[4] above.
  double P[7] = {1.0, c};
  for (int n = 1; n < 6; ++n)
    P[n + 1] = ((2 * n + 1) * c * P[n] - n * P[n - 1]) / (n + 1);
  for (int n = 0; n <= 6; ++n)
    EXPECT_NEAR(phi[pos_x0(n)], P[n] / std::pow(r, n + 1), 1e-15) << "order " << n;
  // Laplace: the second-order coefficients of 1/r have zero trace
  EXPECT_NEAR(phi[4] + phi[6] + phi[9], 0.0, 1e-16);
}

TEST(TPSAFunctions, FirstOrderElementaryFunctions)
{
  T31 x(0.0);
  // The point is zero in value with nonzero first-order parts. Because cos has zero slope at 0,
  // all three first-order coefficients must come out exactly 0.
  x[1] = 1.0; x[2] = 2.0; x[3] = 3.0;
  const T31 c = cos(x);
  EXPECT_EQ(c[0], 1.0);
  for (int k = 1; k <= 3; ++k)
    EXPECT_EQ(c[k], 0.0);
  // Here the variable is x1, so slot 2 holds each function's derivative at 0.7.
  const T31 a(0.7, 1ul);
  // a few ulp: the series functions and libm may round the last bit differently
  EXPECT_DOUBLE_EQ(sin(a)[2], std::cos(0.7));
  EXPECT_DOUBLE_EQ(cos(a)[2], -std::sin(0.7));
  EXPECT_DOUBLE_EQ(sinh(a)[0], std::sinh(0.7));
  EXPECT_DOUBLE_EQ(cosh(a)[2], std::sinh(0.7));
  // product rule: d/dy (sin y cos y) = cos 2y
  EXPECT_NEAR((sin(a) * cos(a))[2], std::cos(1.4), 1e-15);
}
