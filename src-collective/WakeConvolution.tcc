// Templates of WakeConvolution.hh (included from there).
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "Quolvar.hh"
#include "SizeCheck.hh"
#include "constants.hh"
#include "messages.hh"
#include "parallel_for.hh"

namespace wake_detail {
  constexpr double V_to_MV = 1e-6;   // potential [V/m] times charge [e] -> force [MeV/m]
  constexpr double mm_per_m = 1e3;

  // Longitudinal coordinate that grows from the head to the tail [mm]: c t for an s-based
  // particle, -Z for a time-based one; and the transverse position [mm].
  inline double coordinate(const Particle &p) { return p.t; }
  inline double coordinate(const ParticleT &p) { return -p.Z; }
  inline double x_of(const Particle &p) { return p.x; }
  inline double x_of(const ParticleT &p) { return p.X; }
  inline double y_of(const Particle &p) { return p.y; }
  inline double y_of(const ParticleT &p) { return p.Y; }
  // Weighted sums of the longitudinal momentum and the energy [MeV] that give a time-based
  // bunch's mean speed along its path (an s-based bunch needs none).
  inline void add_motion(const Particle &, double &, double &) {}
  inline void add_motion(const ParticleT &p, double &Pz, double &E)
  {
    Pz += p.N * p.Pz;
    E += p.N * std::sqrt(p.mass * p.mass + p.Px * p.Px + p.Py * p.Py + p.Pz * p.Pz);
  }
  // [mm/c per mm] the lag with which a particle passes a plane per unit of its coordinate's
  // distance from a charge ahead: 1 for c t, 1 / beta_z for -Z (1 for one not moving forward).
  inline double lag_per_unit(const Particle &) { return 1.0; }
  inline double lag_per_unit(const ParticleT &p)
  {
    const double E = std::sqrt(p.mass * p.mass + p.Px * p.Px + p.Py * p.Py + p.Pz * p.Pz);
    return p.Pz > 0.0 && std::isfinite(E / p.Pz) ? E / p.Pz : 1.0;
  }
  // Charge of a macro-particle [pC].
  template <class P>
  double charge_pC(const P &p) { return p.Q * p.N / Quolvar::pC; }

  // Linear read-back of a convolved mesh at bin coordinate u (0 <= u <= nbins < M - 1).
  inline double read(const Mesh1d &m, double u)
  {
    const size_t i = size_t(u);
    const double f = u - double(i);
    return f > 0.0 ? m.data[i] * (1.0 - f) + m.data[i + 1] * f : m.data[i];
  }
}

template <class BUNCH>
WakeConvolution::Extent WakeConvolution::extent(const BUNCH &bunch, const ParticleSelector &selector)
{
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  accepted_.resize(N);
  // One partial extent per chunk of particles, joined in chunk order: min, max and the count are
  // exact whatever the chunks. The accepted charge is summed per block of a fixed number of
  // particles, and the block sums in block order, so that its bits (and those of the single-bin
  // self-wake that uses it) are the same on any number of threads.
  struct Part {
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    bool finite = true;
    size_t accepted = 0;
  };
  constexpr size_t block = 4096;
  const size_t nblocks = (N + block - 1) / block;
  std::vector<double> block_charge(nblocks, 0.0);  // [pC]
  std::vector<double> block_Pz(nblocks, 0.0), block_E(nblocks, 0.0);  // [MeV/c], [MeV]
  const size_t nthreads = Quolvar::number_of_threads;
  std::vector<Part> parts(std::max<size_t>(1, std::min(nblocks, std::max<size_t>(1, nthreads))));
  parallel_for(nthreads, size_t(0), nblocks, [&](size_t c, size_t blo, size_t bhi) {
    Part part;
    for (size_t b = blo; b < bhi; ++b) {
      double charge = 0.0, Pz = 0.0, E = 0.0;
      for (size_t i = b * block, end = std::min(N, (b + 1) * block); i < end; ++i) {
        const auto &p = particles[i];
        const bool ok = selector(p);
        accepted_[i] = ok;
        if (!ok)
          continue;
        const double z = wake_detail::coordinate(p);
        part.finite = part.finite && std::isfinite(z);
        part.lo = std::min(part.lo, z);
        part.hi = std::max(part.hi, z);
        ++part.accepted;
        charge += wake_detail::charge_pC(p);
        wake_detail::add_motion(p, Pz, E);
      }
      block_charge[b] = charge;
      block_Pz[b] = Pz;
      block_E[b] = E;
    }
    parts[c] = part;
  });
  Extent e;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  bool finite = true;
  for (const Part &part : parts) {
    lo = std::min(lo, part.lo);
    hi = std::max(hi, part.hi);
    finite = finite && part.finite;
    e.accepted += part.accepted;
  }
  for (double q : block_charge)
    e.charge += q;
  double Pz = 0.0, E = 0.0;
  for (size_t b = 0; b < nblocks; ++b) {
    Pz += block_Pz[b];
    E += block_E[b];
  }
  // a bunch that does not move forward as a whole keeps its spacing at the instant
  if (Pz > 0.0 && E > 0.0 && std::isfinite(E / Pz))
    e.lag_per_unit = E / Pz;
  e.head = lo;
  e.D = finite ? hi - lo : std::numeric_limits<double>::quiet_NaN();
  return e;
}

