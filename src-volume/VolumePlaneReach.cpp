// How far across each boundary plane of a volume the plane counts. A line bent past a right angle
// can run behind its own entrance plane, or beyond its exit plane, elsewhere than at its ends (past
// half a turn its later elements lie behind its entrance); there the whole planes would take a
// particle on its way along the line for one that has left. Each such plane then counts only
// within half the smallest distance from its origin, across the plane, at which the reference path
// of a chain of placed elements lies behind the entrance plane after having run between the planes
// (or beyond the exit plane before running between them again), or deeper on its outer side than
// the path goes there (a particle that crossed the plane within its reach and has moved far
// across by the time it is looked at is still found). A plane that no path comes back to counts
// whole, so that straight and gently bent lines are tracked as they always were.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "SBend.hh"
#include "VolumeTracking.hh"
#include "messages.hh"

namespace {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double on_plane = 1e-9;      // [mm] a path point this close to a plane lies on it
  constexpr double arc_step = 1e-2;      // [rad] chords of an arc: its sagitta is 1.25e-5 of the radius
  constexpr int straight_pieces = 4;     // chords of a straight element (its path is one)

  // The reference path of one placed element, in the volume's frame: its entrance, points along
  // it, its exit (the arc of a bend, turning towards -x of its frame by its angle).
  void append_path(const Volume::Element_3d &entry, std::vector<Vector3d> &points)
  {
    const Frame &N = entry.nominal;
    const double L = entry.length_mm;  // [mm]
    double angle = 0.0;
    if (auto bend = dynamic_cast<const SBend *>(entry.element.get()))
      angle = bend->get_angle();
    if (!std::isfinite(L) || !std::isfinite(angle))
      return;
    const int n = angle != 0.0 ? std::max(straight_pieces, int(std::ceil(std::fabs(angle) / arc_step))) : straight_pieces;
    for (int k = points.empty() ? 0 : 1; k <= n; ++k) {
      const double u = double(k) / n;
      Vector3d local(0.0, 0.0, u * L);
      if (angle != 0.0 && L != 0.0) {
        const double rho = L / angle, phi = u * angle;
        local = Vector3d(-rho * (1.0 - std::cos(phi)), 0.0, rho * std::sin(phi));
      }
      points.push_back(N * local);
    }
  }

  // The smallest distance from the plane's axis (across the plane) of the part of the chord from
  // a to b on the plane's outer side (z * outer > 0, outer +1 beyond the exit plane, -1 behind the
  // entrance plane), +inf when no part of it lies there; `depth` [mm] rises to the chord's
  // deepest point there.
  double outer_distance(const Frame &F, double outer, const Vector3d &a, const Vector3d &b, double &depth)
  {
    Vector3d p = a / F, q = b / F;
    const double zp = outer * p[2], zq = outer * q[2];
    if (!(zp > on_plane) && !(zq > on_plane))
      return inf;
    depth = std::max({depth, zp, zq});
    // clip the chord to the outer side
    if (zp < 0.0)
      p = p + (q - p) * (zp / (zp - zq));
    else if (zq < 0.0)
      q = q + (p - q) * (zq / (zq - zp));
    // the nearest point to the axis of the chord's shadow on the plane
    const double dx = q[0] - p[0], dy = q[1] - p[1], d2 = dx * dx + dy * dy;
    double s = d2 > 0.0 ? -(p[0] * dx + p[1] * dy) / d2 : 0.0;
    s = std::clamp(s, 0.0, 1.0);
    return std::hypot(p[0] + s * dx, p[1] + s * dy);
  }

  bool strictly_between(const Volume &V, const Vector3d &r)
  {
    return (r / V.s0)[2] > on_plane && (r / V.s1)[2] < -on_plane;
  }

