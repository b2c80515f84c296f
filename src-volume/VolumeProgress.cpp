// Where each particle is along a line placed in a volume, for the regions that two stretches of
// the line share. An element without an aperture holds the whole slab between its faces; a line
// that bends back may run across that slab elsewhere (its entrance stretch through the matter at
// its end). A particle's own progress along the line decides which stretch it is on: it enters
// an element only across that element's entrance face, coming from the one before, as the
// lattice moves it (nearness to the paths, which cannot tell two crossing stretches apart, only
// places a particle where it is first seen). Also here: the check that refuses a line through
// the sector of one of its own bends.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <sstream>

#include "SBend.hh"
#include "Volume.hh"
#include "VolumePaths.hh"

namespace {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // [mm] and relative: one element's path ends on the next one's entrance (the rounding of the
  // placement frames' products along a line of many elements)
  constexpr double chain_gap = 1e-6, chain_gap_relative = 1e-12;
  constexpr double on_face = 1e-9;   // [mm] a path point this close to a face's plane lies on it
  constexpr int arc_pieces = 64;     // chords of a curved path looked at for a face crossing
  constexpr int faces_per_chunk = 64;  // faces one chord may cross (elements far shorter than a chunk)

  // The point of the element's own path at the distance s [mm] along it, volume axes [mm].
  Vector3d path_point(const PlacedElement &entry, double s, bool nominal)
  {
    return (nominal ? entry.nominal : entry.effective) * entry.element->path_point_at(s);
  }

  bool measured(const PlacedElement &entry)
  {
    return entry.element && entry.length_mm >= 0.0 && std::isfinite(entry.length_mm);
  }

  // Where the chord from r0 to r1 (volume axes [mm]) crosses the plane z = 0 of F in the sense
  // `sense` (+1: towards +z) at or after u_min along it, within `reach` [mm] of F's origin.
  bool crosses(const Frame &F, double reach, const Vector3d &r0, const Vector3d &r1, int sense, double u_min,
               double &u)
  {
    const Vector3d a = r0 / F, c = r1 / F;
    const bool across = sense > 0 ? (a[2] < 0.0 && c[2] >= 0.0) : (a[2] >= 0.0 && c[2] < 0.0);
    if (!across)
      return false;
    u = a[2] / (a[2] - c[2]);
    if (!(u >= u_min))
      return false;
    const Vector3d q = a + (c - a) * u;
    return std::hypot(q[0], q[1]) <= reach;
  }

  // [mm] The smallest distance from F's origin, across its plane z = 0, at which the path of the
  // element K crosses or touches that plane elsewhere than at the origin; +inf if nowhere.
  double plane_crossing(const Frame &F, const PlacedElement &K)
  {
    double nearest = inf;
    if (!measured(K))
      return nearest;
    const int pieces = K.element->has_curved_path() ? arc_pieces : 1;
    Vector3d p0 = path_point(K, 0.0, false) / F;
    for (int j = 0; j <= pieces; ++j) {
      const Vector3d p1 = j == 0 ? p0 : path_point(K, K.length_mm * double(j) / double(pieces), false) / F;
      const double off_origin = std::hypot(p1[0], p1[1]);
      if (std::fabs(p1[2]) <= on_face && off_origin > on_face)
        nearest = std::min(nearest, off_origin);
      if (j > 0 && ((p0[2] > on_face && p1[2] < -on_face) || (p0[2] < -on_face && p1[2] > on_face))) {
        const Vector3d q = p0 + (p1 - p0) * (p0[2] / (p0[2] - p1[2]));
        nearest = std::min(nearest, std::hypot(q[0], q[1]));
      }
      p0 = p1;
    }
    return nearest;
  }
}

namespace {
  // [mm] Where r (volume axes [mm]) lies against the element's path: across it (x, y) and along
  // it (z, from its entrance).
  Vector3d on_path_of(const PlacedElement &K, const Vector3d &r)
  {
    const Vector3d q = r / K.effective;
    return K.element->has_curved_path() ? q / K.element->path_frame_at(q) : q;
  }

  // Whether r (volume axes [mm]) lies past the end of the element's own path: beyond the plane
  // across its path's end.
  bool past_end(const PlacedElement &K, const Vector3d &r)
  {
    return measured(K) && on_path_of(K, r)[2] > K.length_mm + on_face;
  }

