// Statistics records of the s-based and t-based bunches: moments, emittances, Twiss parameters,
// dispersions, extents and populations, and the bunch temperature.
//
// Every selected macro-particle has weight 1 (unselected 0), so GSL's weighted variance is the
// sample variance with divisor n_sel - 1. The s-based record is taken in a single pass over the
// particles (a transport-table sample then costs about one streaming pass over the bunch); the
// t-based one in two, with per-particle energies computed once into work arrays that the bunch
// keeps, so repeated sampling does not allocate. The sums run on all threads in fixed blocks of
// particles (BunchStatistics.hh), joined in block order.
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <typeinfo>

#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "BunchStatistics.hh"
#include "KahanSum.hh"
#include "messages.hh"

namespace {
  constexpr double permille = 1000.0;  // relative deviations in permille, slopes in mrad
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

  // Per-block partial sums of the two passes of get_info. The running means and running
  // variances are GSL's (gsl_stats_wmean, gsl_stats_wvariance_m): in long double,
  // mean += (x - mean) w / W, with w = 1 for every selected particle, so w / W is shared by all
  // quantities of a particle. Blocks are joined with merge_running_mean; off-diagonal second
  // moments are plain sums of (u_i - c_i)(u_j - c_j), joined by plain addition in block order.
  template <int Means> struct FirstPass {
    size_t n_sel = 0, n_good = 0;
    double population = 0.0;  // plain sum of N [real particles]
    long double W = 0.0L;
    long double mean[Means] = {};
  };
  template <int Spreads> struct SecondPass {
    double S[6][6] = {};  // S[j][i], j < i
    size_t count = 0;      // selected particles of the block
    long double W = 0.0L;
    long double var[Spreads] = {};
  };

