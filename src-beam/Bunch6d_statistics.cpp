// Statistics records of the s-based and t-based bunches: moments, emittances, Twiss parameters,
// dispersions, extents and populations, and the bunch temperature.
//
// Every selected macro-particle has weight 1 (unselected 0), so GSL's weighted variance is the
// sample variance with divisor n_sel - 1. Each record is taken in a single pass over the
// particles: the s-based one gathers them into columns for the sums of Bunch6dMoments.hh (which
// the transport-table samples inside blocked lattice runs share). The sums run on all threads in
// fixed blocks of particles (BunchStatistics.hh), joined in block order.
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <typeinfo>

#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "Bunch6dTSums.hh"
#include "BunchStatistics.hh"
#include "Bunch6dMoments.hh"
#include "KahanSum.hh"
#include "ParticleVectorOps.hh"
#include "messages.hh"

namespace {
  constexpr double permille = 1000.0;  // relative deviations in permille, slopes in mrad
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

  // Covariance from the plain sum S with weights 0 and 1: S W / (W^2 - sum w^2).
  inline double covariance(double S, size_t n_sel)
  {
    const double W = double(n_sel);
    return S * W / (W * W - W);
  }

  // Moves each block's selected values (written at the start of the block's stretch of the
  // buffer of a bunch of n particles) down so that they follow one another; returns their number.
  template <class First> size_t close_gaps(double *buffer, size_t n, const std::vector<First> &blocks)
  {
    size_t end = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
      const size_t from = b * statistics_block_for(n), count = blocks[b].n_sel;
      if (from != end && count != 0)
        std::memmove(buffer + end, buffer + from, count * sizeof(double));
      end += count;
    }
    return end;
  }

  // The extreme-value buffers, kept per calling thread so that repeated sampling (of new copies
  // of a bunch too) neither allocates nor touches fresh memory: r^2, |x|, |y| (R^2, |X|, |Y|) of the
  // selected particles.
  thread_local std::vector<double> work_extremes, abs_first, abs_second;

  thread_local bool quiet_empty_statistics = false;

  // Statistics of no particle are NaN, said once per record the caller asked for.
  void warn_no_particle(const char *who)
  {
    if (!quiet_empty_statistics)
      Quolvar::warning() << who << ": the bunch has no selected (good) particle: its statistics are NaN\n";
  }
}

QuietEmptyStatistics::QuietEmptyStatistics() : previous(quiet_empty_statistics) { quiet_empty_statistics = true; }
QuietEmptyStatistics::~QuietEmptyStatistics() { quiet_empty_statistics = previous; }

size_t statistics_scratch_bytes()
{
  return (work_extremes.capacity() + abs_first.capacity() + abs_second.capacity()) * sizeof(double) +
         order_statistics_scratch_bytes();
}

void release_statistics_scratch()
{
  std::vector<double>().swap(work_extremes);
  std::vector<double>().swap(abs_first);
  std::vector<double>().swap(abs_second);
  release_order_statistics_scratch();
}

namespace {
  // Column storage of one stretch of particles for the s-based record, per calling thread of a
  // statistics block.
  constexpr size_t stretch = 512;  // particles gathered at a time (a multiple of moment_lanes)
  static_assert(stretch % moment_lanes == 0 && statistics_small_block % stretch == 0 && statistics_block_size % stretch == 0);
  // The columns lie a cache line more than 4 KiB apart: at exactly 4 KiB, every store of one
  // particle's fields hits the same 4 KiB offset, and the loads of the next particle wait on them
  // as if they overlapped.
  struct GatheredColumns {
    double data[13][stretch + 8];
  };
  thread_local std::vector<Bunch6dPartial> partial_6d;

