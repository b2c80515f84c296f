// Operations shared by the two bunch kinds, written once over their particle vectors: reading
// ids from table columns, indexed access and appending, drifts, force tables, the reference
// particle, extremes, removing lost particles, spins from a table, and the species.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "MatrixNd.hh"
#include "Particle.hh"
#include "Quolvar.hh"
#include "messages.hh"
#include "parallel_for.hh"

namespace ParticleVectorOps {
  // A step without a value moves every particle to nowhere (lost in silence, or momenta that are
  // not numbers): the line "<who>: <name> = <v> <unit> must be a finite number; nothing is changed".
  inline bool finite_step(const char *who, const char *name, double v, const char *unit)
  {
    if (std::isfinite(v))
      return true;
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << who << ": " << name << " = " << v << " " << unit << " must be a finite number; nothing is changed\n";
    return false;
  }

  // Workers for a loop that changes each of n particles alone (the same bits whatever the cut):
  // one per 1024 particles, since handing a smaller chunk to a worker costs more than it saves.
  inline size_t elementwise_threads(size_t n)
  {
    constexpr size_t particles_per_chunk_min = 1024;
    return std::min(Quolvar::number_of_threads, (n + particles_per_chunk_min - 1) / particles_per_chunk_min);
  }

  // An id read from a table column: truncated toward zero; values beyond the 32-bit range are
  // clamped and NaN gives 0, so that no input makes the conversion undefined.
  inline int id_from_column(double v)
  {
    if (std::isnan(v))
      return 0;
    constexpr double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    return static_cast<int>(std::trunc(std::clamp(v, lo, hi)));
  }