  template <class First> First join_first(const std::vector<First> &blocks)
  {
    First total = blocks.front();
    for (size_t b = 1; b < blocks.size(); ++b) {
      const First &later = blocks[b];
      total.n_sel += later.n_sel, total.n_good += later.n_good;
      total.population += later.population;
      for (size_t k = 0; k < std::size(total.mean); ++k)
        merge_running_mean(total.mean[k], total.W, later.mean[k], later.W);
      total.W += later.W;
      total.centroid.merge(later.centroid);
    }
    return total;
  }
  template <int Spreads> SecondPass<Spreads> join_second(const std::vector<SecondPass<Spreads>> &blocks)
  {
    SecondPass<Spreads> total = blocks.front();
    for (size_t b = 1; b < blocks.size(); ++b) {
      const SecondPass<Spreads> &later = blocks[b];
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j < i; ++j)
          total.S[j][i] += later.S[j][i];
      for (int k = 0; k < Spreads; ++k)
        merge_running_mean(total.var[k], total.W, later.var[k], later.W);
      total.W += later.W;
    }
    return total;
  }

  // One particle's share of the second moments about the centres: d = u - centre.
  template <int Spreads> inline void add_second(SecondPass<Spreads> &s, const double (&d)[Spreads], const long double *shares)
  {
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j < i; ++j)
        s.S[j][i] += d[j] * d[i];
    s.W += 1.0L;
    const long double share = shares[++s.count];
    for (int k = 0; k < Spreads; ++k) {
      const long double dk = d[k];
      s.var[k] += (dk * dk - s.var[k]) * share;
    }
  }

  // GSL's weighted variance with weights 0 and 1: the running mean of the squared deviations,
  // rounded to double, times W^2 / (W^2 - sum w^2) = n / (n - 1) formed in long double.
  inline double unbiased(long double running, size_t n_sel)
  {
    const long double a = n_sel;
    const double factor = double((a * a) / ((a * a) - a));
    return factor * double(running);
  }
  // Covariance from the plain sum S with weights 0 and 1: S W / (W^2 - sum w^2).
  inline double covariance(double S, size_t n_sel)
  {
    const double W = double(n_sel);
    return S * W / (W * W - W);
  }

  // Moves each block's selected values (written at the start of the block's stretch of the
  // buffer) down so that they follow one another; returns their number.
  template <class First> size_t close_gaps(double *buffer, const std::vector<First> &blocks)
  {
    size_t end = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
      const size_t from = b * statistics_block_size, count = blocks[b].n_sel;
      if (from != end && count != 0)
        std::memmove(buffer + end, buffer + from, count * sizeof(double));
      end += count;
    }
    return end;
  }

  // Radius (from squared values), |x| and |y| order statistics of the three buffers.
  template <class Info> void fill_extremes(Info &info, double *r2, double *ax, double *ay, size_t m)
  {
    const OrderStatistics r = order_statistics_nonnegative(r2, m), x = order_statistics_nonnegative(ax, m),
                          y = order_statistics_nonnegative(ay, m);
    info.rmax = std::sqrt(r.max), info.rmax90 = std::sqrt(r.p90), info.rmax99 = std::sqrt(r.p99);
    info.rmax99p9 = std::sqrt(r.p999);
    info.xmax = x.max, info.xmax90 = x.p90, info.xmax99 = x.p99;
    info.ymax = y.max, info.ymax90 = y.p90, info.ymax99 = y.p99;
  }

  // Block states, kept per calling thread so that repeated sampling does not allocate.
  struct Centroid6d {
    KahanSum mass, Q, N, x, xp, y, yp, t, Pc;
    void merge(const Centroid6d &o)
    {
      mass.merge(o.mass), Q.merge(o.Q), N.merge(o.N), x.merge(o.x), xp.merge(o.xp);
      y.merge(o.y), yp.merge(o.yp), t.merge(o.t), Pc.merge(o.Pc);
    }
  };
  struct CentroidT {
    double mass = 0, Q = 0, N = 0, X = 0, Px = 0, Y = 0, Py = 0, Z = 0, Pz = 0, t0 = 0, t1 = 0;
    void merge(const CentroidT &o)
    {
      mass += o.mass, Q += o.Q, N += o.N, X += o.X, Px += o.Px, Y += o.Y, Py += o.Py;
      Z += o.Z, Pz += o.Pz, t0 += o.t0, t1 += o.t1;
    }
  };
  struct FirstT : FirstPass<4> {  // means of E, Sx, Sy, Sz
    CentroidT centroid;          // plain sums, as get_average_particle
  };
  thread_local std::vector<FirstT> first_T;
  thread_local std::vector<SecondPass<7>> second_T;   // X, Px, Y, Py, Z, Pz, E
  thread_local std::vector<double> abs_first, abs_second;  // |x|, |y| (|X|, |Y|) of the selected particles
}

namespace {
  // One pass for the s-based record. Each block of particles keeps, besides the compensated
  // centroid sums, plain sums of the deviations d = u - c of 13 quantities from their values c
  // at the block's first selected particle (so that the sums stay small and cancel little), and
  // the sums of the products d_i d_j the record needs: the 6 x 6 moments of (x, xp, y, yp, t, E)
  // and the squares of Pc, Px and Py. A block then gives its mean and its sums of squared
  // deviations about that mean, and the blocks are joined in block order with the pairwise
  // update of Chan, Golub and LeVeque: M2 = M2_a + M2_b + delta delta^T n_a n_b / n.
  enum Quantity { X, XP, Y, YP, T, E, PC, PX, PY, PZ, SX, SY, SZ, n_quantities };
  constexpr int n_moments = 6;  // the 6 x 6 block; PC, PX, PY add their squares only
  struct Fused6d {
    size_t n_sel = 0, n_good = 0;
    double population = 0.0;  // plain sum of N [real particles]
    Centroid6d centroid;
    double shift[n_quantities] = {};
    double sum[n_quantities] = {};
    double M[n_moments][n_moments] = {};  // lower triangle: sums of d_i d_j, then M2 about the mean
    double M_extra[3] = {};               // PC, PX, PY
    double mean[n_quantities] = {};       // means about the shift, mean - shift, set by finish()

