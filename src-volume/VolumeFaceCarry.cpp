// The exit pole face of a hard-edge bend in the carry of an impulse from inside the bend to a
// particle that has left it (PathCarry, carry_across_exit_face).
#include <cmath>
#include <numbers>

#include "SBend.hh"
#include "VolumePaths.hh"

namespace {
  constexpr double MeV_per_T_mm = 299.792458e-3;  // [MeV/c per e T mm]

  // The exit face of a hard-edge bend, as the volume's pole-face planes hold it, in the bend's
  // exit frame: the normal n (out of the magnet), the axis `up` the field points along, the
  // direction across the face away from the centre of curvature and the face's extent there.
  struct ExitFace {
    Frame frame;     // the bend's exit frame, in the bend's entrance frame
    Vector3d n, across;
    double inner = 0.0, outer = 0.0, half_height = 0.0;  // [mm]
    double jump = 0.0;                                    // [T] beyond the face less before it
  };

  bool exit_face_of(const Element &element, double length_mm, ExitFace &face)
  {
    constexpr double full_turn = 2.0 * std::numbers::pi;  // [rad]
    const auto *bend = dynamic_cast<const SBend *>(&element);
    if (!bend || !(length_mm > 0.0) || bend->get_hgap() != 0.0 || !(std::fabs(bend->get_angle()) < full_turn) ||
        bend->get_angle() == 0.0)
      return false;
    const double B0 = bend->get_Bfield();  // [T]
    if (!(B0 != 0.0) || !std::isfinite(B0))
      return false;
    const double E2 = bend->get_E2(), c = std::cos(E2);
    const double radius = length_mm / std::fabs(bend->get_angle());  // [mm]
    const double away = bend->get_angle() < 0.0 ? -1.0 : 1.0;
    face.frame = bend->get_s1();
    face.n = Vector3d(std::sin(E2), 0.0, c);
    face.across = Vector3d(c, 0.0, -std::sin(E2)) * away;
    face.inner = std::max(-radius * c, -bend->half_width / c);
    face.outer = bend->half_width / c;
    face.half_height = bend->half_height;
    face.jump = -B0;
    return true;
  }
}

void carry_across_exit_face(PathCarry &carry, const Element &element, double length_mm, const Frame &placed,
                            const ParticleT &p, double s_end, double length)
{
  ExitFace face;
  // forward in time, a stretch inside the bend, a particle past the exit face's plane
  if (!(length > 0.0) || !std::isfinite(length) || !(s_end - length < length_mm) ||
      !exit_face_of(element, length_mm, face))
    return;
  const Frame exit = placed * face.frame;  // [mm] the exit frame in the volume's axes
  const Vector3d r = Vector3d(p.X, p.Y, p.Z) / exit;
  const Vector3d P = Vector3d(p.Px, p.Py, p.Pz) / exit.rotation;
  const double beyond = dot(r, face.n), pn = dot(P, face.n);  // [mm], [MeV/c]
  const double P0 = std::sqrt(dot(P, P));                     // [MeV/c]
  if (!(beyond > 0.0) || !(pn > 0.0) || !(P0 > 0.0))
    return;
  // where it crossed the face, followed back along its straight flight from there
  const double way = beyond / pn * P0;  // [mm]
  const Vector3d on = r - P * (beyond / pn);
  const double w = dot(on, face.across), h = on[1];  // [mm]
  if (!(w >= face.inner && w <= face.outer && std::fabs(h) <= face.half_height))
    return;  // crossed the plane beside the face: no fringe
  // the impulse carried to the face, and the offsets it grew into there
  const PathCarry there = carry_along_path(element, length_mm, placed.rotation, face.frame * on, s_end, length);
  // The face turns the momentum about n by theta = -Q J h / |P.n| (volume_faces' pole_face_kick):
  // the impulse theta (n x P). To first order in the carried change (dr, dP) of the particle at
  // the face: d theta from the height it crosses at (the offset moved along the path onto the
  // plane) and from P.n (the crossing angle: the slope the effect gave turns the face's vertical
  // focusing, y x' / rho), and theta turning dP.
  const double K = p.Q * MeV_per_T_mm * face.jump;  // [MeV/c per mm]
  const double theta = -K * h / pn;                 // [rad]
  const Vector3d nP = cross(face.n, P);              // [MeV/c]
  const Vector3d u = P / P0;
  const Rotation to_exit = exit.rotation.inverse();
  for (int j = 0; j < 3; ++j) {
    const Vector3d dP = to_exit * there.col[j];         // per unit of impulse
    const Vector3d dr = (to_exit * there.shift[j]) / P0;  // [mm] per unit of impulse
    const double dh = dr[1] - dot(dr, face.n) / dot(u, face.n) * u[1];  // [mm]
    const double dtheta = -K * (dh / pn - h * dot(dP, face.n) / (pn * pn));
    const Vector3d dI = dtheta * nP + theta * cross(face.n, dP);
    // the face's impulse, carried to now by the straight flight since: its part across the
    // velocity adds its offset over the way
    Vector3d slope = dI - dot(dI, u) * u;
    carry.col[j] += exit.rotation * dI;
    carry.shift[j] += exit.rotation * (slope * way);
  }
}
