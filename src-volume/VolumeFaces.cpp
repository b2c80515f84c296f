#include "VolumeFaces.hh"

#include <algorithm>
#include <cmath>
#include <utility>

#include "Element.hh"
#include "FaceKick.hh"
#include "FaceSpin.hh"
#include "MagnetPush.hh"
#include "Particle.hh"
#include "Quolvar.hh"
#include "VolumePush.hh"

namespace {
  // Where z [mm] lies along a box of length L: 0 below, 1 inside, 2 beyond.
  int side_of(double z, double L) { return int(z >= 0.0) + int(z >= L); }

  // Whether the momentum P [MeV/c] is the outcome of the kicks g (within a quarter of their sum:
  // the particle's own motion over the face gap changes it by far less).
  bool outcome_of(const FieldBoxes::FaceKicks &g, const Vector3d &P)
  {
    const Vector3d after(g.after[0], g.after[1], g.after[2]), before(g.before[0], g.before[1], g.before[2]);
    return !g.faces.empty() && norm(P - after) <= 0.25 * norm(after - before);
  }
}

namespace volume_faces {
  bool Face::admits(const double y[]) const
  {
    if (!b.aperture)
      return true;
    const Vector3d r = volume_push::to_frame(b.frame, y[0], y[1], y[2]);
    return b.aperture->is_point_inside_aperture(r[0], r[1]) || (b.element && beside_element(*b.element, r));
  }

  bool Face::in_plane(const Frame &F) const
  {
    constexpr double parallel = 1e-12;  // 1 - |cos| of the angle between the normals
    const Vector3d axis(b.axis[0], b.axis[1], b.axis[2]);
    const Vector3d c = Vector3d(b.origin[0], b.origin[1], b.origin[2]) + at * axis;
    const double z = (c / F)[2];  // [mm]
    const double scale = std::fabs(c[0]) + std::fabs(c[1]) + std::fabs(c[2]) + b.length;
    return std::fabs(std::fabs(dot(axis, F.get_nz())) - 1.0) <= parallel &&
           std::fabs(z) <= face_gap + 8.0 * std::numeric_limits<double>::epsilon() * scale;
  }

  bool Face::emitted_here(FieldBoxes &fb, double t, bool standing) const
  {
    auto it = std::find(fb.emitted_on.begin(), fb.emitted_on.end(), std::make_pair(k, at));
    if (standing && t == fb.emerges_at && it == fb.emitted_on.end()) {
      fb.emitted_on.emplace_back(k, at);
      return true;
    }
    if (it != fb.emitted_on.end() && !standing) {
      fb.emitted_on.erase(it);
      return false;
    }
    return it != fb.emitted_on.end() || t == fb.emerges_at;
  }

  bool Face::map_across(FieldBoxes &fb, double y[], double s, double t, double u, double gap) const
  {
    if (b.thin)
      return thin_map_across(fb, y, s, t, u, gap);
    if (b.pole_face) {
      if (within_extent(Vector3d(y[0], y[1], y[2])))
        pole_face_kick(fb, y, s, t, u, gap);
      return true;
    }
    if (!emitted_here(fb, t, true))
      kick_across(fb, y, s, t, u, gap);
    return true;
  }

  // Whether the face gave its kick at this crossing point already (the state y at t is their
  // outcome, stepped from once more); otherwise a new crossing point begins with y's momentum.
  // A thin element's box has one plane: any face of it counts.
  bool Face::given_already(FieldBoxes &fb, const double y[], double t, double u, double gap) const
  {
    FieldBoxes::FaceKicks &g = fb.kicks;
    if (std::fabs(t - g.t) <= 2.0 * gap / std::fabs(u) && outcome_of(g, Vector3d(y[3], y[4], y[5]))) {
      for (const auto &f : g.faces)
        if (f.first == k && (b.thin || f.second == at))
          return true;
    } else {
      g.faces.clear();
      g.t = t;
      for (int c = 0; c < 3; ++c)
        g.before[c] = y[3 + c], g.spin_before[c] = y[7 + c];
    }
    return false;
  }

