// Blocked tracking through a run of lattice entries that need nothing between them: each block
// of particles is copied into columns once, carried through every element of the run while it
// stays in cache, and copied back. The particles end exactly as the element-by-element loop of
// track_one_element leaves them, and the lost particles are collected in the same order, with
// the same positions, as if they had been collected after every element. A misaligned entry's
// frame changes (into its frame and back) are made on each block as well. Transport-table samples
// are taken inside the runs, each block adding itself to every sample's sums while in cache.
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
#include "LatticeRun.hh"
#include "ParticleColumns.hh"
#include "ParticleVectorOps.hh"
#include "Quolvar.hh"
#include "RunScope.hh"
#include "StepSchedule.hh"
#include "interrupt.hh"
#include "parallel_for.hh"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace lattice_run;

namespace lattice_run {
  thread_local BlockStorage storage;
  thread_local std::vector<Bunch6dMoments> moment_storage;
  thread_local LargeVector<double> sample_buffers;
  thread_local std::vector<BunchSamples> sample_storage;
  thread_local std::vector<LargeVector<double>> loss_tags;
  thread_local std::vector<LargeVector<double>> saved_beam;
  thread_local std::vector<std::vector<KeptArena>> arena_storage;
  thread_local std::vector<std::vector<std::vector<ExtremeTally>>> tally_storage;
}

size_t Lattice::kept_run_storage = size_t(32) << 20;

size_t Lattice::run_storage_bytes()
{
  size_t held = statistics_scratch_bytes() + sample_buffers.capacity() * sizeof(double);
  for (const auto &v : loss_tags)
    held += v.capacity() * sizeof(double);
  for (const auto &v : saved_beam)
    held += v.capacity() * sizeof(double);
  for (const BunchSamples &t : sample_storage)
    held += t.partials.capacity() * sizeof(Bunch6dPartial);
  for (const auto &per_bunch : arena_storage)
    for (const KeptArena &a : per_bunch)
      held += a.bytes();
  for (const auto &per_bunch : tally_storage)
    for (const auto &per_chunk : per_bunch)
      for (const ExtremeTally &t : per_chunk)
        held += t.own_bytes();
  return held;
}

namespace {
  thread_local bool keeping_run_storage = false;  // inside a track or btrack call on this thread
}

void Lattice::release_run_storage_beyond_bound()
{
  if (run_storage_bytes() > kept_run_storage)
    release_run_storage();
}

void Lattice::trim_run_storage()
{
  if (!keeping_run_storage)
    release_run_storage_beyond_bound();
}

bool Lattice::begin_keeping_run_storage()
{
  const bool nested = keeping_run_storage;
  keeping_run_storage = true;
  return nested;
}

void Lattice::end_keeping_run_storage(bool nested, const Beam *beam, const Bunch6d *given)
{
  if (nested)
    return;  // the outer call keeps it
  keeping_run_storage = false;
  if (!beam) {
    release_run_storage_beyond_bound();
    return;
  }
  // the storage goes with the last of these bunches and their copies, or with this thread's next
  // tracking (which keeps or frees it anew)
  const std::shared_ptr<const void> hold = Quolvar::KeptStorage::hold(release_run_storage_beyond_bound);
  for (const Bunch6d &bunch : *beam)
    bunch.share_kept_storage(hold);
  if (given)
    given->share_kept_storage(hold);
}

void Lattice::release_run_storage()
{
  if (Quolvar::RunScope::active()) {  // a tracking on this thread may still use it: at its end
    Quolvar::RunScope::release_at_end(&kept_run_storage, [] { release_run_storage(); });
    return;
  }
  release_statistics_scratch();
  LargeVector<double>().swap(sample_buffers);
  std::vector<BunchSamples>().swap(sample_storage);
  std::vector<LargeVector<double>>().swap(loss_tags);
  std::vector<LargeVector<double>>().swap(saved_beam);
  std::vector<std::vector<std::vector<ExtremeTally>>>().swap(tally_storage);
  std::vector<std::vector<KeptArena>>().swap(arena_storage);
}

