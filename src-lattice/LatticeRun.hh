// The state one blocked run of lattice entries shares among its phases (LatticeBlocks.cpp; its
// losses and records in LatticeRunRecords.cpp), and the storage its calling thread keeps from run
// to run.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <list>
#include <vector>

#include "Bunch6dMoments.hh"
#include "BunchStatistics.hh"
#include "ExtremeBrackets.hh"
#include "LargePages.hh"
#include "Lattice.hh"
#include "ParticleColumns.hh"
#include "Quolvar.hh"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lattice_run {  constexpr double no_tag = -1.0;  // not lost in the run

  // Column storage of one worker: one block's worth of every column.
  struct BlockStorage {
    std::vector<double> data;
    std::vector<size_t> index;     // bunch index of each column entry
    std::vector<size_t> polarised;  // particles tracked one by one (their spin turns)
    std::vector<double> tag;        // element of the run in which each column entry was lost
    ParticleColumns columns;

    double *N, *Sx, *Sy, *Sz;      // read by the samples only (constant along a run)
    double *Pc_start, *E_start;    // the samples' Pc [MeV/c] and E [MeV] at the run's start

    void reserve(size_t block)
    {
      constexpr size_t n_columns = 21 + ParticleColumns::n_scratch;
      // Columns a cache line more than a multiple of 4 KiB apart: at exactly a multiple, a
      // store to one column and the loads of the next entries of the others share their 4 KiB
      // offsets, and the loads wait on the store as if they overlapped.
      const size_t stride = block * sizeof(double) % 4096 == 0 ? block + 8 : block;
      if (data.size() < n_columns * stride)
        data.assign(n_columns * stride, 0.0);
      if (index.size() < block)
        index.assign(block, 0), tag.assign(block, no_tag);
      polarised.reserve(block);
      double *d = data.data();
      auto next = [&d, stride]() {
        double *column = d;
        d += stride;
        return column;
      };
      ParticleColumns &c = columns;
      c.x = next(), c.xp = next(), c.y = next(), c.yp = next(), c.t = next(), c.Pc = next();
      c.lifetime = next(), c.S_lost = next();
      double *mass = next(), *Q = next();
      c.mass = mass, c.Q = Q;
      c.inv_beta = next(), c.inv_gamma = next(), c.Q_over_P = next();
      c.live = next();
      c.energy = next();
      N = next(), Sx = next(), Sy = next(), Sz = next();
      Pc_start = next(), E_start = next();
      c.scratch = d;
      c.stride = stride;
    }
  };
  extern thread_local BlockStorage storage;
  extern thread_local std::vector<Bunch6dMoments> moment_storage;  // one per sample of the run

  // The samples of one bunch inside a run: per statistics block and sample, the block's
  // statistics; per sample, unless a pilot brackets the bunch's extreme values, the buffers of
  // the selected particles' squared radii, |x| and |y| (each of the bunch's size, a block's values
  // at the block's start); and the id-0 particle's state at each sample.
  struct BunchSamples {
    size_t n = 0;                          // particles at the start of the run
    size_t stat = 0;                       // their statistics blocks' size (statistics_block_for)
    std::vector<Bunch6dPartial> partials;  // [block * samples + k]
    double *buffers = nullptr;             // [(3 k + j) n + i], j = r2, |x|, |y|; null with a pilot
    std::vector<double> reference_Pc, reference_mass;  // [k * candidates + j] [MeV/c], [MeV/c^2]
  };
  extern thread_local LargeVector<double> sample_buffers;
  extern thread_local std::vector<BunchSamples> sample_storage;  // per bunch
  // Kept by the calling thread from run to run, and up to a bound between trackings
  // (Lattice::release_run_storage):
  // per bunch, the element of the run that lost each particle; the beam as it was at the run's
  // start (should a pilot miss); per bunch, chunk and sample, the pilots' tallies.
  extern thread_local std::vector<LargeVector<double>> loss_tags;
  extern thread_local std::vector<LargeVector<double>> saved_beam;  // [b][saved_fields i + f]
  // [b][chunk]: the tallies' kept values, and before them the pilot's values (those of sample k
  // in chunk k % chunks), which are done with once the brackets are found
  extern thread_local std::vector<std::vector<KeptArena>> arena_storage;
  extern thread_local std::vector<std::vector<std::vector<ExtremeTally>>> tally_storage;

  // What a block is carried for: the particles, the element of the run that loses each (written
  // per particle), the per-chunk flags of elements that lost any (none for a pilot), and the
  // chunk of the calling worker.
  struct Carried {
    std::vector<Particle> *particles;
    double *tag_of;
    std::vector<char> *lost_flags;
    size_t chunk;
    double *start = nullptr;  // when set: what the run changes of each particle, as it was (saved_fields)
  };
  // The fields of a particle that a run changes, saved at its start (spins never change there:
  // runs that save have no polarised particle).
  constexpr size_t saved_fields = 8;  // x, xp, y, yp, t, Pc, lifetime, S_lost
  // One particle's saved fields, a cache line that is read again only should a pilot miss: on
  // x86-64 written past the caches (no line is read for the write, none displaced), the stores
  // ordered before the run goes on by saved_fields_written().
  inline void save_fields(double *f, double x, double xp, double y, double yp, double t, double Pc, double lifetime,
                          double S_lost)
  {
#if defined(__SSE2__)
    _mm_stream_pd(f, _mm_set_pd(xp, x)), _mm_stream_pd(f + 2, _mm_set_pd(yp, y));
    _mm_stream_pd(f + 4, _mm_set_pd(Pc, t)), _mm_stream_pd(f + 6, _mm_set_pd(S_lost, lifetime));
#else
    f[0] = x, f[1] = xp, f[2] = y, f[3] = yp, f[4] = t, f[5] = Pc, f[6] = lifetime, f[7] = S_lost;
#endif
  }
  inline void saved_fields_written()
  {
#if defined(__SSE2__)
    _mm_sfence();
#endif
  }

  // Indices that follow particles through the swaps of a partition.
  inline void follow_swap(std::vector<size_t> &tracked, size_t i, size_t j)
  {
    for (size_t &k : tracked)
      k = k == j ? i : k == i ? j : k;
  }

  // The partition of ParticleVectorOps::remove_lost, with "good" meaning "not lost in the run
  // up to element e": particles lost later are still in the bunch at that point. `swap(i, j)`
  // is called for every exchange the partition makes; the number of good entries is returned.
  template <class Swap> size_t partition_up_to(const LargeVector<double> &tags, double e, Swap &&swap)
  {
    const size_t n = tags.size();
    auto good = [&](size_t k) { return !(tags[k] >= 0.0 && tags[k] <= e); };
    size_t i = 0;
    ptrdiff_t j = ptrdiff_t(n) - 1;
    while (true) {
      while (i < n && good(i))
        ++i;
      while (j >= 0 && !good(size_t(j)))
        --j;
      if (ptrdiff_t(i) >= j)
        break;
      swap(i, size_t(j));
      ++i, --j;
    }
    return i;
  }

  // The moment quantities (moment_bit) that the columns `kept` (ColumnBits) leave as they are:
  // E with Pc and mass, the momentum components with the slopes and Pc; spin is constant along a run.
  inline unsigned moments_kept(unsigned kept)
  {
    unsigned q = moment_bit(MQ_SX) | moment_bit(MQ_SY) | moment_bit(MQ_SZ);
    const unsigned column[] = {column_x, column_xp, column_y, column_yp, column_t, column_Pc, column_mass};
    const int quantity[] = {MQ_X, MQ_XP, MQ_Y, MQ_YP, MQ_T, MQ_PC, MQ_MASS};
    for (int j = 0; j < 7; ++j)
      if (kept & column[j])
        q |= moment_bit(quantity[j]);
    auto all = [kept](unsigned columns) { return (kept & columns) == columns; };
    if (all(column_Pc | column_mass))
      q |= moment_bit(MQ_E);
    if (all(column_xp | column_yp | column_Pc))
      q |= moment_bit(MQ_PX) | moment_bit(MQ_PY) | moment_bit(MQ_PZ);
    return q;
  }

  // Removes the particles lost up to element e into `lost`; `tracked` (indices of particles)
  // follow those particles.
  inline void remove_lost_up_to(std::vector<Particle> &particles, LargeVector<double> &tags, double e,
                         std::list<Particle> &lost, std::vector<size_t> &tracked)
  {
    const size_t kept = partition_up_to(tags, e, [&](size_t i, size_t j) {
      std::swap(particles[i], particles[j]);
      std::swap(tags[i], tags[j]);
      follow_swap(tracked, i, j);
    });
    lost.insert(lost.end(), particles.begin() + ptrdiff_t(kept), particles.end());
    particles.resize(kept);
    tags.resize(kept);
  }

  // Where the partition of remove_lost_up_to(.., e, ..) moves the particles at `tracked`,
  // without moving anything (the scan never returns to a pair it has swapped).
  inline void follow_partition(const LargeVector<double> &tags, double e, std::vector<size_t> &tracked)
  {
    partition_up_to(tags, e, [&](size_t i, size_t j) { follow_swap(tracked, i, j); });
  }

  // The extreme values of one sample of a piloted bunch.
  struct Extremes {
    OrderStatistics q[n_extreme_quantities];
  };
}


