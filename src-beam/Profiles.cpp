/*
 * Builds tabulated one-dimensional densities and draws samples from them by inverse transform.
 * Each profile generator passes a closed-form density and an interval to make_profile, which
 * tabulates the density at evenly spaced points and divides it by profile_table_integral. randPDF
 * rebuilds the cumulative distribution with that same Simpson-based rule, drops repeated
 * cumulative values, and fits a cubic spline from cumulative value to abscissa. It then evaluates
 * the spline at each uniform number of the chosen column. Because both steps use one rule, a
 * normalised profile's cumulative distribution ends at 1.
 */
#include "Profiles.hh"

#include <cmath>
#include <vector>

#include <gsl/gsl_sf_gamma.h>
#include <gsl/gsl_spline.h>

#include "messages.hh"

namespace {
  constexpr double sqrt_2pi = 2.5066282746310002;
  constexpr double sqrt_2 = 1.4142135623730951;
  constexpr double sqrt_5 = 2.23606797749979;
  // Two cumulative values closer than this are one point of the inverse distribution.
  constexpr double cdf_resolution = 2.220446049250313e-16;

  // Builds the n x 2 table of density(x) on [lo, hi] and normalises it to a unit table integral.
  template <typename Density> MatrixNd make_profile(double lo, double hi, size_t n, Density density)
  {
    MatrixNd T(n, 2);
    if (n == 0)
      return T;
    if (n == 1) {
      // A single point has no spacing and no integral: it carries the whole probability.
      T(0, 0) = 0.5 * (lo + hi);
      T(0, 1) = 1.0;
      return T;
    }
    const double nm1 = double(n - 1);
    for (size_t k = 0; k < n; ++k) {
      // A weighted mean rather than lo + k*step, so k = 0 gives lo and k = n-1 gives hi exactly;
      // lo = -1, hi = 1, n = 5, k = 1 gives (1 - 3)/4 = -0.5.
      const double x = (double(k) * hi + double(n - 1 - k) * lo) / nm1;
      T(k, 0) = x;
      T(k, 1) = density(x);
    }
    // Dividing by the index-unit integral, not one weighted by the spacing, makes the table's own
    // integral 1, which is where randPDF's cumulative distribution ends.
    const double I = profile_table_integral(T);
    for (size_t k = 0; k < n; ++k)
      T(k, 1) /= I;
    return T;
  }

  double gauss_density(double x, double sigma)
  {
    const double u = x / sigma;
    return std::exp(-u * u / 2.0) / (sqrt_2pi * sigma);
  }

  double generalized_gauss_density(double x, double sigma, double power)
  {
    const double a = sigma * sqrt_2;
    // p/(2a Gamma(1/p)) integrates to 1 over the real line; with power 2, Gamma(1/2) = sqrt(pi)
    // and a = sigma sqrt(2) give 1/(sigma sqrt(2 pi)), the same as gauss_density.
    return power * std::exp(-std::pow(std::fabs(x) / a, power)) / (2.0 * a * gsl_sf_gamma(1.0 / power));
  }

  double plateau_density(double x, double L, double r)
  {
    const double edge = 2.0 * std::fabs(x) - L;  // [length] negative inside the flat top
    if (r == 0.0)  // sharp edges: the limit r -> 0 of the Fermi function
      return edge < 0.0 ? 1.0 : (edge == 0.0 ? 0.5 : 0.0);
    // At |x| = L/2 the edge is 0 and the value is 0.5; at |x| = (L + r)/2 it is 1/(1 + e^2), about
    // 0.12.
    return 1.0 / (1.0 + std::exp(2.0 * edge / r));
  }

  double parabola_density(double x, double a)
  {
    const double u = x / a;
    // Integrates to 1 on [-a, a] with variance a^2/5, so a = sqrt(5) sigma gives rms sigma.
    return 3.0 * (1.0 - u * u) / (4.0 * a);
  }
}

double profile_table_integral(const MatrixNd &pdf, size_t column)
{
  const size_t n = size_t(pdf.rows());
  if (n < 2)
    return 0.0;
  auto P = [&](size_t k) { return pdf(k, column); };
  if (n == 2)
    return (P(0) + P(1)) / 2.0;
  double I = 0.0;
  // Simpson over interval pairs while the pair ends at or before the last index: n = 5 covers 0..2
  // and 2..4; n = 6 stops at 4 and leaves 4..5 for the step below.
  for (size_t j = 0; 2 * j + 2 <= n - 1; ++j)
    I += (P(2 * j) + 4.0 * P(2 * j + 1) + P(2 * j + 2)) / 3.0;
  if (n % 2 == 0)
    I += (5.0 * P(n - 1) + 8.0 * P(n - 2) - P(n - 3)) / 12.0;
  return I;
}

MatrixNd gauss(double sigma, double cut, size_t n)
{
  return make_profile(-cut * sigma, cut * sigma, n, [=](double x) { return gauss_density(x, sigma); });
}

MatrixNd hgauss(double sigma, double cut, size_t n)
{
  return make_profile(0.0, cut * sigma, n, [=](double x) { return gauss_density(x, sigma); });
}

MatrixNd generalized_gauss(double sigma, double cut, double power, size_t n)
{
  return make_profile(-cut * sigma, cut * sigma, n,
                      [=](double x) { return generalized_gauss_density(x, sigma, power); });
}

MatrixNd generalized_hgauss(double sigma, double cut, double power, size_t n)
{
  return make_profile(0.0, cut * sigma, n, [=](double x) { return generalized_gauss_density(x, sigma, power); });
}