bool Lattice::can_join_run(const Element_3d &entry)
{
  const Element *e = entry.element.get();
  return e && e->has_column_map() && !e->needs_autophase() && !e->calls_python() &&
         e->tt_nsteps <= 0 && e->sc_nsteps <= 0 && e->collective_effects.empty();  // effects: own steps, or a warning
}

// The run's elements, their frames and positions, and the storage of its samples.
void LatticeRun::plan()
{
  size_t largest = 1;  // no block larger than the largest bunch (the block boundaries do not matter)
  for (const auto &bunch : beam)
    largest = std::max(largest, bunch.size());
  // (element by element, a run of one element goes in blocks of the default size)
  const size_t size = Quolvar::tracking_block_size != 0 ? Quolvar::tracking_block_size
                                                        : Quolvar::default_tracking_block_size;
  block = std::min(size, largest);
  // per element of the run: grid size, length [m], local exit [m]; per bunch and element: the
  // bunch position after it [m], as the element's own stepping sets it
  run_elements.resize(run);
  misaligned.resize(run);
  keeps.resize(run);
  known_finite.assign(run, 0u);
  grid.resize(run);
  S_exit.resize(run);
  S_after.assign(beam.size(), std::vector<double>(run));
  S_start.resize(beam.size());
  for (size_t b = 0; b < beam.size(); ++b)
    S_start[b] = beam[b].S;
  for (size_t e = 0; e < run; ++e) {
    const Element *element = lattice.elements[order[first + e]].element.get();
    run_elements[e] = element;
    const Offset &offset = lattice.elements[order[first + e]].offset;
    misaligned[e] = offset.is_identity() ? nullptr : &offset;
    any_misaligned |= misaligned[e] != nullptr;
    keeps[e] = moments_kept(element->column_map_keeps() & (misaligned[e] ? frame_change_keeps : ~0u));
    known_finite[e] = e == 0 ? 0u : element->column_map_keeps();
    grid[e] = integration_grid_size(element->nsteps, element->cfx_nsteps, element->sc_nsteps);
    const double L = element->get_length();
    S_exit[e] = backward ? 0.0 : L;
    for (size_t b = 0; b < beam.size(); ++b) {  // as Lattice::track_one_element places them
      const double S0 = e == 0 ? beam[b].S : S_after[b][e - 1];
      S_after[b][e] = backward ? S0 - L : S0 + L;
      if (b < S_entry.size())
        S_after[b][e] = backward ? S_entry[b] - S_pass[e] : S_entry[b] + S_pass[e];
    }
  }

  // Samples inside the run (the caller made sure that no particle is polarised and that each
  // bunch has at most one id-0 particle). Their statistics blocks are those of get_info: fixed
  // stretches of the bunch's indices at the run's start, each carried through the run in blocks
  // that start at multiples of the lane count, one statistics block on one thread at a time, so
  // that each sample's sums see the particles in index order whatever the block size, the thread
  // count and the worker that takes the block (blocks are handed out one by one: a worker that
  // the machine slows down takes fewer). Large bunches count their extreme values against a
  // pilot's brackets; the others keep every value until the run ends.
  // Sample k is taken after the run-local element element_of(k); the entrance's, first, before
  // every element (-1).
  sample_at.assign(run, -1);
  for (size_t k = first_after; k < K; ++k)
    sample_at[size_t(element_of(k))] = int(k);
  piloted.assign(beam.size(), 0);
  for (size_t b = 0; b < beam.size(); ++b) {
    particles_in_beam += beam[b].size();
    if (K != 0 && pilots && beam[b].size() >= pilot_bunch_minimum)
      piloted[b] = 1, any_pilot = true;
  }
  saving = any_pilot && !(K == 1 && first_after == 0 && sample_after[0] + 1 == run);
  if (taken.size() < beam.size())
    taken.resize(beam.size());
  sample_block = std::max(moment_lanes, block - block % moment_lanes);
  if (K != 0) {
    size_t total = 0;
    for (size_t b = 0; b < beam.size(); ++b)
      total += piloted[b] ? 0 : beam[b].size();
    sample_buffers.resize(3 * K * total);
    size_t offset = 0;
    for (size_t b = 0; b < beam.size(); ++b) {
      const size_t n = beam[b].size();
      BunchSamples &t = taken[b];
      t.n = n, t.stat = statistics_block_for(n);
      // every entry is written (by the block's worker) before it is read: nothing to clear
      t.partials.resize((n + t.stat - 1) / t.stat * K);
      t.reference_Pc.assign(K * id0[b].size(), 0.0), t.reference_mass.assign(K * id0[b].size(), 0.0);
      t.buffers = nullptr;
      if (!piloted[b]) {
        t.buffers = sample_buffers.data() + offset;
        offset += 3 * K * n;
      }
    }
  }

  // the element of the run that lost each particle (kept by the calling thread between runs)
  if (tags.size() < beam.size())
    tags.resize(beam.size());
  lost_in.assign(nthreads, std::vector<char>(run, 0));  // per chunk: element lost any
  // [b][chunk][k], kept by the calling thread between runs (the kept values' storage with them)
  if (tallies.size() < beam.size())
    tallies.resize(beam.size()), arenas.resize(beam.size());
}

