#include "Landau.hh"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <mutex>
#include <vector>

#include <gsl/gsl_fft_complex.h>
#include <gsl/gsl_randist.h>
#include <gsl/gsl_sf_expint.h>

#include "GaussLegendre.hh"

namespace {

  constexpr double inv_sqrt_2pi = 0.3989422803;          // 1/sqrt(2 pi) as in the tail formulas
  constexpr double one_minus_euler = 0.42278434;          // 1 - Euler's constant
  constexpr double euler_gamma = 0.57721566490153286;

  // ------------------------------------------------------------------ Landau distribution
  // Phi is tabulated once by integrating phi node to node (8-point Gauss-Legendre) and
  // interpolated by cubic Hermite polynomials that use phi as the exact slope: uniform in lambda
  // on [-5.5, 12], uniform in w = 1/lambda on [12, 300]. The far tails use their asymptotic
  // forms.
  constexpr double cdf_lo = -5.5, cdf_mid = 12.0, cdf_hi = 300.0;
  constexpr size_t nA = 3500, nB = 2000;  // intervals of the two tables

  double cdf_lower_tail(double lambda)  // lambda < -5.5
  {
    const double v = std::exp(lambda + 1.0);
    return inv_sqrt_2pi * std::exp(-1.0 / v) * std::sqrt(v) * (1.0 + (-0.4583333333 + (0.6675347222 - 1.641741416 * v) * v) * v);
  }
  double cdf_upper_tail(double lambda)  // lambda >= 300
  {
    const double w = 1.0 / (lambda - lambda * std::log(lambda) / (1.0 + lambda));
    return 1.0 - w * (1.0 - 0.4227843351 * w - 2.043403138 * w * w);
  }

  // The positive half of the 8-point Gauss-Legendre rule (nodes and weights); each node is
  // taken with its mirror image.
  const double *const gl8_node = Quolvar::GaussLegendre::Rule<8>::node + 4;
  const double *const gl8_weight = Quolvar::GaussLegendre::Rule<8>::weight + 4;

  double gauss_legendre(double a, double b)
  {
    const double *x = gl8_node, *wt = gl8_weight;
    const double c = 0.5 * (a + b), h = 0.5 * (b - a);
    double s = 0.0;
    for (int i = 0; i < 4; ++i)
      s += wt[i] * (gsl_ran_landau_pdf(c - h * x[i]) + gsl_ran_landau_pdf(c + h * x[i]));
    return s * h;
  }

  double hermite(double f0, double f1, double d0, double d1, double h, double s)  // s in [0, 1]
  {
    const double s2 = s * s, s3 = s2 * s;
    return (2 * s3 - 3 * s2 + 1) * f0 + (s3 - 2 * s2 + s) * h * d0 + (-2 * s3 + 3 * s2) * f1 + (s3 - s2) * h * d1;
  }

  struct LandauTables {
    std::vector<double> A, dA;  // Phi and phi at lambda = cdf_lo + i hA
    std::vector<double> B, dB;  // Phi and dPhi/dw at w = wB0 + i hB (w decreasing from 1/12)
    double hA = (cdf_mid - cdf_lo) / double(nA);
    double wB0 = 1.0 / cdf_mid, hB = (1.0 / cdf_hi - 1.0 / cdf_mid) / double(nB);  // hB < 0
    std::array<double, 983> Q{};  // Landau quantiles at k / 1000, k = 6 .. 982
    std::array<double, 100> T1{}, T2{};

