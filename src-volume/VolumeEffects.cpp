// Collective effects in a volume: each element's effects act on the particles inside it, in its
// frame, for the time each spent inside (those that see the charge ahead, on the whole bunch as
// its source); the volume's own effects on those inside its aperture.
#include <algorithm>
#include <cmath>
#include <optional>

#include "GenericField.hh"
#include "Quolvar.hh"
#include "VolumeForceGathering.hh"
#include "VolumePaths.hh"
#include "VolumeSourceTracks.hh"
#include "VolumeTracking.hh"
#include "constants.hh"
#include "messages.hh"
#include "parallel_for.hh"

using namespace volume_gathering;

std::pair<std::vector<bool>, std::vector<Bunch6dT>>
Volume::accumulate_forces_from_collective_effects(std::valarray<MatrixNd> &forces, const BeamT &beam, double dt,
                                                  const ParticleSelector &selector) const
{
  return gather_collective_forces(forces, beam, nullptr, dt, selector, nullptr, 1.0, nullptr);
}

std::pair<std::vector<bool>, std::vector<Bunch6dT>>
Volume::accumulate_forces_over_paths(std::valarray<MatrixNd> &forces, BeamT &beam, const VolumePaths &paths, double dt,
                                     double w, const ParticleSelector &selector,
                                     std::valarray<MatrixNd> *own_forces) const
{
  return gather_collective_forces(forces, beam, &beam, dt, selector, &paths, w, own_forces);
}

namespace volume_gathering {
namespace {
  // Sizes the run's buffers to the beam and zeroes the results.
  void start_gathering(ForceGathering &G)
  {
    Volume::CFX_Workspace &ws = G.ws;
    const size_t nb = G.nb;
    G.forces.resize(nb);
    ws.element_forces.resize(nb);
    ws.effect_forces.resize(nb);
    if (ws.copies.size() != nb) {
      ws.copies.clear();
      for (size_t b = 0; b < nb; ++b)
        ws.copies.append(Bunch6dT());
    }
    ws.times.resize(nb);
    ws.lags.resize(nb);
    ws.shifts.resize(nb);
    for (size_t b = 0; b < nb; ++b)
      ws.shifts[b] = MatrixNd();
    ws.created.assign(nb, Bunch6dT());
    for (size_t b = 0; b < nb; ++b)
      G.forces[b] = MatrixNd::Zero(Eigen::Index(G.beam[b].size()), 3);
  }

  // The stretch a copy's force stands for: it ended at `end` [mm, entrance frame] (where the
  // particle is, when it is still inside) after `time` [mm/c] inside.
  struct Stretch {
    Vector3d end;
    double time = 0.0;
  };

  // Copies the particle p, standing at r [mm] of the element's entrance frame, as the copy c
  // (particle i of bunch b): in the entrance frame, or in the frame of the element's own path
  // there when the pass follows it (ForceGathering::on_path), where r becomes its offsets from
  // the path and its distance along it (`along` [mm], when given, replaces that distance). On the
  // path, the copy's force is carried from along its stretch (none: the copy's place alone) to
  // where the particle is.
  void copy_onto_path(ForceGathering &G, const Volume::Element_3d &entry, const ParticleT &p, const Vector3d &r,
                      size_t b, size_t i, ParticleT &c, const double *along = nullptr, const Stretch *stretch = nullptr)
  {
    if (!G.on_path) {
      copy_into_frame(p, entry.effective, r, c);
      return;
    }
    const Element &element = *entry.element;
    const Frame L = element.path_frame_at(r);
    Vector3d local = r / L;
    if (along)
      local[2] = *along;
    // The copy's momentum is the particle's against the path where it is now: one that has left
    // since its stretch inside (the copy stands on that stretch) was turned by the field along the
    // way, and its momentum taken against the path back there would lean across it by the turn
    // between, which a force along its velocity (a loss) would turn into a push across the path.
    const Vector3d now = Vector3d(p.X, p.Y, p.Z) / entry.effective;  // [mm]
    const Vector3d end = stretch ? stretch->end : r;                  // [mm]
    const double s_end = (end / element.path_frame_at(end))[2];       // [mm] along the path
    const Frame at_now = stretch ? path_frame_after(element, entry.length_mm, now, s_end) : L;
    const Frame F = entry.effective * at_now;
    copy_into_frame(p, F, local, c);
    G.turns[b][i] = F.rotation;
    const double speed = stretch ? Quolvar::scaled_norm(p.Px, p.Py, p.Pz) / Quolvar::scaled_norm(p.mass, p.Px, p.Py, p.Pz)
                                 : 0.0;  // [c]
    G.carries[b][i] = carry_along_path(element, entry.length_mm, entry.effective.rotation, now, s_end,
                                       stretch ? speed * stretch->time : 0.0, &at_now);
    if (stretch && entry.boundless)  // (a boundless bend's hard edges are pole faces)
      carry_across_exit_face(G.carries[b][i], element, entry.length_mm, entry.effective, p, s_end,
                             speed * stretch->time);
  }