// Particles [lo, hi) of w without spin into s's columns (with their saved fields, and what the
// samples read when `moment_columns`), those with spin into s.polarised; returns the count.
size_t LatticeRun::gather_block(BlockStorage &s, const Carried &w, size_t lo, size_t hi, bool moment_columns) const
{
  std::vector<Particle> &particles = *w.particles;
  double *const tag_of = w.tag_of;
  ParticleColumns &c = s.columns;
  size_t m = 0;
  s.polarised.clear();
  double *__restrict x = c.x, *__restrict xp = c.xp, *__restrict y = c.y, *__restrict yp = c.yp;
  double *__restrict t = c.t, *__restrict Pc = c.Pc, *__restrict lifetime = c.lifetime;
  double *__restrict S_lost = c.S_lost, *__restrict mass = c.mass, *__restrict Q = c.Q;
  size_t *__restrict index = s.index.data();
  constexpr size_t read_ahead = 8;  // [records] the hardware's prefetching alone falls short here
  for (size_t i = lo; i < hi; ++i) {
    const Particle &p = particles[i];
    if (i + read_ahead < hi)  // both cache lines of a record further on
      __builtin_prefetch(&p + read_ahead), __builtin_prefetch(reinterpret_cast<const char *>(&p + read_ahead) + 64);
    if (!std::isnan(p.anomalous_magnetic_moment)) {
      s.polarised.push_back(i);
      tag_of[i] = no_tag;
      continue;
    }
    index[m] = i;
    x[m] = p.x, xp[m] = p.xp, y[m] = p.y, yp[m] = p.yp, t[m] = p.t, Pc[m] = p.Pc;
    lifetime[m] = p.lifetime, S_lost[m] = p.S_lost, mass[m] = p.mass, Q[m] = p.Q;
    ++m;
  }
  if (w.start) {
    for (size_t k = 0; k < m; ++k)
      save_fields(w.start + saved_fields * index[k], x[k], xp[k], y[k], yp[k], t[k], Pc[k], lifetime[k], S_lost[k]);
    saved_fields_written();
  }
  if (moment_columns) {
    for (size_t k = 0; k < m; ++k) {
      const Particle &p = particles[lo + k];
      s.N[k] = p.N, s.Sx[k] = p.Sx, s.Sy[k] = p.Sy, s.Sz[k] = p.Sz;
    }
    // E as the samples compute it, once per run: most column maps keep Pc
    for (size_t k = 0; k < m; ++k) {
      s.Pc_start[k] = c.Pc[k];
      s.E_start[k] = std::sqrt(c.mass[k] * c.mass[k] + c.Pc[k] * c.Pc[k]);
    }
  }
  return m;
}