    LandauTables()
    {
      A.resize(nA + 1);
      dA.resize(nA + 1);
      A[0] = cdf_lower_tail(cdf_lo);
      for (size_t i = 0; i <= nA; ++i) {
        const double l = cdf_lo + double(i) * hA;
        if (i > 0)
          A[i] = A[i - 1] + gauss_legendre(l - hA, l);
        dA[i] = gsl_ran_landau_pdf(l);
      }
      B.resize(nB + 1);
      dB.resize(nB + 1);
      B[0] = A[nA];
      for (size_t i = 0; i <= nB; ++i) {
        const double w = wB0 + double(i) * hB, l = 1.0 / w;
        if (i > 0)
          B[i] = B[i - 1] + gauss_legendre(1.0 / (w - hB), l);
        dB[i] = -gsl_ran_landau_pdf(l) * l * l;
      }
      // The tabulated integral of the density and the asymptotic form differ by the error of
      // the density approximation (~1e-8): spread that difference linearly over the w table,
      // so that Phi stays continuous at 300.
      const double mismatch = cdf_upper_tail(cdf_hi) - B[nB];
      for (size_t i = 0; i <= nB; ++i)
        B[i] += mismatch * double(i) / double(nB);

      for (int k = 6; k <= 982; ++k)
        Q[size_t(k)] = quantile(k / 1000.0);
      // coarse tables: probabilities j / 118.836 and 0.79124 + j / 486.178, to five decimals
      T1[0] = -2.57;
      T1[99] = 7.0;
      for (int j = 1; j < 99; ++j)
        T1[size_t(j)] = std::round(quantile(j / 118.836) * 1e5) / 1e5;
      T2[0] = 5.5;
      T2[99] = 200.0;
      for (int j = 1; j < 99; ++j)
        T2[size_t(j)] = std::round(quantile(0.79124 + j / 486.178) * 1e5) / 1e5;
    }

    double cdf(double lambda) const
    {
      if (std::isnan(lambda))
        return lambda;
      if (lambda < cdf_lo)
        return cdf_lower_tail(lambda);
      if (lambda >= cdf_hi)
        return cdf_upper_tail(lambda);
      if (lambda < cdf_mid) {
        const double x = (lambda - cdf_lo) / hA;
        const size_t i = std::min(size_t(x), nA - 1);
        return hermite(A[i], A[i + 1], dA[i], dA[i + 1], hA, x - double(i));
      }
      const double x = (1.0 / lambda - wB0) / hB;
      const size_t i = std::min(size_t(x), nB - 1);
      return hermite(B[i], B[i + 1], dB[i], dB[i + 1], hB, x - double(i));
    }

    // Inverse of Phi by bisection to a bracket, then Newton steps (phi is the slope).
    double quantile(double p) const
    {
      double lo = -6.0, hi = 1e6;
      for (int it = 0; it < 200 && hi - lo > 1e-10 * (1.0 + std::fabs(lo)); ++it) {
        const double mid = (hi > 1e3 && lo > 10.0) ? std::sqrt(lo * hi) : 0.5 * (lo + hi);
        (cdf(mid) < p ? lo : hi) = mid;
      }
      double l = 0.5 * (lo + hi);
      for (int it = 0; it < 3; ++it) {
        const double f = gsl_ran_landau_pdf(l);
        if (f <= 0.0)
          break;
        l -= (cdf(l) - p) / f;
      }
      return l;
    }
  };

  const LandauTables &landau_tables()
  {
    static const LandauTables tables;
    return tables;
  }
  // built while the library loads, not at the first deviate
  const bool landau_tables_built = (landau_tables(), true);

  // ------------------------------------------------------------------ Vavilov distribution
  // The energy loss in units of xi is a compound Poisson sum of transfers x e_max, x in (0, 1],
  // with rate density kappa (1 - beta^2 x) / x^2. Its centred characteristic function, with
  // theta = t / kappa, is exp(kappa [C - beta^2 A] + i kappa [D - beta^2 B]):
  //   A = int_0^1 (cos(theta x) - 1) / x   = Ci(theta) - gamma - ln(theta)
  //   B = int_0^1 (sin(theta x) - theta x) / x = Si(theta) - theta
  //   C = int_0^1 (cos(theta x) - 1) / x^2 = 1 - cos(theta) - theta Si(theta)
  //   D = int_0^1 (sin(theta x) - theta x) / x^2 = theta - sin(theta) + theta A
  // and the Landau variable is the centred loss plus its mean -(1 - gamma + beta^2 + ln kappa).
  double vavilov_mean(double kappa, double beta2) { return -(one_minus_euler + beta2 + std::log(kappa)); }