    // Turns the shifted sums into the block's means and second moments about them.
    void finish()
    {
      if (n_sel == 0)
        return;
      const double n = double(n_sel);
      for (int k = 0; k < n_quantities; ++k)
        mean[k] = sum[k] / n;
      for (int i = 0; i < n_moments; ++i)
        for (int j = 0; j <= i; ++j)
          M[i][j] -= sum[i] * sum[j] / n;
      for (int k = 0; k < 3; ++k)
        M_extra[k] -= sum[PC + k] * sum[PC + k] / n;
    }
    // Appends the finished statistics of the next block.
    void join(const Fused6d &b)
    {
      n_good += b.n_good;
      population += b.population;
      centroid.merge(b.centroid);
      if (b.n_sel == 0)
        return;
      if (n_sel == 0) {
        const size_t good = n_good;
        const double pop = population;
        const Centroid6d c = centroid;
        *this = b;
        n_good = good, population = pop, centroid = c;
        return;
      }
      const double na = double(n_sel), nb = double(b.n_sel), n = na + nb, f = na * nb / n;
      double delta[n_quantities];
      for (int k = 0; k < n_quantities; ++k) {  // the shifts differ little: their difference is exact
        delta[k] = (b.shift[k] - shift[k]) + (b.mean[k] - mean[k]);
        mean[k] += delta[k] * (nb / n);
      }
      for (int i = 0; i < n_moments; ++i)
        for (int j = 0; j <= i; ++j)
          M[i][j] += b.M[i][j] + delta[i] * delta[j] * f;
      for (int k = 0; k < 3; ++k)
        M_extra[k] += b.M_extra[k] + delta[PC + k] * delta[PC + k] * f;
      n_sel += b.n_sel;
    }
  };
  thread_local std::vector<Fused6d> fused_6d;

  // The block's pass. `base` tells that the selector is the base one (the good particles), whose
  // test is inlined instead of called.
  template <bool base>
  void fused_pass(Fused6d &b, const Particle *p0, size_t lo, size_t hi, const ParticleSelector &selector, double *r2,
                  double *ax, double *ay)
  {
    constexpr double mrad_per_rad_squared = 1e6;
    for (size_t i = lo; i < hi; ++i) {
      const Particle &p = p0[i];
      const bool good = p.is_valid();
      b.n_good += good;
      if (!(base ? good : selector(p)))
        continue;
      const double E = std::sqrt(p.mass * p.mass + p.Pc * p.Pc);            // [MeV]
      const double P_per_slope = p.Pc / std::sqrt(p.xp * p.xp + p.yp * p.yp + mrad_per_rad_squared);  // [MeV/c/mrad]
      const double u[n_quantities] = {p.x, p.xp, p.y, p.yp, p.t, E, p.Pc, p.xp * P_per_slope, p.yp * P_per_slope,
                                      permille * P_per_slope, p.Sx, p.Sy, p.Sz};
      if (b.n_sel == 0)
        for (int k = 0; k < n_quantities; ++k)
          b.shift[k] = u[k];
      const size_t k_out = lo + b.n_sel++;
      r2[k_out] = p.x * p.x + p.y * p.y, ax[k_out] = std::fabs(p.x), ay[k_out] = std::fabs(p.y);
      Centroid6d &c = b.centroid;
      c.mass += p.mass, c.Q += p.Q, c.N += p.N;
      c.x += p.x, c.xp += p.xp, c.y += p.y, c.yp += p.yp, c.t += p.t, c.Pc += p.Pc;
      b.population += p.N;
      double d[n_quantities];
      for (int k = 0; k < n_quantities; ++k) {
        d[k] = u[k] - b.shift[k];
        b.sum[k] += d[k];
      }
      for (int r = 0; r < n_moments; ++r)
        for (int q = 0; q <= r; ++q)
          b.M[r][q] += d[r] * d[q];
      for (int k = 0; k < 3; ++k)
        b.M_extra[k] += d[PC + k] * d[PC + k];
    }
    b.finish();
  }
}

