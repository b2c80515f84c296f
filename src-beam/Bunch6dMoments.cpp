#include "Bunch6dMoments.hh"

#include <cmath>
#include <algorithm>
#include <cstring>

#include "BunchStatistics.hh"

// Vectors of four doubles are passed between inlined helpers only; the ABI note about AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// The kernels are compiled for the baseline instruction set and, on x86-64 with GCC, also for
// AVX2, picked at load time; both give the same bits (lane-wise IEEE operations, no contraction).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define MOMENT_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define MOMENT_KERNEL
#endif

namespace {
  constexpr double permille = 1000.0;  // relative deviations in permille, slopes in mrad

  // Four lanes of doubles. Every operation on them is the IEEE operation lane by lane, so the
  // AVX2 and the baseline builds of the kernel (and the scalar tail) give the same bits.
  typedef double lanes4 __attribute__((vector_size(4 * sizeof(double))));
  typedef long long mask4 __attribute__((vector_size(4 * sizeof(double))));
  static_assert(moment_lanes == 4, "the kernel is written for four lanes");

  inline lanes4 load(const double *p)
  {
    lanes4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  inline void store(double *p, lanes4 v) { std::memcpy(p, &v, sizeof v); }
  inline lanes4 masked(lanes4 v, mask4 on) { return lanes4(mask4(v) & on); }
  constexpr size_t deviation_stretch = 256;  // particles whose deviations are kept at a time

  // E [MeV] of the particles, from the known energies when no Pc has changed since they were
  // computed (magnetic elements keep Pc: the square roots are then taken once per run, not once
  // per sample); the result has the same bits either way.
  MOMENT_KERNEL bool known_energies(size_t n, const double *__restrict Pc, const double *__restrict Pc_known,
                                    const double *__restrict E_known, double *__restrict E)
  {
    long long changed = 0;
    for (size_t i = 0; i < n; ++i) {
      E[i] = E_known[i];
      changed |= Pc[i] != Pc_known[i];
    }
    return changed == 0;
  }

  MOMENT_KERNEL void energies(size_t n, const double *__restrict Pc, const double *__restrict mass,
                              double *__restrict E)
  {
    for (size_t i = 0; i < n; ++i)
      E[i] = std::sqrt(mass[i] * mass[i] + Pc[i] * Pc[i]);
  }

  // The momentum components [MeV/c] of the particles: P_z = Pc / |(xp, yp, 1000)|.
  MOMENT_KERNEL void momenta(size_t n, const double *__restrict xp, const double *__restrict yp,
                                     const double *__restrict Pc, double *__restrict Px, double *__restrict Py,
                                     double *__restrict Pz)
  {
    constexpr double mrad_per_rad_squared = 1e6;
    for (size_t i = 0; i < n; ++i) {
      const double P_per_slope = Pc[i] / std::sqrt(xp[i] * xp[i] + yp[i] * yp[i] + mrad_per_rad_squared);  // [MeV/c/mrad]
      Px[i] = xp[i] * P_per_slope, Py[i] = yp[i] * P_per_slope, Pz[i] = permille * P_per_slope;
    }
  }

  // The products of the record, in the order of Bunch6dMoments::products: the lower triangle of
  // the 6 x 6 block row by row, then the squares of PC, PX, PY.
  constexpr int n_triangle = n_moment_products * (n_moment_products + 1) / 2;

  // The deviations of quantities [K0, K1), masked (+0 for the unselected, which leaves every
  // sum as it is), written to d, and their sums; few enough quantities per loop to keep the
  // running sums in registers.
  template <int K0, int K1>
  inline void deviations(size_t len, const double *const *__restrict u, size_t at, const double *__restrict sel,
                         const double *__restrict shift, double (*__restrict sum)[moment_lanes],
                         double (*__restrict d)[deviation_stretch])
  {
    constexpr int K = K1 - K0;
    lanes4 s[K], sh[K];
    for (int k = 0; k < K; ++k)
      s[k] = load(sum[K0 + k]), sh[k] = lanes4{shift[K0 + k], shift[K0 + k], shift[K0 + k], shift[K0 + k]};
    const lanes4 zero = {0.0, 0.0, 0.0, 0.0};
    for (size_t i = 0; i < len; i += moment_lanes) {
      const mask4 on = load(sel + at + i) != zero;
      for (int k = 0; k < K; ++k) {
        const lanes4 dk = masked(load(u[K0 + k] + at + i) - sh[k], on);
        store(d[K0 + k] + i, dk);
        s[k] += dk;
      }
    }
    for (int k = 0; k < K; ++k)
      store(sum[K0 + k], s[k]);
  }

  MOMENT_KERNEL void accumulate(size_t n4, const double *const *__restrict u, const double *__restrict sel,
                                const double *__restrict good, const double *__restrict N,
                                const double *__restrict shift, double (*__restrict sum)[moment_lanes],
                                double (*__restrict products)[moment_lanes], double *__restrict population,
                                double *__restrict count, double *__restrict n_good)
  {
    static thread_local double d[n_moment_quantities][deviation_stretch];
    const lanes4 zero = {0.0, 0.0, 0.0, 0.0};
    lanes4 pop = load(population), cnt = load(count), gd = load(n_good);
    for (size_t at = 0; at < n4; at += deviation_stretch) {
      const size_t len = std::min(deviation_stretch, n4 - at);
      for (size_t i = 0; i < len; i += moment_lanes) {
        const lanes4 w = load(sel + at + i);
        cnt += w;
        gd += load(good + at + i);
        pop += masked(load(N + at + i), w != zero);
      }
      deviations<0, 7>(len, u, at, sel, shift, sum, d);
      deviations<7, n_moment_quantities>(len, u, at, sel, shift, sum, d);
      // products, row by row of the lower triangle, then the squares of PC, PX, PY, in three
      // groups of at most nine running sums
      {
        lanes4 p[6];
        for (int k = 0; k < 6; ++k)
          p[k] = load(products[k]);
        for (size_t i = 0; i < len; i += moment_lanes) {
          const lanes4 d0 = load(d[0] + i), d1 = load(d[1] + i), d2 = load(d[2] + i);
          p[0] += d0 * d0, p[1] += d1 * d0, p[2] += d1 * d1;
          p[3] += d2 * d0, p[4] += d2 * d1, p[5] += d2 * d2;
        }
        for (int k = 0; k < 6; ++k)
          store(products[k], p[k]);
      }
      {
        lanes4 p[9];
        for (int k = 0; k < 9; ++k)
          p[k] = load(products[6 + k]);
        for (size_t i = 0; i < len; i += moment_lanes) {
          const lanes4 d0 = load(d[0] + i), d1 = load(d[1] + i), d2 = load(d[2] + i), d3 = load(d[3] + i);
          const lanes4 d4 = load(d[4] + i);
          p[0] += d3 * d0, p[1] += d3 * d1, p[2] += d3 * d2, p[3] += d3 * d3;
          p[4] += d4 * d0, p[5] += d4 * d1, p[6] += d4 * d2, p[7] += d4 * d3, p[8] += d4 * d4;
        }
        for (int k = 0; k < 9; ++k)
          store(products[6 + k], p[k]);
      }
      {
        lanes4 p[9];
        for (int k = 0; k < 9; ++k)
          p[k] = load(products[15 + k]);
        for (size_t i = 0; i < len; i += moment_lanes) {
          const lanes4 d5 = load(d[5] + i);
          for (int c = 0; c < 6; ++c)
            p[c] += d5 * load(d[c] + i);
          const lanes4 pc = load(d[MQ_PC] + i), px = load(d[MQ_PX] + i), py = load(d[MQ_PY] + i);
          p[6] += pc * pc, p[7] += px * px, p[8] += py * py;
        }
        for (int k = 0; k < 9; ++k)
          store(products[15 + k], p[k]);
      }
    }
    store(population, pop), store(count, cnt), store(n_good, gd);
  }
}

void Bunch6dMoments::add(const MomentColumns &c, double *work, double *r2, double *ax, double *ay)
{
  const size_t n = c.n;
  if (n == 0)
    return;
  double *E = work, *Px = work + n, *Py = work + 2 * n, *Pz = work + 3 * n;
  if (!(c.E_known && known_energies(n, c.Pc, c.Pc_known, c.E_known, E)))
    energies(n, c.Pc, c.mass, E);
  momenta(n, c.xp, c.yp, c.Pc, Px, Py, Pz);
  const double *u[n_moment_quantities] = {c.x, c.xp, c.y, c.yp, c.t, E, c.Pc, Px, Py, Pz, c.Sx, c.Sy, c.Sz, c.mass};
  if (!shifted)  // the deviations are taken from the block's first selected particle
    for (size_t i = 0; i < n; ++i)
      if (c.selected[i] != 0.0) {
        for (int k = 0; k < n_moment_quantities; ++k)
          shift[k] = u[k][i];
        shifted = true;
        break;
      }
  const size_t n4 = n - n % moment_lanes;
  accumulate(n4, u, c.selected, c.good, c.N, shift, sum, products, population, count, good);
  // the last particles of a block (fewer than a lane count): lane by lane, the same arithmetic
  for (size_t i = n4; i < n; ++i) {
    const size_t l = i - n4;
    count[l] += c.selected[i], good[l] += c.good[i];
    if (c.selected[i] == 0.0)
      continue;
    population[l] += c.N[i];
    double d[n_moment_quantities];
    for (int k = 0; k < n_moment_quantities; ++k) {
      d[k] = u[k][i] - shift[k];
      sum[k][l] += d[k];
    }
    int q = 0;
    for (int r = 0; r < n_moment_products; ++r)
      for (int s = 0; s <= r; ++s)
        products[q++][l] += d[r] * d[s];
    for (int k = 0; k < 3; ++k)
      products[q++][l] += d[MQ_PC + k] * d[MQ_PC + k];
  }
  // the extreme-value buffers of the selected particles, packed (when asked for)
  if (!r2)
    return;
  size_t k = n_selected;
  for (size_t i = 0; i < n; ++i) {
    const double x = c.x[i], y = c.y[i];
    r2[k] = x * x + y * y, ax[k] = std::fabs(x), ay[k] = std::fabs(y);
    k += c.selected[i] != 0.0;
  }
  n_selected = k;
}

Bunch6dPartial Bunch6dMoments::finish() const
{
  Bunch6dPartial b;
  auto lanes_total = [](const double (&v)[moment_lanes]) { return ((v[0] + v[1]) + v[2]) + v[3]; };
  b.n_sel = size_t(lanes_total(count));
  b.n_good = size_t(lanes_total(good));
  b.population = lanes_total(population);
  if (b.n_sel == 0)
    return b;
  const double n = double(b.n_sel);
  double total[n_moment_quantities];
  for (int k = 0; k < n_moment_quantities; ++k) {
    b.shift[k] = shift[k];
    total[k] = lanes_total(sum[k]);
    b.mean[k] = total[k] / n;
  }
  // sums of products about the shift -> about the mean
  int q = 0;
  for (int r = 0; r < n_moment_products; ++r)
    for (int c = 0; c <= r; ++c, ++q)
      b.M[r][c] = lanes_total(products[q]) - total[r] * total[c] / n;
  for (int k = 0; k < 3; ++k, ++q)
    b.M_extra[k] = lanes_total(products[q]) - total[MQ_PC + k] * total[MQ_PC + k] / n;
  return b;
}

void Bunch6dPartial::join(const Bunch6dPartial &b)
{
  n_good += b.n_good;
  population += b.population;
  if (b.n_sel == 0)
    return;
  if (n_sel == 0) {
    const size_t good = n_good;
    const double pop = population;
    *this = b;
    n_good = good, population = pop;
    return;
  }
  const double na = double(n_sel), nb = double(b.n_sel), n = na + nb, f = na * nb / n;
  double delta[n_moment_quantities];
  for (int k = 0; k < n_moment_quantities; ++k) {  // the shifts differ little: their difference is exact
    delta[k] = (b.shift[k] - shift[k]) + (b.mean[k] - mean[k]);
    mean[k] += delta[k] * (nb / n);
  }
  for (int i = 0; i < n_moment_products; ++i)
    for (int j = 0; j <= i; ++j)
      M[i][j] += b.M[i][j] + delta[i] * delta[j] * f;
  for (int k = 0; k < 3; ++k)
    M_extra[k] += b.M_extra[k] + delta[MQ_PC + k] * delta[MQ_PC + k] * f;
  n_sel += b.n_sel;
}

void centroid_momentum_and_mass(const Bunch6dPartial &total, double &P, double &mass)
{
  P = total.n_sel != 0 ? total.shift[MQ_PC] + total.mean[MQ_PC] : 0.0;
  mass = total.n_sel != 0 ? total.shift[MQ_MASS] + total.mean[MQ_MASS] : 0.0;
}

namespace {
  // Covariance from the sum S of products of deviations, every selected particle with weight 1:
  // GSL's unbiased S W / (W^2 - sum w^2), i.e. divisor n_sel - 1.
  inline double covariance(double S, size_t n_sel)
  {
    const double W = double(n_sel);
    return S * W / (W * W - W);
  }
}

Bunch6d_info bunch6d_record(double S, const Bunch6dPartial &total, double P_ref, double m_ref, double *r2, double *ax,
                            double *ay)
{
  const size_t m = total.n_sel;
  const OrderStatistics extremes[3] = {order_statistics_nonnegative(r2, m), order_statistics_nonnegative(ax, m),
                                       order_statistics_nonnegative(ay, m)};
  return bunch6d_record(S, total, P_ref, m_ref, extremes);
}

Bunch6d_info bunch6d_record(double S, const Bunch6dPartial &total, double P_ref, double m_ref,
                            const OrderStatistics (&extremes)[3])
{
  Bunch6d_info info;
  info.S = S;
  const size_t n_sel = total.n_sel;
  fill_extremes(info, extremes[0], extremes[1], extremes[2]);

  // Without any good particle the reference is the centroid of nothing: no normalisation.
  const double betagamma_ref = total.n_good != 0 ? P_ref / m_ref : 0.0;
  double m[n_moment_quantities] = {};  // means of the selected particles
  if (n_sel != 0)
    for (int k = 0; k < n_moment_quantities; ++k)
      m[k] = total.shift[k] + total.mean[k];
  info.mean_x = m[MQ_X], info.mean_y = m[MQ_Y], info.mean_t = m[MQ_T], info.mean_xp = m[MQ_XP];
  info.mean_yp = m[MQ_YP], info.mean_P = m[MQ_PC];
  info.mean_E = m[MQ_E];
  info.mean_Px = m[MQ_PX], info.mean_Py = m[MQ_PY], info.mean_Pz = m[MQ_PZ];
  info.mean_Sx = m[MQ_SX], info.mean_Sy = m[MQ_SY], info.mean_Sz = m[MQ_SZ];
  info.mean_K = n_sel != 0 ? info.mean_E - m[MQ_MASS] : 0.0;

  if (n_sel > 1) {
    // Second moments of (x, xp, y, yp, t, pt) about the centroid, pt = 1000 (E - <E>) / P_ref
    // [permille].
    const double scale[6] = {1, 1, 1, 1, 1, permille / P_ref};
    double sigma[6][6];
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j <= i; ++j)
        sigma[j][i] = sigma[i][j] = covariance(total.M[i][j], n_sel) * (scale[i] * scale[j]);
    const double var_E = covariance(total.M[MQ_E][MQ_E], n_sel);
    const double var_P = covariance(total.M_extra[0], n_sel);
    const double var_Px = covariance(total.M_extra[1], n_sel), var_Py = covariance(total.M_extra[2], n_sel);
    info.emitt_6d = betagamma_ref * std::pow(abs_eigen_product(sigma, 6), 1.0 / 6.0);
    info.emitt_4d = betagamma_ref * std::pow(abs_eigen_product(sigma, 4), 1.0 / 4.0);
    const PlaneOptics o = plane_optics(sigma);
    info.emitt_x = betagamma_ref * o.emitt[0];
    info.emitt_y = betagamma_ref * o.emitt[1];
    info.emitt_z = betagamma_ref * o.emitt[2];
    info.disp_x = o.disp[0], info.disp_y = o.disp[1], info.disp_z = o.disp[2];
    info.disp_px = o.disp[3], info.disp_py = o.disp[4];
    info.alpha_x = -sigma[0][1] / o.emitt_corr[0];
    info.alpha_y = -sigma[2][3] / o.emitt_corr[1];
    info.alpha_z = -sigma[4][5] / o.emitt_corr[2];
    info.beta_x = o.beta_num[0] / o.emitt_corr[0];
    info.beta_y = o.beta_num[1] / o.emitt_corr[1];
    info.beta_z = o.beta_num[2] / o.emitt_corr[2];
    info.sigma_x = std::sqrt(sigma[0][0]);
    info.sigma_y = std::sqrt(sigma[2][2]);
    info.sigma_t = std::sqrt(sigma[4][4]);
    info.sigma_E = std::sqrt(var_E);
    info.sigma_P = std::sqrt(var_P);
    info.sigma_px = permille * std::sqrt(var_Px) / P_ref;
    info.sigma_py = permille * std::sqrt(var_Py) / P_ref;
    info.sigma_pt = permille * info.sigma_E / P_ref;
  }
  info.transmission = total.population;
  return info;
}