  // The four integrals at theta = t / kappa.
  struct CF_Terms {
    double A, B, C, D;
  };
  CF_Terms cf_terms(double theta)
  {
    if (theta < 1e-3) {  // series: the closed forms cancel badly
      const double th2 = theta * theta;
      return {-th2 / 4.0 + th2 * th2 / 96.0, -th2 * theta / 18.0, -th2 / 2.0 + th2 * th2 / 72.0, -th2 * theta / 12.0};
    }
    const double Si = gsl_sf_Si(theta), Ci = gsl_sf_Ci(theta);
    const double A = Ci - euler_gamma - std::log(theta);
    return {A, Si - theta, 1.0 - std::cos(theta) - theta * Si, theta - std::sin(theta) + theta * A};
  }
  // ln of the characteristic function of the Landau variable at t
  std::complex<double> vavilov_log_cf(double t, double kappa, double beta2, const CF_Terms &c)
  {
    return {kappa * (c.C - beta2 * c.A), kappa * (c.D - beta2 * c.B) + t * vavilov_mean(kappa, beta2)};
  }
  std::complex<double> vavilov_log_cf(double t, double kappa, double beta2)
  {
    return t == 0.0 ? 0.0 : vavilov_log_cf(t, kappa, beta2, cf_terms(t / kappa));
  }

  // Density grid shared by all beta^2 of one kappa: lambda from `left` in steps dl over a span
  // that holds the whole distribution. For small kappa the distribution is Landau-like, with a
  // Gaussian-like left side above -12 and transfers up to e_max, i.e. lambda ~ 1/kappa; for
  // larger kappa it narrows about its mean to the width sqrt((1 - beta^2/2) / kappa), which the
  // step resolves by at least 40 points.
  constexpr double cdf_left = -12.0;
  constexpr double cdf_dl = 0.025;
  constexpr double kappa_landau_like = 0.29;
  constexpr double sigmas_kept = 16.0;  // the span about the mean of the narrow distributions
  double vavilov_sigma(double kappa, double beta2) { return std::sqrt((1.0 - 0.5 * beta2) / kappa); }
  struct KappaGrid {
    size_t n = 1;
    double dt = 0.0, left = cdf_left, dl = cdf_dl;
    std::vector<CF_Terms> terms;  // at t_k = k dt
    explicit KappaGrid(double kappa)
    {
      double span;
      if (kappa < kappa_landau_like) {
        span = std::max(64.0, 8.0 / kappa) - cdf_left + vavilov_mean(kappa, 0.0);
      } else {
        const double sigma = vavilov_sigma(kappa, 0.0);
        left = std::min(cdf_left, vavilov_mean(kappa, 1.0) - sigmas_kept * sigma);
        span = vavilov_mean(kappa, 0.0) + sigmas_kept * sigma + 8.0 / kappa - left;
        dl = std::min(cdf_dl, vavilov_sigma(kappa, 1.0) / 40.0);
      }
      while (double(n) * dl < span)
        n *= 2;
      dt = 2.0 * M_PI / (double(n) * dl);
      terms.resize(n);
      for (size_t k = 1; k < n; ++k)
        terms[k] = cf_terms(double(k) * dt / kappa);
    }
  };

  // Distribution function of one (kappa, beta^2) on a uniform lambda grid, from the density by
  // FFT: p(lambda_m) = (1/pi) Re sum_k w_k phi(t_k) exp(-i t_k lambda_m) dt.
  struct VavilovCDF {
    double lambda0 = 0.0, dl = cdf_dl;
    std::vector<double> F;  // Phi at lambda0 + i dl, from ~1e-12 to ~1 - 1e-10

    VavilovCDF(double kappa, double beta2, const KappaGrid &g) : dl(g.dl)
    {
      const size_t n = g.n;
      std::vector<double> z(2 * n);
      for (size_t k = 0; k < n; ++k) {
        const double t = double(k) * g.dt;
        const std::complex<double> lcf = k == 0 ? 0.0 : vavilov_log_cf(t, kappa, beta2, g.terms[k]);
        const std::complex<double> v = std::exp(lcf - std::complex<double>(0.0, t * g.left)) * (k == 0 ? 0.5 : 1.0) * g.dt;
        z[2 * k] = v.real();
        z[2 * k + 1] = v.imag();
      }
      gsl_fft_complex_radix2_forward(z.data(), 1, n);
      std::vector<double> p(n);
      for (size_t m = 0; m < n; ++m)
        p[m] = std::max(0.0, z[2 * m] / M_PI);
      // cumulative trapezoid, normalised
      std::vector<double> c(n);
      c[0] = 0.0;
      for (size_t m = 1; m < n; ++m)
        c[m] = c[m - 1] + 0.5 * (p[m - 1] + p[m]) * dl;
      const double total = c[n - 1];
      size_t lo = 0, hi = n - 1;
      while (lo + 1 < n && c[lo + 1] / total < 1e-12)
        ++lo;
      while (hi > lo + 1 && c[hi - 1] / total > 1.0 - 1e-10)
        --hi;
      lambda0 = g.left + double(lo) * dl;
      F.assign(c.begin() + long(lo), c.begin() + long(hi) + 1);
      for (double &f : F)
        f /= total;
    }

