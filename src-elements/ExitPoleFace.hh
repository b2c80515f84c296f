// The exit pole face of a hard-edge bend as a time-domain tracker meets it, in the bend's entrance
// frame: the plane where the field stops, whose thin fringe turns a particle crossing it within
// the face's extent about the face's normal n by theta = -Q J h / |P.n| (J the field's jump
// beyond the face less before it, h the height above the mid plane): the vertical edge focusing,
// -Q J h tan(a) in P_y for a crossing at the angle a to the normal, face angle and slope together.
// Here for the carry of a small change (dr, dP) that the particle took inside, before the face,
// to after it: the first-order change of the face's impulse theta (n x P).
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>

#include "SBend.hh"
#include "StaticVector.hh"

struct ExitPoleFace {
  static constexpr double MeV_per_T_mm = 299.792458e-3;  // [MeV/c per e T mm]
  Vector3d origin;               // [mm] where the reference path crosses it
  Vector3d n, up, across;        // its normal out of the magnet, the field's axis, away from the centre
  double inner = 0.0, outer = 0.0, half_height = 0.0;  // [mm] its extent along `across` and `up`
  double jump = 0.0;                                    // [T]

  // The exit face of a hard-edged bend of length L [mm] turning less than a full turn; false
  // for other elements (a soft edge's field is smooth: no thin fringe).
  static bool of(const Element &element, double L, ExitPoleFace &face)
  {
    constexpr double full_turn = 2.0 * std::numbers::pi;  // [rad]
    const auto *bend = dynamic_cast<const SBend *>(&element);
    if (!bend || !(L > 0.0) || bend->get_hgap() != 0.0 || bend->get_angle() == 0.0 ||
        !(std::fabs(bend->get_angle()) < full_turn))
      return false;
    const double B0 = bend->get_Bfield();  // [T]
    if (!(B0 != 0.0) || !std::isfinite(B0))
      return false;
    const double E2 = bend->get_E2(), c = std::cos(E2);
    const double radius = L / std::fabs(bend->get_angle());  // [mm]
    const double away = bend->get_angle() < 0.0 ? -1.0 : 1.0;
    const Frame exit = bend->get_s1();
    face.origin = exit.origin;
    face.n = exit.rotation * Vector3d(std::sin(E2), 0.0, c);
    face.up = exit.rotation * Vector3d(0.0, 1.0, 0.0);
    face.across = exit.rotation * (Vector3d(c, 0.0, -std::sin(E2)) * away);
    face.inner = std::max(-radius * c, -bend->half_width / c);
    face.outer = bend->half_width / c;
    face.half_height = bend->half_height;
    face.jump = -B0;
    return true;
  }

  // Whether the point r [mm] on the plane lies within the face.
  bool holds(const Vector3d &r) const
  {
    const Vector3d d = r - origin;
    const double w = dot(d, across), h = dot(d, up);  // [mm]
    return w >= inner && w <= outer && std::fabs(h) <= half_height;
  }

  // [MeV/c] The change of the face's impulse on a particle of charge Q [e] and momentum P
  // [MeV/c] crossing it at r [mm] (moving out of the magnet), when it came with the place
  // changed by dr [mm] and the momentum by dP [MeV/c]: theta changes with the height it crosses
  // at (dr moved along the velocity onto the plane) and with P.n (the crossing angle: a slope
  // gained inside turns the face's vertical focusing, y x' / rho), and theta turns dP.
  Vector3d impulse_change(const Vector3d &r, const Vector3d &P, double Q, const Vector3d &dr, const Vector3d &dP) const
  {
    const double pn = dot(P, n), P0 = std::sqrt(dot(P, P));  // [MeV/c]
    if (!(pn > 0.0) || !(P0 > 0.0))
      return Vector3d();
    const double K = Q * MeV_per_T_mm * jump;  // [MeV/c per mm]
    const double h = dot(r - origin, up);       // [mm]
    const double theta = -K * h / pn;           // [rad]
    const double dh = dot(dr, up) - dot(dr, n) / pn * dot(P, up);  // [mm]
    const double dtheta = -K * (dh / pn - h * dot(dP, n) / (pn * pn));
    return dtheta * cross(n, P) + theta * cross(n, dP);
  }

  // [MeV/c] The momentum that a particle of charge Q [e] leaving with P [MeV/c] across the face
  // at r [mm] had before the face turned it (the turn by -theta about n).
  Vector3d before_kick(const Vector3d &r, const Vector3d &P, double Q) const
  {
    const double pn = dot(P, n);  // [MeV/c]
    if (!(pn > 0.0))
      return P;
    const double theta = -Q * MeV_per_T_mm * jump * dot(r - origin, up) / pn;  // [rad]
    const Vector3d across = P - pn * n;
    return pn * n + std::cos(theta) * across - std::sin(theta) * cross(n, across);
  }

  // [MeV/c] The turn by the body's field (B0 along `up`, uniform to this order) over the path a
  // particle of momentum P [MeV/c] flies inside in addition when its place is changed by dr [mm]:
  // a face at an angle to the path meets it -(dr . n) / (u . n) later along it, the horizontal
  // edge focusing of an offset across the path, tan(E) x / rho (none on a face square to it).
  Vector3d edge_change(const Vector3d &P, double Q, const Vector3d &dr) const
  {
    const double pn = dot(P, n), P0 = std::sqrt(dot(P, P));  // [MeV/c]
    if (!(pn > 0.0) || !(P0 > 0.0))
      return Vector3d();
    const double more = -dot(dr, n) / pn;  // [mm per MeV/c] the path inside over P0
    return (more * Q * MeV_per_T_mm) * cross(P, -jump * up);
  }
};