// The columns' m particles back to their records, with the element of the run that lost each.
void LatticeRun::scatter_block(const BlockStorage &s, const Carried &w, size_t m) const
{
  std::vector<Particle> &particles = *w.particles;
  double *const tag_of = w.tag_of;
  const ParticleColumns &c = s.columns;
  const std::vector<double> &tag = s.tag;
  const double *__restrict x = c.x, *__restrict xp = c.xp, *__restrict y = c.y, *__restrict yp = c.yp;
  const double *__restrict t = c.t, *__restrict Pc = c.Pc, *__restrict lifetime = c.lifetime;
  const double *__restrict S_lost = c.S_lost, *__restrict tg = tag.data();
  const size_t *__restrict index = s.index.data();
  for (size_t k = 0; k < m; ++k) {
    Particle &p = particles[index[k]];
    p.x = x[k], p.xp = xp[k], p.y = y[k], p.yp = yp[k], p.t = t[k], p.Pc = Pc[k];
    p.lifetime = lifetime[k], p.S_lost = S_lost[k];
    tag_of[index[k]] = tg[k];
    if (w.lost_flags && tg[k] >= 0.0)
      (*w.lost_flags)[size_t(tg[k])] = 1;
  }
}

// Particles with spin: element by element, through the elements' own maps (bunch b's positions).
void LatticeRun::track_polarised(const BlockStorage &s, size_t b, const Carried &w) const
{
  std::vector<Particle> &particles = *w.particles;
  double *const tag_of = w.tag_of;
  const std::vector<double> &S_b = S_after[b];
  const double S_start = beam[b].S;
  auto S_entry = [&](size_t e) { return backward ? run_elements[e]->get_length() : 0.0; };
  auto S_before = [&](size_t e) { return e == 0 ? S_start : S_b[e - 1]; };
  for (size_t i : s.polarised) {
    Particle &p = particles[i];
    for (size_t e = 0; e < run; ++e) {
      if (!p.is_valid())
        break;
      const Element &element = *run_elements[e];
      const int N = grid[e];
      if (misaligned[e])
        misaligned[e]->change_frame(p, true, S_entry(e), S_before(e));
      if (p.is_valid())
        element.track_particle(p, N, backward, w.chunk);
      if (p.is_valid() && !element.aperture.is_point_inside_aperture(p.x, p.y))
        p.lost_at(S_exit[e]);
      if (misaligned[e])
        misaligned[e]->change_frame(p, false, S_exit[e], S_b[e]);  // places the loss positions
      if (std::isnan(p.S_lost) && !Quolvar::all_finite(p.x, p.xp, p.y, p.yp, p.t, p.Pc))
        p.lost_at(misaligned[e] ? S_b[e] : S_exit[e]);  // as columns_finish_element places them
      if (!p.is_valid()) {
        if (!misaligned[e] && !std::isnan(p.S_lost))
          p.S_lost = S_b[e] - S_exit[e] + p.S_lost;
        tag_of[i] = double(e);
        if (w.lost_flags)
          (*w.lost_flags)[e] = 1;
      }
    }
  }
}

// Carries particles [lo, hi) of w through the run (bunch b's positions); with `sampling`,
// at_sample(k, s, unchanged, since_start, live) is called after each sampled element with the
// block in s's columns, which then also hold what the record's sums read (`moment_columns`),
// the moment quantities (moment_bit) that no element changed since the previous sample and
// since the run's start, and the number of live particles.
template <class AtSample>
void LatticeRun::track_block(BlockStorage &s, size_t b, const Carried &w, size_t lo, size_t hi, bool sampling,
                             bool moment_columns, AtSample &&at_sample) const
{
  Quolvar::poll_interrupt();  // a run of many elements over millions of particles takes seconds
  const std::vector<double> &S_b = S_after[b];
  // a misaligned element's entrance plane [m] (element-local)
  auto S_entry = [&](size_t e) { return backward ? run_elements[e]->get_length() : 0.0; };
  ParticleColumns &c = s.columns;
  std::vector<double> &tag = s.tag;
  // gather: every particle without spin into the columns
  const size_t m = gather_block(s, w, lo, hi, moment_columns);
  c.n = m;
  columns_start_run(c, tag.data());
  if (any_misaligned)
    columns_energy(c);
  // the moment quantities that no element has changed since the previous sample, and since the
  // run's start
  unsigned unchanged = all_moment_bits, since_start = all_moment_bits;
  size_t live = m;
  if (sampling && entrance)
    at_sample(0, s, unchanged, since_start, live);
  for (size_t e = 0; e < run; ++e) {
    const Element &element = *run_elements[e];
    if (misaligned[e])
      columns_to_element_frame(c, *misaligned[e], S_entry(e));
    element.track_columns(c, grid[e], backward);
    if (misaligned[e])
      live = columns_finish_misaligned_element(c, tag.data(), element.aperture, S_exit[e], double(e),
                                               *misaligned[e], S_b[e]);
    else
      live = columns_finish_element(c, tag.data(), element.aperture, S_exit[e], double(e), S_b[e] - S_exit[e],
                                    known_finite[e]);
    unchanged &= keeps[e], since_start &= keeps[e];
    if (sampling && sample_at[e] >= 0) {
      at_sample(size_t(sample_at[e]), s, unchanged, since_start, live);
      unchanged = all_moment_bits;
    }
  }
  scatter_block(s, w, m);
  track_polarised(s, b, w);
}