    double quantile(double u) const
    {
      const auto it = std::upper_bound(F.begin(), F.end(), u);
      if (it == F.begin())
        return lambda0;
      if (it == F.end())
        return lambda0 + double(F.size() - 1) * dl;
      const size_t i = size_t(it - F.begin()) - 1;
      const double f0 = F[i], f1 = F[i + 1];
      const double s = f1 > f0 ? (u - f0) / (f1 - f0) : 0.0;
      return lambda0 + (double(i) + s) * dl;
    }
  };

  // Quantiles of the Vavilov distribution for 0.01 <= kappa <= 12, interpolated between
  // distributions computed on a grid in ln(kappa) and beta^2. The exactly known mean and width
  // are taken out before interpolating, so that only the shape is interpolated and every
  // interpolated distribution keeps the mean and variance of the Vavilov distribution.
  constexpr double grid_kappa_lo = 0.01, grid_kappa_hi = 12.0;
  constexpr size_t n_kappa = 66, n_beta2 = 5;

  struct VavilovGrid {
    double dlk = std::log(grid_kappa_hi / grid_kappa_lo) / double(n_kappa - 1);
    double kappa_node(size_t i) const { return grid_kappa_lo * std::exp(double(i) * dlk); }
    static double beta2_node(size_t j) { return double(j) / double(n_beta2 - 1); }
    double standard_quantile(const std::vector<VavilovCDF> &row, size_t i, size_t j, double u) const
    {
      const double k = kappa_node(i), b = beta2_node(j);
      return (row[j].quantile(u) - vavilov_mean(k, b)) / vavilov_sigma(k, b);
    }
    double quantile(double kappa, double beta2, double u) const
    {
      const double x = std::clamp(std::log(kappa / grid_kappa_lo) / dlk, 0.0, double(n_kappa - 1));
      const double y = std::clamp(beta2, 0.0, 1.0) * double(n_beta2 - 1);
      const size_t i = std::min(size_t(x), n_kappa - 2), j = std::min(size_t(y), n_beta2 - 2);
      const double sx = x - double(i), sy = y - double(j);
      const std::vector<VavilovCDF> &lower = row(i), &upper = row(i + 1);
      const double z =
        (1 - sx) * ((1 - sy) * standard_quantile(lower, i, j, u) + sy * standard_quantile(lower, i, j + 1, u)) +
        sx * ((1 - sy) * standard_quantile(upper, i + 1, j, u) + sy * standard_quantile(upper, i + 1, j + 1, u));
      return vavilov_mean(kappa, beta2) + vavilov_sigma(kappa, beta2) * z;
    }

  private:
    // The distributions of kappa node i at every beta^2 node, built at their first use: a run
    // draws from the few nodes about the kappas of its steps, while the whole grid (330 Fourier
    // inversions) takes about half a second of every process that draws one deviate. Each is a
    // function of its node alone, whichever thread builds it and whenever.
    mutable std::array<std::vector<VavilovCDF>, n_kappa> rows;
    mutable std::array<std::atomic<bool>, n_kappa> built{};
    mutable std::mutex building;
    const std::vector<VavilovCDF> &row(size_t i) const
    {
      if (!built[i].load(std::memory_order_acquire)) {
        const std::lock_guard<std::mutex> lock(building);
        if (!built[i].load(std::memory_order_relaxed)) {
          const KappaGrid g(kappa_node(i));
          std::vector<VavilovCDF> r;
          r.reserve(n_beta2);
          for (size_t j = 0; j < n_beta2; ++j)
            r.emplace_back(kappa_node(i), beta2_node(j), g);
          rows[i] = std::move(r);
          built[i].store(true, std::memory_order_release);
        }
      }
      return rows[i];
    }
  };

  const VavilovGrid &vavilov_grid()
  {
    static const VavilovGrid grid;
    return grid;
  }

