// The state one gathering of the collective forces in a volume shares between its phases (copying
// the particles into the elements' frames, running the effects, scattering their forces back) and
// the helpers those phases have in common. Internal to the volume layer.
#pragma once

#include <algorithm>
#include <cmath>
#include <utility>
#include <valarray>
#include <vector>

#include "Quolvar.hh"
#include "VolumePaths.hh"
#include "VolumeStepControl.hh"
#include "VolumeTracking.hh"

namespace volume_gathering {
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

  // The work copy of bunch b: as many particles as the bunch, its time and coasting flag; the
  // per-worker counts of marked copies start from zero.
  inline Bunch6dT &start_copy(ForceGathering &G, size_t b)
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
  inline Bunch6dT &start_timed_copy(ForceGathering &G, size_t b)
  {
    Bunch6dT &work = start_copy(G, b);
    const size_t n = G.beam[b].get_particles().size();
    G.ws.times[b].assign(n, 0.0);
    G.ws.lags[b].assign(n, 0.0);
    G.touched[b] = {nullptr, nullptr};
    return work;
  }

  // Bunch b has a force when the latest copy marked any particle inside.
  inline void note_inside(ForceGathering &G, size_t b)
  {
    size_t n = 0;
    for (size_t k : G.counts)
      n += k;
    if (n != 0)
      G.has_force[b] = true;
  }

  // Copies the particle p into the element's frame F at r as the copy c, marked inside.
  inline void copy_into_frame(const ParticleT &p, const Frame &F, const Vector3d &r, ParticleT &c)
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

  // Whether the effect runs in the present pass over an element's effects (ForceGathering::group).
  inline bool in_group(const ForceGathering &G, const CollectiveEffect &effect)
  {
    return G.group == 0 || (G.group == 1) == effect.sees_charge_ahead();
  }

  // Whether an effect of the element that runs in the present pass asks the element's field at
  // the copies' places (which it writes in its entrance frame).
  inline bool reads_element_field(const ForceGathering &G, const Element &element)
  {
    for (const auto &effect : element.collective_effects)
      if (effect && in_group(G, *effect) && effect->reads_element_field())
        return true;
    return false;
  }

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

  // Running the effects and scattering their forces, created particles and spins back
  // (VolumeEffectForces.cpp)
  std::vector<BeamT> run_effects(ForceGathering &G, const Element &element, bool per_copy, double step, const Frame &F,
                                 bool compact = false);
  void collect_created(ForceGathering &G, const std::vector<BeamT> &created, const Frame &F, bool turn);
  void apply_effects(ForceGathering &G, const Element &element, const Frame &F, bool turn, bool per_copy, double step,
                     double scale);
  void take_spins(ForceGathering &G, BeamT &owner, const Frame &F);
  void scatter_compact(ForceGathering &G, const Frame &F, bool per_copy, double step);
  void take_compact_spins(ForceGathering &G, BeamT &owner, const Frame &F);
  void keep_own_forces(const ForceGathering &G, std::valarray<MatrixNd> &own_forces, bool acted);

  // The sources of a wake seen at points along a curved path's stretches (VolumeSampledSources.cpp)
  bool gather_sampled_sources(ForceGathering &G, const Volume::Element_3d &entry, size_t e, const VolumePaths &paths,
                              double dt);
}