template <class BUNCH>
void WakeConvolution::compute(MatrixNd &F, const BUNCH &bunch, const Extent &ext, size_t nbins,
                              const WakeFunctions &wakes, const char *who)
{
  using namespace wake_detail;
  // the verdicts and bin coordinates of the particles serve this call only: freed on every way
  // out, so that no buffer of the bunch's size stays on the effect between calls
  struct FreeParticleScratch {
    WakeConvolution &c;
    ~FreeParticleScratch()
    {
      std::vector<char>().swap(c.accepted_);
      std::vector<double>().swap(c.u_);
    }
  } free_scratch{*this};
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  F.setZero();
  if (ext.accepted == 0 || !std::isfinite(ext.D))
    return;

  // One bin: every accepted particle sits at s = 0 of all the others (and of itself), where
  // only the (halved) longitudinal self-wake acts; the dipole wakes vanish at s = 0.
  if (N == 1 || ext.D <= 0.0) {
    if (!wakes.w_long)
      return;
    const double V0 = ext.charge * wakes.w_long(0.0);  // [V/m]
    for (size_t i = 0; i < N; ++i)
      if (accepted_[i])
        F(Eigen::Index(i), 2) = -particles[i].Q * V0 * V_to_MV;
    return;
  }
  if (nbins == 0) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << who << ": the number of bins must be positive\n";
    return;
  }
  // Three meshes and three bin-wake vectors of M >= 2 (nbins + 1) entries and their six spectra
  // of M / 2 + 1 complex entries: 12 M doubles; a long convolution in pieces holds the three
  // wakes' spectra and one channel's of M complex entries instead: 14 M.
  Quolvar::check_size(who, "nbins", nbins, 2 * 14 * sizeof(double));
  const size_t M = wake_convolution_length(nbins);
  const bool longitudinal = bool(wakes.w_long), transverse = bool(wakes.w_x);

  deposit(bunch, ext, nbins, M, wakes, longitudinal, transverse);
  convolve(nbins, M, ext.D * ext.lag_per_unit, wakes, longitudinal, transverse);
  read_forces(F, bunch, longitudinal, transverse);
}

