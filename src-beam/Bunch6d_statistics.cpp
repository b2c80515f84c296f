// Statistics records of the s-based and t-based bunches: moments, emittances, Twiss parameters,
// dispersions, extents and populations, and the bunch temperature.
//
// Every selected macro-particle has weight 1 (unselected 0), so GSL's weighted variance is the
// sample variance with divisor n_sel - 1. The s-based record is taken in a single pass over the
// particles, gathered into columns for the sums of Bunch6dMoments.hh (which the transport-table
// samples inside blocked lattice runs share); the t-based one in two, with per-particle energies computed once into work arrays that the bunch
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
#include "Bunch6dMoments.hh"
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
  // Column storage of one stretch of particles for the s-based record, per calling thread of a
  // statistics block.
  constexpr size_t stretch = 512;  // particles gathered at a time (a multiple of moment_lanes)
  static_assert(stretch % moment_lanes == 0 && statistics_block_size % stretch == 0);
  struct GatheredColumns {
    double data[13][stretch];
    double work[4 * stretch];
  };
  thread_local std::vector<Bunch6dPartial> partial_6d;

  // The bunch's first id-0 particle when it is good (get_reference_particle without its
  // fallback to the centroid, which the record takes from its own sums).
  bool id0_reference(const std::vector<Particle> &particles, Particle &reference)
  {
    for (const Particle &p : particles)
      if (p.get_id() == 0) {
        if (!p.is_valid())
          return false;
        reference = p;
        return true;
      }
    return false;
  }

  // The statistics of particles [lo, hi) of one statistics block, gathered stretch by stretch
  // into columns. `base` tells that the selector is the base one (the good particles), whose test
  // is inlined instead of called.
  template <bool base>
  Bunch6dPartial block_statistics(const Particle *p0, size_t lo, size_t hi, const ParticleSelector &selector, double *r2,
                                  double *ax, double *ay)
  {
    static thread_local GatheredColumns g;
    Bunch6dMoments moments;
    for (size_t s0 = lo; s0 < hi; s0 += stretch) {
      const size_t m = std::min(stretch, hi - s0);
      for (size_t k = 0; k < m; ++k) {
        const Particle &p = p0[s0 + k];
        const bool good = p.is_valid();
        g.data[0][k] = p.x, g.data[1][k] = p.xp, g.data[2][k] = p.y, g.data[3][k] = p.yp, g.data[4][k] = p.t;
        g.data[5][k] = p.Pc, g.data[6][k] = p.mass, g.data[7][k] = p.N;
        g.data[8][k] = p.Sx, g.data[9][k] = p.Sy, g.data[10][k] = p.Sz;
        g.data[11][k] = good ? 1.0 : 0.0;
        g.data[12][k] = (base ? good : selector(p)) ? 1.0 : 0.0;
      }
      MomentColumns c;
      c.n = m;
      c.x = g.data[0], c.xp = g.data[1], c.y = g.data[2], c.yp = g.data[3], c.t = g.data[4], c.Pc = g.data[5];
      c.mass = g.data[6], c.N = g.data[7], c.Sx = g.data[8], c.Sy = g.data[9], c.Sz = g.data[10];
      c.good = g.data[11], c.selected = g.data[12];
      moments.add(c, g.work, r2 + lo, ax + lo, ay + lo);
    }
    return moments.finish();
  }
}

// One parallel pass over the particles (statistics blocks joined in block order): selection,
// means, every second moment and the extreme-value buffers; then the order statistics of those
// buffers and the record.
Bunch6d_info Bunch6d::get_info(const ParticleSelector &selector) const
{
  const size_t n = particles.size();
  if (n == 0) {
    Bunch6d_info info;
    info.S = S;
    return info;
  }
  // Buffers of the selected particles' squared radii (kept by the bunch) and of |x| and |y|
  // (kept by the calling thread).
  work_extremes.resize(n), abs_first.resize(n), abs_second.resize(n);

  Particle reference;
  const bool found = id0_reference(particles, reference);
  if (!found)
    Quolvar::warning() << "as the beam's first particle was lost, Bunch6d::get_info() will use the beam centroid as reference particle.\n";

  const Particle *p0 = particles.data();
  double *r2 = work_extremes.data(), *ax = abs_first.data(), *ay = abs_second.data();
  const bool base = typeid(selector) == typeid(ParticleSelector);
  for_each_statistics_block(n, partial_6d, [&](Bunch6dPartial &s, size_t lo, size_t hi) {
    s = base ? block_statistics<true>(p0, lo, hi, selector, r2, ax, ay)
             : block_statistics<false>(p0, lo, hi, selector, r2, ax, ay);
  });
  Bunch6dPartial total = partial_6d.front();
  for (size_t k = 1; k < partial_6d.size(); ++k)
    total.join(partial_6d[k]);
  close_gaps(r2, partial_6d), close_gaps(ax, partial_6d), close_gaps(ay, partial_6d);

  // the reference: the id-0 particle, else the centroid of the good particles
  double P_ref = reference.Pc, m_ref = reference.mass;  // [MeV/c], [MeV/c^2]
  if (!found) {
    if (base)
      centroid_momentum_and_mass(total, P_ref, m_ref);
    else {
      const Particle centroid = get_average_particle();
      P_ref = centroid.Pc, m_ref = centroid.mass;
    }
  }
  return bunch6d_record(S, total, P_ref, m_ref, r2, ax, ay);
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