  // The statistics of particles [lo, hi) of one statistics block, gathered stretch by stretch
  // into columns. `base` tells that the selector is the base one (the good particles), whose test
  // is inlined instead of called.
  template <bool base>
  Bunch6dPartial block_statistics(const Particle *p0, size_t lo, size_t hi, const ParticleSelector &selector, double *r2,
                                  double *ax, double *ay)
  {
    constexpr size_t read_ahead = 8;  // [records] the hardware's prefetching alone falls short here
    static thread_local GatheredColumns g;
    Bunch6dMoments moments;
    for (size_t s0 = lo; s0 < hi; s0 += stretch) {
      const size_t m = std::min(stretch, hi - s0);
      for (size_t k = 0; k < m; ++k) {
        const Particle &p = p0[s0 + k];
        if (s0 + k + read_ahead < hi)  // both cache lines of a record further on
          __builtin_prefetch(&p + read_ahead), __builtin_prefetch(reinterpret_cast<const char *>(&p + read_ahead) + 64);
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
      moments.add(c, r2 + lo, ax + lo, ay + lo);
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
    fill_without_particles(info, &Bunch6d_info::S);
    warn_no_particle("Bunch6d::get_info()");
    return info;
  }
  // Buffers of the selected particles' squared radii, |x| and |y| (kept by the calling thread).
  work_extremes.resize(n), abs_first.resize(n), abs_second.resize(n);

  // The first id-0 particle when it is good; otherwise the record takes the centroid from its
  // own sums.
  Particle reference;
  const Particle *id0 = ParticleVectorOps::reference(particles, [](const Particle &p) { return p.is_valid(); });
  const bool found = id0 != nullptr;
  if (found)
    reference = *id0;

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
  close_gaps(r2, n, partial_6d), close_gaps(ax, n, partial_6d), close_gaps(ay, n, partial_6d);
  if (total.n_sel == 0) {
    warn_no_particle("Bunch6d::get_info()");
    return bunch6d_record(S, total, 0.0, 0.0, r2, ax, ay);
  }
  if (!found)
    ParticleVectorOps::warn_centroid_reference(particles, "Bunch6d::get_info()");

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

void Bunch6dTSums::finish()
{
  if (n_sel == 0)
    return;
  const double n = double(n_sel);
  if (exact_blocks == 0)  // K - K0 = (E - E0) - (m - m0)
    sum[K] = sum[E] - sum[MASS];
  for (int k = 0; k < n_quantities; ++k)
    mean[k] = sum[k] / n;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j <= i; ++j)
      M[i][j] -= sum[i] * sum[j] / n;
  M_energy -= sum[E] * sum[E] / n;
}

void Bunch6dTSums::join(const Bunch6dTSums &b)
{
  population += b.population;
  if (b.n_sel == 0)
    return;
  if (n_sel == 0) {
    const double pop = population;
    *this = b;
    population = pop;
    return;
  }
  const double na = double(n_sel), nb = double(b.n_sel), n = na + nb, f = na * nb / n;
  double delta[n_quantities];
  double shift_delta[n_quantities];
  for (int k = 0; k < n_quantities; ++k)
    shift_delta[k] = b.shift[k] - shift[k];
  exact_blocks += b.exact_blocks;
  if (exact_blocks != 0)
    shift_delta[E] = energy_difference_of(b.shift, shift);
  for (int k = 0; k < n_quantities; ++k) {
    delta[k] = shift_delta[k] + (b.mean[k] - mean[k]);
    mean[k] += delta[k] * (nb / n);
  }
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j <= i; ++j)
      M[i][j] += b.M[i][j] + delta[i] * delta[j] * f;
  M_energy += b.M_energy + delta[E] * delta[E] * f;
  n_sel += b.n_sel;
}

namespace {
  thread_local std::vector<Bunch6dTSums> partial_T;
}

// One parallel pass over the particles (blocks joined in block order), then the order statistics
// of the extreme-value buffers.
Bunch6dT_info Bunch6dT::get_info(const ParticleSelector &selector) const
{
  const size_t n = particles.size();
  if (n == 0) {
    Bunch6dT_info info;
    info.t = t;
    fill_without_particles(info, &Bunch6dT_info::t);
    warn_no_particle("Bunch6dT::get_info()");
    return info;
  }
  // Buffers of the selected particles' squared radii, |X| and |Y| (kept by the calling thread).
  work_extremes.resize(n), abs_first.resize(n), abs_second.resize(n);
  const ParticleT *p0 = particles.data();
  double *r2 = work_extremes.data(), *ax = abs_first.data(), *ay = abs_second.data();
  for_each_statistics_block(n, partial_T, [&](Bunch6dTSums &s, size_t lo, size_t hi) {
    s = Bunch6dTSums::of_block(p0, lo, hi, selector, r2, ax, ay);
  });
  return bunch6dT_record(*this, selector, partial_T, r2, ax, ay);
}

Bunch6dT_info bunch6dT_record(const Bunch6dT &bunch, const ParticleSelector &selector,
                              const std::vector<Bunch6dTSums> &blocks, double *r2, double *ax, double *ay)
{
  using Q = Bunch6dTSums::Quantity;
  constexpr int n_quantities_T = Bunch6dTSums::n_quantities;
  constexpr int TX = Q::X, TY = Q::Y, TZ = Q::Z, TPX = Q::PX, TPY = Q::PY, TPZ = Q::PZ, TE = Q::E, TSX = Q::SX,
                TSY = Q::SY, TSZ = Q::SZ, TMASS = Q::MASS, TK = Q::K;
  const auto &particles = bunch.get_particles();
  const size_t n = particles.size();
  Bunch6dT_info info;
  info.t = bunch.t;
  if (n == 0 || blocks.empty()) {
    fill_without_particles(info, &Bunch6dT_info::t);
    warn_no_particle("Bunch6dT::get_info()");
    return info;
  }
  Bunch6dTSums total = blocks.front();
  for (size_t k = 1; k < blocks.size(); ++k)
    total.join(blocks[k]);
  const size_t n_sel = total.n_sel;
  if (n_sel == 0) {
    fill_without_particles(info, &Bunch6dT_info::t);
    warn_no_particle("Bunch6dT::get_info()");
    return info;
  }
  close_gaps(r2, n, blocks), close_gaps(ax, n, blocks), close_gaps(ay, n, blocks);
  fill_extremes(info, r2, ax, ay, n_sel);

  double m[n_quantities_T] = {};  // means of the selected particles
  if (n_sel != 0)
    for (int k = 0; k < n_quantities_T; ++k)
      m[k] = total.shift[k] + total.mean[k];
  info.mean_X = m[TX], info.mean_Y = m[TY], info.mean_Z = m[TZ];
  info.mean_Px = m[TPX], info.mean_Py = m[TPY], info.mean_Pz = m[TPZ];
  info.mean_E = m[TE];
  info.mean_Sx = m[TSX], info.mean_Sy = m[TSY], info.mean_Sz = m[TSZ];
  info.mean_K = total.exact_blocks == 0 ? info.mean_E - m[TMASS] : m[TK];

  ParticleT reference;
  if (!bunch.get_reference_particle(reference, selector))
    ParticleVectorOps::warn_centroid_reference(particles, "Bunch6dT::get_info()");
  const double m_ref = reference.mass;
  const double P_ref = Quolvar::scaled_norm(reference.Px, reference.Py, reference.Pz);

  if (n_sel > 0) {
    // Second moments of (X, Px, Y, Py, Z, Pz) about the centroid, in their own units, and the
    // spread of E. A single particle has no sample spread: its moments are NaN (0/0), not 0.
    double sigma[6][6];
    for (int i = 0; i < 6; ++i) {
      sigma[i][i] = n_sel > 1 ? covariance(total.M[i][i], n_sel) : NaN;
      for (int j = 0; j < i; ++j)
        sigma[j][i] = sigma[i][j] = covariance(total.M[i][j], n_sel);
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
    info.disp_x = m[TPZ] * o.disp[0], info.disp_y = m[TPZ] * o.disp[1], info.disp_z = m[TPZ] * o.disp[2];
    info.disp_px = o.disp[3], info.disp_py = o.disp[4];
    info.alpha_x = o.alpha_num[0] / o.emitt_corr[0];
    info.alpha_y = o.alpha_num[1] / o.emitt_corr[1];
    info.alpha_z = o.alpha_num[2] / o.emitt_corr[2];
    // beta [m] = sigma_uu [mm^2] / geometric emittance [mm mrad], g = 1000 eps / P_ref.
    const double geometric = 1000.0 / P_ref;
    info.beta_x = o.beta_num[0] / (geometric * o.emitt_corr[0]);
    info.beta_y = o.beta_num[1] / (geometric * o.emitt_corr[1]);
    info.beta_z = o.beta_num[2] / (geometric * o.emitt_corr[2]);
    info.sigma_X = std::sqrt(sigma[0][0]), info.sigma_Px = std::sqrt(sigma[1][1]);
    info.sigma_Y = std::sqrt(sigma[2][2]), info.sigma_Py = std::sqrt(sigma[3][3]);
    info.sigma_Z = std::sqrt(sigma[4][4]), info.sigma_Pz = std::sqrt(sigma[5][5]);
    info.sigma_E = n_sel > 1 ? std::sqrt(covariance(total.M_energy, n_sel)) : NaN;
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