  // Whether the placed element after `e` in the volume's list follows it along one line: its
  // nominal entrance on the end of e's nominal path.
  bool followed(const Volume &volume, size_t e)
  {
    if (e + 1 >= volume.elements.size())
      return false;
    const PlacedElement &A = volume.elements[e], &B = volume.elements[e + 1];
    if (!measured(A) || !measured(B))
      return false;
    const Vector3d end = path_point(A, A.length_mm, true), entrance = B.nominal.get_origin();
    for (int j = 0; j < 3; ++j)
      if (!(std::fabs(end[j] - entrance[j]) <= chain_gap + chain_gap_relative * (std::fabs(end[j]) + std::fabs(entrance[j]))))
        return false;
    return true;
  }
}

void VolumePaths::find_chains(const Volume &volume)
{
  const size_t n = volume.elements.size();
  successor.assign(n, off_line);
  predecessor.assign(n, off_line);
  line_head.assign(n, 0);
  for (size_t e = 0; e < n; ++e) {
    if (e + 1 < n && followed(volume, e)) {
      successor[e] = int32_t(e + 1);
      predecessor[e + 1] = int32_t(e);
    }
    line_head[e] = predecessor[e] >= 0 ? line_head[size_t(predecessor[e])] : int32_t(e);
  }
  // A particle in an element crosses the next one's entrance face where it leaves it; the
  // element's own path may cross that plane elsewhere too (a bend of more than half a turn, on the
  // far side of its centre), as it may cross its own entrance plane: each face counts within half
  // the distance from its origin of such a crossing. Another stretch crossing the plane is no
  // matter: its particles look only at the faces of their own elements.
  face_reach.assign(n, inf);
  back_reach.assign(n, inf);
  for (size_t f = 0; f < n; ++f) {
    if (predecessor[f] >= 0)
      face_reach[f] = 0.5 * plane_crossing(volume.elements[f].effective, volume.elements[size_t(predecessor[f])]);
    if (predecessor[f] >= 0 || successor[f] >= 0)
      back_reach[f] = 0.5 * plane_crossing(volume.elements[f].effective, volume.elements[f]);
  }
}

int32_t VolumePaths::place_by_nearness(const Volume &volume, const Vector3d &r) const
{
  int32_t best = off_line;
  double best_across = inf;  // [mm]
  for (size_t e = 0; e < volume.elements.size(); ++e) {
    const PlacedElement &E = volume.elements[e];
    if ((predecessor[e] < 0 && successor[e] < 0) || !measured(E))
      continue;
    const Vector3d q = on_path_of(E, r);
    const double across = std::hypot(q[0], q[1]);  // [mm]
    if (q[2] >= -on_face && q[2] <= E.length_mm + on_face && across < best_across) {
      best = int32_t(e);
      best_across = across;
    }
  }
  return best;
}

void VolumePaths::follow_line(const Volume &volume, size_t b, size_t i, const Vector3d &r0, const Vector3d &r1)
{
  int32_t &k = progress[b][i];
  if (k == not_placed)
    k = place_by_nearness(volume, r0);
  passed_lo[b][i] = k;
  if (k < 0) {
    k = place_by_nearness(volume, r1);  // off the line so far: where it has come to
    return;
  }
  double u_last = 0.0, u = 0.0;
  for (int faces = 0; faces < faces_per_chunk; ++faces) {
    const int32_t next = successor[size_t(k)];
    if (next >= 0 && crosses(volume.elements[size_t(next)].effective, face_reach[size_t(next)], r0, r1, +1, u_last, u)) {
      k = next;
    } else if (predecessor[size_t(k)] >= 0 &&
               crosses(volume.elements[size_t(k)].effective, back_reach[size_t(k)], r0, r1, -1, u_last, u)) {
      k = predecessor[size_t(k)];
    } else {
      break;
    }
    u_last = u;
  }
  // Past the end of its line it has left it: a separate line placed after it, which no face
  // chains to this one, takes it where it comes to.
  if (successor[size_t(k)] < 0 && past_end(volume.elements[size_t(k)], r1))
    k = place_past_line(volume, k, r1);
}

int32_t VolumePaths::place_past_line(const Volume &volume, int32_t k, const Vector3d &r) const
{
  // [mm] across its own line's end, whose path it continues: a stretch of another line takes it
  // only as near as that (a line beside its way does not)
  auto across_of = [&](const PlacedElement &E) {
    const Vector3d q = on_path_of(E, r);
    return std::make_pair(q, std::hypot(q[0], q[1]));
  };
  int32_t best = k;
  double best_across = across_of(volume.elements[size_t(k)]).second;  // [mm]
  best_across += on_face + chain_gap_relative * best_across;
  for (size_t e = 0; e < volume.elements.size(); ++e) {
    const PlacedElement &E = volume.elements[e];
    if (line_head[e] == line_head[size_t(k)] || !measured(E) || !(E.length_mm > 0.0))
      continue;
    const auto [q, across] = across_of(E);
    if (q[2] >= -on_face && q[2] <= E.length_mm + on_face && across < best_across) {
      best = int32_t(e);
      best_across = across;
    }
  }
  return best;
}

