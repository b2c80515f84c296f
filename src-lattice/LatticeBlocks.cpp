// Blocked tracking through a run of lattice entries that need nothing between them: each block
// of particles is copied into columns once, carried through every element of the run while it
// stays in cache, and copied back. The particles end exactly as the element-by-element loop of
// track_one_element leaves them, and the lost particles are collected in the same order, with
// the same positions, as if they had been collected after every element. A misaligned entry's
// frame changes (into its frame and back) are made on each block as well.
#include <algorithm>
#include <cmath>
#include <list>
#include <vector>

#include "Lattice.hh"
#include "ParticleColumns.hh"
#include "Quolvar.hh"
#include "StepSchedule.hh"
#include "parallel_for.hh"

namespace {
  constexpr double no_tag = -1.0;  // not lost in the run

  // Column storage of one worker: one block's worth of every column.
  struct BlockStorage {
    std::vector<double> data;
    std::vector<size_t> index;     // bunch index of each column entry
    std::vector<size_t> polarised;  // particles tracked one by one (their spin turns)
    std::vector<double> tag;        // element of the run in which each column entry was lost
    ParticleColumns columns;

    void reserve(size_t block)
    {
      constexpr size_t n_columns = 15 + ParticleColumns::n_scratch;
      if (data.size() < n_columns * block)
        data.assign(n_columns * block, 0.0);
      if (index.size() < block)
        index.assign(block, 0), tag.assign(block, no_tag);
      polarised.reserve(block);
      double *d = data.data();
      auto next = [&d, block]() {
        double *column = d;
        d += block;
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
      c.scratch = d;
      c.stride = block;
    }
  };
  thread_local BlockStorage storage;

  // The partition of ParticleVectorOps::remove_lost, with "good" meaning "not lost in the run
  // up to element e": particles lost later are still in the bunch at that point.
  void remove_lost_up_to(std::vector<Particle> &particles, std::vector<double> &tags, double e,
                         std::list<Particle> &lost)
  {
    const size_t n = particles.size();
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
      std::swap(particles[i], particles[size_t(j)]);
      std::swap(tags[i], tags[size_t(j)]);
      ++i, --j;
    }
    lost.insert(lost.end(), particles.begin() + ptrdiff_t(i), particles.end());
    particles.resize(i);
    tags.resize(i);
  }
}

bool Lattice::can_join_run(const Element_3d &entry)
{
  const Element *e = entry.element.get();
  return e && e->has_column_map() && !e->needs_autophase() && !e->calls_python() &&
         e->tt_nsteps <= 0 && e->sc_nsteps <= 0 && (e->cfx_nsteps <= 0 || e->collective_effects.empty());
}