MatrixNd uniform(double h, size_t n)
{
  return make_profile(-h, h, n, [](double) { return 1.0; });
}

MatrixNd huniform(double h, size_t n)
{
  return make_profile(0.0, h, n, [](double) { return 1.0; });
}

MatrixNd plateau(double L, double r, size_t n)
{
  return make_profile(-2.0 * L, 2.0 * L, n, [=](double x) { return plateau_density(x, L, r); });
}

MatrixNd hplateau(double L, double r, size_t n)
{
  return make_profile(0.0, 2.0 * L, n, [=](double x) { return plateau_density(x, L, r); });
}

MatrixNd parabola(double sigma, size_t n)
{
  const double a = sqrt_5 * sigma;
  return make_profile(-a, a, n, [=](double x) { return parabola_density(x, a); });
}

MatrixNd hparabola(double sigma, size_t n)
{
  const double a = sqrt_5 * sigma;
  return make_profile(0.0, a, n, [=](double x) { return parabola_density(x, a); });
}

VectorNd randPDF(const MatrixNd &pdf, const MatrixNd &Q, size_t column, bool shift)
{
  if (pdf.cols() < 2) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "randPDF() requires a table of abscissae and densities (2 columns)\n";
    return VectorNd();
  }
  if (column >= size_t(Q.cols())) {
    Quolvar::error(Quolvar::ErrorKind::Index)
        << "randPDF() column " << column << " is beyond the " << Q.cols() << " columns of the uniform numbers\n";
    return VectorNd();
  }
  const size_t N = size_t(pdf.rows());
  auto X = [&](size_t k) { return pdf(k, 0); };
  auto P = [&](size_t k) { return pdf(k, 1); };

  // Cumulative distribution by the rule of the table integral: Simpson over pairs of
  // intervals at even k, the one-interval rule at odd k.
  std::vector<double> F(N, 0.0);
  if (N == 2)
    F[1] = (P(0) + P(1)) / 2.0;
  else if (N >= 3) {
    // Fills k = 1..N-2: even k by Simpson from k-2, odd k by the forward one-interval rule from
    // k-1, which needs P(k+1). N = 5 gives k = 1 (from 0), 2 (Simpson 0..2), 3 (from 2).
    for (size_t k = 1; k + 2 <= N; ++k) {
      if (k % 2 == 0)
        F[k] = F[k - 2] + (P(k - 2) + 4.0 * P(k - 1) + P(k)) / 3.0;
      else
        F[k] = F[k - 1] + (5.0 * P(k - 1) + 8.0 * P(k) - P(k + 1)) / 12.0;
    }
    // The last point is closed the way profile_table_integral ends: odd N by Simpson from N-3,
    // even N by the backward one-interval rule. F[N-1] therefore equals that integral.
    if (N % 2 == 1)
      F[N - 1] = F[N - 3] + (P(N - 3) + 4.0 * P(N - 2) + P(N - 1)) / 3.0;
    else
      F[N - 1] = F[N - 2] + (5.0 * P(N - 1) + 8.0 * P(N - 2) - P(N - 3)) / 12.0;
  }

  // Flat stretches (zero density) collapse onto their first point.
  std::vector<double> Fk, Xk;
  Fk.reserve(N);
  Xk.reserve(N);
  bool monotone = true;
  for (size_t k = 0; k < N; ++k) {
    if (!std::isfinite(F[k]) || !std::isfinite(X(k))) {
      monotone = false;
      break;
    }
    // A point is kept only if it rises past the last kept value, so a zero-density run keeps its
    // first abscissa. A drop (negative density) marks the table as not increasing, and a
    // non-finite value ends the scan.
    if (k == 0 || std::fabs(F[k] - Fk.back()) > cdf_resolution) {
      if (k > 0 && F[k] < Fk.back())
        monotone = false;
      Fk.push_back(F[k]);
      Xk.push_back(X(k));
    }
  }
  if (!monotone) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "randPDF() requires a finite, non-negative density table whose cumulative distribution increases\n";
    return VectorNd();
  }
  // GSL's natural cubic spline needs at least three points, with strictly increasing abscissae,
  // which the thinning ensures.
  if (Fk.size() < 3) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "randPDF() requires a density table with at least 3 distinct cumulative values\n";
    return VectorNd();
  }

  const size_t m = Fk.size();
  gsl_interp_accel *acc = gsl_interp_accel_alloc();
  gsl_spline *spline = gsl_spline_alloc(gsl_interp_cspline, m);
  gsl_spline_init(spline, Fk.data(), Xk.data(), m);

  const size_t rows = size_t(Q.rows());
  const double F_lo = Fk.front(), F_hi = Fk.back();
  VectorNd result(rows);
  for (size_t i = 0; i < rows; ++i) {
    double u = Q(i, column);
    if (shift) {
      // Rotates so row 0 becomes 0.5: with Q(0) = 0.3, 0.9 becomes fmod(1.1, 1) = 0.1. With Q(0) =
      // 0.9, 0 gives -0.4, and the next line lifts it to 0.6.
      u = std::fmod(Q(i, column) - Q(0, column) + 0.5, 1.0);
      if (u < 0.0)
        u += 1.0;
    }
    // GSL does not evaluate a spline outside its data, so u is clamped; for a normalised profile
    // this range is [0, about 1].
    u = std::fmin(std::fmax(u, F_lo), F_hi);
    result[i] = gsl_spline_eval(spline, u, acc);
  }
  gsl_spline_free(spline);
  gsl_interp_accel_free(acc);
  return result;
}
