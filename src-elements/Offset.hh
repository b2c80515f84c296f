// Misalignment of one placed element: the rigid displacement (origin [mm]) and rotation of the
// element's own frame in the frame it would have without misalignment (its nominal frame). Both
// frames have z along the beam and z = 0 at the element's entrance. Travels as seven numbers:
// origin x, y, z [mm], then the quaternion w, x, y, z.
#pragma once

#include <cmath>
#include <limits>

#include "Beam.hh"
#include "Frame.hh"
#include "Pick.hh"


class Offset : public Frame {
public:
  Offset() = default;
  explicit Offset(const Frame &f) : Frame(f) {}

  bool is_identity() const
  {
    return origin[0] == 0.0 && origin[1] == 0.0 && origin[2] == 0.0 && rotation.w == 1.0 && rotation.x == 0.0 &&
           rotation.y == 0.0 && rotation.z == 0.0;
  }

  // Element length L [m]; displacements dx, dy, dz [m] of the pivot; roll (about z), pitch (about
  // x), yaw (about y) [rad], R = Rz(roll) Ry(yaw) Rx(pitch); pivot "entrance", "center" or "exit".
  // A wrong word is reported and leaves the offset unchanged.
  void set_offsets(double L, double dx, double dy, double dz, double roll, double pitch, double yaw,
                   const char *reference);
  // Replaces the rotation about the pivot, the current origin taken as the pivot's displacement.
  void set_angles(double L, double roll, double pitch, double yaw, const char *reference);
  void remove_offsets() { *this = Offset(); }

  // Moves every bunch from the nominal frame into the element frame, onto the plane at S [m]
  // along the element; lost particles get their loss point in element coordinates.
  void lab_to_element_frame(Beam &beam, double S) const;
  // Moves every bunch back into the nominal frame, onto the plane at S [m]; loss points become
  // positions along the lattice.
  void element_to_lab_frame(Beam &beam, double S) const;
#ifndef SWIG
  // The change of frame of a particle on the plane (not lost) at s [mm], from the nominal frame
  // into the element's (to_element) or back: its position and momentum turn with the frame, and
  // it flies straight onto the plane of the new frame (dt may be negative). mass [MeV/c^2] and Pc
  // [MeV/c] stay; E = hypot(mass, Pc) [MeV] is the caller's. Returns false when it moves
  // backwards or sideways in the new frame and cannot reach the plane; x and y are then already
  // moved, the rest not. Plain arithmetic and selects instead of branches, so that the loops
  // over a block of particles vectorise with the same bits.
  template <bool to_element>
#if defined(__GNUC__)
  __attribute__((always_inline))  // into the vector loops over a block
#endif
  bool move_onto_plane(double s, double mass, double E, double Pc, double &x, double &xp, double &y, double &yp,
                       double &t, double &lifetime) const
  {
    constexpr double mrad = 1e3;
    // n = |(xp, yp, 1000)| with the largest magnitude factored out (no overflow at any slope),
    // as Quolvar::scaled_norm forms it; the largest is at least 1000, so never 0
    const double ax = std::fabs(xp), ay = std::fabs(yp);
    const double axy = pick(ax < ay, ay, ax);      // std::max(ax, ay), as a select
    const double m = pick(axy < mrad, mrad, axy);  // std::max(axy, 1000)
    const double a = xp / m, b = yp / m, c = mrad / m;
    const double n = m * std::sqrt(a * a + b * b + c * c);
    const Vector3d r0(x, y, s);
    const Vector3d P0 = Vector3d(xp, yp, mrad) * (Pc / n);
    const Vector3d r = to_element ? (r0 - origin) / rotation : origin + rotation * r0;
    const Vector3d P = to_element ? P0 / rotation : rotation * P0;
    x = r[0];
    y = r[1];
    const bool reaches = (P[2] > 0.0) & (std::fabs(P[2]) <= std::numeric_limits<double>::max());
    const double dt = (s - r[2]) * E / P[2];  // [mm/c]
    const bool fly = r[2] != s;
    xp = pick(reaches, mrad * P[0] / P[2], xp);
    yp = pick(reaches, mrad * P[1] / P[2], yp);
    x = pick(reaches & fly, x + (P[0] / E) * dt, x);
    y = pick(reaches & fly, y + (P[1] / E) * dt, y);
    t = pick(reaches & fly, t + dt, t);
    lifetime = pick(reaches & fly, lifetime - dt * mass / E, lifetime);
    return reaches;
  }

  // The same change of frame for one particle of a bunch at position S_b [m] (the bunch's S
  // before the element on the way in, after it on the way out).
  void change_frame(Particle &p, bool to_element, double S, double S_b) const;
#endif
};
