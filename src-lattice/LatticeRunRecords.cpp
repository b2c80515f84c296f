// The end of a blocked run of lattice entries: the pilots' extreme values, the run's losses as
// they would have been collected element by element, the records of its samples and the id-0
// particles left.
#include "LatticeRun.hh"

#include "ParticleVectorOps.hh"
#include "parallel_for.hh"

using namespace lattice_run;

// The extreme values of the piloted bunches; false, with the beam put back as it was, when a rank
// falls outside its bracket.
bool LatticeRun::resolve_pilot_extremes()
{
  // The extreme values of the piloted bunches; a rank outside its bracket puts the beam back.
  extremes.assign(beam.size(), {});
  struct Item {
    size_t b, k;
    int q;
  };
  std::vector<Item> to_resolve;  // (bunch, sample, quantity): the quantities of a sample side by side
  for (size_t b = 0; b < beam.size(); ++b)
    if (piloted[b]) {
      extremes[b].resize(K);
      for (size_t k = 0; k < K; ++k)
        for (int q = 0; q < n_extreme_quantities; ++q)
          to_resolve.push_back({b, k, q});
    }
  if (!missed)
    parallel_for(nthreads, size_t(0), to_resolve.size(), [&](size_t, size_t i0, size_t i1) {
      std::vector<ExtremeTally *> parts;
      for (size_t i = i0; i < i1 && !missed.load(std::memory_order_relaxed); ++i) {
        const auto [b, k, q] = to_resolve[i];
        const size_t nstat = taken[b].partials.size() / K;
        size_t m = 0;
        for (size_t sb = 0; sb < nstat; ++sb)
          m += taken[b].partials[sb * K + k].n_sel;
        parts.clear();
        for (auto &chunk_tallies : tallies[b])
          parts.push_back(&chunk_tallies[k]);
        if (!resolve_extremes(parts, m, brackets[b][k], q, extremes[b][k].q[q]))
          missed = true;
      }
    });
  if (missed && !saving) {
    dropped = true;  // the beam went on: the caller takes the sample from it
    return true;
  }
  if (missed) {
    for (size_t b = 0; b < beam.size(); ++b) {
      std::vector<Particle> &particles = beam[b].get_particles();
      const double *f0 = saved[b].data();
      parallel_for(nthreads, size_t(0), started[b].size(), [&](size_t, size_t s0, size_t s1) {
        for (size_t sb = s0; sb < s1; ++sb) {
          if (!started[b][sb])
            continue;
          const size_t stat = taken[b].stat;
          for (size_t i = sb * stat; i < std::min(particles.size(), (sb + 1) * stat); ++i) {
            Particle &p = particles[i];
            const double *f = f0 + saved_fields * i;
            p.x = f[0], p.xp = f[1], p.y = f[2], p.yp = f[3], p.t = f[4], p.Pc = f[5];
            p.lifetime = f[6], p.S_lost = f[7];
          }
        }
      });
    }
    return false;
  }
  return true;
}

// The run's losses, element by element, as collect_lost_from_beam would have taken them; the id-0
// particles followed through the partitions.
void LatticeRun::collect_losses()
{
  for (size_t b = 0; b < beam.size(); ++b)
    beam[b].S = run > 0 ? S_after[b][run - 1] : beam[b].S;

  // the losses, element by element, as collect_lost_from_beam would have taken them
  lost_at_element.assign(run, 0);
  for (const auto &flags : lost_in)
    for (size_t e = 0; e < run; ++e)
      lost_at_element[e] |= flags[e];
  last_loss = run;
  for (size_t e = run; e-- > 0;)
    if (lost_at_element[e]) {
      last_loss = e;
      break;
    }
  // The id-0 particles (when known) are followed through the partitions: their places after
  // each element with losses, and the element of the run that lost each (-1: none).
  follow = id0.size() == beam.size();
  id0_lost_at.assign(follow ? beam.size() : 0, {});
  id0_after.assign(follow && K != 0 ? beam.size() : 0, {});  // [b][e]
  places = follow ? id0 : std::vector<std::vector<size_t>>();
  if (follow)
    for (size_t b = 0; b < beam.size(); ++b) {
      for (size_t i : id0[b])
        id0_lost_at[b].push_back(i < tags[b].size() ? tags[b][i] : no_tag);
      if (K != 0)
        id0_after[b].assign(run, {});
    }
  if (last_loss != run) {
    std::vector<size_t> unfollowed;
    for (size_t e = 0; e <= last_loss; ++e) {
      if (!lost_at_element[e])
        continue;
      for (size_t b = 0; b < beam.size(); ++b) {
        std::vector<size_t> &tracked = follow ? places[b] : unfollowed;
        if (e < last_loss)
          remove_lost_up_to(beam[b].get_particles(), tags[b], double(e), lattice.lost_particles, tracked);
        else if (follow)
          follow_partition(tags[b], double(e), tracked);
        if (follow && K != 0)
          id0_after[b][e] = tracked;
      }
    }
    lattice.collect_lost_from_beam(beam);  // the last element with losses: every lost particle left goes now
  }
}