void Lattice::track_run(const std::vector<size_t> &order, size_t first, size_t last, Beam &beam, bool backward)
{
  const size_t run = last - first;
  size_t largest = 1;  // no block larger than the largest bunch (the block boundaries do not matter)
  for (const auto &bunch : beam)
    largest = std::max(largest, bunch.size());
  const size_t block = std::min(Quolvar::tracking_block_size, largest);
  // per element of the run: grid size, length [m], local exit [m]; per bunch and element: the
  // bunch position after it [m], as the element's own stepping sets it
  std::vector<const Element *> run_elements(run);
  std::vector<const Offset *> misaligned(run);  // the frame change of each, or none
  bool any_misaligned = false;
  std::vector<int> grid(run);
  std::vector<double> S_exit(run);
  std::vector<std::vector<double>> S_after(beam.size(), std::vector<double>(run));
  for (size_t e = 0; e < run; ++e) {
    const Element *element = elements[order[first + e]].element.get();
    run_elements[e] = element;
    const Offset &offset = elements[order[first + e]].offset;
    misaligned[e] = offset.is_identity() ? nullptr : &offset;
    any_misaligned |= misaligned[e] != nullptr;
    grid[e] = step_grid_size(element->nsteps, element->cfx_nsteps, element->sc_nsteps, element->tt_nsteps);
    const double L = element->get_length();
    S_exit[e] = backward ? 0.0 : L;
    for (size_t b = 0; b < beam.size(); ++b) {
      const double S0 = e == 0 ? beam[b].S : S_after[b][e - 1];
      S_after[b][e] = backward ? S0 - L : S0 + L;
    }
  }

  // the element of the run that lost each particle (kept by the calling thread between runs)
  static thread_local std::vector<std::vector<double>> tags;
  if (tags.size() < beam.size())
    tags.resize(beam.size());
  const size_t nthreads = Quolvar::effective_threads();
  std::vector<std::vector<char>> lost_in(nthreads, std::vector<char>(run, 0));  // per chunk: element lost any
  for (size_t b = 0; b < beam.size(); ++b) {
    std::vector<Particle> &particles = beam[b].get_particles();
    const size_t n = particles.size();
    tags[b].resize(n);  // every entry is written below, by the block that holds the particle
    double *tag_of = tags[b].data();
    const std::vector<double> &S_b = S_after[b];
    const double S_start = beam[b].S;
    // a misaligned element's entrance plane [m] (element-local) and the bunch position before it
    auto S_entry = [&](size_t e) { return backward ? run_elements[e]->get_length() : 0.0; };
    auto S_before = [&](size_t e) { return e == 0 ? S_start : S_b[e - 1]; };
    const size_t nblocks = (n + block - 1) / block;
    parallel_for(nthreads, size_t(0), nblocks, [&](size_t chunk, size_t b0, size_t b1) {
      BlockStorage &s = storage;
      s.reserve(block);
      ParticleColumns &c = s.columns;
      std::vector<char> &lost_flags = lost_in[chunk];
      std::vector<double> &tag = s.tag;
      for (size_t blk = b0; blk < b1; ++blk) {
        const size_t lo = blk * block, hi = std::min(n, lo + block);
        // gather: every particle without spin into the columns
        size_t m = 0;
        s.polarised.clear();
        {
          double *__restrict x = c.x, *__restrict xp = c.xp, *__restrict y = c.y, *__restrict yp = c.yp;
          double *__restrict t = c.t, *__restrict Pc = c.Pc, *__restrict lifetime = c.lifetime;
          double *__restrict S_lost = c.S_lost, *__restrict mass = c.mass, *__restrict Q = c.Q;
          size_t *__restrict index = s.index.data();
          for (size_t i = lo; i < hi; ++i) {
            const Particle &p = particles[i];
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
        }
        c.n = m;
        columns_start_run(c, tag.data());
        if (any_misaligned)
          columns_energy(c);
        for (size_t e = 0; e < run; ++e) {
          const Element &element = *run_elements[e];
          if (misaligned[e])
            columns_to_element_frame(c, *misaligned[e], S_entry(e));
          element.track_columns(c, grid[e], backward);
          if (misaligned[e])
            columns_finish_misaligned_element(c, tag.data(), element.aperture, S_exit[e], double(e), *misaligned[e],
                                              S_b[e]);
          else
            columns_finish_element(c, tag.data(), element.aperture, S_exit[e], double(e), S_b[e] - S_exit[e]);
        }
        // scatter
        {
          const double *__restrict x = c.x, *__restrict xp = c.xp, *__restrict y = c.y, *__restrict yp = c.yp;
          const double *__restrict t = c.t, *__restrict Pc = c.Pc, *__restrict lifetime = c.lifetime;
          const double *__restrict S_lost = c.S_lost, *__restrict tg = tag.data();
          const size_t *__restrict index = s.index.data();
          for (size_t k = 0; k < m; ++k) {
            Particle &p = particles[index[k]];
            p.x = x[k], p.xp = xp[k], p.y = y[k], p.yp = yp[k], p.t = t[k], p.Pc = Pc[k];
            p.lifetime = lifetime[k], p.S_lost = S_lost[k];
            tag_of[index[k]] = tg[k];
            if (tg[k] >= 0.0)
              lost_flags[size_t(tg[k])] = 1;
          }
        }
        // particles with spin: element by element, through the elements' own maps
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
              element.track_particle(p, N, backward, chunk);
            if (p.is_valid() && !element.aperture.is_point_inside_aperture(p.x, p.y))
              p.lost_at(S_exit[e]);
            if (misaligned[e])
              misaligned[e]->change_frame(p, false, S_exit[e], S_b[e]);  // places the loss positions
            if (!p.is_valid()) {
              if (!misaligned[e] && !std::isnan(p.S_lost))
                p.S_lost = S_b[e] - S_exit[e] + p.S_lost;
              tag_of[i] = double(e);
              lost_flags[e] = 1;
            }
          }
        }
      }
    });
    beam[b].S = run > 0 ? S_b[run - 1] : beam[b].S;
  }

  // the losses, element by element, as collect_lost_from_beam would have taken them
  std::vector<char> lost_at_element(run, 0);
  for (const auto &flags : lost_in)
    for (size_t e = 0; e < run; ++e)
      lost_at_element[e] |= flags[e];
  size_t last_loss = run;
  for (size_t e = run; e-- > 0;)
    if (lost_at_element[e]) {
      last_loss = e;
      break;
    }
  if (last_loss == run)
    return;
  for (size_t e = 0; e < last_loss; ++e)
    if (lost_at_element[e])
      for (size_t b = 0; b < beam.size(); ++b)
        remove_lost_up_to(beam[b].get_particles(), tags[b], double(e), lost_particles);
  collect_lost_from_beam(beam);  // the last element with losses: every lost particle left goes now
}
