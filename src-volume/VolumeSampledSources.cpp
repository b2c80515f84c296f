// The sources of a wake inside an element whose path curves, seen at points of the stretches the
// particles spent inside since the previous kick, as the kicks along the arc of the s-based
// tracker see them.
#include <algorithm>
#include <cmath>

#include "Quolvar.hh"
#include "VolumeForceGathering.hh"
#include "VolumePaths.hh"
#include "VolumeSourceTracks.hh"
#include "VolumeTracking.hh"
#include "parallel_for.hh"

namespace volume_gathering {
namespace {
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
}