int VolumePaths::progress_holds(size_t entry, size_t b, size_t i, bool over_chunk) const
{
  if (!with_progress || b >= progress.size() || i >= progress[b].size())
    return -1;
  const int32_t k = progress[b][i];
  if (k < 0)
    return -1;
  const int32_t first = over_chunk && passed_lo[b][i] >= 0 ? passed_lo[b][i] : k;
  // the elements it passed (a slab of several elements held by its first one)
  for (int32_t m = std::min(first, k); m <= std::max(first, k); ++m)
    if (size_t(m) < head.size() && head[size_t(m)] == entry)
      return 1;
  return 0;
}

bool VolumePaths::held_by_another(const Volume &volume, size_t entry, size_t b, size_t i, const Vector3d &r) const
{
  if (entry >= rivals.size() || rivals[entry].empty())
    return false;
  const int holds = progress_holds(entry, b, i, false);
  return holds >= 0 ? holds == 0 : held_by_another(volume, entry, r);
}

namespace {
  constexpr int stretch_pieces = 64;  // points looked at along each element of a line
  // A fringed bend's field acts where it reaches this share of the body's: its faces' logistic
  // profiles fall to it fringe_half_gaps half gaps past each face (e^-(pi d / g)), the reach its
  // neighbours' paths take through the face they share with it.
  constexpr double fringe_share = 1e-4;
  const double fringe_half_gaps = std::log(1.0 / fringe_share) / std::numbers::pi;
  constexpr double mm_per_m = 1e3;

  // [mm] How far past its faces the bend's field acts (0 for hard edges).
  double fringe_reach(const SBend &bend) { return fringe_half_gaps * mm_per_m * std::fabs(bend.get_hgap()); }

  // [T] The field of the bend's body: on its arc halfway along.
  double body_field(const PlacedElement &B)
  {
    const Vector3d r = B.element->path_point_at(0.5 * B.length_mm);  // the bend's frame [mm]
    const auto [E, Bf] = B.element->get_field(r[0], r[1], r[2], 0.0);
    return Quolvar::scaled_norm(Bf[0], Bf[1], Bf[2]);
  }

  // Whether the path of K, and all within `margin` [mm] of it, lies clear of the hard-edge bend
  // B's pole faces: on the outer side of either face of a bend of up to half a turn (its field
  // lies on the inner side of both), or of both faces of one past half a turn (on the inner side of
  // either). K's path lies within half its length of its middle; a sure answer before looking at
  // points one by one, so that a long line costs little.
  bool beyond_pole_faces(const PlacedElement &B, const PlacedElement &K, double margin)
  {
    const auto &bend = static_cast<const SBend &>(*B.element);
    constexpr double slack = 1e-6;  // [mm] and per mm of the sizes: the rounding of the frames
    const double radius = 0.5 * K.length_mm + margin + fringe_reach(bend);  // [mm]
    const Vector3d middle = path_point(K, 0.5 * K.length_mm, false) / B.effective;  // the bend's frame [mm]
    const double E1 = bend.get_E1(), E2 = bend.get_E2();
    const Frame exit = bend.get_s1();
    const Vector3d in_exit = middle / exit;
    // [mm] how far inside each face the middle stands, along the face's normal
    const double inside_entrance = -std::sin(E1) * middle[0] + std::cos(E1) * middle[2];
    const double inside_exit = -(std::sin(E2) * in_exit[0] + std::cos(E2) * in_exit[2]);
    const double clear = radius + slack * (1.0 + radius + std::hypot(middle[0], middle[1], middle[2]));
    const bool out_entrance = inside_entrance < -clear, out_exit = inside_exit < -clear;
    return std::fabs(bend.get_angle()) <= std::numbers::pi ? (out_entrance || out_exit) : (out_entrance && out_exit);
  }