// Bin coordinates and linear (cloud-in-cell) deposit of the accepted particles into the meshes.
template <class BUNCH>
void WakeConvolution::deposit(const BUNCH &bunch, const Extent &ext, size_t nbins, size_t M,
                              const WakeFunctions &wakes, bool longitudinal, bool transverse)
{
  using namespace wake_detail;
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  // Large bunches deposit in
  // parallel, each chunk into meshes of its own that are then added node by node in chunk
  // order; a chunk is given at least M particles, so the sum never costs more than the deposit.
  // The chunks are cut by the bunch size alone, never by the thread count, so the sums (and the
  // forces) are the same bit for bit on any number of threads.
  const double nb = double(nbins), D = ext.D;
  u_.resize(N);
  if (longitudinal)
    charge_mesh.resize(M);
  if (transverse) {
    xdipole_mesh.resize(M);
    ydipole_mesh.resize(M);
  }
  constexpr size_t deposit_chunks = 16;
  const size_t chunks = std::max<size_t>(1, std::min(deposit_chunks, N / M));
  double *q_out = longitudinal ? charge_mesh.data.data() : nullptr;
  double *x_out = transverse ? xdipole_mesh.data.data() : nullptr;
  double *y_out = transverse ? ydipole_mesh.data.data() : nullptr;
  if (chunks > 1)
    deposit_.assign(3 * chunks * M, 0.0);
  auto deposit = [&](size_t c, size_t lo, size_t hi) {
    double *qm = q_out, *xm = x_out, *ym = y_out;
    if (chunks > 1) {
      double *base = deposit_.data() + 3 * c * M;
      qm = longitudinal ? base : nullptr;
      xm = transverse ? base + M : nullptr;
      ym = transverse ? base + 2 * M : nullptr;
    }
    for (size_t i = lo; i < hi; ++i) {
      if (!accepted_[i])
        continue;
      const auto &p = particles[i];
      const double u = std::clamp((coordinate(p) - ext.head) * nb / D, 0.0, nb);
      u_[i] = u;
      const size_t j = size_t(u);  // u <= nbins, so node j + 1 < M
      const double f = u - double(j), q = charge_pC(p);
      if (qm) {
        qm[j + 1] += q * f;
        qm[j] += q * (1.0 - f);
      }
      if (xm) {
        const double vx = q * (x_of(p) - wakes.x_off), vy = q * (y_of(p) - wakes.y_off);
        xm[j + 1] += vx * f;
        xm[j] += vx * (1.0 - f);
        ym[j + 1] += vy * f;
        ym[j] += vy * (1.0 - f);
      }
    }
  };
  if (chunks > 1) {
    parallel_for(chunks, size_t(0), N, deposit);
    parallel_for(Quolvar::number_of_threads, size_t(0), M, [&](size_t, size_t lo, size_t hi) {
      for (size_t c = 0; c < chunks; ++c) {
        const double *base = deposit_.data() + 3 * c * M;
        for (size_t j = lo; j < hi; ++j) {
          if (q_out)
            q_out[j] += base[j];
          if (x_out) {
            x_out[j] += base[M + j];
            y_out[j] += base[2 * M + j];
          }
        }
      }
    });
  } else {
    deposit(0, 0, N);
  }

}

// The force rows read back from the convolved meshes, one chunk of rows per worker.
template <class BUNCH>
void WakeConvolution::read_forces(MatrixNd &F, const BUNCH &bunch, bool longitudinal, bool transverse) const
{
  using namespace wake_detail;
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  parallel_for(Quolvar::number_of_threads, size_t(0), N, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      if (!accepted_[i])
        continue;
      const double u = u_[i];
      const double scale = -particles[i].Q * V_to_MV;
      const Eigen::Index r = Eigen::Index(i);
      if (transverse) {
        F(r, 0) = scale * read(xdipole_mesh, u);
        F(r, 1) = scale * read(ydipole_mesh, u);
      }
      if (longitudinal)
        F(r, 2) = scale * read(charge_mesh, u);
    }
  });
}

template <class BUNCH, class WAKES>
void add_source_wakes(MatrixNd &F, const BUNCH &bunch, size_t target, const std::vector<WakeSource> &sources,
                      const ParticleSelector &selector, WAKES &&wakes)
{
  using namespace wake_detail;
  const auto &particles = bunch.get_particles();
  parallel_for(Quolvar::number_of_threads, size_t(0), particles.size(), [&](size_t, size_t lo, size_t hi) {
    for (size_t j = 0; j < sources.size(); ++j) {
      const WakeSource &src = sources[j];
      if (j == target || !src.active)
        continue;
      for (size_t k = lo; k < hi; ++k) {
        const auto &p = particles[k];
        const double u = coordinate(p);  // [mm/c] or [mm]
        if (!(u > src.t) || !selector(p))
          continue;
        const double s = (src.t - u) * lag_per_unit(p) / mm_per_m;  // [m] < 0
        const double scale = -p.Q * src.q * V_to_MV;
        const Eigen::Index r = Eigen::Index(k);
        const SourceWake w = wakes(s);
        F(r, 0) += scale * src.x * w.wx;
        F(r, 1) += scale * src.y * w.wy;
        F(r, 2) += scale * w.wl;
      }
    }
  });
}