  // ------------------------------------------------------------------ truncated Landau
  // Moments of the Landau distribution cut above c: P(c) = Phi(c), M1(c) = int^c lambda phi and
  // M2(c) = int^c lambda^2 phi, tabulated on a grid uniform in ln c from c = 10 up, by 8-point
  // Gauss-Legendre integration of the density (uniform in lambda below 10, in ln lambda above).
  // The variance of the cut distribution grows like c; the cut that gives a wanted variance is
  // found on this table.
  constexpr double cut_lo = 10.0, cut_ln_step = 0.02;
  constexpr size_t n_cut = 1500;  // up to c = 10 e^30 ~ 1e14

  double gauss_legendre_moment(double a, double b, int k)  // int_a^b lambda^k phi
  {
    const double *x = gl8_node, *wt = gl8_weight;
    const double c = 0.5 * (a + b), h = 0.5 * (b - a);
    double s = 0.0;
    for (int i = 0; i < 4; ++i)
      for (double l : {c - h * x[i], c + h * x[i]})
        s += wt[i] * std::pow(l, k) * gsl_ran_landau_pdf(l);
    return s * h;
  }
  double gauss_legendre_log_moment(double ln_a, double ln_b, int k)  // the same over ln lambda
  {
    const double *x = gl8_node, *wt = gl8_weight;
    const double c = 0.5 * (ln_a + ln_b), h = 0.5 * (ln_b - ln_a);
    double s = 0.0;
    for (int i = 0; i < 4; ++i)
      for (double v : {c - h * x[i], c + h * x[i]}) {
        const double l = std::exp(v);
        s += wt[i] * std::pow(l, k + 1) * gsl_ran_landau_pdf(l);
      }
    return s * h;
  }

  struct LandauCutTable {
    std::vector<double> var, mean, P;  // at c_i = cut_lo exp(i cut_ln_step)
    LandauCutTable()
    {
      // from -12 (no probability below) to cut_lo in steps of 0.01
      constexpr double start = -12.0, h = 0.01;
      double M[3] = {0.0, 0.0, 0.0};
      for (double a = start; a < cut_lo - 0.5 * h; a += h)
        for (int k = 0; k < 3; ++k)
          M[k] += gauss_legendre_moment(a, a + h, k);
      var.resize(n_cut), mean.resize(n_cut), P.resize(n_cut);
      const double ln_lo = std::log(cut_lo);
      for (size_t i = 0; i < n_cut; ++i) {
        if (i > 0)
          for (int k = 0; k < 3; ++k)
            M[k] += gauss_legendre_log_moment(ln_lo + double(i - 1) * cut_ln_step, ln_lo + double(i) * cut_ln_step, k);
        P[i] = M[0];
        mean[i] = M[1] / M[0];
        var[i] = M[2] / M[0] - mean[i] * mean[i];
      }
    }
  };

  const LandauCutTable &landau_cut_table()
  {
    static const LandauCutTable table;
    return table;
  }
}

LandauCut landau_cut_for_variance(double variance)
{
  const LandauCutTable &t = landau_cut_table();
  LandauCut cut;
  if (std::isnan(variance)) {
    cut.lambda_max = cut.probability = cut.mean = variance;
    return cut;
  }
  if (variance >= t.var.back()) {  // beyond 1e14: the variance grows as the cut, the mean as its log
    const double c_last = cut_lo * std::exp(double(n_cut - 1) * cut_ln_step);
    cut.lambda_max = c_last + (variance - t.var.back());
    cut.mean = t.mean.back() + std::log(cut.lambda_max / c_last);
    cut.probability = 1.0 - 1.0 / cut.lambda_max;
    return cut;
  }
  // the first node whose variance reaches the wanted one, then linear in ln c between nodes
  const size_t i = size_t(std::upper_bound(t.var.begin(), t.var.end(), variance) - t.var.begin());
  if (i == 0) {
    cut.lambda_max = cut_lo, cut.mean = t.mean[0], cut.probability = t.P[0];
    return cut;
  }
  const double s = (variance - t.var[i - 1]) / (t.var[i] - t.var[i - 1]);
  cut.lambda_max = cut_lo * std::exp((double(i - 1) + s) * cut_ln_step);
  cut.mean = t.mean[i - 1] + s * (t.mean[i] - t.mean[i - 1]);
  cut.probability = t.P[i - 1] + s * (t.P[i] - t.P[i - 1]);
  return cut;
}

