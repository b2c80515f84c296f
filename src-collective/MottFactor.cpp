#include "MottFactor.hh"

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <memory>
#include <mutex>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_sf_gamma.h>

namespace {
  using complex = std::complex<double>;
  constexpr double fine_structure = 1.0 / 137.035999084;
  constexpr double pi = 3.14159265358979323846;
  // The smallest angle [rad] summed: below it the reduced series cancels to a few digits at the
  // thousands of terms larger Z alpha / beta asks for, and the factor is within a few per cent of
  // 1 there; the table takes it linearly from R(0) = 1.
  constexpr double least_angle = 0.05;
  // Partial waves summed: the reduced terms have fallen off well past the classical angular
  // momentum y cot(theta / 2) of the smallest angle.
  int terms_for(double y) { return 1500 + int(8.0 * std::fabs(y) / std::tan(0.5 * least_angle)); }

  // arg Gamma(x + i y)
  double arg_gamma(double x, double y)
  {
    gsl_sf_result ln_r, arg;
    gsl_error_handler_t *old = gsl_set_error_handler_off();
    gsl_sf_lngamma_complex_e(x, y, &ln_r, &arg);
    gsl_set_error_handler(old);
    return arg.val;
  }

  // e^{2 i d_kappa} of the Dirac-Coulomb problem (header).
  complex phase(int kappa, double Z, double beta)
  {
    const double aZ = fine_structure * Z, y = aZ / beta, zeta = aZ * std::sqrt(1.0 - beta * beta) / beta;
    const int l = kappa > 0 ? kappa : -kappa - 1;
    const double rho = std::sqrt(double(kappa) * kappa - aZ * aZ);
    // Gamma(rho + 1 - i y) / Gamma(rho + 1 + i y) = exp(-2 i arg Gamma(rho + 1 + i y))
    const double angle = -2.0 * arg_gamma(rho + 1.0, y) + pi * (l - rho);
    return complex(kappa, -zeta) / complex(rho, -y) * std::polar(1.0, angle);
  }

  // (1 - x) sum a_l P_l = sum a'_l P_l, and the same for sum b_l P_l^1 (header); one term shorter.
  void reduce(std::vector<complex> &a, std::vector<complex> &b)
  {
    const size_t n = a.size() - 1;
    std::vector<complex> ra(n), rb(n);
    for (size_t l = 0; l < n; ++l) {
      const double dl = double(l);
      ra[l] = a[l] - (dl + 1.0) / (2.0 * dl + 3.0) * a[l + 1];
      if (l > 0)
        ra[l] -= dl / (2.0 * dl - 1.0) * a[l - 1];
      if (l > 0) {
        rb[l] = b[l] - (dl + 2.0) / (2.0 * dl + 3.0) * b[l + 1];
        if (l > 1)
          rb[l] -= (dl - 1.0) / (2.0 * dl - 1.0) * b[l - 1];
      }
    }
    a.swap(ra), b.swap(rb);
  }
}

