// Collective effects in a volume: each element's effects act on the particles inside it, in its
// frame, for the time each spent inside (those that see the charge ahead, on the whole bunch as
// its source); the volume's own effects on those inside its aperture.
#include <algorithm>
#include <cmath>
#include <optional>

#include "GenericField.hh"
#include "Quolvar.hh"
#include "VolumePaths.hh"
#include "VolumeSourceTracks.hh"
#include "VolumeTracking.hh"
#include "constants.hh"
#include "messages.hh"
#include "parallel_for.hh"

namespace {
  // An effect's force tables: one per bunch, each with one row per particle and three columns.
  // Any other shape is the effect's fault, which would drop or misplace forces: an error line
  // and the library's exception, as in a lattice's kicks.
  void check_forces(const std::valarray<MatrixNd> &forces, const BeamT &beam)
  {
    if (forces.size() != beam.size()) {
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << "a collective effect returned " << forces.size() << " force tables for a beam of "
          << beam.size() << " bunches\n";
      throw Quolvar::EXCEPTION(1);
    }
    for (size_t b = 0; b < beam.size(); ++b)
      if (size_t(forces[b].rows()) != beam[b].size() || forces[b].cols() != 3) {
        Quolvar::error(Quolvar::ErrorKind::Argument)
            << "a collective effect returned a force table of " << forces[b].rows() << " x "
            << forces[b].cols() << " for a bunch of " << beam[b].size() << " particles\n";
        throw Quolvar::EXCEPTION(1);
      }
  }
}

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

namespace {
  // What the phases of one gathering of collective forces share: the beam, the results being
  // summed and the run's reused buffers.
  struct ForceGathering {
    Volume::CFX_Workspace &ws;
    std::valarray<MatrixNd> &forces;  // [MeV/m] the result, one N x 3 table per bunch, volume axes
    const BeamT &beam;
    const ParticleSelector &selector;  // the caller's: which particles take part
    const bool on_caller;              // the volume holds code that must stay on this thread
    const size_t nb;
    std::vector<bool> has_force;  // per bunch: some particle was inside where effects act
    std::vector<size_t> counts;   // per worker: copies marked inside by the latest copy
    const ParticleSelector_is_inside_element inside;  // the effects see the copies marked inside
    // With the times inside: the particles of each bunch with a share in each element with
    // effects, and the ones the latest element's copy touched (null: every particle)
    std::vector<const VolumePaths::Crossed *> crossed;  // [bunch]
    std::vector<std::pair<const size_t *, const size_t *>> touched;  // [bunch]
    bool marks_started = false;  // the whole work copies are marked (first element that needs them)
    // Which of an element's effects run: every one (0), those that see the charge ahead of a
    // particle (1), the others (2); an element holding both kinds runs them in two passes.
    int group = 0;
    std::vector<BunchPlaces> places;  // [bunch] of the compact copies, as the effects see them
    // The present pass sees the copies in the frame of its element's own curved path (a bend's
    // arc) at each particle's place; each copy's rotation from that frame to the volume's axes.
    bool on_path = false;
    std::vector<std::vector<Rotation>> turns;  // [bunch][particle]
    // and the impulse of each copy's force carried along the path from where it acted to where
    // its particle is at the kick (carry_along_path), into the volume's axes
    std::vector<std::vector<PathCarry>> carries;  // [bunch][particle]
    const Volume *volume = nullptr;             // whose elements hold the effects
    MediumContext medium;             // of the element whose effects run

    ForceGathering(Volume::CFX_Workspace &ws, std::valarray<MatrixNd> &forces, const BeamT &beam,
                   const ParticleSelector &selector, bool on_caller)
      : ws(ws), forces(forces), beam(beam), selector(selector), on_caller(on_caller), nb(beam.size()),
        has_force(nb, false), counts(std::max<size_t>(1, Quolvar::number_of_threads)),
        touched(nb, {nullptr, nullptr})
    {}
  };