// Each sample's statistics blocks joined, then the records of the samples (none when dropped).
void LatticeRun::record_samples()
{
  if (dropped) {
    samples.clear();
    return;
  }
  // Each sample's statistics blocks joined (in block order), samples side by side.
  joined.assign(beam.size(), {});
  for (size_t b = 0; b < beam.size() && K != 0; ++b) {
    BunchSamples &t = taken[b];
    const size_t nstat = t.partials.size() / K;
    if (nstat == 0)
      continue;
    joined[b].resize(K);
    parallel_for(nthreads, size_t(0), K, [&](size_t, size_t k0, size_t k1) {
      for (size_t k = k0; k < k1; ++k) {
        const size_t n0 = t.n;
        double *r2 = t.buffers ? t.buffers + 3 * k * n0 : nullptr;
        Bunch6dPartial total = t.partials[k];
        size_t packed = total.n_sel;
        for (size_t sb = 1; sb < nstat; ++sb) {
          const Bunch6dPartial &later = t.partials[sb * K + k];
          const size_t from = sb * t.stat;
          if (r2 && later.n_sel != 0 && from != packed)
            for (double *buffer : {r2, r2 + n0, r2 + 2 * n0})
              std::copy(buffer + from, buffer + from + later.n_sel, buffer + packed);
          packed += later.n_sel;
          total.join(later);
        }
        joined[b][k] = total;
      }
    });
  }

  // The records of the samples, sample by sample, bunch by bunch, as TransportTable::append
  // takes them from the beam (with get_info's warning where the id-0 particle is missing): the
  // references in that order on this thread, the records side by side (the extreme values of
  // bunches without a pilot are selected there, a pass over the bunch's values per sample).
  samples.assign(K, std::vector<Bunch6d_info>(beam.size()));
  struct Reference {
    double S, P, mass;  // [m], [MeV/c], [MeV/c^2]
  };
  std::vector<Reference> reference(K * beam.size());
  for (size_t k = 0; k < K; ++k) {
    const ptrdiff_t e_k = element_of(k);
    size_t stage = none;  // the last element with losses up to the sample
    for (ptrdiff_t e = 0; e <= e_k; ++e)
      if (lost_at_element[size_t(e)])
        stage = size_t(e);
    for (size_t b = 0; b < beam.size(); ++b) {
      Reference &r = reference[k * beam.size() + b];
      r.S = e_k < 0 ? S_start[b] : S_after[b][size_t(e_k)];
      const BunchSamples &t = taken[b];
      if (t.partials.empty())  // an empty bunch
        continue;
      // the reference: of the id-0 particles still in the bunch, the first in its order there
      const std::vector<size_t> &at = stage == none ? id0[b] : id0_after[b][stage];
      size_t best = none;
      for (size_t j = 0; j < id0[b].size(); ++j) {
        const double lost = id0_lost_at[b][j];
        if (!(lost >= 0.0 && lost <= double(e_k)) && (best == none || at[j] < at[best]))
          best = j;
      }
      if (best != none)
        r.P = t.reference_Pc[k * id0[b].size() + best], r.mass = t.reference_mass[k * id0[b].size() + best];
      else {
        // (as element by element, where the lost id-0 particles have left the bunch by then)
        ParticleVectorOps::warn_centroid_reference(false, "the transport table's samples");
        centroid_momentum_and_mass(joined[b][k], r.P, r.mass);
      }
    }
  }
  parallel_for(nthreads, size_t(0), reference.size(), [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) {
      const size_t k = i / beam.size(), b = i % beam.size();
      const Reference &r = reference[i];
      Bunch6d_info &info = samples[k][b];
      const BunchSamples &t = taken[b];
      if (t.partials.empty()) {
        info.S = r.S;
        continue;
      }
      if (piloted[b])
        info = bunch6d_record(r.S, joined[b][k], r.P, r.mass, extremes[b][k].q);
      else {
        double *r2 = t.buffers + 3 * k * t.n;
        info = bunch6d_record(r.S, joined[b][k], r.P, r.mass, r2, r2 + t.n, r2 + 2 * t.n);
      }
    }
  });
}

// The id-0 particles left, in their order in the bunch.
void LatticeRun::update_id0()
{
  if (follow && last_loss != run)
    for (size_t b = 0; b < beam.size(); ++b) {
      std::vector<size_t> left;
      for (size_t j = 0; j < places[b].size(); ++j)
        if (!(id0_lost_at[b][j] >= 0.0))
          left.push_back(places[b][j]);
      std::sort(left.begin(), left.end());
      id0[b] = std::move(left);
    }
}