namespace {
  // The reduced series summed at every angle theta [rad] over L partial waves (a, b the reduced
  // coefficients, y = alpha Z / beta), and R from it. The angles run innermost: each angle's
  // recurrences are a chain of its own, and side by side the angles fill the divider (the
  // arithmetic of each angle is the same, in the same order, as summed alone).
  std::vector<double> reduced_sums(const std::vector<complex> &a, const std::vector<complex> &b,
                                   const std::vector<double> &theta, int L, double y, int reductions)
  {
    const size_t n = theta.size();
    // P_l and P_l^1 (without the Condon-Shortley sign) by their upward recurrences, the partial
    // sums F and G (real and imaginary parts), and the sums of the partial sums over their second half
    std::vector<double> x(n), p0(n, 1.0), p1(n), q0(n, 0.0), q1(n);
    std::vector<double> F_re(n), F_im(n), G_re(n), G_im(n), F_mean_re(n, 0.0), F_mean_im(n, 0.0), G_mean_re(n, 0.0),
      G_mean_im(n, 0.0);
    for (size_t j = 0; j < n; ++j) {
      x[j] = std::cos(theta[j]);
      const double s = std::sin(theta[j]);
      p1[j] = x[j], q1[j] = s;
      const complex F = a[0] + a[1] * x[j], G = b[1] * s;
      F_re[j] = F.real(), F_im[j] = F.imag(), G_re[j] = G.real(), G_im[j] = G.imag();
    }
    // The partial sums' oscillating remainder is averaged out over their second half (Cesaro's
    // mean of the partial sums there): the tail then falls by a further 1 / (L theta).
    const int half = L / 2;
    auto terms = [&](int from, int to, bool mean) {
      for (int l = from; l < to; ++l) {
        const double dl = double(l);
        const double a_re = a[size_t(l) + 1].real(), a_im = a[size_t(l) + 1].imag();
        const double b_re = b[size_t(l) + 1].real(), b_im = b[size_t(l) + 1].imag();
        for (size_t j = 0; j < n; ++j) {
          const double p2 = ((2.0 * dl + 1.0) * x[j] * p1[j] - dl * p0[j]) / (dl + 1.0);
          const double q2 = ((2.0 * dl + 1.0) * x[j] * q1[j] - (dl + 1.0) * q0[j]) / dl;
          F_re[j] += a_re * p2, F_im[j] += a_im * p2;
          G_re[j] += b_re * q2, G_im[j] += b_im * q2;
          p0[j] = p1[j], p1[j] = p2, q0[j] = q1[j], q1[j] = q2;
          if (mean) {
            F_mean_re[j] += F_re[j], F_mean_im[j] += F_im[j];
            G_mean_re[j] += G_re[j], G_mean_im[j] += G_im[j];
          }
        }
      }
    };
    terms(1, std::max(1, half), false);
    terms(std::max(1, half), L, true);
    std::vector<double> R(n);
    for (size_t j = 0; j < n; ++j) {
      const complex F = complex(F_mean_re[j], F_mean_im[j]) / double(L - half);
      const complex G = complex(G_mean_re[j], G_mean_im[j]) / double(L - half);
      // |f|^2 + |g|^2 over Rutherford's y^2 / (4 k^2 sin^4(theta / 2)), f = F / (2 i k (1 - x)^m)
      const double half2 = 0.5 * (1.0 - x[j]), one_minus_x = 2.0 * half2;  // sin^2(theta / 2), 1 - cos theta
      const double scale = half2 * half2 / (y * y * std::pow(one_minus_x, 2 * reductions));
      R[j] = (std::norm(F) + std::norm(G)) * scale;
    }
    return R;
  }
}

std::vector<double> Quolvar::mott::ratio(double Z, double beta, const std::vector<double> &theta, int reductions,
                                         int terms)
{
  const double y = fine_structure * Z / beta;
  const int L = terms > 0 ? terms : terms_for(y);
  const size_t n = size_t(L + reductions + 1);
  std::vector<complex> a(n), b(n);
  for (size_t l = 0; l < n; ++l) {
    const complex minus = phase(-int(l) - 1, Z, beta), plus = l > 0 ? phase(int(l), Z, beta) : complex(0.0, 0.0);
    a[l] = double(l + 1) * minus + double(l) * plus;
    b[l] = l > 0 ? plus - minus : complex(0.0, 0.0);
  }
  for (int m = 0; m < reductions; ++m)
    reduce(a, b);
  return reduced_sums(a, b, theta, L, y, reductions);
}

double Quolvar::mott::mckinley_feshbach(double Z, double beta, double theta)
{
  const double s = std::sin(0.5 * theta);
  return 1.0 - beta * beta * s * s + pi * fine_structure * Z * beta * s * (1.0 - s);
}

namespace {
  using Quolvar::mott::Table;
  constexpr size_t columns = Table::n_theta + 1;
  // Row::floor's share of the least blended value: far below 1 by more than the few roundings of
  // a look-up (a few 1e-16 of the factor), far above the factor's own scale of change.
  constexpr double floor_margin = 1.0 - 1e-12;