  // Calls body(i) for the particles of bunch b the latest copy touched (every one without a list).
  template <class F> void over_touched(const ForceGathering &G, size_t b, size_t n, F &&body)
  {
    const auto [first, last] = G.touched[b];
    if (!first) {
      run_over(G.on_caller, n, [&](size_t, size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i)
          body(i);
      });
      return;
    }
    run_over(G.on_caller, size_t(last - first), [&](size_t, size_t lo, size_t hi) {
      for (size_t k = lo; k < hi; ++k)
        if (first[k] < n)
          body(first[k]);
    });
  }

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

  // The work copy of bunch b: as many particles as the bunch, its time and coasting flag; the
  // per-worker counts of marked copies start from zero.
  Bunch6dT &start_copy(ForceGathering &G, size_t b)
  {
    Bunch6dT &work = G.ws.copies[b];
    work.resize(G.beam[b].size());
    work.t = G.beam[b].t;
    work.set_coasting(G.beam[b].coasting());
    std::fill(G.counts.begin(), G.counts.end(), 0);
    return work;
  }

  // As start_copy, with bunch b's times and lags inside all 0 and no marks of an element before:
  // a copy that looks at every particle.
  Bunch6dT &start_timed_copy(ForceGathering &G, size_t b)
  {
    Bunch6dT &work = start_copy(G, b);
    const size_t n = G.beam[b].get_particles().size();
    G.ws.times[b].assign(n, 0.0);
    G.ws.lags[b].assign(n, 0.0);
    G.touched[b] = {nullptr, nullptr};
    return work;
  }

  // Bunch b has a force when the latest copy marked any particle inside.
  void note_inside(ForceGathering &G, size_t b)
  {
    size_t n = 0;
    for (size_t k : G.counts)
      n += k;
    if (n != 0)
      G.has_force[b] = true;
  }

  // Copies the particles of bunch b that are inside a placed element (or, with `paths`, spent
  // time in it since the previous kick) into the element's frame, marked t0 = 1, each with the
  // time it stands for; the others are marked outside.
  // Copies the particle p into the element's frame F at r as the copy c, marked inside.
  void copy_into_frame(const ParticleT &p, const Frame &F, const Vector3d &r, ParticleT &c)
  {
    const Vector3d P = Vector3d(p.Px, p.Py, p.Pz) / F.rotation;
    c = ParticleT();
    c.mass = p.mass, c.Q = p.Q, c.N = p.N;
    c.set_id(p.get_id());
    c.set_pdg_id(p.get_pdg_id());
    c.anomalous_magnetic_moment = p.anomalous_magnetic_moment;
    c.X = r[0], c.Y = r[1], c.Z = r[2];
    c.Px = P[0], c.Py = P[1], c.Pz = P[2];
    if (!std::isnan(p.anomalous_magnetic_moment)) {
      const Vector3d S = Vector3d(p.Sx, p.Sy, p.Sz) / F.rotation;
      c.Sx = S[0], c.Sy = S[1], c.Sz = S[2];
    }
    c.t1 = p.t1, c.t_lost = p.t_lost, c.lifetime = p.lifetime;
    c.t0 = 1.0;  // inside mark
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
    const Frame F = entry.effective * L;
    Vector3d local = r / L;
    if (along)
      local[2] = *along;
    copy_into_frame(p, F, local, c);
    G.turns[b][i] = F.rotation;
    const Vector3d now = Vector3d(p.X, p.Y, p.Z) / entry.effective;  // [mm]
    const Vector3d end = stretch ? stretch->end : r;                  // [mm]
    const double speed = stretch ? Quolvar::scaled_norm(p.Px, p.Py, p.Pz) / Quolvar::scaled_norm(p.mass, p.Px, p.Py, p.Pz)
                                 : 0.0;  // [c]
    const double s_end = (end / element.path_frame_at(end))[2];  // [mm] along the path
    G.carries[b][i] = carry_along_path(element, entry.length_mm, entry.effective.rotation, now, s_end,
                                       stretch ? speed * stretch->time : 0.0);
    if (stretch && entry.boundless)  // (a boundless bend's hard edges are pole faces)
      carry_across_exit_face(G.carries[b][i], element, entry.length_mm, entry.effective, p, s_end,
                             speed * stretch->time);
  }

  // The rotation from the frame of copy i of bunch b to the volume's axes.
  const Rotation &copy_turn(const ForceGathering &G, const Frame &F, size_t b, size_t i)
  {
    return G.on_path ? G.turns[b][i] : F.rotation;
  }

  // The impulse in the volume's axes of the force f of copy i of bunch b in its frame (F's when
  // the pass does not follow a path), per unit of the time it stands for.
  Vector3d carried(const ForceGathering &G, const Frame &F, size_t b, size_t i, const Vector3d &f)
  {
    return G.on_path ? G.carries[b][i](f) : F.rotation * f;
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

  bool reads_element_field(const ForceGathering &G, const Element &element);

  // Whether a particle takes part in the effects of a placed element: accepted by the caller's
  // selector and the element's own, and inside the element now or, with the times inside
  // (`with_paths`), with time spent in it since the previous kick. Gives its position in the
  // element's frame (where it was inside, when it has left) and its time.
  struct TakesPart {
    const ParticleSelector &selector, &own;
    const Volume::Element_3d &entry;
    const Aperture &aperture;
    const VolumePaths *paths;
    const Volume *volume;
    size_t e, b;
    bool with_paths;
    double t_kick;  // [mm/c] the bunch's time
    // A particle that has left stands at the end of its latest stretch inside for effects that
    // follow their element's field along its path back over its time inside (the radiation).
    bool at_stretch_end;
    TakesPart(const ForceGathering &G, const Volume::Element_3d &entry, size_t e, size_t b, bool with_paths,
              const VolumePaths *paths)
      : selector(G.selector), own(entry.element->particle_selector_for_collective_effects()), entry(entry),
        aperture(entry.element->aperture), paths(paths), volume(G.volume), e(e), b(b), with_paths(with_paths),
        t_kick(G.beam[b].t), at_stretch_end(reads_element_field(G, *entry.element))
    {}
    // `end`, when given, receives where the latest stretch inside ended (r, when inside now).
    bool operator()(const ParticleT &p, size_t i, Vector3d &r, double &time, double *lag = nullptr,
                    Vector3d *end = nullptr) const
    {
      if (!selector(p) || !own(p))
        return false;
      r = Vector3d(p.X, p.Y, p.Z) / entry.effective;
      const double length = with_paths && paths ? paths->span_mm(e, entry.length_mm) : entry.length_mm;  // [mm]
      const bool in_now = entry.boundless || (r[2] >= 0.0 && r[2] <= length &&
                                              aperture.is_point_inside_aperture(r[0], r[1]) &&
                                              !beside_element(*entry.element, r) &&
                                              !(paths && volume && paths->held_by_another(*volume, e, b, i, Vector3d(p.X, p.Y, p.Z))));
      if (end)
        *end = r;
      if (!with_paths)
        return in_now;
      // the time inside since the previous kick, taken where the particle was inside
      const VolumePaths::Share *share = paths ? paths->share(e, b, i) : nullptr;
      time = share ? share->time : 0.0;
      if (time == 0.0)
        return false;
      if (lag)
        *lag = share->lag(t_kick);
      // a boundless element holds a particle where its field acts (as its times inside were
      // counted), so that one past a bend's pole face is taken where it was in the field
      const bool in_field = !entry.boundless || (!outside_element_aperture(*entry.element, entry.length_mm, true, r) &&
                                                 field_acts_at(*entry.element, r, t_kick));
      const bool left = !(in_now && in_field);
      if (end)
        *end = left ? share->where + share->to_end : r;
      if (left)
        r = at_stretch_end ? share->where + share->to_end : share->where;
      return true;
    }
  };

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

  // Whether the effect runs in the present pass over an element's effects (ForceGathering::group).
  bool in_group(const ForceGathering &G, const CollectiveEffect &effect)
  {
    return G.group == 0 || (G.group == 1) == effect.sees_charge_ahead();
  }

  // Whether an effect of the element that runs in the present pass asks the element's field at
  // the copies' places (which it writes in its entrance frame).
  bool reads_element_field(const ForceGathering &G, const Element &element)
  {
    for (const auto &effect : element.collective_effects)
      if (effect && in_group(G, *effect) && effect->reads_element_field())
        return true;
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

  // Adds the momentum change dP [MeV/c, volume axes] to the row of particle i of bunch b, which
  // the kick applies over `step` [mm/c].
  void add_turn(ForceGathering &G, size_t b, size_t i, const Vector3d &dP, double step)
  {
    constexpr double m_per_mm = 1e-3;
    if (step != 0.0)
      for (int c = 0; c < 3; ++c)
        G.forces[b](Eigen::Index(i), c) += dP[c] / (step * m_per_mm);
  }

  constexpr double lag_rounding = 1e-9;  // of the time inside: a stretch that ends at the kick

  // The displacements the effect drew on the copies across the stretches their times stand for,
  // turned into the volume's axes by F and added to ws.shifts; a fourth column (the delays of
  // stops [mm/c]) is added as it stands. On a curved path, one still inside turns with it
  // (turn_with_path, over the kick's `step`).
  void take_shifts(ForceGathering &G, CollectiveEffect &effect, const Element &element, const Frame &F, bool compact,
                   double step)
  {
    Volume::CFX_Workspace &ws = G.ws;
    const BeamT &copies = compact ? ws.compact : ws.copies;
    for (size_t b = 0; b < G.nb; ++b) {
      MatrixNd &d = ws.effect_shift;
      if (!effect.take_displacements(d, copies[b]) || size_t(d.rows()) != copies[b].size() ||
          (d.cols() != 3 && d.cols() != 4))
        continue;
      MatrixNd &out = ws.shifts[b];
      if (out.rows() == 0)
        out = MatrixNd::Zero(Eigen::Index(G.beam[b].size()), 4);
      const bool delays = d.cols() == 4;
      const std::vector<double> &times = compact ? ws.compact_times[b] : ws.times[b];
      const std::vector<double> &lags = compact ? ws.compact_lags[b] : ws.lags[b];
      auto add = [&](size_t k, size_t i) {
        const Rotation &R = copy_turn(G, F, b, k);
        const Vector3d s = R * Vector3d(d(Eigen::Index(k), 0), d(Eigen::Index(k), 1), d(Eigen::Index(k), 2));
        for (int c = 0; c < 3; ++c)
          out(Eigen::Index(i), c) += s[c];
        // (inside at the kick: the stretch ends there, its mean time half its time before)
        if (G.on_path && k < times.size() && k < lags.size() &&
            std::fabs(lags[k]) <= 0.5 * std::fabs(times[k]) * (1.0 + lag_rounding))
          add_turn(G, b, i, turn_with_path(element, F, G.beam[b].get_particles()[i], s), step);
        if (delays)
          out(Eigen::Index(i), 3) += d(Eigen::Index(k), 3);
      };
      if (compact) {
        const std::vector<size_t> &places = ws.places[b];
        run_over(G.on_caller, places.size(), [&](size_t, size_t lo, size_t hi) {
          for (size_t k = lo; k < hi; ++k)
            add(k, places[k]);
        });
        continue;
      }
      const auto &cp = copies[b].get_particles();
      over_touched(G, b, cp.size(), [&](size_t i) {
        if (cp[i].t0 == 1.0)
          add(i, i);
      });
    }
  }

  // Calls the effects of `element` on the work copies (over each copy's own time when
  // `per_copy`, else over `step`), checks each table's shape and sums them into
  // ws.element_forces; returns what each effect created (none when no effect ran).
  // With `compact`, on the compact copies instead, through the form that knows their places.
  // Over each copy's own time, the displacements the effects draw across the copies' stretches
  // are gathered too, turned by F.
  std::vector<BeamT> run_effects(ForceGathering &G, const Element &element, bool per_copy, double step, const Frame &F,
                                 bool compact = false)
  {
    Volume::CFX_Workspace &ws = G.ws;
    const BeamT &copies = compact ? ws.compact : ws.copies;
    static const std::vector<std::vector<double>> common;  // every copy over `step`
    std::vector<BeamT> created;
    created.reserve(element.collective_effects.size());
    for (const auto &effect : element.collective_effects) {
      if (!effect || !in_group(G, *effect))
        continue;
      const bool first = created.empty();
      std::valarray<MatrixNd> &target = first ? ws.element_forces : ws.effect_forces;
      if (compact)
        created.push_back(effect->compute_force_in_medium(target, copies, per_copy ? ws.compact_times : common, step,
                                                          G.inside, &G.places, per_copy ? &ws.compact_lags : nullptr,
                                                          G.medium));
      else if (per_copy)
        created.push_back(
          effect->compute_force_in_medium(target, copies, ws.times, step, G.inside, nullptr, &ws.lags, G.medium));
      else
        created.push_back(effect->compute_force(target, copies, step, G.inside));
      check_forces(target, copies);
      if (per_copy)
        take_shifts(G, *effect, element, F, compact, step);
      if (!first)
        for (size_t b = 0; b < G.nb; ++b)
          ws.element_forces[b] += ws.effect_forces[b];
    }
    return created;
  }

  // On a curved path, the offset the impulse of copy k of bunch b gives particle i by now, added
  // to the displacements the kick moves the particles by (PathCarry::offset_of).
  void add_path_offset(ForceGathering &G, size_t b, size_t k, const ParticleT &p, size_t i, const Vector3d &f,
                       double time)
  {
    const Vector3d d = G.carries[b][k].offset_of(p, f, time);
    for (int c = 0; c < 3; ++c)
      G.ws.shifts[b](Eigen::Index(i), c) += d[c];
  }

  // The displacements of bunch b, ready for the offsets a curved path gives.
  void start_shifts(ForceGathering &G, size_t b)
  {
    MatrixNd &out = G.ws.shifts[b];
    if (out.rows() == 0)
      out = MatrixNd::Zero(Eigen::Index(G.beam[b].size()), 4);
  }

  // Adds the summed table of the copies marked inside to the results: turned into the volume's
  // axes by F when `turn`, scaled by the time each copy stands for over `step` when `per_copy`,
  // else by `scale`.
  void scatter_forces(ForceGathering &G, const Frame &F, bool turn, bool per_copy, double step, double scale)
  {
    const Volume::CFX_Workspace &ws = G.ws;
    const bool offsets = G.on_path && turn && per_copy;
    for (size_t b = 0; b < G.nb; ++b) {
      if (b >= ws.element_forces.size() || size_t(ws.element_forces[b].rows()) != G.beam[b].size() ||
          ws.element_forces[b].cols() != 3)
        continue;
      const MatrixNd &ef = ws.element_forces[b];
      MatrixNd &out = G.forces[b];
      const auto &cp = ws.copies[b].get_particles();
      const auto &real = G.beam[b].get_particles();
      const std::vector<double> &times = ws.times[b];
      if (offsets)
        start_shifts(G, b);
      over_touched(G, b, cp.size(), [&](size_t i) {
        if (cp[i].t0 != 1.0)
          return;
        const Vector3d f(ef(Eigen::Index(i), 0), ef(Eigen::Index(i), 1), ef(Eigen::Index(i), 2));
        const Vector3d g = turn ? carried(G, F, b, i, f) : f;
        const double k = per_copy ? times[i] / step : scale;
        const Vector3d kept =
          offsets && i < real.size() ? length_kept(real[i], g, times[i], step, work_of(cp[i], f)) : Vector3d();
        for (int c = 0; c < 3; ++c)
          out(Eigen::Index(i), c) += g[c] * k + kept[c];
        if (offsets && i < real.size())
          add_path_offset(G, b, i, real[i], i, f, times[i]);
      });
    }
  }

  // Appends the particles the effects created to the results, moved into the volume's axes by F
  // when `turn`.
  void collect_created(ForceGathering &G, const std::vector<BeamT> &created, const Frame &F, bool turn)
  {
    for (const BeamT &extra : created) {
      if (extra.size() != G.nb)
        continue;
      for (size_t b = 0; b < G.nb; ++b) {
        std::vector<ParticleT> moved = extra[b].get_particles();
        if (turn)
          for (ParticleT &p : moved) {
            const Vector3d r = F * Vector3d(p.X, p.Y, p.Z);
            const Vector3d P = F.rotation * Vector3d(p.Px, p.Py, p.Pz);
            p.X = r[0], p.Y = r[1], p.Z = r[2];
            p.Px = P[0], p.Py = P[1], p.Pz = P[2];
            if (!std::isnan(p.anomalous_magnetic_moment)) {
              const Vector3d S = F.rotation * Vector3d(p.Sx, p.Sy, p.Sz);
              p.Sx = S[0], p.Sy = S[1], p.Sz = S[2];
            }
          }
        G.ws.created[b].append(moved);
      }
    }
  }

  // Runs the effects of `element` on the work copies and adds their forces and created particles
  // to the results (see scatter_forces for F, turn, per_copy, step and scale).
  void apply_effects(ForceGathering &G, const Element &element, const Frame &F, bool turn, bool per_copy, double step,
                     double scale)
  {
    const std::vector<BeamT> created = run_effects(G, element, per_copy, step, F);
    if (created.empty())
      return;
    scatter_forces(G, F, turn, per_copy, step, scale);
    collect_created(G, created, F, turn);
  }

  // The spin of the copy c, where the effects changed it (radiation relaxes spins), becomes the
  // particle p's own, turned back from the element's frame F into the volume's axes; a particle
  // without spin, or whose spin the effects left alone, keeps its bits.
  void take_spin(const ParticleT &c, ParticleT &p, const Frame &F)
  {
    if (std::isnan(p.anomalous_magnetic_moment))
      return;
    const Vector3d before = Vector3d(p.Sx, p.Sy, p.Sz) / F.rotation;
    if (before[0] == c.Sx && before[1] == c.Sy && before[2] == c.Sz)
      return;
    const Vector3d S = F.rotation * Vector3d(c.Sx, c.Sy, c.Sz);
    p.Sx = S[0], p.Sy = S[1], p.Sz = S[2];
  }

  // The spins an element's effects changed on the copies (radiation relaxes them) become the
  // particles' own in `owner`, turned back into the volume's axes.
  void take_spins(ForceGathering &G, BeamT &owner, const Frame &F)
  {
    for (size_t b = 0; b < G.nb; ++b) {
      const auto &cp = G.ws.copies[b].get_particles();
      auto &real = owner[b].get_particles();
      over_touched(G, b, std::min(cp.size(), real.size()), [&](size_t i) {
        if (cp[i].t0 == 1.0)
          take_spin(cp[i], real[i], G.on_path ? Frame(G.turns[b][i]) : F);
      });
    }
  }

  // The summed table of the compact copies added to the rows of their particles, turned into the
  // volume's axes by F and scaled by the time each copy stands for over `step` when `per_copy`.
  void scatter_compact(ForceGathering &G, const Frame &F, bool per_copy, double step)
  {
    const Volume::CFX_Workspace &ws = G.ws;
    for (size_t b = 0; b < G.nb; ++b) {
      const std::vector<size_t> &places = ws.places[b];
      if (b >= ws.element_forces.size() || size_t(ws.element_forces[b].rows()) != places.size() ||
          ws.element_forces[b].cols() != 3)
        continue;
      const MatrixNd &ef = ws.element_forces[b];
      MatrixNd &out = G.forces[b];
      const std::vector<double> &times = ws.compact_times[b];
      const auto &real = G.beam[b].get_particles();
      const auto &cp = ws.compact[b].get_particles();
      const bool offsets = G.on_path && per_copy;
      if (offsets)
        start_shifts(G, b);
      run_over(G.on_caller, places.size(), [&](size_t, size_t lo, size_t hi) {
        for (size_t k = lo; k < hi; ++k) {
          const Vector3d f(ef(Eigen::Index(k), 0), ef(Eigen::Index(k), 1), ef(Eigen::Index(k), 2));
          const Vector3d g = carried(G, F, b, k, f);
          const double w = per_copy ? times[k] / step : 1.0;
          const Eigen::Index i = Eigen::Index(places[k]);
          const Vector3d kept =
            offsets && places[k] < real.size() && k < cp.size()
              ? length_kept(real[places[k]], g, times[k], step, work_of(cp[k], f))
              : Vector3d();
          for (int c = 0; c < 3; ++c)
            out(i, c) += g[c] * w + kept[c];
          if (offsets && places[k] < real.size())
            add_path_offset(G, b, k, real[places[k]], places[k], f, times[k]);
        }
      });
    }
  }

  // The spins an element's effects changed on the compact copies become the particles' own in
  // `owner`, turned back into the volume's axes (as take_spins).
  void take_compact_spins(ForceGathering &G, BeamT &owner, const Frame &F)
  {
    for (size_t b = 0; b < G.nb; ++b) {
      const auto &cp = G.ws.compact[b].get_particles();
      const std::vector<size_t> &places = G.ws.places[b];
      auto &real = owner[b].get_particles();
      run_over(G.on_caller, cp.size(), [&](size_t, size_t lo, size_t hi) {
        for (size_t k = lo; k < hi; ++k) {
          const ParticleT &c = cp[k];
          if (places[k] >= real.size())
            continue;
          take_spin(c, real[places[k]], G.on_path ? Frame(G.turns[b][k]) : F);
        }
      });
    }
  }

  // The volume's own effects' forces alone, per bunch: the rows of the copies marked inside, when
  // they acted (`acted`); empty tables otherwise.
  void keep_own_forces(const ForceGathering &G, std::valarray<MatrixNd> &own_forces, bool acted)
  {
    const Volume::CFX_Workspace &ws = G.ws;
    own_forces.resize(G.nb);
    for (size_t b = 0; b < G.nb; ++b) {
      MatrixNd &own = own_forces[b];
      if (!acted) {
        own = MatrixNd();
        continue;
      }
      const auto &cp = ws.copies[b].get_particles();
      const bool fits = b < ws.element_forces.size() && size_t(ws.element_forces[b].rows()) == cp.size() &&
                        ws.element_forces[b].cols() == 3;
      own = MatrixNd::Zero(fits ? Eigen::Index(cp.size()) : 0, 3);
      for (size_t i = 0; fits && i < cp.size(); ++i)
        if (cp[i].t0 == 1.0)
          own.row(Eigen::Index(i)) = ws.element_forces[b].row(Eigen::Index(i));
    }
  }

  // The times inside [mm/c] of the sources of an element's effects since the previous kick, by
  // bunch (0: none, or not a source), as copy_sources takes them.
  void source_times(ForceGathering &G, const Volume::Element_3d &entry, size_t e, const VolumePaths &paths,
                    std::vector<std::vector<double>> &times)
  {
    times.resize(G.nb);
    for (size_t b = 0; b < G.nb; ++b) {
      const TakesPart takes(G, entry, e, b, true, &paths);
      const auto &src = G.beam[b].get_particles();
      times[b].assign(src.size(), 0.0);
      run_over(G.on_caller, src.size(), [&](size_t, size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
          const ParticleT &p = src[i];
          Vector3d at;
          double time = 0.0;  // [mm/c]
          if (takes.selector(p) && takes.own(p) && takes(p, i, at, time))
            times[b][i] = time;
        }
      });
    }
  }

  // The work copies of the sources of every bunch where they were at the share u of their
  // stretches inside (tracks), each in the frame of the element's path there, its force carried
  // from there to the particle and standing for `weight` of its time inside (times).
  void copy_sources_at(ForceGathering &G, const Volume::Element_3d &entry, size_t e, const VolumePaths &paths,
                       const std::vector<std::vector<SourceTrack>> &tracks,
                       const std::vector<std::vector<double>> &source_time,
                       const std::vector<std::vector<SourceChange>> &changes, double u, double weight)
  {
    const Element &element = *entry.element;
    for (size_t b = 0; b < G.nb; ++b) {
      const TakesPart takes(G, entry, e, b, true, &paths);
      const auto &src = G.beam[b].get_particles();
      auto &dst = start_timed_copy(G, b).get_particles();
      std::vector<double> &times = G.ws.times[b], &lags = G.ws.lags[b];
      std::vector<PathPoint> there;
      const double instant = sources_at(tracks[b], &changes[b], u, takes.t_kick, there);  // [mm/c]
      run_over(G.on_caller, src.size(), [&](size_t worker, size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
          const ParticleT &p = src[i];
          ParticleT &c = dst[i];
          c.t0 = 0.0;
          if (!takes.selector(p) || !takes.own(p))
            continue;
          const SourceTrack &tr = tracks[b][i];
          const PathPoint &q = there[i];
          if (tr.crossed) {
            times[i] = source_time[b][i] * weight;
            lags[i] = paths.share(e, b, i)->lag(takes.t_kick);
          }
          const Vector3d now = Vector3d(p.X, p.Y, p.Z) / entry.effective;  // [mm]
          // (one not yet inside: the path's straight line before the element, where it is)
          const Frame L = element.path_frame_at(q.s >= 0.0 ? element.path_point_at(q.s) : now);
          const Frame F = entry.effective * L;
          const double along = q.s + tr.speed * (instant - q.t);  // [mm] at that instant
          copy_into_frame(p, F, Vector3d(q.x, q.y, along), c);
          const double P = Quolvar::scaled_norm(p.Px, p.Py, p.Pz);  // [MeV/c]
          const double Pz = P / std::sqrt(1.0 + q.xp * q.xp + q.yp * q.yp);
          c.Px = q.xp * Pz, c.Py = q.yp * Pz, c.Pz = Pz;
          G.turns[b][i] = F.rotation;
          G.carries[b][i] = carry_along_path(element, entry.length_mm, entry.effective.rotation, now, q.s, 0.0);
          if (tr.crossed && entry.boundless)  // (the point as a stretch of a billionth of the element)
            carry_across_exit_face(G.carries[b][i], element, entry.length_mm, entry.effective, p, q.s,
                                   1e-9 * entry.length_mm);
          ++G.counts[worker];
        }
      });
      note_inside(G, b);
    }
  }

  // The impulses of the latest point's forces (over the share of each particle's time inside that
  // the point stands for) taken into the changes of the sources that crossed.
  void take_impulses(ForceGathering &G, const std::vector<std::vector<SourceTrack>> &tracks,
                     std::vector<std::vector<SourceChange>> &changes)
  {
    constexpr double MeV_per_MeV_per_m_mm = 1e-3;  // force [MeV/m] x time [mm/c] -> momentum [MeV/c]
    for (size_t b = 0; b < G.nb; ++b) {
      const MatrixNd &f = G.ws.element_forces[b];
      const auto &cp = G.ws.copies[b].get_particles();
      const auto &src = G.beam[b].get_particles();
      if (size_t(f.rows()) != src.size() || f.cols() != 3 || cp.size() != src.size())
        continue;
      for (size_t i = 0; i < src.size(); ++i) {
        if (!tracks[b][i].crossed || cp[i].t0 != 1.0)
          continue;
        const Eigen::Index r = Eigen::Index(i);
        const double k = G.ws.times[b][i] * MeV_per_MeV_per_m_mm;  // [MeV/c per MeV/m]
        changes[b][i].take(Vector3d(f(r, 0), f(r, 1), f(r, 2)) * k,
                           Quolvar::scaled_norm(src[i].Px, src[i].Py, src[i].Pz));
      }
    }
  }

  // A kick of effects that see the charge ahead (wakes, functions of the sources' places alone)
  // inside an element whose path curves, over stretches inside that turn enough for the bunch's
  // offsets and its order along the path to change along them (stretch_points): the effects see
  // the bunch at points of the stretches, each particle taken back from where its stretch ended to
  // the same share of it (SourceTrack), as the kicks along the arc of the s-based tracker see it
  // at each point; each point's force is carried from there to the particle, weighted by the rule.
  // False (nothing done) for shorter stretches, whose single look at the sources where the kick
  // finds them is already close, and tracked backward.
  bool gather_sampled_sources(ForceGathering &G, const Volume::Element_3d &entry, size_t e, const VolumePaths &paths,
                              double dt)
  {
    const Element &element = *entry.element;
    const double longest = longest_stretch(paths, e, G.beam);  // [mm]
    const double turn = path_turn_rate(element, entry.length_mm) * std::min(longest, entry.length_mm);  // [rad]
    const std::vector<std::pair<double, double>> points = stretch_points(turn);
    if (points.empty())
      return false;
    std::vector<std::vector<double>> times;
    source_times(G, entry, e, paths, times);
    std::vector<std::vector<SourceTrack>> tracks(G.nb);
    for (size_t b = 0; b < G.nb; ++b) {
      const auto &src = G.beam[b].get_particles();
      tracks[b].resize(src.size());
      run_over(G.on_caller, src.size(), [&](size_t, size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i)
          tracks[b][i] = source_track(element, entry.length_mm, entry.effective, src[i], G.beam[b].t, times[b][i]);
      });
    }
    // the points in order along the stretches, each seeing what the forces at the ones before made
    // of the sources
    std::vector<std::vector<SourceChange>> changes(G.nb);
    for (size_t b = 0; b < G.nb; ++b)
      changes[b].resize(tracks[b].size());
    double u_before = 0.0;
    for (const auto &[u, weight] : points) {
      for (size_t b = 0; b < G.nb; ++b)
        for (size_t i = 0; i < tracks[b].size(); ++i)
          if (tracks[b][i].crossed && u_before > 0.0)
            changes[b][i].advance(tracks[b][i], tracks[b][i].length * (u - u_before));
      u_before = u;
      copy_sources_at(G, entry, e, paths, tracks, times, changes, u, weight);
      apply_effects(G, element, entry.effective, true, true, dt, 1.0);
      take_impulses(G, tracks, changes);
    }
    return true;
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