// One parallel pass over the particles (blocks of fixed size joined in block order): selection,
// centroid, means, every second moment and the extreme-value buffers; then the order statistics
// of those buffers.
Bunch6d_info Bunch6d::get_info(const ParticleSelector &selector) const
{
  Bunch6d_info info;
  info.S = S;
  const size_t n = particles.size();
  if (n == 0)
    return info;
  // Buffers of the selected particles' squared radii (kept by the bunch) and of |x| and |y|
  // (kept by the calling thread).
  work_extremes.resize(n), abs_first.resize(n), abs_second.resize(n);

  Particle reference;
  if (!get_reference_particle(reference))
    Quolvar::warning() << "as the beam's first particle was lost, Bunch6d::get_info() will use the beam centroid as reference particle.\n";
  const double P_ref = reference.Pc;  // [MeV/c]

  const Particle *p0 = particles.data();
  double *r2 = work_extremes.data(), *ax = abs_first.data(), *ay = abs_second.data();
  const bool base = typeid(selector) == typeid(ParticleSelector);
  for_each_statistics_block(n, fused_6d, [&](Fused6d &s, size_t lo, size_t hi) {
    Fused6d b;
    if (base)
      fused_pass<true>(b, p0, lo, hi, selector, r2, ax, ay);
    else
      fused_pass<false>(b, p0, lo, hi, selector, r2, ax, ay);
    s = b;
  });
  Fused6d total = fused_6d.front();
  for (size_t k = 1; k < fused_6d.size(); ++k)
    total.join(fused_6d[k]);
  const size_t n_sel = total.n_sel;
  close_gaps(r2, fused_6d), close_gaps(ax, fused_6d), close_gaps(ay, fused_6d);
  fill_extremes(info, r2, ax, ay, n_sel);

  // Without any good particle the reference is the centroid of nothing: no normalisation.
  const double betagamma_ref = total.n_good != 0 ? reference.Pc / reference.mass : 0.0;
  Particle G;  // centroid of the selected particles
  if (n_sel != 0) {
    const double count = double(n_sel);
    const Centroid6d &c = total.centroid;
    G.mass = c.mass.value() / count, G.Q = c.Q.value() / count, G.N = c.N.value() / count;
    G.x = c.x.value() / count, G.xp = c.xp.value() / count, G.y = c.y.value() / count;
    G.yp = c.yp.value() / count, G.t = c.t.value() / count, G.Pc = c.Pc.value() / count;
  }
  double m[n_quantities];
  for (int k = 0; k < n_quantities; ++k)
    m[k] = total.shift[k] + total.mean[k];
  info.mean_x = G.x, info.mean_y = G.y, info.mean_t = G.t, info.mean_xp = G.xp, info.mean_yp = G.yp, info.mean_P = G.Pc;
  info.mean_E = m[E];
  info.mean_Px = m[PX], info.mean_Py = m[PY], info.mean_Pz = m[PZ];
  info.mean_Sx = m[SX], info.mean_Sy = m[SY], info.mean_Sz = m[SZ];
  info.mean_K = n_sel != 0 ? info.mean_E - G.mass : 0.0;

  if (n_sel > 1) {
    // Second moments of (x, xp, y, yp, t, pt), pt = 1000 (E - <E>) / P_ref [permille], about the
    // centroid (E about its mean): sum (u - c)(v - c') = M2 + n (mean - c)(mean' - c').
    const double count = double(n_sel);
    const double centre[n_moments] = {G.x, G.xp, G.y, G.yp, G.t, info.mean_E};
    double off[n_moments];
    for (int i = 0; i < n_moments; ++i)
      off[i] = (total.shift[i] - centre[i]) + total.mean[i];
    const double scale[6] = {1, 1, 1, 1, 1, permille / P_ref};
    double sigma[6][6];
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j <= i; ++j)
        sigma[j][i] = sigma[i][j] =
          covariance(total.M[i][j] + count * off[i] * off[j], n_sel) * (scale[i] * scale[j]);
    const double off_P = (total.shift[PC] - G.Pc) + total.mean[PC];
    const double var_E = covariance(total.M[E][E], n_sel);
    const double var_P = covariance(total.M_extra[0] + count * off_P * off_P, n_sel);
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

Bunch6dT_info Bunch6dT::get_info(const ParticleSelector &selector) const
{
  Bunch6dT_info info;
  info.t = t;
  const size_t n = particles.size();
  if (n == 0)
    return info;
  work_weight.resize(n), work_E.resize(n);
  // Buffers of the selected particles' squared radii (kept by the bunch) and of |X| and |Y|
  // (kept by the calling thread).
  work_extremes.resize(n), abs_first.resize(n), abs_second.resize(n);

  const ParticleT *p0 = particles.data();
  const long double *shares = running_mean_shares();
  double *w = work_weight.data(), *E = work_E.data();
  double *r2 = work_extremes.data(), *ax = abs_first.data(), *ay = abs_second.data();
  for_each_statistics_block(n, first_T, [&](FirstT &s, size_t lo, size_t hi) {
    FirstT b;
    for (size_t i = lo; i < hi; ++i) {
      const ParticleT &p = p0[i];
      if (!selector(p)) {
        w[i] = 0.0;
        continue;
      }
      w[i] = 1.0;
      E[i] = Quolvar::scaled_norm(p.mass, p.Px, p.Py, p.Pz);
      const size_t k = lo + b.n_sel++;
      r2[k] = p.X * p.X + p.Y * p.Y, ax[k] = std::fabs(p.X), ay[k] = std::fabs(p.Y);
      CentroidT &c = b.centroid;
      c.mass += p.mass, c.Q += p.Q, c.N += p.N, c.X += p.X, c.Px += p.Px, c.Y += p.Y, c.Py += p.Py;
      c.Z += p.Z, c.Pz += p.Pz, c.t0 += p.t0, c.t1 += p.t1;
      b.population += p.N;
      b.W += 1.0L;
      const long double share = shares[b.n_sel];
      const double u[4] = {E[i], p.Sx, p.Sy, p.Sz};
      for (int q = 0; q < 4; ++q)
        b.mean[q] += (u[q] - b.mean[q]) * share;
    }
    s = b;
  });
  const FirstT total = join_first(first_T);
  const size_t n_sel = total.n_sel;
  close_gaps(r2, first_T), close_gaps(ax, first_T), close_gaps(ay, first_T);
  fill_extremes(info, r2, ax, ay, n_sel);

  ParticleT G;  // centroid of the selected particles
  if (n_sel != 0) {
    const double count = double(n_sel);
    const CentroidT &c = total.centroid;
    G.mass = c.mass / count, G.Q = c.Q / count, G.N = c.N / count;
    G.X = c.X / count, G.Px = c.Px / count, G.Y = c.Y / count, G.Py = c.Py / count;
    G.Z = c.Z / count, G.Pz = c.Pz / count, G.t0 = c.t0 / count, G.t1 = c.t1 / count;
  }
  info.mean_X = G.X, info.mean_Y = G.Y, info.mean_Z = G.Z;
  info.mean_Px = G.Px, info.mean_Py = G.Py, info.mean_Pz = G.Pz;
  info.mean_E = double(total.mean[0]);
  info.mean_Sx = double(total.mean[1]), info.mean_Sy = double(total.mean[2]), info.mean_Sz = double(total.mean[3]);
  info.mean_K = n_sel != 0 ? info.mean_E - G.mass : 0.0;

  ParticleT reference;
  if (!get_reference_particle(reference, selector))
    Quolvar::warning() << "as the beam's first particle was lost, Bunch6dT::get_info() will use the beam centroid as reference particle.\n";
  const double m_ref = reference.mass;
  const double P_ref = Quolvar::scaled_norm(reference.Px, reference.Py, reference.Pz);

  if (n_sel > 0) {
    // Second moments of (X, Px, Y, Py, Z, Pz) about the centroid, in their own units, and the
    // spread of E. A single particle has no sample spread: its moments are NaN (0/0), not 0.
    const double centre[7] = {G.X, G.Px, G.Y, G.Py, G.Z, G.Pz, info.mean_E};
    for_each_statistics_block(n, second_T, [&](SecondPass<7> &s, size_t lo, size_t hi) {
      SecondPass<7> b;
      for (size_t i = lo; i < hi; ++i) {
        if (w[i] == 0.0)
          continue;
        const ParticleT &p = p0[i];
        const double u[7] = {p.X, p.Px, p.Y, p.Py, p.Z, p.Pz, E[i]};
        double d[7];
        for (int k = 0; k < 7; ++k)
          d[k] = u[k] - centre[k];
        add_second(b, d, shares);
      }
      s = b;
    });
    const SecondPass<7> m = join_second(second_T);
    double sigma[6][6];
    for (int i = 0; i < 6; ++i) {
      sigma[i][i] = n_sel > 1 ? unbiased(m.var[i], n_sel) : NaN;
      for (int j = 0; j < i; ++j)
        sigma[j][i] = sigma[i][j] = covariance(m.S[j][i], n_sel);
    }
    const double normalisation = 1000.0 / m_ref;  // momentum-space emittance [mm MeV/c] -> [mm mrad]
    if (n_sel > 1) {
      info.emitt_6d = normalisation * std::pow(abs_eigen_product(sigma, 6), 1.0 / 6.0);
      info.emitt_4d = normalisation * std::pow(abs_eigen_product(sigma, 4), 1.0 / 4.0);
    } else
      info.emitt_6d = info.emitt_4d = NaN;
    const PlaneOptics o = plane_optics(sigma);
    info.emitt_x = normalisation * o.emitt[0];
    info.emitt_y = normalisation * o.emitt[1];
    info.emitt_z = normalisation * o.emitt[2];
    // Dispersions of positions per unit relative momentum deviation: D = Pz_mean cov(u, Pz)/var(Pz).
    info.disp_x = G.Pz * o.disp[0], info.disp_y = G.Pz * o.disp[1], info.disp_z = G.Pz * o.disp[2];
    info.disp_px = o.disp[3], info.disp_py = o.disp[4];
    info.alpha_x = -sigma[0][1] / o.emitt_corr[0];
    info.alpha_y = -sigma[2][3] / o.emitt_corr[1];
    info.alpha_z = -sigma[4][5] / o.emitt_corr[2];
    // beta [m] = sigma_uu [mm^2] / geometric emittance [mm mrad], g = 1000 eps / P_ref.
    const double geometric = 1000.0 / P_ref;
    info.beta_x = o.beta_num[0] / (geometric * o.emitt_corr[0]);
    info.beta_y = o.beta_num[1] / (geometric * o.emitt_corr[1]);
    info.beta_z = o.beta_num[2] / (geometric * o.emitt_corr[2]);
    info.sigma_X = std::sqrt(sigma[0][0]), info.sigma_Px = std::sqrt(sigma[1][1]);
    info.sigma_Y = std::sqrt(sigma[2][2]), info.sigma_Py = std::sqrt(sigma[3][3]);
    info.sigma_Z = std::sqrt(sigma[4][4]), info.sigma_Pz = std::sqrt(sigma[5][5]);
    info.sigma_E = n_sel > 1 ? std::sqrt(unbiased(m.var[6], n_sel)) : NaN;
  }
  info.transmission = total.population;
  return info;
}

StaticVector<3> Bunch6d::get_bunch_temperature() const
{
  TemperatureGroups groups;
  for (const Particle &p : particles) {
    if (!p.is_valid() || !(p.N > 0.0))
      continue;
    const StaticVector<3> P = p.get_Px_Py_Pz();
    const double v[3] = {P[0] * P[0] / (2.0 * p.mass), P[1] * P[1] / (2.0 * p.mass), P[2] * P[2] / (2.0 * p.mass)};
    groups[ParticleKey{p.mass, p.Q}].add(v, p.N);
  }
  double T[3];
  temperature_from_groups(groups, T);
  return StaticVector<3>(T[0], T[1], T[2]);
}

StaticVector<3> Bunch6dT::get_bunch_temperature() const
{
  TemperatureGroups groups;
  for (const ParticleT &p : particles) {
    if (!p.is_valid() || !(p.N > 0.0))
      continue;
    const double v[3] = {p.Px * p.Px / (2.0 * p.mass), p.Py * p.Py / (2.0 * p.mass), p.Pz * p.Pz / (2.0 * p.mass)};
    groups[ParticleKey{p.mass, p.Q}].add(v, p.N);
  }
  double T[3];
  temperature_from_groups(groups, T);
  return StaticVector<3>(T[0], T[1], T[2]);
}