  // The thin map of the face fields.
  void Face::kick_across(FieldBoxes &fb, double y[], double s, double t, double u, double gap) const
  {
    if (given_already(fb, y, t, u, gap))
      return;
    const Vector3d P(y[3], y[4], y[5]);
    double Ez = 0.0, Bz = 0.0;  // [V/m], [T]
    b.face_fields->face_fields(at != 0.0, t, Ez, Bz);
    if (Ez == 0.0 && Bz == 0.0)
      return;
    const Vector3d x = volume_push::to_frame(b.frame, y[0], y[1], y[2]);
    const bool unturned = volume_push::unturned(b.frame.rotation);
    Vector3d p = unturned ? P : P / b.frame.rotation;
    // magnetic: the step from the side left to the side entered, as the integration goes (its
    // inverse backward in time); electric: the step from z < face to z > face, inverted backward
    const bool entering = (u > 0.0) == (at == 0.0);
    const double dBz = entering ? Bz : -Bz;
    const double dEz = s * (at == 0.0 ? Ez : -Ez);
    if (std::isnan(fb.G)) {
      face_kick::apply(x[0], x[1], dEz, dBz, fb.mass, fb.Q, p[0], p[1], p[2]);
    } else {
      const Vector3d S0(y[7], y[8], y[9]);
      Vector3d S = unturned ? S0 : S0 / b.frame.rotation;
      face_spin::apply(x[0], x[1], dEz, dBz, fb.mass, fb.Q, fb.G, p[0], p[1], p[2], S[0], S[1], S[2]);
      const Vector3d S1 = unturned ? S : volume_push::turned(b.frame.rotation, S);
      y[7] = S1[0], y[8] = S1[1], y[9] = S1[2];
    }
    const Vector3d q = volume_push::turned(b.frame.rotation, p);
    FieldBoxes::FaceKicks &g = fb.kicks;
    g.faces.emplace_back(k, at);
    for (int c = 0; c < 3; ++c)
      g.after[c] = q[c], y[3 + c] = q[c], g.spin_after[c] = y[7 + c];
  }

  // A hard-edge pole face's thin fringe: the field along `up` jumps by J across the plane, and off
  // the mid plane curl B = 0 gives it the normal component h J delta(n) (h the height above the
  // mid plane, n along the axis). A particle crossing the plane takes the impulse
  // Q h J (v x n) / |v . n| (v its direction): the vertical edge focusing of a face crossed at the
  // angle a to its normal (-Q h J tan a, whether a is the face's own angle or the particle's slope,
  // as the lattice's face map gives it, -H tan(E') y), and the in-plane companion of a vertical
  // slope. The impulse is a turn of the momentum about n by -Q h J / |P . n|, which keeps |P|
  // and P . n: taken as that turn, the map is undone exactly by the opposite turn backward in time.
  void Face::pole_face_kick(FieldBoxes &fb, double y[], double s, double t, double u, double gap) const
  {
    if (given_already(fb, y, t, u, gap))
      return;
    constexpr double MeV_per_T_mm = 299.792458e-3;  // [MeV/c per e T mm]
    const Vector3d P(y[3], y[4], y[5]);
    const Vector3d n(b.axis[0], b.axis[1], b.axis[2]);
    const Vector3d up(b.extent.up[0], b.extent.up[1], b.extent.up[2]);
    const double pn = dot(P, n);  // [MeV/c]
    if (pn == 0.0)
      return;
    const double h = dot(Vector3d(y[0] - b.origin[0], y[1] - b.origin[1], y[2] - b.origin[2]), up);  // [mm]
    const double turn = -s * fb.Q * MeV_per_T_mm * h * b.field_jump / std::fabs(pn);  // [rad]
    const Vector3d across = P - pn * n;
    const Vector3d r = pn * n + std::cos(turn) * across + std::sin(turn) * cross(n, across);
    if (!std::isnan(fb.G)) {
      // the spin turns as the lattice's face turns it, for a kick across the face's normal: in
      // the face's right-handed axes (up x n, up, n)
      const Vector3d a = cross(up, n);
      auto in_face = [&](const Vector3d &V) { return StaticVector<3>(dot(V, a), dot(V, up), dot(V, n)); };
      const StaticVector<3> phi = MagnetPush::magnetic_kick_turn(fb.G, fb.mass, in_face(P), in_face(r));
      const Vector3d turn_lab = phi[0] * a + phi[1] * up + phi[2] * n;
      MagnetPush::turn_spin(y[7], y[8], y[9], StaticVector<3>(turn_lab[0], turn_lab[1], turn_lab[2]));
    }
    FieldBoxes::FaceKicks &g = fb.kicks;
    g.faces.emplace_back(k, at);
    for (int c = 0; c < 3; ++c)
      g.after[c] = r[c], y[3 + c] = r[c], g.spin_after[c] = y[7 + c];
  }