  // With the times inside: the work copies of every bunch start marked outside, each with no
  // time; the particles each element's effects see are listed from the times inside.
  void start_marks(ForceGathering &G)
  {
    G.marks_started = true;
    for (size_t b = 0; b < G.nb; ++b) {
      Bunch6dT &work = start_copy(G, b);
      auto &dst = work.get_particles();
      G.ws.times[b].assign(dst.size(), 0.0);
      G.ws.lags[b].assign(dst.size(), 0.0);
      run_over(G.on_caller, dst.size(), [&](size_t, size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i)
          dst[i].t0 = 0.0;
      });
      static const size_t none = 0;
      G.touched[b] = {&none, &none};  // nothing marked
    }
  }

  // With the times inside: copies the particles of bunch b that spent time in the element at `e`
  // (the k-th element with effects) since the previous kick into its frame, marked t0 = 1, each
  // with its time and, when it has left, at the middle of its latest stretch inside; the marks
  // and times of the element before are taken back first. Only those particles are touched.
  void copy_crossed(ForceGathering &G, const Volume::Element_3d &entry, size_t e, size_t k, size_t b,
                    const VolumePaths &paths)
  {
    const Frame &F = entry.effective;
    const TakesPart takes(G, entry, e, b, true, &paths);
    const auto &src = G.beam[b].get_particles();
    Bunch6dT &work = start_copy(G, b);
    std::vector<double> &times = G.ws.times[b], &lags = G.ws.lags[b];
    auto &dst = work.get_particles();
    // the element before's marks
    over_touched(G, b, dst.size(), [&](size_t i) {
      dst[i].t0 = 0.0;
      times[i] = 0.0;
      lags[i] = 0.0;
    });
    const VolumePaths::Crossed &list = *G.crossed[b];
    static const size_t none = 0;  // an empty index is still a list (null would mean every particle)
    const size_t *index = list.index.empty() ? &none : list.index.data();
    const size_t *first = index + list.start[k], *last = index + list.start[k + 1];
    G.touched[b] = {first, last};
    run_over(G.on_caller, size_t(last - first), [&](size_t worker, size_t lo, size_t hi) {
      for (size_t m = lo; m < hi; ++m) {
        const size_t i = first[m];
        if (i >= src.size())
          continue;
        const ParticleT &p = src[i];
        Vector3d r;
        Stretch stretch;
        if (!takes(p, i, r, stretch.time, &lags[i], &stretch.end))
          continue;
        times[i] = stretch.time;
        copy_onto_path(G, entry, p, r, b, i, dst[i], nullptr, &stretch);
        ++G.counts[worker];
      }
    });
    note_inside(G, b);
  }

