// The exit pole face of a hard-edge bend in the carry of an impulse from inside the bend to a
// particle that has left it (PathCarry, carry_across_exit_face).
#include <cmath>

#include "ExitPoleFace.hh"
#include "VolumePaths.hh"

void carry_across_exit_face(PathCarry &carry, const Element &element, double length_mm, const Frame &placed,
                            const ParticleT &p, double s_end, double length)
{
  ExitPoleFace face;
  // forward in time, a stretch inside the bend, a particle past the exit face's plane
  if (!(length > 0.0) || !std::isfinite(length) || !(s_end - length < length_mm) ||
      !ExitPoleFace::of(element, length_mm, face))
    return;
  // in the bend's entrance frame
  const Vector3d r = Vector3d(p.X, p.Y, p.Z) / placed;
  const Vector3d P = Vector3d(p.Px, p.Py, p.Pz) / placed.rotation;
  const double beyond = dot(r - face.origin, face.n), pn = dot(P, face.n);  // [mm], [MeV/c]
  const double P0 = std::sqrt(dot(P, P));                                    // [MeV/c]
  if (!(beyond > 0.0) || !(pn > 0.0) || !(P0 > 0.0))
    return;
  // Past the exit face's plane is not past the face: the plane of a bend of more than half a turn
  // runs back across the arc's first stretch, where a particle still inside flies nearly along it
  // (its straight flight back to the plane, beyond / pn, grows without bound). One that left lies
  // along the path past the arc's far half.
  if (!((r / element.path_frame_at(r))[2] > 0.5 * length_mm))
    return;
  // where it crossed the face, followed back along its straight flight from there
  const Vector3d on = r - P * (beyond / pn);
  if (!face.holds(on))
    return;  // crossed the plane beside the face: no fringe
  const double way = beyond / pn * P0;  // [mm]
  // the impulse carried to the face, and the offsets it grew into there
  const PathCarry there = carry_along_path(element, length_mm, placed.rotation, on, s_end, length);
  const Vector3d u = P / P0;
  const Rotation to_entrance = placed.rotation.inverse();
  // A push along the path lowers the slope out of the mid plane as it lengthens P (P_y stays):
  // y' falls by y' dP / P over the way w to the face, while the orbit it moved outward, by
  // rho (1 - cos(w / rho)) dP / P, lengthens that way by rho (w / rho - sin(w / rho)) dP / P:
  // the height at the face changes by -y' rho sin(w / rho) dP / P (a field without vertical
  // force keeps y' along the whole arc), averaged over the stretch, which weighs its points
  // evenly. y' inside is the one before the face turned the particle (about n, by its kick).
  const double s_face = (on / element.path_frame_at(on))[2];  // [mm] along the path
  const double near = s_face - s_end, far = near + length;    // [mm] ways from the stretch's ends
  const double k = path_turn_rate(element, length_mm);        // [rad/mm]
  constexpr double small_turn = 1e-4;                         // [rad] below: the straight way, to (k L)^2
  const double reach = std::fabs(k * length) < small_turn
                         ? 0.5 * (near + far)
                         : (std::cos(k * near) - std::cos(k * far)) / (k * k * length);  // [mm]
  const Vector3d P_in = face.before_kick(on, P, p.Q);
  const Vector3d lowered = face.up * (-dot(P_in, face.up) / P0 * reach / P0);  // [mm per MeV/c]
  for (int j = 0; j < 3; ++j) {
    const Vector3d dP = to_entrance * there.col[j];  // per unit of impulse
    const Vector3d dr = (to_entrance * there.shift[j]) / P0 + (j == 2 ? lowered : Vector3d());  // [mm] per unit
    // the body's field turns the particle over the path it flies inside in addition before it
    // meets the face: the face's own kick sees the momentum that turn gave; both with the
    // momentum that arrives at the face (the height of the crossing moves with the slope inside)
    const Vector3d turned = face.edge_change(P_in, p.Q, dr);
    const Vector3d dI = face.impulse_change(on, P_in, p.Q, dr, dP + turned) + turned;
    // the face's impulse carried to now by the straight flight since: its part across the
    // velocity adds its offset over the way
    const Vector3d slope = dI - dot(dI, u) * u;
    carry.col[j] += placed.rotation * dI;
    carry.shift[j] += placed.rotation * (slope * way);
  }
}