// The pilots: a strided subset of each large bunch, copied and carried through the run ahead of
// the bunch, gives every sample's brackets; false when one cannot (the beam unchanged).
bool LatticeRun::bracket_with_pilots()
{
  // The pilots: a strided subset of each large bunch, copied and carried through the run ahead
  // of the bunch, gives every sample's brackets. Nothing of the beam changes here, so a pilot
  // that cannot bracket (too few particles left, or NaN) just hands the run back.
  brackets.assign(beam.size(), {});
  for (size_t b = 0; b < beam.size(); ++b) {
    if (!piloted[b])
      continue;
    const std::vector<Particle> &particles = beam[b].get_particles();
    const size_t n = particles.size(), P = pilot_size(n);
    std::vector<Particle> pilot(P);
    parallel_for(nthreads, size_t(0), P, [&](size_t, size_t j0, size_t j1) {
      for (size_t j = j0; j < j1; ++j)
        pilot[j] = particles[pilot_index(j, n, P)];
    });
    std::vector<double> pilot_tags(P);
    const size_t nblocks = (P + block - 1) / block;
    // The values of the live pilot particles after each sampled element: those of block blk at
    // values[k] + [q P + blk block, + count[blk K + k]). Sample k's are cut from the storage of
    // chunk k % nthreads, whose kept values take their place once the brackets are found (the
    // values the previous run kept there are resolved).
    for (auto &chunk_tallies : tallies[b])
      for (ExtremeTally &t : chunk_tallies)
        t.restart(nullptr);
    arenas[b].resize(nthreads);
    for (KeptArena &a : arenas[b])
      a.rewind();
    std::vector<double *> values(K);
    for (size_t k = 0; k < K; ++k)
      values[k] = arenas[b][k % nthreads].take(n_extreme_quantities * P);
    std::vector<size_t> count(nblocks * K);
    parallel_for(nthreads, size_t(0), nblocks, [&](size_t chunk, size_t b0, size_t b1) {
      BlockStorage &s = storage;
      s.reserve(block);
      const Carried w{&pilot, pilot_tags.data(), nullptr, chunk};
      for (size_t blk = b0; blk < b1; ++blk)
        track_block(s, b, w, blk * block, std::min(P, (blk + 1) * block), true, false,
                    [&](size_t k, BlockStorage &st, unsigned, unsigned, size_t) {
          const ParticleColumns &c = st.columns;
          double *__restrict r2 = values[k] + blk * block;
          double *__restrict ax = r2 + P, *__restrict ay = r2 + 2 * P;
          size_t m = 0;
          for (size_t i = 0; i < c.n; ++i) {  // written for every particle, kept for the live ones
            const double x = c.x[i], y = c.y[i];
            r2[m] = x * x + y * y, ax[m] = std::fabs(x), ay[m] = std::fabs(y);
            m += c.live[i] != 0.0;
          }
          count[blk * K + k] = m;
        });
    });
    brackets[b].assign(K, ExtremeBrackets());
    std::atomic<bool> bracketed{true};
    // each sample's quantities side by side; each quantity's values closed up in place (they move
    // only where pilot particles were lost)
    parallel_for(nthreads, size_t(0), K * n_extreme_quantities, [&](size_t, size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i) {
        const size_t k = i / n_extreme_quantities;
        const int j = int(i % n_extreme_quantities);
        double *q = values[k] + size_t(j) * P;
        size_t m = 0;
        for (size_t blk = 0; blk < nblocks; ++blk) {
          const double *from = q + blk * block;
          if (from != q + m)
            std::copy(from, from + count[blk * K + k], q + m);
          m += count[blk * K + k];
        }
        if (!extreme_brackets_from_pilot(q, m, j, brackets[b][k]))
          bracketed = false;
      }
    });
    if (!bracketed)
      return false;
  }
  return true;
}