  // The exact ratio of one nucleus at every (beta, theta) node, b-major; R(0) = 1 and the nodes
  // below least_angle taken linearly from there to the first one summed.
  std::vector<double> element_factor(double Z)
  {
    const size_t first = size_t(std::ceil(least_angle / Table::d_theta));
    std::vector<double> angles;
    for (size_t j = first; j < columns; ++j)
      angles.push_back(double(j) * Table::d_theta);
    std::vector<double> out(Table::betas.size() * columns);
    for (size_t k = 0; k < Table::betas.size(); ++k) {
      const std::vector<double> R = Quolvar::mott::ratio(Z, Table::betas[k], angles);
      double *row = &out[k * columns];
      for (size_t j = first; j < columns; ++j)
        row[j] = R[j - first];
      for (size_t j = 0; j < first; ++j)
        row[j] = 1.0 + (R[0] - 1.0) * double(j) / double(first);
    }
    return out;
  }

  std::mutex element_lock, table_lock;
  std::map<double, std::unique_ptr<std::vector<double>>> element_cache;
  std::map<std::vector<std::pair<double, double>>, std::unique_ptr<Table>> table_cache;

  const std::vector<double> &element_of(double Z)
  {
    const std::lock_guard<std::mutex> hold(element_lock);
    auto &slot = element_cache[Z];
    if (!slot)
      slot = std::make_unique<std::vector<double>>(element_factor(Z));
    return *slot;
  }
}

Quolvar::mott::Table::Table(const std::vector<std::pair<double, double>> &elements)
  : factor(betas.size() * columns, 1.0), core_integral(betas.size() * columns, 0.0)
{
  for (const auto &[Z, share] : elements) {
    const std::vector<double> &R = element_of(Z);
    for (size_t i = 0; i < factor.size(); ++i)
      factor[i] += share * (R[i] - 1.0);
  }
  for (size_t k = 0; k < betas.size(); ++k) {
    const double *r = &factor[k * columns];
    double *c = &core_integral[k * columns];
    // (R - 1) dv / v = (R - 1) cot(theta / 2) dtheta, whose limit at 0 is 2 (R - 1) / theta
    // (R - 1 rises linearly there), by the trapezoid rule
    auto integrand = [&](size_t j) {
      return j == 0 ? 2.0 * (r[1] - 1.0) / d_theta : (r[j] - 1.0) / std::tan(0.5 * double(j) * d_theta);
    };
    c[0] = 0.0;
    for (size_t j = 1; j < columns; ++j)
      c[j] = c[j - 1] + 0.5 * d_theta * (integrand(j - 1) + (j + 1 == columns ? 0.0 : integrand(j)));
    bounds[k] = *std::max_element(r, r + columns);
    near_bounds[k] = *std::max_element(r, r + near_nodes + 1);  // (linear between nodes: no higher between)
    floors[k] = *std::min_element(r, r + columns);
    near_floors[k] = *std::min_element(r, r + near_nodes + 1);
  }
}

Quolvar::mott::Table::Row Quolvar::mott::Table::row(double beta) const
{
  Row out;
  size_t k = size_t(std::upper_bound(betas.begin(), betas.end(), beta) - betas.begin());
  double w = 0.0;
  if (k == 0)
    k = 1, w = 0.0;  // below the first speed: held there
  else if (k == betas.size())
    k = betas.size() - 1, w = 1.0;
  else
    w = (beta - betas[k - 1]) / (betas[k] - betas[k - 1]);
  out.r0 = &factor[(k - 1) * columns], out.r1 = &factor[k * columns];
  out.c0 = &core_integral[(k - 1) * columns], out.c1 = &core_integral[k * columns];
  out.w = w;
  out.bound = (1.0 - w) * bounds[k - 1] + w * bounds[k];
  out.near_bound = (1.0 - w) * near_bounds[k - 1] + w * near_bounds[k];
  // (a blend of the rows is at least the blend of their least values; less a margin over the
  // rounding of the look-up's arithmetic, so that a chance below it is below every look-up)
  out.floor = ((1.0 - w) * floors[k - 1] + w * floors[k]) * floor_margin;
  out.near_floor = ((1.0 - w) * near_floors[k - 1] + w * near_floors[k]) * floor_margin;
  return out;
}

const Quolvar::mott::Table &Quolvar::mott::table_of(const std::vector<std::pair<double, double>> &elements)
{
  const std::lock_guard<std::mutex> hold(table_lock);
  auto &slot = table_cache[elements];
  if (!slot)
    slot = std::make_unique<Table>(elements);
  return *slot;
}
