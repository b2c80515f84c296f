// The three-dimensional field of a sector bend in the Cartesian frame of its entrance.
#include "SBend.hh"

#include <cmath>
#include <complex>
#include <limits>
#include <typeinfo>

#include "MagnetPush.hh"
#include "SBendMaps.hh"
#include "TurningBack.hh"
#include "ParameterChecks.hh"
#include "ParticleColumns.hh"
#include "Quolvar.hh"
#include "parallel_for.hh"

using namespace MagnetPush;
using namespace sbend_maps;

std::pair<StaticVector<3>, StaticVector<3>> SBend::get_field(double x, double y, double z, double) const
{
  const StaticVector<3> zero;
  if (std::fabs(y) > half_height)
    return {zero, zero};
  const Vector3d pe = Vector3d(x, y, z) / exit_frame;  // the point in the exit frame [mm]
  const double xe = pe[0], ze = pe[2];
  const double hw = half_width;
  // Points on a face belong to the magnet: the faces are tested with a margin of a few thousand
  // roundings of the coordinates (the transform to the exit frame and the cross products of the
  // face tests each round at that scale), so a point placed on either face is inside.
  const double face_tol = face_rel_tol * (mm_per_m * std::fabs(length) + std::fabs(x));  // [mm]
  const double B0 = K0 * P_over_Q / c_MeV_per_Tm;  // [T]
  const double G = K1 * P_over_Q / c_MeV_per_Tmm;  // [T/mm]
  double Bxg = 0.0, Byg = 0.0, Bzg = 0.0;
  // Each pole face acts over its own segment only, not over the rest of its plane, which for a
  // bend of half a turn or more (or a face leaning back far enough) crosses the magnet's own arc:
  // a face's plane cuts a point only on the face's side of the line through the centre of
  // curvature at right angles to the face (where the face runs from its foot outwards), and only
  // within half a turn of its own end of the arc on the magnet's side of that end (beyond it the
  // other face's reach begins, across the gap of a bend of more than half a turn).
  bool near_entrance = true, near_exit = true;
  if (angle != 0.0) {
    const double R = std::hypot(x + rho, z);
    const double arho = std::fabs(rho);
    const double sg = rho > 0.0 ? 1.0 : -1.0;
    near_entrance = sg * ((x + rho) * cos_E1 + z * sin_E1) > 0.0;
    near_exit = sg * ((xe + rho) * cos_E2 - ze * sin_E2) > 0.0;
    // the turn from the entrance about the centre of curvature in the bending sense, taken
    // within half a turn of the middle of the arc: before 0 the point faces the entrance, past
    // the angle the exit, between them it is over the arc
    const double turn = std::fabs(angle);
    double phi = std::atan2(z, sg * (x + rho));
    if (phi < 0.5 * turn - pi)
      phi += 2.0 * pi;
    near_entrance = near_entrance && phi < pi;
    near_exit = near_exit && phi > turn - pi;
    if (phi < 0.0) {
      if (!near_entrance || std::fabs((sin_E1 * z + cos_E1 * x) * cos_E1) > hw)
        return {zero, zero};
    } else if (phi > turn) {
      if (!near_exit || std::fabs((cos_E2 * xe - sin_E2 * ze) * cos_E2) > hw)
        return {zero, zero};
    } else if (!(R >= std::max(0.0, arho - hw) && R <= arho + hw)) {
      return {zero, zero};
    }
    if (K1 != 0.0) {
      // local x points away from the centre of curvature for rho > 0, towards it for rho < 0,
      // so that near the orbit the gradient acts as in a straight magnet (By = G x)
      const double s = rho > 0.0 ? 1.0 : -1.0;
      Bxg = s * (x + rho) * G * y / R;
      Byg = s * (R - arho) * G;
      Bzg = s * z * G * y / R;
    }
  } else {
    if (std::fabs(x) > hw)
      return {zero, zero};
    if (K1 != 0.0) {
      Bxg = G * y;
      Byg = G * x;
    }
  }
  if (hgap == 0.0) {
    if ((near_entrance && z < x * tan_E1 - face_tol) || (near_exit && ze > -tan_E2 * xe + face_tol))
      return {zero, zero};
    return {zero, StaticVector<3>(Bxg, B0 + Byg, Bzg)};
  }
  // soft edges: logistic profiles continued to complex argument (s + i k y) so that the field
  // stays curl-free off the mid plane; a face's profile acts on its own segment's side alone (as
  // the hard edges above): elsewhere it is 1, the body's field, which the other face ends
  using cplx = std::complex<double>;
  const double k = pi / (mm_per_m * hgap);  // [1/mm]
  const double eta = k * y;
  const double s1 = near_entrance ? k * (z * cos_E1 - x * sin_E1) : 2.0 * logistic_cut;
  cplx f1;
  if (s1 < -logistic_cut)
    f1 = 0.0;
  else if (s1 > logistic_cut)
    f1 = 1.0;
  else if (s1 < 0.0) {
    const cplx e = std::exp(cplx(s1, eta));
    f1 = e / (1.0 + e);
  } else {
    f1 = 1.0 / (1.0 + std::exp(-cplx(s1, eta)));
  }
  const double s2 = near_exit ? k * (ze * cos_E2 + xe * sin_E2) : -2.0 * logistic_cut;
  cplx f2;
  if (s2 > logistic_cut)
    f2 = 0.0;
  else if (s2 < -logistic_cut)
    f2 = 1.0;
  else if (s2 > 0.0) {
    const cplx e = std::exp(-cplx(s2, eta));
    f2 = e / (1.0 + e);
  } else {
    f2 = 1.0 / (1.0 + std::exp(cplx(s2, eta)));
  }
  const Vector3d entrance(-sin_E1 * f1.imag(), f1.real(), cos_E1 * f1.imag());
  const Vector3d exit_local(sin_E2 * f2.imag(), f2.real(), cos_E2 * f2.imag());
  const Vector3d exit = exit_frame.rotation * exit_local;
  const Vector3d Bsum = (entrance + exit - Vector3d(0.0, 1.0, 0.0)) * B0;
  return {zero, StaticVector<3>(Bsum[0] + Bxg, Bsum[1] + Byg, Bsum[2] + Bzg)};
}
Frame SBend::path_frame_at(const Vector3d &r) const
{
  if (!has_curved_path())
    return Frame();
  // the turn from the entrance about the centre of curvature in the bending sense, within half
  // a turn of the middle of the arc (as get_field takes it)
  const double sg = rho > 0.0 ? 1.0 : -1.0;
  const double turn = std::fabs(angle);
  double phi = std::atan2(r[2], sg * (r[0] + rho));
  if (phi < 0.5 * turn - pi)
    phi += 2.0 * pi;
  if (phi <= 0.0)
    return Frame();
  const double arc = mm_per_m * length;  // [mm]
  if (phi >= turn)
    return Frame(exit_frame.origin - exit_frame.rotation * Vector3d(0.0, 0.0, arc), exit_frame.rotation);
  const double a = sg * phi;  // [rad] signed like the angle
  const Rotation R(Quaternion(std::cos(0.5 * a), 0.0, -std::sin(0.5 * a), 0.0));
  const Vector3d on_arc(-rho * (1.0 - std::cos(a)), 0.0, rho * std::sin(a));  // [mm]
  return Frame(on_arc - R * Vector3d(0.0, 0.0, std::fabs(rho) * phi), R);
}

Vector3d SBend::path_point_at(double s) const
{
  if (!has_curved_path())
    return Vector3d(0.0, 0.0, s);
  const double a = angle * s / (mm_per_m * length);  // [rad] turned by s
  return Vector3d(-rho * (1.0 - std::cos(a)), 0.0, rho * std::sin(a));
}
