#include "VolumePaths.hh"

#include <algorithm>
#include <cmath>

#include "Aperture.hh"
#include "Quolvar.hh"
#include "Volume.hh"
#include "parallel_for.hh"

namespace {
  constexpr int edge_bisections = 48;  // halvings of the stretch that holds an aperture edge
}

double chord_inside(const Vector3d &a, const Vector3d &b, double length_mm, bool boundless, const Aperture &aperture,
                    Vector3d &middle)
{
  const Vector3d d = b - a;
  double u0 = 0.0, u1 = 1.0;
  if (!boundless) {  // between the faces, 0 <= z <= length
    if (d[2] == 0.0) {
      if (!(a[2] >= 0.0 && a[2] <= length_mm))
        return 0.0;
    } else {
      double ua = -a[2] / d[2], ub = (length_mm - a[2]) / d[2];
      if (ua > ub)
        std::swap(ua, ub);
      u0 = std::max(u0, ua);
      u1 = std::min(u1, ub);
      if (!(u1 >= u0))
        return 0.0;
    }
  }
  auto at = [&](double u) { return a + d * u; };
  auto in = [&](double u) {
    const Vector3d r = at(u);
    return aperture.is_point_inside_aperture(r[0], r[1]);
  };
  // The apertures are convex: the inside of the chord is one stretch, whose ends are found by
  // halving from a point inside towards one outside.
  auto edge = [&](double out, double inside) {
    for (int k = 0; k < edge_bisections; ++k) {
      const double m = 0.5 * (out + inside);
      (in(m) ? inside : out) = m;
    }
    return inside;
  };
  const bool in0 = in(u0), in1 = in(u1);
  if (!in0 || !in1) {
    const double um = 0.5 * (u0 + u1);
    if (!in0 && !in1) {
      if (!in(um))
        return 0.0;  // both ends and the middle outside: a graze too short to count
      u0 = edge(u0, um);
      u1 = edge(u1, um);
    } else if (!in0) {
      u0 = edge(u0, u1);
    } else {
      u1 = edge(u1, u0);
    }
  }
  middle = at(0.5 * (u0 + u1));
  return u1 - u0;
}

void VolumePaths::reset(const Volume &volume, const BeamT &beam, bool with_kicks)
{
  per_entry.clear();
  start.clear();
  active = false;
  if (!with_kicks)
    return;
  per_entry.resize(volume.elements.size());
  for (size_t e = 0; e < volume.elements.size(); ++e) {
    const auto &entry = volume.elements[e];
    if (!entry.element || entry.element->collective_effects.empty())
      continue;
    active = true;
    per_entry[e].resize(beam.size());
    for (size_t b = 0; b < beam.size(); ++b)
      per_entry[e][b].assign(beam[b].size(), Share());
  }
  if (!active) {
    per_entry.clear();
    return;
  }
  start.resize(beam.size());
}

void VolumePaths::begin_chunk(const BeamT &beam, bool on_caller)
{
  if (!active)
    return;
  for (size_t b = 0; b < beam.size() && b < start.size(); ++b) {
    const auto &particles = beam[b].get_particles();
    start[b].resize(particles.size());
    run_over(on_caller, particles.size(), [&](size_t, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i)
        start[b][i] = Vector3d(particles[i].X, particles[i].Y, particles[i].Z);
    });
  }
}

void VolumePaths::end_chunk(const Volume &volume, const BeamT &beam, double t_start, double t_end, bool on_caller)
{
  if (!active)
    return;
  const bool backward = t_end < t_start;
  for (size_t b = 0; b < beam.size() && b < start.size(); ++b) {
    const auto &particles = beam[b].get_particles();
    const size_t n = std::min(particles.size(), start[b].size());
    run_over(on_caller, n, [&](size_t, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) {
        const ParticleT &p = particles[i];
        if (!p.is_valid())
          continue;
        // the particle's own time of flight in the chunk: its existence window clipped to it
        const double from = std::max(p.t0, backward ? t_end : t_start);
        const double to = std::min(p.t1, backward ? t_start : t_end);
        if (!(to > from))
          continue;
        const double flight = backward ? from - to : to - from;  // [mm/c] signed like the step
        const Vector3d r0 = start[b][i], r1(p.X, p.Y, p.Z);
        for (size_t e = 0; e < per_entry.size(); ++e) {
          if (per_entry[e].empty())
            continue;
          const auto &entry = volume.elements[e];
          const Frame &F = entry.effective;
          Vector3d middle;
          const double part = chord_inside(r0 / F, r1 / F, entry.length_mm, entry.boundless, entry.element->aperture, middle);
          if (!(part > 0.0))
            continue;
          Share &s = per_entry[e][b][i];
          s.time += part == 1.0 ? flight : part * flight;
          s.where = middle;
        }
      }
    });
  }
}

double VolumePaths::time_inside(size_t b, size_t i) const
{
  double sum = 0.0;
  if (!active)
    return sum;
  for (const auto &per_bunch : per_entry)
    if (b < per_bunch.size() && i < per_bunch[b].size())
      sum += per_bunch[b][i].time;
  return sum;
}

double VolumePaths::time_inside_along(const Volume &volume, const Vector3d &a, const Vector3d &b, double flight) const
{
  double sum = 0.0;
  if (!active)
    return sum;
  for (size_t e = 0; e < per_entry.size() && e < volume.elements.size(); ++e) {
    if (per_entry[e].empty())
      continue;
    const auto &entry = volume.elements[e];
    const Frame &F = entry.effective;
    Vector3d middle;
    const double part = chord_inside(a / F, b / F, entry.length_mm, entry.boundless, entry.element->aperture, middle);
    if (part > 0.0)
      sum += part * flight;
  }
  return sum;
}

void VolumePaths::clear_times()
{
  for (auto &per_bunch : per_entry)
    for (auto &shares : per_bunch)
      for (Share &s : shares)
        s.time = 0.0;
}

void VolumePaths::reindex(size_t b, const std::vector<size_t> &map, size_t old_size)
{
  if (!active)
    return;
  for (auto &per_bunch : per_entry) {
    if (b >= per_bunch.size())
      continue;
    std::vector<Share> &shares = per_bunch[b];
    std::vector<Share> fresh(map.size());
    for (size_t i = 0; i < map.size(); ++i)
      if (map[i] < old_size && map[i] < shares.size())
        fresh[i] = shares[map[i]];
    shares.swap(fresh);
  }
}

void VolumePaths::extend(size_t b, size_t n)
{
  if (!active)
    return;
  for (auto &per_bunch : per_entry)
    if (b < per_bunch.size())
      per_bunch[b].resize(n);
}