  // The map of the thin element, as the s-based tracker applies it to a particle moving along
  // the element's axis (its inverse going back in time), in the element's frame. A particle
  // moving against the axis crosses the same integrated field along a path of the opposite
  // direction: seen in the mirror z -> -z it moves along the axis through the mirrored field
  // (B_perp and E_z reversed, B_z and E_perp kept), and a thin element's field enters its map
  // through the integral of q (E + v x B) along the path alone, so the mirrored crossing is the
  // element's map of the reversed field, its inverse (a magnetic kick reverses with v x B, an
  // electric gap's energy change with E . v).
  bool Face::thin_map_across(FieldBoxes &fb, double y[], double s, double t, double u, double gap) const
  {
    if (given_already(fb, y, t, u, gap))
      return true;
    const Vector3d P(y[3], y[4], y[5]);
    const Vector3d x = volume_push::to_frame(b.frame, y[0], y[1], y[2]);
    const Vector3d p = volume_push::unturned(b.frame.rotation) ? P : P / b.frame.rotation;
    if (p[2] == 0.0 || !std::isfinite(p[2]))
      return true;  // along the plane: no path across it
    const bool against = p[2] < 0.0;
    const double pz_along = std::fabs(p[2]);  // [MeV/c] in the mirror for a particle moving against the axis
    constexpr double mrad_per_rad = 1e3;
    Particle q;
    q.mass = fb.mass, q.Q = fb.Q, q.N = 1.0;
    q.x = x[0], q.y = x[1], q.t = t;
    q.xp = mrad_per_rad * p[0] / pz_along, q.yp = mrad_per_rad * p[1] / pz_along;
    q.Pc = Quolvar::scaled_norm(p[0], p[1], p[2]);
    // the spin in the element's axes (seen in the mirror, an axial vector: (-Sx, -Sy, Sz))
    const bool spin = !std::isnan(fb.G);
    if (spin) {
      const Vector3d S0(y[7], y[8], y[9]);
      const Vector3d S = volume_push::unturned(b.frame.rotation) ? S0 : S0 / b.frame.rotation;
      q.anomalous_magnetic_moment = fb.G;
      q.Sx = against ? -S[0] : S[0], q.Sy = against ? -S[1] : S[1], q.Sz = S[2];
    }
    b.thin->thin_map(q, (s < 0.0) != against);
    if (!q.is_valid() || !(q.Pc > 0.0))
      return false;
    // the direction of the slopes, the size of the momentum; back out of the mirror
    const double pz = q.Pc / Quolvar::scaled_norm(1.0, q.xp / mrad_per_rad, q.yp / mrad_per_rad);
    const Vector3d r = volume_push::turned(
        b.frame.rotation, Vector3d(pz * q.xp / mrad_per_rad, pz * q.yp / mrad_per_rad, against ? -pz : pz));
    if (spin) {
      const Vector3d S(against ? -q.Sx : q.Sx, against ? -q.Sy : q.Sy, q.Sz);
      const Vector3d S1 = volume_push::unturned(b.frame.rotation) ? S : volume_push::turned(b.frame.rotation, S);
      y[7] = S1[0], y[8] = S1[1], y[9] = S1[2];
    }
    FieldBoxes::FaceKicks &g = fb.kicks;
    g.faces.emplace_back(k, 0.0);
    for (int c = 0; c < 3; ++c)
      g.after[c] = r[c], y[3 + c] = r[c], g.spin_after[c] = y[7 + c];
    return true;
  }

  void settle_face_kick(FieldBoxes &fb, double y[])
  {
    FieldBoxes::FaceKicks &g = fb.kicks;
    if (g.faces.empty())
      return;
    const FieldBoxes::Box &b = fb.boxes[g.faces.front().first];
    const double z = along(b, y);
    if (std::fabs(z - g.faces.front().second) <= gap_at(b, z, y) && outcome_of(g, Vector3d(y[3], y[4], y[5])))
      for (int c = 0; c < 3; ++c) {
        y[3 + c] -= g.after[c] - g.before[c];
        if (!std::isnan(fb.G))
          y[7 + c] -= g.spin_after[c] - g.spin_before[c];
      }
    g.faces.clear();
  }
}

// ---------------------------------------------------------------------------------------------
// the faces as the drivers and the pushes ask about them (VolumeStepControl.hh)

using namespace volume_faces;