  // The reference paths of the volume's lines: runs of entries each of which starts where the one
  // before it ends, as points along them.
  std::vector<std::vector<Vector3d>> reference_chains(const Volume &V)
  {
    std::vector<std::vector<Vector3d>> chains;
    for (const auto &entry : V.elements) {
      if (!entry.element)
        continue;
      bool joined = !chains.empty() && !chains.back().empty();
      if (joined) {
        const Vector3d d = entry.nominal.origin - chains.back().back();
        joined = Quolvar::scaled_norm(d[0], d[1], d[2]) <= on_plane;
      }
      if (!joined)
        chains.emplace_back();
      append_path(entry, chains.back());
    }
    return chains;
  }
}

void volume_tracking::plane_reaches(const Volume &V, PlaneReach &reach0, PlaneReach &reach1)
{
  reach0 = reach1 = PlaneReach();
  const std::vector<std::vector<Vector3d>> chains = reference_chains(V);
  double nearest0 = inf, nearest1 = inf, depth0 = 0.0, depth1 = 0.0;  // [mm]
  for (const auto &points : chains) {
    const size_t n = points.size();
    bool seen = false;  // the path has run between the planes
    for (size_t k = 0; k + 1 < n; ++k) {
      seen = seen || strictly_between(V, points[k]);
      if (seen)
        nearest0 = std::min(nearest0, outer_distance(V.s0, -1.0, points[k], points[k + 1], depth0));
    }
    seen = false;  // going back along the path
    for (size_t k = n; k-- > 1;) {
      seen = seen || strictly_between(V, points[k]);
      if (seen)
        nearest1 = std::min(nearest1, outer_distance(V.s1, +1.0, points[k - 1], points[k], depth1));
    }
  }
  // the margins: half the nearest distance, across and in depth
  if (nearest0 < inf)
    reach0.across = 0.5 * nearest0, reach0.depth = depth0 + 0.5 * nearest0;
  if (nearest1 < inf)
    reach1.across = 0.5 * nearest1, reach1.depth = depth1 + 0.5 * nearest1;
}

bool volume_tracking::line_ends_where_it_starts(const Volume &V)
{
  auto near = [](const Vector3d &a, const Vector3d &b) {
    const Vector3d d = a - b;
    return Quolvar::scaled_norm(d[0], d[1], d[2]) <= on_plane;
  };
  for (const auto &points : reference_chains(V)) {
    if (points.size() < 2 || !near(points.front(), V.s0.origin) || !near(points.back(), V.s1.origin))
      continue;
    for (const Vector3d &p : points)
      if (!near(p, points.front()))
        return true;  // a path of some length from s0's origin round to s1's
  }
  return false;
}

// No step is longer than half a plane's reach across (VolumeTracker::schedule_phase): a path that
// runs on a plane's outer side at (or next to) the plane's origin, away from its ends (the entrance
// drifts of a line bent to about three quarters of a turn, which its exit plane cuts), leaves no
// step that could tell a particle leaving through the plane from one on its way along the line.
bool volume_tracking::plane_reaches_refused(const PlaneReach &reach0, const PlaneReach &reach1, double L_ref)
{
  constexpr double max_watch_steps = 16777216.0;  // 2^24 steps of half the reach across L_ref
  const bool exit = reach1.across < reach0.across;
  const double across = exit ? reach1.across : reach0.across;  // [mm]
  if (!(across < inf) || 0.5 * across * max_watch_steps >= L_ref)
    return false;
  Quolvar::error(Quolvar::ErrorKind::Argument)
      << "Volume::track(): the reference path of the line placed in the volume runs "
      << (exit ? "beyond the exit plane s1" : "behind the entrance plane s0") << " within " << 2.0 * across
      << " mm of the plane's origin, across it, away from its end (a line bent past a right angle): telling a "
         "particle that leaves through the plane from one on its way along the line would take steps of "
      << 0.5 * across << " mm/c, more than 2^24 across the volume's " << L_ref
      << " mm; move the plane (set_s0, set_s1) or the line clear of the path; tracking isn't performed\n";
  return true;
}

