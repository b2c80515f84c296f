// A placement in three dimensions: an origin [mm] in the parent's coordinates and a rotation
// that maps vectors given in the frame's own axes into the parent's axes. Placements travel as
// seven doubles (x, y, z, w, qx, qy, qz).
#pragma once

#include <array>

#include "Rotation.hh"
#include "StaticVector.hh"

class Frame {
public:
  Vector3d origin;    // [mm]
  Rotation rotation;  // frame axes -> parent axes

  Frame() = default;
  explicit Frame(Vector3d const &o) : origin(o) {}
  explicit Frame(Rotation const &r) : rotation(r) {}
  Frame(Vector3d const &o, Rotation const &r) : origin(o), rotation(r) {}
  // Origin o [mm] and Rotation(a1, a2, a3) [rad].
  Frame(Vector3d const &o, double a1, double a2, double a3) : origin(o), rotation(a1, a2, a3) {}
  Frame(double x, double y, double z, Rotation const &r) : origin(x, y, z), rotation(r) {}
  Frame(double x, double y, double z, double a1, double a2, double a3) : origin(x, y, z), rotation(a1, a2, a3) {}

  const Vector3d &get_origin() const { return origin; }
  const Rotation &get_rotation() const { return rotation; }
  // The frame's unit axes expressed in the parent (the columns of the rotation matrix).
  Vector3d get_nx() const { return rotation * Vector3d(1.0, 0.0, 0.0); }
  Vector3d get_ny() const { return rotation * Vector3d(0.0, 1.0, 0.0); }
  Vector3d get_nz() const { return rotation * Vector3d(0.0, 0.0, 1.0); }

  // The seven doubles (x, y, z, w, qx, qy, qz).
  std::array<double, 7> to_array() const
  {
    return {origin[0], origin[1], origin[2], rotation.w, rotation.x, rotation.y, rotation.z};
  }
  static Frame from_array(const double *p)
  {
    return Frame(Vector3d(p[0], p[1], p[2]), Rotation(Quaternion(p[3], p[4], p[5], p[6])));
  }

  // This frame becomes b placed inside it: origin + R(b.origin), R (x) R_b. All of b is read
  // before anything is written, so a *= a composes a with itself.
  Frame &operator*=(Frame const &b)
  {
    const Vector3d o = origin + rotation * b.origin;
    const Rotation r = rotation * b.rotation;
    origin = o;
    rotation = r;
    return *this;
  }
  // This frame expressed in b: R_b^-1 (origin - b.origin), conj(R_b) (x) R. The conjugate serves
  // as the inverse (b's rotation taken as unit); a /= a gives the identity frame.
  Frame &operator/=(Frame const &b)
  {
    const Vector3d o = (origin - b.origin) / b.rotation;
    const Rotation r = b.rotation.inverse() * rotation;
    origin = o;
    rotation = r;
    return *this;
  }
};

// B given in the coordinates of A, expressed in A's parent.
inline Frame operator*(Frame a, Frame const &b) { return a *= b; }
// A expressed in B.
inline Frame operator/(Frame a, Frame const &b) { return a /= b; }
// The point p of the frame A expressed in A's parent: o_A + R_A(p).
inline Vector3d operator*(Frame const &a, Vector3d const &p) { return a.origin + a.rotation * p; }
// The point p of A's parent expressed in A: R_A^-1 (p - o_A).
inline Vector3d operator/(Vector3d const &p, Frame const &a) { return (p - a.origin) / a.rotation; }