// Every bunch carried through the run block by block, its samples taken on the way.
void LatticeRun::carry_bunches()
{
  // What the run changes of the beam, saved as each block starts, should a pilot's brackets miss
  // a rank; and the statistics blocks that started.
  started.assign(beam.size(), {});
  if (saving) {
    if (saved.size() < beam.size())
      saved.resize(beam.size());
    for (size_t b = 0; b < beam.size(); ++b) {
      saved[b].resize(saved_fields * beam[b].size());
      started[b].assign(taken[b].partials.size() / K, 0);
    }
  }
  // The values kept inside the brackets (a few per cent of the particles per sample) are
  // bounded like the buffers of the other bunches.
  const size_t kept_limit = Lattice::sample_memory_budget(particles_in_beam) / sizeof(double);
  std::atomic<size_t> kept_total{0};
  for (size_t b = 0; b < beam.size(); ++b) {
    std::vector<Particle> &particles = beam[b].get_particles();
    const size_t n = particles.size();
    tags[b].resize(n);  // every entry is written below, by the block that holds the particle
    double *tag_of = tags[b].data();
    if (K == 0) {
      const size_t nblocks = (n + block - 1) / block;
      std::atomic<size_t> next{0};
      parallel_for(nthreads, size_t(0), std::min(nthreads, nblocks), [&](size_t chunk, size_t, size_t) {
        BlockStorage &s = storage;
        s.reserve(block);
        const Carried w{&particles, tag_of, &lost_in[chunk], chunk};
        for (size_t blk; (blk = next.fetch_add(1, std::memory_order_relaxed)) < nblocks;)
          track_block(s, b, w, blk * block, std::min(n, (blk + 1) * block), false, false,
                      [](size_t, BlockStorage &, unsigned, unsigned, size_t) {});
      });
      continue;
    }
    BunchSamples &sampled = taken[b];
    const std::vector<size_t> &candidates = id0[b];
    const ExtremeBrackets *bracket_of = piloted[b] ? brackets[b].data() : nullptr;
    if (piloted[b]) {
      tallies[b].resize(nthreads);
      arenas[b].resize(nthreads);
      for (size_t chunk = 0; chunk < nthreads; ++chunk) {
        tallies[b][chunk].resize(K);
        arenas[b][chunk].rewind();  // the pilot's values are done with
        for (ExtremeTally &t : tallies[b][chunk])
          t.restart(&arenas[b][chunk]);
      }
    }
    const size_t stat = sampled.stat, nstat = sampled.partials.size() / K;
    const size_t workers = std::min(nthreads, nstat);
    std::atomic<size_t> next{0};
    parallel_for(nthreads, size_t(0), workers, [&](size_t chunk, size_t, size_t) {
      BlockStorage &s = storage;
      s.reserve(sample_block);
      std::vector<Bunch6dMoments> &moments = moment_storage;
      const Carried w{&particles, tag_of, &lost_in[chunk], chunk, saving ? saved[b].data() : nullptr};
      if (bracket_of)  // room for about a worker's share of the particles
        for (size_t k = 0; k < K; ++k)
          tallies[b][chunk][k].expect(std::min(n, (nstat + workers - 1) / workers * stat), bracket_of[k]);
      for (size_t sb; (sb = next.fetch_add(1, std::memory_order_relaxed)) < nstat;) {
        // after a miss the run is tracked again without pilots, or its sample dropped
        const bool sampling = !missed.load(std::memory_order_relaxed);
        if (!sampling && saving)
          return;
        if (saving)
          started[b][sb] = 1;
        moments.assign(K, Bunch6dMoments());
        const size_t end = std::min(n, (sb + 1) * stat);
        for (size_t lo = sb * stat; lo < end; lo += sample_block) {
          const size_t hi = std::min(end, lo + sample_block);
          // the id-0 particles of the block: candidates [j0, j1)
          const size_t j0 = size_t(std::lower_bound(candidates.begin(), candidates.end(), lo) - candidates.begin());
          const size_t j1 = size_t(std::lower_bound(candidates.begin(), candidates.end(), hi) - candidates.begin());
          size_t kept = 0;
          // Each sample after the first adds the block to its sums after the previous one's, with
          // the quantities that no element since has changed and, when no particle was lost since,
          // the selection: their sums are copied where they would come out the same.
          int previous = -1;
          size_t live_before = 0;
          track_block(s, b, w, lo, hi, sampling, sampling,
                      [&](size_t k, BlockStorage &st, unsigned unchanged, unsigned since_start, size_t live) {
            const ParticleColumns &c = st.columns;
            MomentColumns mc;
            mc.n = c.n;
            mc.x = c.x, mc.xp = c.xp, mc.y = c.y, mc.yp = c.yp, mc.t = c.t, mc.Pc = c.Pc, mc.mass = c.mass;
            mc.N = st.N, mc.Sx = st.Sx, mc.Sy = st.Sy, mc.Sz = st.Sz;
            mc.good = mc.selected = c.live;  // the samples take the good particles
            mc.Pc_known = st.Pc_start, mc.E_known = st.E_start;
            mc.Pc_as_known = since_start & moment_bit(MQ_PC);
            mc.every_selected = live == c.n;
            // the buffers of every value, unless a pilot brackets them
            double *r2 = nullptr, *ax = nullptr, *ay = nullptr;
            if (!bracket_of)
              r2 = sampled.buffers + 3 * k * n + sb * stat, ax = r2 + n, ay = r2 + 2 * n;
            if (previous < 0)
              moments[k].add(mc, r2, ax, ay);
            else {
              moments[k].add_after(mc, moments[size_t(previous)],
                                   unchanged | (live == live_before ? moment_selection_bit : 0));
              moments[k].add_extremes(mc, r2, ax, ay);
            }
            previous = int(k), live_before = live;
            if (bracket_of)
              kept += tallies[b][chunk][k].add(c.n, c.x, c.y, c.live, mc.every_selected, bracket_of[k]);
            for (size_t j = j0; j < j1; ++j) {
              const size_t at = k * candidates.size() + j, column = candidates[j] - lo;
              sampled.reference_Pc[at] = c.Pc[column], sampled.reference_mass[at] = c.mass[column];
            }
          });
          if (kept != 0 && kept_total.fetch_add(kept, std::memory_order_relaxed) + kept > kept_limit)
            missed = true;
        }
        for (size_t k = 0; k < K; ++k)
          sampled.partials[sb * K + k] = moments[k].finish();
      }
    });
  }
}

// A run in phases (LatticeRun): plan, pilots, the bunches carried block by block, the pilots'
// extreme values, the losses, the records.
bool Lattice::track_run(const std::vector<size_t> &order, size_t first, size_t last, Beam &beam, bool backward,
                        const std::vector<size_t> &sample_after, std::vector<std::vector<size_t>> &id0,
                        std::vector<std::vector<Bunch6d_info>> &samples, const std::vector<double> &S_entry,
                        const std::vector<double> &S_pass, bool pilots, bool entrance)
{
  LatticeRun r{*this, order, first, last, beam, backward, sample_after, id0, samples, S_entry, S_pass, pilots, entrance};
  r.plan();
  if (!r.bracket_with_pilots())
    return false;
  r.carry_bunches();
  if (!r.resolve_pilot_extremes())
    return false;
  r.collect_losses();
  r.record_samples();
  r.update_id0();
  return true;
}
