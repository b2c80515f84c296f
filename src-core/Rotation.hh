// Rotations as quaternions (w, x, y, z): scalar part first. Rotations are meant to be of unit
// length but are never normalised by the library: a rotation built from user numbers is used
// unchanged (a quaternion of length l scales rotated vectors by l^2).
#pragma once

#include <cmath>

#include "StaticVector.hh"

// A direction by its polar angle theta [rad] from +z, in [0, pi], and its azimuth phi [rad]
// from +x towards +y, in (-pi, pi].
struct Axis {
  double theta = 0.0;  // [rad]
  double phi = 0.0;    // [rad]
  Axis() = default;
  Axis(double theta_, double phi_) : theta(theta_), phi(phi_) {}
  // Direction of v; the zero vector gives (0, 0).
  explicit Axis(StaticVector<3, double> const &v);
  // Unit vector (sin(theta) cos(phi), sin(theta) sin(phi), cos(theta)).
  Vector3d unit() const
  {
    const double st = std::sin(theta);
    return Vector3d(st * std::cos(phi), st * std::sin(phi), std::cos(theta));
  }
};

struct Quaternion {
  double w = 1.0, x = 0.0, y = 0.0, z = 0.0;
  Quaternion() = default;
  Quaternion(double w_, double x_, double y_, double z_) : w(w_), x(x_), y(y_), z(z_) {}
  Quaternion conj() const { return Quaternion(w, -x, -y, -z); }
  double norm_sqr() const { return w * w + x * x + y * y + z * z; }
};

// Hamilton product a (x) b.
inline Quaternion operator*(Quaternion const &a, Quaternion const &b)
{
  return Quaternion(a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
                    a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
                    a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
                    a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w);
}

class Rotation : public Quaternion {
public:
  Rotation() = default;  // identity (1, 0, 0, 0)
  explicit Rotation(Quaternion const &q) : Quaternion(q) {}
  // Right-handed rotation by `angle` [rad] about the direction `axis`.
  Rotation(Axis const &axis, double angle);
  // Rz(a1) (x) Ry(a2) (x) Rx(a3) [rad]: applied to a vector it turns first by a3 about x, then
  // by a2 about y, then by a1 about z, all about the parent's fixed axes.
  Rotation(double a1, double a2, double a3);
  // Shortest-arc rotation carrying direction `from` onto direction `to`.
  Rotation(Axis const &from, Axis const &to);

  Rotation inverse() const { return Rotation(conj()); }

  // Vector part of q (x) (0, v) (x) q*.
  StaticVector<3, double> operator*(StaticVector<3, double> const &v) const
  {
    const Quaternion r = Quaternion(*this) * Quaternion(0.0, v[0], v[1], v[2]) * conj();
    return Vector3d(r.x, r.y, r.z);
  }
  Rotation &operator*=(Rotation const &b)
  {
    *this = Rotation(Quaternion(*this) * Quaternion(b));
    return *this;
  }
};

// Composition: the right operand is applied first.
inline Rotation operator*(Rotation const &a, Rotation const &b)
{
  return Rotation(Quaternion(a) * Quaternion(b));
}

// Inverse rotation of v: vector part of q* (x) (0, v) (x) q.
inline StaticVector<3, double> operator/(StaticVector<3, double> const &v, Rotation const &r)
{
  const Quaternion q = r.conj() * Quaternion(0.0, v[0], v[1], v[2]) * Quaternion(r);
  return Vector3d(q.x, q.y, q.z);
}