PlaneReach volume_tracking::screen_reach(const Volume &V, const Frame &F)
{
  double nearest = inf, depth = 0.0;  // [mm]
  for (const auto &points : reference_chains(V)) {
    // the screen stands at a point of the path (a joint of two elements)
    size_t at = points.size();
    for (size_t k = 0; k < points.size() && at == points.size(); ++k) {
      const Vector3d d = points[k] - F.origin;
      if (Quolvar::scaled_norm(d[0], d[1], d[2]) <= on_plane)
        at = k;
    }
    if (at == points.size())
      continue;
    // behind the plane after the screen, beyond it before
    for (size_t k = 0; k + 1 < points.size(); ++k)
      nearest = std::min(nearest, outer_distance(F, k >= at ? -1.0 : +1.0, points[k], points[k + 1], depth));
  }
  PlaneReach reach;
  if (nearest < inf)
    reach.across = 0.5 * nearest, reach.depth = depth + 0.5 * nearest;
  return reach;
}

// Along the lines that turn, the straight axis from s0 to s1 no longer follows the fields the
// particles meet (past a right angle it can miss a bend altogether): the step that resolves the
// fields samples their reference paths as well, at points spread evenly over them (at most
// `max_samples`, one per mm where they are shorter), each with the direction across the path in
// its bending plane.
void volume_tracking::turning_path_samples(const Volume &V, size_t max_samples, std::vector<PathSample> &samples)
{
  samples.clear();
  struct Piece {
    const Volume::Element_3d *entry;
    double angle;
  };
  std::vector<std::vector<Piece>> chains;
  std::vector<bool> turns;
  Vector3d end;
  for (const auto &entry : V.elements) {
    if (!entry.element || !std::isfinite(entry.length_mm))
      continue;
    double angle = 0.0;
    if (auto bend = dynamic_cast<const SBend *>(entry.element.get()))
      angle = bend->get_angle();
    if (!std::isfinite(angle))
      continue;
    const Vector3d d = entry.nominal.origin - end;
    if (chains.empty() || Quolvar::scaled_norm(d[0], d[1], d[2]) > on_plane)
      chains.emplace_back(), turns.push_back(false);
    chains.back().push_back({&entry, angle});
    turns.back() = turns.back() || (angle != 0.0 && entry.length_mm != 0.0);
    Vector3d local(0.0, 0.0, entry.length_mm);
    if (angle != 0.0 && entry.length_mm != 0.0) {
      const double rho = entry.length_mm / angle;
      local = Vector3d(-rho * (1.0 - std::cos(angle)), 0.0, rho * std::sin(angle));
    }
    end = entry.nominal * local;
  }
  double total = 0.0;  // [mm] of the paths that turn
  for (size_t c = 0; c < chains.size(); ++c)
    if (turns[c])
      for (const Piece &piece : chains[c])
        total += piece.entry->length_mm;
  if (!(total > 0.0))
    return;
  const double per_mm = std::min(1.0, double(max_samples) / total);
  for (size_t c = 0; c < chains.size(); ++c) {
    if (!turns[c])
      continue;
    for (const Piece &piece : chains[c]) {
      const double L = piece.entry->length_mm;
      const int n = std::max(1, int(std::ceil(L * per_mm)));
      const Frame &N = piece.entry->nominal;
      for (int k = 0; k <= n; ++k) {
        const double u = double(k) / n;
        Vector3d local(0.0, 0.0, u * L), across(1.0, 0.0, 0.0);
        if (piece.angle != 0.0 && L != 0.0) {
          const double rho = L / piece.angle, phi = u * piece.angle;
          local = Vector3d(-rho * (1.0 - std::cos(phi)), 0.0, rho * std::sin(phi));
          across = Vector3d(std::cos(phi), 0.0, std::sin(phi));
        }
        samples.push_back({N * local, N.rotation * across});
      }
    }
  }
}
