#include "Rotation.hh"

#include <algorithm>

Axis::Axis(StaticVector<3, double> const &v)
{
  const double x = v[0], y = v[1], z = v[2];
  const double m = std::max({std::fabs(x), std::fabs(y), std::fabs(z)});
  if (m == 0.0) {
    theta = 0.0;
  } else {
    // length scaled by the largest component: no overflow for huge vectors
    const double xm = x / m, ym = y / m, zm = z / m;
    const double r = m * std::sqrt(xm * xm + ym * ym + zm * zm);
    theta = std::acos(z / r);
  }
  phi = std::atan2(y, x);
}

Rotation::Rotation(Axis const &axis, double angle)
{
  const Vector3d u = axis.unit();
  const double s = std::sin(angle / 2.0);
  w = std::cos(angle / 2.0);
  x = s * u[0];
  y = s * u[1];
  z = s * u[2];
}

Rotation::Rotation(double a1, double a2, double a3)
{
  // The axes come from their polar angles, so their nominal zeros are cos(pi/2) = 6.1e-17.
  static const Axis z_axis(0.0, 0.0), y_axis(M_PI / 2.0, M_PI / 2.0), x_axis(M_PI / 2.0, 0.0);
  *this = Rotation(z_axis, a1) * Rotation(y_axis, a2) * Rotation(x_axis, a3);
}

Rotation::Rotation(Axis const &from, Axis const &to)
{
  const double st1 = std::sin(from.theta), ct1 = std::cos(from.theta);
  const double sp1 = std::sin(from.phi), cp1 = std::cos(from.phi);
  const double st2 = std::sin(to.theta), ct2 = std::cos(to.theta);
  const double sp2 = std::sin(to.phi), cp2 = std::cos(to.phi);
  const Vector3d u1(st1 * cp1, st1 * sp1, ct1), u2(st2 * cp2, st2 * sp2, ct2);
  // rotation axis: the normal of the plane of the two directions
  const Vector3d n(u1[1] * u2[2] - u1[2] * u2[1], u1[2] * u2[0] - u1[0] * u2[2], u1[0] * u2[1] - u1[1] * u2[0]);
  const double h = std::hypot(n[0], n[1], n[2]);
  const Axis n_axis(h != 0.0 ? std::acos(n[2] / h) : 0.0, std::atan2(n[1], n[0]));
  Vector3d k = n_axis.unit();
  k /= norm(k);
  // cos(alpha) = u1 . u2, from the angles
  const double dphi = std::cos(to.phi - from.phi);
  const double cos_alpha = 0.5 * ((1.0 + dphi) * std::cos(to.theta - from.theta) + (1.0 - dphi) * std::cos(from.theta + to.theta));
  if (cos_alpha < 0.0) {
    // Near-opposite directions: the cross product is a rounding residue that need not be
    // perpendicular to u1, and a half turn about it would not carry u1 onto u2. Keep only the
    // part of the axis perpendicular to u1 (a no-op for an exact cross product).
    k -= u1 * dot(k, u1);
    double l = norm(k);
    if (l < 0.5) {  // the axis fell along u1 (cross product exactly zero): any perpendicular
      k = std::fabs(u1[0]) < 0.9 ? Vector3d(1.0, 0.0, 0.0) : Vector3d(0.0, 1.0, 0.0);
      k -= u1 * dot(k, u1);
      l = norm(k);
    }
    k /= l;
  }
  const double s = std::sqrt((1.0 - cos_alpha) / 2.0);
  w = std::sqrt((1.0 + cos_alpha) / 2.0);
  x = s * k[0];
  y = s * k[1];
  z = s * k[2];
}
