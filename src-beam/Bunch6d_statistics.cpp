// Statistics records of the s-based and t-based bunches: moments, emittances, Twiss parameters,
// dispersions, extents and populations, and the bunch temperature.
//
// Every selected macro-particle has weight 1 (unselected 0), so GSL's weighted variance is the
// sample variance with divisor n_sel - 1. Per-particle energies and momenta are computed once per
// call into work arrays that the bunch keeps, so repeated sampling does not allocate. The sums
// run on all threads in fixed blocks of particles (BunchStatistics.hh), joined in block order.
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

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
  struct First6d : FirstPass<7> {  // means of E, Px, Py, Pz, Sx, Sy, Sz
    Centroid6d centroid;          // compensated sums, as get_average_particle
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
  thread_local std::vector<First6d> first_6d;
  thread_local std::vector<FirstT> first_T;
  thread_local std::vector<SecondPass<9>> second_6d;  // x, xp, y, yp, t, E, Pc, Px, Py
  thread_local std::vector<SecondPass<7>> second_T;   // X, Px, Y, Py, Z, Pz, E
  thread_local std::vector<double> abs_first, abs_second;  // |x|, |y| (|X|, |Y|) of the selected particles
}

// Two parallel passes over the particles: (1) selection, per-particle E, Px, Py, Pz, the
// extreme-value buffers, centroid, means and population; (2) every second moment.
Bunch6d_info Bunch6d::get_info(const ParticleSelector &selector) const
{
  Bunch6d_info info;
  info.S = S;
  const size_t n = particles.size();
  if (n == 0)
    return info;
  work_weight.resize(n), work_E.resize(n), work_Px.resize(n), work_Py.resize(n), work_Pz.resize(n);
  // Buffers of the selected particles' squared radii (kept by the bunch) and of |x| and |y|
  // (kept by the calling thread).
  work_extremes.resize(n), abs_first.resize(n), abs_second.resize(n);

  Particle reference;
  if (!get_reference_particle(reference))
    Quolvar::warning() << "as the beam's first particle was lost, Bunch6d::get_info() will use the beam centroid as reference particle.\n";
  const double P_ref = reference.Pc;  // [MeV/c]

  const Particle *p0 = particles.data();
  const long double *shares = running_mean_shares();
  double *w = work_weight.data(), *E = work_E.data(), *Px = work_Px.data(), *Py = work_Py.data(), *Pz = work_Pz.data();
  double *r2 = work_extremes.data(), *ax = abs_first.data(), *ay = abs_second.data();
  for_each_statistics_block(n, first_6d, [&](First6d &s, size_t lo, size_t hi) {
    First6d b;
    for (size_t i = lo; i < hi; ++i) {
      const Particle &p = p0[i];
      b.n_good += p.is_valid();
      if (!selector(p)) {
        w[i] = 0.0;
        continue;
      }
      w[i] = 1.0;
      E[i] = std::hypot(p.mass, p.Pc);
      const double L = p.get_direction_norm();
      Px[i] = p.xp * p.Pc / L;
      Py[i] = p.yp * p.Pc / L;
      Pz[i] = 1000.0 * p.Pc / L;
      const size_t k = lo + b.n_sel++;
      r2[k] = p.x * p.x + p.y * p.y, ax[k] = std::fabs(p.x), ay[k] = std::fabs(p.y);
      Centroid6d &c = b.centroid;
      c.mass += p.mass, c.Q += p.Q, c.N += p.N;
      c.x += p.x, c.xp += p.xp, c.y += p.y, c.yp += p.yp, c.t += p.t, c.Pc += p.Pc;
      b.population += p.N;
      b.W += 1.0L;
      const long double share = shares[b.n_sel];
      const double u[7] = {E[i], Px[i], Py[i], Pz[i], p.Sx, p.Sy, p.Sz};
      for (int q = 0; q < 7; ++q)
        b.mean[q] += (u[q] - b.mean[q]) * share;
    }
    s = b;
  });
  const First6d total = join_first(first_6d);
  const size_t n_sel = total.n_sel;
  close_gaps(r2, first_6d), close_gaps(ax, first_6d), close_gaps(ay, first_6d);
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
  info.mean_x = G.x, info.mean_y = G.y, info.mean_t = G.t, info.mean_xp = G.xp, info.mean_yp = G.yp, info.mean_P = G.Pc;
  info.mean_E = double(total.mean[0]);
  info.mean_Px = double(total.mean[1]), info.mean_Py = double(total.mean[2]), info.mean_Pz = double(total.mean[3]);
  info.mean_Sx = double(total.mean[4]), info.mean_Sy = double(total.mean[5]), info.mean_Sz = double(total.mean[6]);
  info.mean_K = n_sel != 0 ? info.mean_E - G.mass : 0.0;

  if (n_sel > 1) {
    // Second moments of (x, xp, y, yp, t, pt), pt = 1000 (E - <E>) / P_ref [permille], and the
    // spreads of Pc, Px and Py about their means.
    const double centre[9] = {G.x, G.xp, G.y, G.yp, G.t, info.mean_E, G.Pc, info.mean_Px, info.mean_Py};
    for_each_statistics_block(n, second_6d, [&](SecondPass<9> &s, size_t lo, size_t hi) {
      SecondPass<9> b;
      for (size_t i = lo; i < hi; ++i) {
        if (w[i] == 0.0)
          continue;
        const Particle &p = p0[i];
        const double u[9] = {p.x, p.xp, p.y, p.yp, p.t, E[i], p.Pc, Px[i], Py[i]};
        double d[9];
        for (int k = 0; k < 9; ++k)
          d[k] = u[k] - centre[k];
        add_second(b, d, shares);
      }
      s = b;
    });
    const SecondPass<9> m = join_second(second_6d);
    const double scale[6] = {1, 1, 1, 1, 1, permille / P_ref};
    double sigma[6][6];
    for (int i = 0; i < 6; ++i) {
      sigma[i][i] = unbiased(m.var[i], n_sel) * scale[i] * scale[i];
      for (int j = 0; j < i; ++j)
        sigma[j][i] = sigma[i][j] = covariance(m.S[j][i], n_sel) * (scale[i] * scale[j]);
    }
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
    info.sigma_E = std::sqrt(unbiased(m.var[5], n_sel));
    info.sigma_P = std::sqrt(unbiased(m.var[6], n_sel));
    info.sigma_px = permille * std::sqrt(unbiased(m.var[7], n_sel)) / P_ref;
    info.sigma_py = permille * std::sqrt(unbiased(m.var[8], n_sel)) / P_ref;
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