// One run of track_run: its elements and samples, and the state its phases share.
struct LatticeRun {
  static constexpr size_t none = SIZE_MAX;
  Lattice &lattice;
  const std::vector<size_t> &order;
  const size_t first, last;
  Beam &beam;
  const bool backward;
  const std::vector<size_t> &sample_after;
  std::vector<std::vector<size_t>> &id0;
  std::vector<std::vector<Bunch6d_info>> &samples;
  const std::vector<double> &S_entry, &S_pass;  // [m] see Lattice::track_run
  const bool pilots, entrance;
  // the run's elements
  const size_t run = last - first;
  size_t block = 0;  // particles carried together (no more than the largest bunch)
  // per element of the run: grid size, length [m], local exit [m]; per bunch and element: the
  // bunch position after it [m], as the element's own stepping sets it
  std::vector<const Element *> run_elements;
  std::vector<const Offset *> misaligned;  // the frame change of each, or none
  std::vector<unsigned> keeps;             // the moment quantities each leaves as they are
  // the columns (ColumnBits) that need no test for finite values at the exit of each: those it
  // keeps, once the first element has tested every column of the particles that entered the run
  std::vector<unsigned> known_finite;
  bool any_misaligned = false;
  std::vector<int> grid;
  std::vector<double> S_exit;
  std::vector<std::vector<double>> S_after;
  std::vector<double> S_start;
  // the samples: sample k is taken after the run-local element element_of(k); the entrance's,
  // first, before every element (-1)
  const size_t first_after = entrance ? 1 : 0, K = sample_after.size() + first_after;
  std::vector<int> sample_at;
  std::vector<char> piloted;
  bool any_pilot = false;
  // A run whose only sample follows its last element needs no copy of the beam should a pilot
  // miss: the bunches after the run are the sample's, and the caller takes it from them (dropped).
  bool saving = false, dropped = false;
  size_t particles_in_beam = 0;
  std::vector<lattice_run::BunchSamples> &taken = lattice_run::sample_storage;  // kept by the calling thread (its storage reused)
  size_t sample_block = 0;
  // the element of the run that lost each particle (kept by the calling thread between runs)
  std::vector<LargeVector<double>> &tags = lattice_run::loss_tags;
  const size_t nthreads = Quolvar::effective_threads();
  std::vector<std::vector<char>> lost_in;  // per chunk: element lost any
  // [b][chunk][k], kept by the calling thread between runs (the kept values' storage with them)
  std::vector<std::vector<std::vector<ExtremeTally>>> &tallies = lattice_run::tally_storage;  // also read on the workers
  std::vector<std::vector<KeptArena>> &arenas = lattice_run::arena_storage;
  std::vector<std::vector<ExtremeBrackets>> brackets;
  // what the run changes of the beam, saved as each block starts, should a pilot's brackets miss
  // a rank; and the statistics blocks that started
  std::vector<LargeVector<double>> &saved = lattice_run::saved_beam;
  std::vector<std::vector<char>> started;
  std::atomic<bool> missed{false};
  std::vector<std::vector<lattice_run::Extremes>> extremes;
  // the losses, and the id-0 particles followed through them
  std::vector<char> lost_at_element;
  size_t last_loss = 0;
  bool follow = false;
  std::vector<std::vector<double>> id0_lost_at;
  std::vector<std::vector<std::vector<size_t>>> id0_after;
  std::vector<std::vector<size_t>> places;
  std::vector<std::vector<Bunch6dPartial>> joined;

  ptrdiff_t element_of(size_t k) const
  {
    return k < first_after ? ptrdiff_t(-1) : ptrdiff_t(sample_after[k - first_after]);
  }
  void plan();
  template <class AtSample>
  void track_block(lattice_run::BlockStorage &s, size_t b, const lattice_run::Carried &w, size_t lo, size_t hi, bool sampling,
                   bool moment_columns, AtSample &&at_sample) const;
  size_t gather_block(lattice_run::BlockStorage &s, const lattice_run::Carried &w, size_t lo, size_t hi,
                      bool moment_columns) const;
  void scatter_block(const lattice_run::BlockStorage &s, const lattice_run::Carried &w, size_t m) const;
  void track_polarised(const lattice_run::BlockStorage &s, size_t b, const lattice_run::Carried &w) const;
  bool bracket_with_pilots();
  void carry_bunches();
  bool resolve_pilot_extremes();
  void collect_losses();
  void record_samples();
  void update_id0();
};