void kick_on_plane(FieldBoxes &fb, const Frame &F, double y[], double t, double sign)
{
  const double E = volume_push::energy<false>(fb.mass, y[3], y[4], y[5]);  // [MeV]
  const Vector3d v = Vector3d(y[3], y[4], y[5]) / E;                       // [c]
  for (size_t k = 0; k < fb.boxes.size(); ++k) {
    const FieldBoxes::Box &b = fb.boxes[k];
    if (!b.face_fields && !b.thin && b.field_jump == 0.0)
      continue;
    const double u = sign * dot(v, b.axis);  // [mm per mm/c]
    const double gap = gap_at(b, along(b, y), y);
    for (const double at : {0.0, b.length}) {
      const Face face{b, k, at};
      if (u != 0.0 && face.in_plane(F))
        face.map_across(fb, y, sign, t, u, gap);
    }
  }
}

void settle_face_kicks(FieldBoxes &fb, double y[]) { settle_face_kick(fb, y); }

namespace {
  // Whether the point a [mm] lies on a face of the box (within the gap, whatever the extent).
  bool on_plane_of_face(const FieldBoxes::Box &box, const double a[3])
  {
    const double z = along(box, a), gap = gap_at(box, z, a);
    return std::fabs(z) <= gap || std::fabs(z - box.length) <= gap;
  }
}

bool on_face_with_fields(const FieldBoxes &fb, const double a[3])
{
  return std::any_of(fb.boxes.begin(), fb.boxes.end(),
                     [a](const FieldBoxes::Box &box) {
                       return (box.face_fields || box.thin || (box.field_jump != 0.0 && within_extent(box, Vector3d(a[0], a[1], a[2])))) &&
                              on_plane_of_face(box, a);
                     });
}

bool on_face(const FieldBoxes &fb, const double a[3])
{
  return std::any_of(fb.boxes.begin(), fb.boxes.end(), [a](const FieldBoxes::Box &box) {
    return on_plane_of_face(box, a) && within_extent(box, Vector3d(a[0], a[1], a[2]));
  });
}

bool steps_across_faces(const FieldBoxes &fb, const double a[3], const double b[3], bool ends_on_faces)
{
  const bool on_faces = ends_on_faces ? on_face(fb, a) || on_face(fb, b) : on_face_with_fields(fb, a);
  return crosses_face(fb, a, b) || on_faces;
}

bool outside_pole_faces(const FieldBoxes &fb, size_t k, const double r[3])
{
  if (k >= fb.pole_faces.first.size() || fb.pole_faces.first[k] == PoleFacePlanes::npos)
    return false;
  const size_t first = fb.pole_faces.first[k];
  for (const size_t i : {first, first + 1}) {
    const FieldBoxes::Box &b = fb.boxes[i];
    const double z = along(b, r);
    // the field beyond the exit face and before the entrance face is the bend's none
    if (std::fabs(z) <= gap_at(b, z, r) && (fb.held[b.entry] != 0) == (i != first) &&
        within_extent(b, Vector3d(r[0], r[1], r[2])))
      return true;
  }
  return false;
}

bool on_inner_side_of_pole_face(const FieldBoxes &fb, size_t k, const double r[3], double r_in[3])
{
  if (k >= fb.pole_faces.first.size() || fb.pole_faces.first[k] == PoleFacePlanes::npos)
    return false;
  const size_t first = fb.pole_faces.first[k];
  for (const size_t i : {first, first + 1}) {
    const FieldBoxes::Box &b = fb.boxes[i];
    const double z = along(b, r), gap = gap_at(b, z, r);
    // held inside: beyond the entrance face, short of the exit face (each face's axis points
    // along the motion through the magnet)
    if (std::fabs(z) <= gap && (fb.held[b.entry] != 0) == (i == first) && within_extent(b, Vector3d(r[0], r[1], r[2]))) {
      const double shift = (i == first ? 2.0 * gap : -2.0 * gap) - z;  // [mm] along the face's axis
      for (int c = 0; c < 3; ++c)
        r_in[c] = r[c] + shift * b.axis[c];
      return true;
    }
  }
  return false;
}

bool crosses_face(const FieldBoxes &fb, const double a[3], const double b[3])
{
  for (const FieldBoxes::Box &box : fb.boxes) {
    const double za = along(box, a), zb = along(box, b);
    if (side_of(za, box.length) != side_of(zb, box.length) && crossing_within_extent(box, a, b, za, zb))
      return true;
  }
  return false;
}

double emission_time(const ParticleT &p, bool from_cathode, bool backward)
{
  const bool at_rest = p.Px == 0.0 && p.Py == 0.0 && p.Pz == 0.0;
  if (!from_cathode && !at_rest)
    return std::numeric_limits<double>::quiet_NaN();  // handed over: it arrives through the fringe
  return backward ? p.t1 : p.t0;
}