  // Whether the field of the bend at `bend` acts on the path of the element at k (volume's list)
  // or within `margin` [mm] of it across, leaving out the points near where the line meets the
  // bend's faces (its neighbours' ends, a thin element's place there): within twice the margin, a
  // pole face turned by up to half a right angle takes in the offsets beside its own crossing. A
  // fringed bend's field acts where it reaches fringe_share of the body's; the path of an element
  // that starts or ends on one of its faces runs through that face's fringe, over its reach.
  bool field_on_path(const Volume &volume, size_t bend, size_t k, double margin)
  {
    const PlacedElement &B = volume.elements[bend], &K = volume.elements[k];
    if (beyond_pole_faces(B, K, margin))
      return false;
    const auto &sbend = static_cast<const SBend &>(*B.element);
    const double fringe = fringe_reach(sbend);                                    // [mm]
    const double least = fringe > 0.0 ? fringe_share * body_field(B) : 0.0;      // [T]
    const Vector3d faces[2] = {B.effective.get_origin(), path_point(B, B.length_mm, false)};  // [mm]
    const Vector3d ends[2] = {path_point(K, 0.0, false), path_point(K, K.length_mm, false)};  // [mm]
    auto gap_at = [&](const Vector3d &f) { return chain_gap + chain_gap_relative * std::hypot(f[0], f[1], f[2]); };
    auto on_a_face = [&](const Vector3d &r) {
      for (const Vector3d &f : faces) {
        bool shared = false;  // K starts or ends on this face
        for (const Vector3d &e : ends) {
          const Vector3d d = e - f;
          shared = shared || std::hypot(d[0], d[1], d[2]) <= gap_at(f);
        }
        const Vector3d d = r - f;
        if (std::hypot(d[0], d[1], d[2]) <= 2.0 * margin + gap_at(f) + (shared ? fringe : 0.0))
          return true;
      }
      return false;
    };
    auto acts_at = [&](const Vector3d &r) {
      if (least == 0.0)
        return field_acts_at(*B.element, r, 0.0);
      const auto [E, Bf] = B.element->get_field(r[0], r[1], r[2], 0.0);
      return !(Quolvar::scaled_norm(Bf[0], Bf[1], Bf[2]) < least);
    };
    for (int j = 0; j <= stretch_pieces; ++j) {
      const double s = K.length_mm * double(j) / double(stretch_pieces);  // [mm]
      const Vector3d on = K.element->path_point_at(s);                   // K's entrance frame
      if (on_a_face(K.effective * on))
        continue;
      const Frame along = K.element->has_curved_path() ? K.element->path_frame_at(on) : Frame();
      const Vector3d x_axis = along.get_rotation() * Vector3d(1.0, 0.0, 0.0),
                     y_axis = along.get_rotation() * Vector3d(0.0, 1.0, 0.0);
      for (const Vector3d &off : {Vector3d(0.0, 0.0, 0.0), x_axis * margin, x_axis * -margin, y_axis * margin,
                                  y_axis * -margin}) {
        const Vector3d r = (K.effective * (on + off)) / B.effective;  // the bend's frame [mm]
        if (acts_at(r))
          return true;
      }
    }
    return false;
  }
}

std::string bend_field_across_line(const Volume &volume, const BeamT &beam, const Frame &start)
{
  // [mm] the farthest across from the start plane's origin of the particles standing on it
  constexpr double on_plane = 1e-9;  // [mm] and per mm of the coordinates
  double margin = 0.0;
  for (const auto &bunch : beam)
    for (const ParticleT &p : bunch.get_particles()) {
      const Vector3d r = Vector3d(p.X, p.Y, p.Z) / start;
      if (p.is_valid() && std::fabs(r[2]) <= on_plane * (1.0 + std::fabs(p.X) + std::fabs(p.Y) + std::fabs(p.Z)))
        margin = std::max(margin, std::hypot(r[0], r[1]));
    }
  const size_t n = volume.elements.size();
  // the first element of each one's line
  std::vector<size_t> line_start(n);
  for (size_t e = 0; e < n; ++e)
    line_start[e] = e > 0 && followed(volume, e - 1) ? line_start[e - 1] : e;
  for (size_t e = 0; e < n; ++e) {
    const PlacedElement &B = volume.elements[e];
    const auto *bend = dynamic_cast<const SBend *>(B.element.get());
    // a hard-edge bend's field stops on its pole faces, where its neighbours' paths meet it; a
    // fringed one's a few half gaps past them
    if (!bend || !B.boundless || !measured(B))
      continue;
    for (size_t k = line_start[e]; k < n && line_start[k] == line_start[e]; ++k) {
      // (an element of length 0 is no stretch of the line: those beside it are)
      if (k == e || !measured(volume.elements[k]) || !(volume.elements[k].length_mm > 0.0) ||
          !field_on_path(volume, e, k, margin))
        continue;
      std::ostringstream said;
      said << "the field of element " << e << " ('" << bend->get_name() << "'), a bend of " << bend->get_angle()
           << " rad, acts on the path of element " << k << " ('" << volume.elements[k].element->get_name()
           << "') of the same line";
      if (margin > 0.0)
        said << " or within " << margin << " mm of it (the beam's reach on the plane it starts from)";
      said << ", which the lattice keeps out of it";
      return said.str();
    }
  }
  return {};
}