double vavilov_lambda_mean(double kappa, double beta2) { return vavilov_mean(kappa, beta2); }

double landau_pdf(double lambda) { return gsl_ran_landau_pdf(lambda); }

double landau_cdf(double lambda) { return landau_tables().cdf(lambda); }

double landaur(double u)
{
  if (std::isnan(u))
    return u;
  u = std::clamp(u, 2.220446049250313e-16, 0.9999999999999998);
  const auto &Q = landau_tables().Q;
  const double v = 1000.0 * u;
  const int i = int(v);
  const double f = v - i;
  if (i >= 70 && i <= 800)
    return Q[size_t(i)] + f * (Q[size_t(i + 1)] - Q[size_t(i)]);
  if (i >= 7 && i <= 980)
    return Q[size_t(i)] + f * (Q[size_t(i + 1)] - Q[size_t(i)]) -
           0.25 * f * (1.0 - f) * (Q[size_t(i + 2)] - Q[size_t(i + 1)] - Q[size_t(i)] + Q[size_t(i - 1)]);
  if (i >= 981) {
    const double s = 1.0 - u;
    if (u <= 0.999)
      return (1.00060006 + 263.991156 * s + 4373.20068 * s * s) / (s * (1.0 + 257.368075 * s + 3414.48018 * s * s));
    return (1.00001538 + 6075.14119 * s + 734266.409 * s * s) / (s * (1.0 + 6065.11919 * s + 694021.044 * s * s));
  }
  // far left tail
  const double L = u < 1e-10 ? -30.0 : std::log(u);
  const double w = 1.0 / L;
  return ((0.9985895 + 34.5213058 * w + 17.0854528 * w * w) / (1.0 + 34.1760202 * w + 4.01244582 * w * w)) *
         (-std::log(-0.91893853 - L) - 1.0);
}

double landau(double x)
{
  if (std::isnan(x))
    return x;
  if (x <= 1e-9)
    x = 1e-9;
  if (x < 0.004)
    return -std::sqrt(std::fabs(std::log(x)));
  const auto &tab = landau_tables();
  const std::array<double, 100> *T;
  double s;
  if (x <= 0.807069) {
    s = 118.836 * x;
    T = &tab.T1;
  } else if (x <= 0.994869) {
    s = 486.178 * (x - 0.79124);
    T = &tab.T2;
  } else {
    return 200.0 / x;
  }
  const int k = std::clamp(int(s) + 1, 2, 98);
  const double p = s - (k - 1);
  const auto &t = *T;
  return -p * (p - 1) * (p - 2) / 6.0 * t[size_t(k - 2)] + (p + 1) * (p - 1) * (p - 2) / 2.0 * t[size_t(k - 1)] -
         (p + 1) * p * (p - 2) / 2.0 * t[size_t(k)] + (p + 1) * p * (p - 1) / 6.0 * t[size_t(k + 1)];
}

double lambda_mean(double a, double b) { return -a - std::log(b) - 0.2; }

double fland(double lambda)
{
  return (0.052382 * lambda + 0.67794) * std::exp(0.94753 * lambda + 0.74442) + 1.1934 * lambda + 0.60715;
}

double vavilov(double kappa, double beta2, double u)
{
  if (std::isnan(kappa) || std::isnan(beta2) || std::isnan(u))
    return std::nan("");
  if (kappa < 0.01 || kappa > 12.0)
    return 0.0;
  return vavilov_grid().quantile(kappa, beta2, u);
}

double vavilov_pdf(double lambda, double kappa, double beta2)
{
  // (1/pi) int_0^inf Re[phi(t) exp(-i t lambda)] dt; |phi| falls like exp(-pi t / 2)
  constexpr double t_max = 50.0;
  const size_t n = 20000 + size_t(40.0 * t_max * std::fabs(lambda));
  const double dt = t_max / double(n);
  double s = 0.0;
  for (size_t k = 0; k <= n; ++k) {
    const double t = double(k) * dt;
    const double w = (k == 0 || k == n) ? 0.5 : 1.0;
    s += w * std::real(std::exp(vavilov_log_cf(t, kappa, beta2) - std::complex<double>(0.0, t * lambda)));
  }
  return s * dt / M_PI;
}