  // Copies the particles of bunch b that are inside a placed element (or, with `paths`, spent
  // time in it since the previous kick) into the element's frame, marked t0 = 1, each with the
  // time it stands for; the others are marked outside.
  void copy_inside_element(ForceGathering &G, const Volume::Element_3d &entry, size_t e, size_t b, bool with_paths,
                           const VolumePaths *paths)
  {
    const Frame &F = entry.effective;
    const TakesPart takes(G, entry, e, b, with_paths, paths);
    const auto &src = G.beam[b].get_particles();
    auto &dst = start_timed_copy(G, b).get_particles();
    std::vector<double> &times = G.ws.times[b], &lags = G.ws.lags[b];
    run_over(G.on_caller, src.size(), [&](size_t worker, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) {
        const ParticleT &p = src[i];
        ParticleT &c = dst[i];
        c.t0 = 0.0;
        Vector3d r;
        Stretch stretch;
        if (!takes(p, i, r, stretch.time, &lags[i], &stretch.end))
          continue;
        times[i] = stretch.time;
        copy_onto_path(G, entry, p, r, b, i, c, nullptr, &stretch);
        ++G.counts[worker];
      }
    });
    note_inside(G, b);
  }

  // With the times inside, for an element whose effects see the charge ahead (wakes, beam
  // loading): every particle of bunch b the selectors accept is copied into its frame as a
  // source, marked t0 = 1, whether or not it spent time inside since the previous kick; each
  // with its time inside (0 for the others, whose rows then count for nothing). The copies stand
  // where the particles are at the kick, so that the bunch keeps its length and its charge per
  // slice: one that left the element since stands as far along the axis as its path took it
  // from its latest stretch inside by the kick; one outside it stands across the axis where its
  // path crosses the element's middle.
  void copy_sources(ForceGathering &G, const Volume::Element_3d &entry, size_t e, size_t b, const VolumePaths &paths)
  {
    const Frame &F = entry.effective;
    const TakesPart takes(G, entry, e, b, true, &paths);
    const auto &src = G.beam[b].get_particles();
    auto &dst = start_timed_copy(G, b).get_particles();
    std::vector<double> &times = G.ws.times[b], &lags = G.ws.lags[b];
    run_over(G.on_caller, src.size(), [&](size_t worker, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) {
        const ParticleT &p = src[i];
        ParticleT &c = dst[i];
        c.t0 = 0.0;
        if (!takes.selector(p) || !takes.own(p))
          continue;
        const Vector3d now = Vector3d(p.X, p.Y, p.Z) / F;
        Vector3d r = now;
        double time = 0.0;
        Vector3d at;
        Stretch stretch;
        const bool crossed = takes(p, i, at, time, &lags[i], &stretch.end);
        stretch.time = crossed ? time : 0.0;
        if (!crossed)
          stretch.end = now;
        const bool left = crossed && (at[0] != now[0] || at[1] != now[1] || at[2] != now[2]);
        if (crossed)
          times[i] = time;
        double along = 0.0;  // [mm] along the element's path (its axis for a straight one)
        if (left) {
          // as far along the path from the middle of its latest stretch inside as its flight took
          // it by the kick
          const VolumePaths::Share *share = paths.share(e, b, i);
          const double speed = Quolvar::scaled_norm(p.Px, p.Py, p.Pz) / Quolvar::scaled_norm(p.mass, p.Px, p.Py, p.Pz);
          const double from = G.on_path ? (at / entry.element->path_frame_at(at))[2] : at[2];  // [mm]
          along = from + speed * (takes.t_kick - share->when);
          if (!G.on_path)
            r[2] = along;
        }
        if (!entry.boundless && entry.length_mm > 0.0 && (left || now[2] < 0.0 || now[2] > entry.length_mm)) {
          // one outside the element stands across the axis where its straight path meets the
          // element's middle: there its offset is the mean of its offsets along the element
          const Vector3d v = Vector3d(p.Px, p.Py, p.Pz) / F.rotation;
          if (v[2] != 0.0) {
            const double u = (0.5 * entry.length_mm - now[2]) / v[2];  // [mm / (MeV/c)]
            r[0] = now[0] + v[0] * u, r[1] = now[1] + v[1] * u;
          }
        }
        copy_onto_path(G, entry, p, r, b, i, c, left ? &along : nullptr, &stretch);
        ++G.counts[worker];
      }
    });
    note_inside(G, b);
  }

  // True when some particle of some bunch spent time inside the element at `e` since the
  // previous kick, as the times inside list them.
  bool crossed_by_any(const ForceGathering &G, size_t e)
  {
    for (size_t b = 0; b < G.nb; ++b) {
      const VolumePaths::Crossed &list = *G.crossed[b];
      const size_t k = size_t(std::lower_bound(list.entries.begin(), list.entries.end(), uint32_t(e)) -
                              list.entries.begin());
      if (k < list.entries.size() && list.entries[k] == e && list.start[k + 1] > list.start[k])
        return true;
    }
    return false;
  }

  // How many of the element's effects see the charge ahead of a particle (copy_sources), and how
  // many do not.
  std::pair<size_t, size_t> charge_ahead_count(const Element &element)
  {
    std::pair<size_t, size_t> n{0, 0};
    for (const auto &effect : element.collective_effects)
      if (effect)
        ++(effect->sees_charge_ahead() ? n.first : n.second);
    return n;
  }

  // Copies bunch b as it stands (volume axes), marking t0 = 1 the particles inside the volume's
  // own aperture.
  void copy_inside_aperture(ForceGathering &G, const Aperture &aperture, size_t b)
  {
    const auto &src = G.beam[b].get_particles();
    auto &dst = start_copy(G, b).get_particles();
    G.touched[b] = {nullptr, nullptr};
    run_over(G.on_caller, src.size(), [&](size_t worker, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) {
        const ParticleT &p = src[i];
        dst[i] = p;
        const bool in = G.selector(p) && aperture.is_point_inside_aperture(p.X, p.Y);
        dst[i].t0 = in ? 1.0 : 0.0;
        if (in)
          ++G.counts[worker];
      }
    });
    note_inside(G, b);
  }

  // True when every effect of the element that runs in the present pass takes compact bunches.
  bool takes_compact(const ForceGathering &G, const Element &element)
  {
    for (const auto &effect : element.collective_effects)
      if (effect && in_group(G, *effect) && !effect->takes_compact_bunches())
        return false;
    return true;
  }

  // The compact copies of bunch b for the element at `entry` (its place e in the volume's list):
  // only the particles its effects act on, in index order, in its frame, each with the time it
  // stands for; the candidates are the particles of `list`, or every particle without one. The
  // tests are those of the whole copies (copy_inside_element).
  void copy_compact(ForceGathering &G, const Volume::Element_3d &entry, size_t e, size_t b, bool with_paths,
                    const VolumePaths *paths, const std::optional<std::pair<const size_t *, const size_t *>> &list)
  {
    Volume::CFX_Workspace &ws = G.ws;
    const Frame &F = entry.effective;
    const auto &src = G.beam[b].get_particles();
    const TakesPart takes_part(G, entry, e, b, with_paths, paths);
    // whether particle i takes part: then its position r in the element's frame and its time
    auto takes = [&](size_t i, Vector3d &r, double &time, double *lag, Vector3d *end) {
      return i < src.size() && takes_part(src[i], i, r, time, lag, end);
    };
    // each candidate copied at its own slot, then the slots of the ones taken moved down in order
    const size_t *first = list ? list->first : nullptr;
    const size_t candidates = list ? size_t(list->second - list->first) : src.size();
    auto candidate = [&](size_t m) { return list ? first[m] : m; };
    Bunch6dT &work = ws.compact[b];
    if (work.get_particles().capacity() < candidates)
      std::vector<ParticleT>().swap(work.get_particles());  // grown without copying stale copies
    work.resize(candidates);
    work.t = G.beam[b].t;
    work.set_coasting(G.beam[b].coasting());
    auto &dst = work.get_particles();
    std::vector<double> &times = ws.compact_times[b], &lags = ws.compact_lags[b];
    times.resize(candidates);
    lags.resize(candidates);
    ws.taken.resize(candidates);
    if (G.on_path && G.turns[b].size() < candidates)
      G.turns[b].resize(candidates);
    if (G.on_path && G.carries[b].size() < candidates)
      G.carries[b].resize(candidates);
    run_over(G.on_caller, candidates, [&](size_t, size_t lo, size_t hi) {
      Vector3d r;
      Stretch stretch;
      for (size_t m = lo; m < hi; ++m) {
        const size_t i = candidate(m);
        ws.taken[m] = takes(i, r, times[m], &lags[m], &stretch.end) ? 1 : 0;
        stretch.time = with_paths ? times[m] : 0.0;
        if (ws.taken[m])
          copy_onto_path(G, entry, src[i], r, b, m, dst[m], nullptr, &stretch);
      }
    });
    std::vector<size_t> &places = ws.places[b];
    places.clear();
    places.reserve(candidates);
    for (size_t m = 0; m < candidates; ++m) {
      if (!ws.taken[m])
        continue;
      const size_t k = places.size();
      if (k != m) {
        dst[k] = dst[m];
        times[k] = times[m];
        lags[k] = lags[m];
        if (G.on_path) {
          G.turns[b][k] = G.turns[b][m];
          G.carries[b][k] = G.carries[b][m];
        }
      }
      places.push_back(candidate(m));
    }
    work.resize(places.size());
    times.resize(with_paths ? places.size() : 0);
    lags.resize(with_paths ? places.size() : 0);
    G.places[b] = BunchPlaces{&places, src.size(), &src};
    if (!places.empty())
      G.has_force[b] = true;
  }

  // The effects of the placed element `entry` (its place e in the volume's list) that run in the
  // present pass, on the particles inside it, in its frame: see Volume::gather_collective_forces.
  // With the times inside (`paths`; `listed` when they list the particles of each element), the
  // copies made are those of the particles listed for the element, or, for effects that see the
  // charge ahead (`sources`), every particle as a source. Effects that take compact bunches see
  // those particles alone; the others, the whole bunch marked.
  void gather_group(ForceGathering &G, const Volume::Element_3d &entry, size_t e, const VolumePaths *paths,
                    bool listed, double dt, BeamT *owner, bool sources)
  {
    if (sources && listed && !crossed_by_any(G, e))
      return;  // no particle of any bunch spent time inside: no row would count
    const bool compact = !sources && takes_compact(G, *entry.element);
    G.on_path = entry.element->has_curved_path() && !reads_element_field(G, *entry.element);
    if (G.on_path) {
      G.turns.resize(G.nb);
      G.carries.resize(G.nb);
      for (size_t b = 0; b < G.nb; ++b) {
        G.turns[b].resize(G.beam[b].size());
        G.carries[b].resize(G.beam[b].size());
      }
    }
    if (compact) {
      if (G.ws.compact.size() != G.nb) {
        G.ws.compact.clear();
        for (size_t b = 0; b < G.nb; ++b)
          G.ws.compact.append(Bunch6dT());
      }
      G.ws.places.resize(G.nb);
      G.ws.compact_times.resize(G.nb);
      G.ws.compact_lags.resize(G.nb);
      G.places.resize(G.nb);
    } else if (listed && !G.marks_started) {
      start_marks(G);
    }
    if (sources && G.on_path && gather_sampled_sources(G, entry, e, *paths, dt))
      return;
    for (size_t b = 0; b < G.nb; ++b) {
      size_t k = 0;  // the element's place among those with effects, as the times inside list them
      bool in_list = false;
      if (listed) {
        const auto &entries = G.crossed[b]->entries;
        k = size_t(std::lower_bound(entries.begin(), entries.end(), uint32_t(e)) - entries.begin());
        in_list = k < entries.size() && entries[k] == e;
      }
      if (sources) {
        copy_sources(G, entry, e, b, *paths);
      } else if (compact) {
        // listed: the particles of the element's list, none when it has no list
        std::optional<std::pair<const size_t *, const size_t *>> list;
        if (listed) {
          const size_t *index = G.crossed[b]->index.data();
          list.emplace(index, index);
          if (in_list)
            list.emplace(index + G.crossed[b]->start[k], index + G.crossed[b]->start[k + 1]);
        }
        copy_compact(G, entry, e, b, paths != nullptr, paths, list);
      } else if (in_list) {
        copy_crossed(G, entry, e, k, b, *paths);
      } else {
        copy_inside_element(G, entry, e, b, paths != nullptr, paths);
      }
    }
    if (compact) {
      const std::vector<BeamT> created = run_effects(G, *entry.element, paths != nullptr, dt, entry.effective, true);
      if (!created.empty()) {
        scatter_compact(G, entry.effective, paths != nullptr, dt);
        collect_created(G, created, entry.effective, true);
      }
      if (owner)
        take_compact_spins(G, *owner, entry.effective);
      return;
    }
    apply_effects(G, *entry.element, entry.effective, true, paths != nullptr, dt, 1.0);
    if (owner)
      take_spins(G, *owner, entry.effective);
  }

  // The effects of the placed element `entry` on the particles inside it: with the times inside,
  // those that see the charge ahead of a particle on the whole bunch as its source, the others
  // on the particles that spent time inside (two passes when it holds both kinds).
  void gather_element(ForceGathering &G, const Volume::Element_3d &entry, size_t e, const VolumePaths *paths,
                      bool listed, double dt, BeamT *owner)
  {
    if (!entry.element || entry.element->collective_effects.empty())
      return;
    // adjacent elements of one medium act as one slab: the first one's effects, over its length
    if (paths && paths->continues_span(e))
      return;
    const double span = paths ? paths->span_mm(e, entry.length_mm) : entry.length_mm;  // [mm]
    const double slab = span != entry.length_mm ? span / volume_tracking::mm_per_m : 0.0;  // [m] 0: its own length
    G.medium = MediumContext{entry.element.get(), slab, 0.0};
    const auto [ahead, others] = charge_ahead_count(*entry.element);
    if (!paths || ahead == 0 || others == 0) {
      gather_group(G, entry, e, paths, listed, dt, owner, paths && ahead != 0);
      return;
    }
    G.group = 1;
    gather_group(G, entry, e, paths, listed, dt, owner, true);
    G.group = 2;
    gather_group(G, entry, e, paths, listed, dt, owner, false);
    G.group = 0;
  }
}
}