  // Whether column `col` of X, the particles' ids, holds integers an int32 holds. A NaN or infinite
  // id would read as some integer and silently make its particle another (the reference, id 0); a
  // fraction would be cut and a larger id saturated, merging particles (and their random keys): the
  // table is refused with one line on the error channel naming the row and its value.
  inline bool ids_usable(const MatrixNd &X, Eigen::Index col, const char *who)
  {
    constexpr double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
      const double v = X(i, col);
      if (!std::isfinite(v)) {
        Quolvar::error(Quolvar::ErrorKind::Argument)
          << who << " requires finite particle ids (row " << i << " has " << v << ")\n";
        return false;
      }
      if (v != std::trunc(v) || v < lo || v > hi) {
        std::ostringstream value;  // (every digit, without touching the error stream's own format)
        value << std::setprecision(17) << v;
        Quolvar::error(Quolvar::ErrorKind::Argument)
          << who << " requires integer particle ids from " << std::numeric_limits<int32_t>::min() << " to "
          << std::numeric_limits<int32_t>::max() << " (row " << i << " has " << value.str() << ")\n";
        return false;
      }
    }
    return true;
  }

  // The particle at index i; an index past the end throws.
  template <typename Vec> auto &checked_at(Vec &particles, size_t i)
  {
    if (i >= particles.size())
      throw std::out_of_range("error: index out of range");
    return particles[i];
  }

  // Appends `more` to `particles`; a vector appended to itself is copied first, since growing it
  // would invalidate the range being read.
  template <typename P> void append(std::vector<P> &particles, const std::vector<P> &more)
  {
    if (&more == &particles) {
      const std::vector<P> copy = more;
      particles.insert(particles.end(), copy.begin(), copy.end());
      return;
    }
    particles.insert(particles.end(), more.begin(), more.end());
  }

  // Drifts every good particle by d (dS [m] or dt [mm/c], as the particle's drift takes it), in
  // parallel: each thread writes only its own particles.
  template <typename P> void drift_good(std::vector<P> &particles, double d)
  {
    parallel_for(Quolvar::number_of_threads, size_t(0), particles.size(), [&](size_t, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i)
        if (particles[i].is_valid())
          particles[i].drift(d);
    });
  }

  // Sums over the particles a selector accepts, in particle order (plain sums).
  template <typename P, typename Selector> double population(const std::vector<P> &particles, const Selector &selector)
  {
    double sum = 0.0;
    for (const auto &p : particles)
      if (selector(p))
        sum += p.N;
    return sum;
  }
  template <typename P, typename Selector> size_t count_selected(const std::vector<P> &particles, const Selector &selector)
  {
    size_t n = 0;
    for (const auto &p : particles)
      if (selector(p))
        ++n;
    return n;
  }
  template <typename P, typename Selector> double total_charge(const std::vector<P> &particles, const Selector &selector)
  {
    double sum = 0.0;
    for (const auto &p : particles)
      if (selector(p))
        sum += p.Q * p.N;
    return sum;
  }

  // Moves the particles that are not good to the end and copies them into `lost`; `index`, when
  // given, receives the former position of every kept particle. Two cursors: the first lost
  // particle from the front is replaced by the last good particle from the back, so only lost
  // particles are copied (the good ones do not keep their order).
  template <typename P>
  void remove_lost(std::vector<P> &particles, std::vector<P> &lost, std::vector<size_t> *index)
  {
    const size_t n = particles.size();
    if (index) {
      index->resize(n);
      for (size_t k = 0; k < n; ++k)
        (*index)[k] = k;
    }
    lost.clear();
    size_t i = 0;
    ptrdiff_t e = ptrdiff_t(n) - 1;
    while (true) {
      while (i < n && particles[i].is_valid())
        ++i;
      while (e >= 0 && !particles[e].is_valid())
        --e;
      if (ptrdiff_t(i) >= e)
        break;
      std::swap(particles[i], particles[e]);
      if (index)
        std::swap((*index)[i], (*index)[e]);
      ++i, --e;
    }
    lost.assign(particles.begin() + ptrdiff_t(i), particles.end());
    particles.resize(i);
    if (index)
      index->resize(i);
  }

  // One spin row per good particle (or one row for all of them), scaled to length 1 when
  // longer; `who` names the operation in the error line of a wrong shape.
  template <typename P>
  void set_spins(std::vector<P> &particles, double anomalous_magnetic_moment, const MatrixNd &spins, const char *who)
  {
    const size_t good = size_t(std::count_if(particles.begin(), particles.end(), [](const P &p) { return p.is_valid(); }));
    const size_t rows = spins.rows();
    if (spins.cols() != 3 || !(rows == good || (rows == 1 && good > 0))) {
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << who << " requires a 3-column matrix with as many rows as particles in the bunch\n";
      return;
    }
    size_t k = 0;
    for (auto &p : particles) {
      if (!p.is_valid())
        continue;
      const size_t r = rows == 1 ? 0 : k++;
      double sx = spins(r, 0), sy = spins(r, 1), sz = spins(r, 2);
      const double length = Quolvar::scaled_norm(sx, sy, sz);
      if (length > 1.0)
        sx /= length, sy /= length, sz /= length;
      p.Sx = sx, p.Sy = sy, p.Sz = sz;
      p.anomalous_magnetic_moment = anomalous_magnetic_moment;
    }
  }

  // A force table must hold one row (Fx, Fy, Fz) [MeV/m] per particle; otherwise an error line
  // and false.
  inline bool force_table_fits(const MatrixNd &F, size_t n, const char *who)
  {
    if ((size_t(F.rows()) == n && F.cols() == 3) || (n == 0 && F.size() == 0))
      return true;
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << who << " requires a force matrix with 3 columns and one row per particle\n";
    return false;
  }

  // Pushes every good particle by its row (Fx, Fy, Fz) [MeV/m] of the force table F through
  // push(p, row); a particle the push refuses is lost at `where` (the bunch's S [m] or t [mm/c]
  // before the push). Each particle changes alone, so the cut between workers does not matter.
  // False, with the error line, when the table does not fit the bunch.
  template <typename P, typename Push>
  bool push_good(std::vector<P> &particles, const MatrixNd &F, const char *who, double where, Push &&push)
  {
    if (!force_table_fits(F, particles.size(), who))
      return false;
    parallel_for(elementwise_threads(particles.size()), size_t(0), particles.size(), [&](size_t, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) {
        P &p = particles[i];
        if (p.is_valid() && !push(p, F.data() + 3 * i))
          p.lost_at(where);
      }
    });
    return true;
  }

  // The first particle of id 0 when `accept` takes it; nullptr when it does not or there is none.
  template <typename P, typename Selector> const P *reference(const std::vector<P> &particles, const Selector &accept)
  {
    for (const auto &p : particles)
      if (p.get_id() == 0)
        return accept(p) ? &p : nullptr;
    return nullptr;
  }

  // The warning of a call (`who`) that takes the centroid as its reference because the bunch's
  // reference particle (id 0) was lost, or because the bunch holds none (its ids start at 1, or a
  // lattice took the lost one out of it).
  // True on a thread while it tracks the trial copies of a reference particle (automatic
  // phasing): a trial that loses its copy loses no particle of the user's.
  inline thread_local bool tracking_trial_copies = false;

  // Said once per process (Quolvar::first_time): a loop of calls meets the same bunch again and
  // again, and every statistics record and table of it would repeat the line.
  inline void warn_centroid_reference(bool has_id0, const char *who)
  {
    if (tracking_trial_copies)
      return;
    if (has_id0) {
      if (Quolvar::first_time("centroid reference: id 0 lost"))
        Quolvar::warning() << "as the beam's first particle was lost, " << who
                           << " will use the beam centroid as reference particle.\n";
    } else if (Quolvar::first_time("centroid reference: no id 0"))
      Quolvar::warning() << "the bunch holds no particle of id 0 (the reference particle): " << who
                         << " will use the beam centroid as reference particle.\n";
  }
  // A reference particle that is in the bunch and not lost (one a cathode has yet to emit, or one
  // the selection leaves out) is not said to be lost: nothing is written.
  template <typename P> void warn_centroid_reference(const std::vector<P> &particles, const char *who)
  {
    const auto id0 = std::find_if(particles.begin(), particles.end(), [](const P &p) { return p.get_id() == 0; });
    if (id0 != particles.end() && id0->is_valid())
      return;
    warn_centroid_reference(id0 != particles.end(), who);
  }

  // The smallest and the largest value of one coordinate over the good particles (+inf and -inf
  // without any).
  template <typename P> double min_good(const std::vector<P> &particles, double P::*coordinate)
  {
    double v = std::numeric_limits<double>::infinity();
    for (const auto &p : particles)
      if (p.is_valid())
        v = std::min(v, p.*coordinate);
    return v;
  }
  template <typename P> double max_good(const std::vector<P> &particles, double P::*coordinate)
  {
    double v = -std::numeric_limits<double>::infinity();
    for (const auto &p : particles)
      if (p.is_valid())
        v = std::max(v, p.*coordinate);
    return v;
  }

  // Gives every particle the species: mass [MeV/c^2], charge Q [e] and an equal share of the
  // population (real particles).
  template <typename P> void set_species(std::vector<P> &particles, double mass, double population, double Q)
  {
    const double N = population / double(particles.size());
    for (auto &p : particles) {
      p.mass = mass;
      p.Q = Q;
      p.N = N;
    }
  }

  // The species of particles built from numbers: a mass finite and not negative (0: photons) and
  // a population (real particles) finite and not negative. False, with the error line, otherwise:
  // a NaN or negative population would weigh every statistic and collective force wrongly.
  inline bool usable_species(const char *who, double mass, double population)
  {
    if (std::isfinite(mass) && mass >= 0.0 && std::isfinite(population) && population >= 0.0)
      return true;
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << who << ": the mass (" << mass << " MeV/c^2) and the population (" << population
        << ") must be finite and not negative; the bunch is left empty\n";
    return false;
  }

  // [e] The charge of one real particle: a bare uranium nucleus carries 92 e, a charged cluster
  // or nanoparticle some thousands; beyond a million a macro-particle's charge was given where
  // the charge of one particle is meant.
  constexpr double largest_charge = 1e6;

  // The charge of one real particle: a finite number of magnitude at most largest_charge. False,
  // with the error line, otherwise.
  inline bool usable_charge(const char *who, double Q)
  {
    if (std::isfinite(Q) && std::fabs(Q) <= largest_charge)
      return true;
    Quolvar::error(Quolvar::ErrorKind::Argument) << who << ": the charge " << Q
                                                 << " e of one particle must be finite and at most 1e6 e in "
                                                    "magnitude; the bunch is left empty\n";
    return false;
  }

  // Rows of a table whose species columns (mass, N; mass 0 with a charge) are not usable refuse the whole table; rows
  // with a NaN coordinate are kept but marked lost at `where` (with one warning), so that no
  // statistic counts them as good. False when the table was refused (the particles are cleared).
  template <typename P, typename Lose>
  bool check_built_particles(const char *who, std::vector<P> &particles, const char *coordinates, Lose &&lose)
  {
    size_t nan_rows = 0;
    for (size_t i = 0; i < particles.size(); ++i) {
      P &p = particles[i];
      if (!(std::isfinite(p.mass) && p.mass >= 0.0 && std::isfinite(p.N) && p.N >= 0.0)) {
        Quolvar::error(Quolvar::ErrorKind::Argument)
            << who << ": row " << i << " has mass " << p.mass << " MeV/c^2 and N = " << p.N
            << ": masses and populations must be finite and not negative; the bunch is left empty\n";
        particles.clear();
        return false;
      }
      if (!(std::isfinite(p.Q) && std::fabs(p.Q) <= largest_charge)) {
        Quolvar::error(Quolvar::ErrorKind::Argument) << who << ": row " << i << " has charge " << p.Q
                                                     << " e: the charge of one particle must be finite and at most "
                                                        "1e6 e in magnitude; the bunch is left empty\n";
        particles.clear();
        return false;
      }
      if (p.mass == 0.0 && p.Q != 0.0) {  // only neutral particles (photons) travel at the speed of light
        Quolvar::error(Quolvar::ErrorKind::Argument) << who << ": row " << i << " has mass 0 and charge " << p.Q
                         << " e: a charged particle must have a mass; the bunch is left empty\n";
        particles.clear();
        return false;
      }
      if (lose(p))
        ++nan_rows;
    }
    if (nan_rows > 0)
      Quolvar::warning() << who << ": " << nan_rows << " row(s) with NaN " << coordinates
                         << " are marked lost\n";
    return true;
  }

  // Marks the good particles that `infinite` finds (an infinite coordinate: no position or
  // momentum a particle can have) lost with `lose`, with one warning naming the coordinates.
  template <class P, class Infinite, class Lose>
  void mark_infinite_rows_lost(const char *who, std::vector<P> &particles, const char *coordinates,
                               Infinite &&infinite, Lose &&lose)
  {
    size_t rows = 0;
    for (P &p : particles)
      if (p.is_valid() && infinite(p)) {
        lose(p);
        ++rows;
      }
    if (rows > 0)
      Quolvar::warning() << who << ": " << rows << " row(s) with infinite " << coordinates << " are marked lost\n";
  }
}