// Without `paths`: the effects act on the particles inside at this instant, over dt. With them:
// an element's effects act on each particle for its own time inside (the rows are scaled to a
// kick of dt), the volume's own over w dt. `owner`, when given, is `beam` itself, whose spins
// take what the elements' effects did to the copies.
std::pair<std::vector<bool>, std::vector<Bunch6dT>>
Volume::gather_collective_forces(std::valarray<MatrixNd> &forces, const BeamT &beam, BeamT *owner, double dt,
                                 const ParticleSelector &selector, const VolumePaths *paths, double w,
                                 std::valarray<MatrixNd> *own_forces) const
{
  ForceGathering G(cfx_workspace, forces, beam, selector, calls_python());
  G.volume = this;
  start_gathering(G);
  if (G.nb == 0)
    return {G.has_force, G.ws.created};

  // each placed element's effects on the particles inside it, in its frame (gather_element)
  const bool listed = paths && paths->is_active();
  if (listed) {
    G.crossed.assign(G.nb, nullptr);
    for (size_t b = 0; b < G.nb; ++b)
      G.crossed[b] = &paths->crossed(b);
  }
  for (size_t e = 0; e < elements.size(); ++e)
    gather_element(G, elements[e], e, paths, listed, dt, owner);

  // the volume's own effects on the particles inside its aperture; with paths, they stand for
  // their weight of the kick: w dt
  G.on_path = false;  // the volume's own effects act in its axes
  const bool own_act = !collective_effects.empty() && (!paths || w != 0.0);
  if (own_act) {
    for (size_t b = 0; b < G.nb; ++b)
      copy_inside_aperture(G, aperture, b);
    G.medium = MediumContext();
    apply_effects(G, *this, Frame(), false, false, paths ? dt * w : dt, paths ? w : 1.0);
  }
  if (own_forces)
    keep_own_forces(G, *own_forces, own_act);
  return {G.has_force, G.ws.created};
}
