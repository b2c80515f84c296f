// An electron's scattering followed along the pieces of its radiating slowing (ScatteringPieces),
// and the row and displacement of the particles so followed.
#include <algorithm>
#include <cmath>
#include <limits>

#include "MultipleCoulombScattering.hh"
#include "MultipleCoulombScatteringParts.hh"

namespace {
  using namespace Quolvar::scattering;
  const double not_a_number = std::numeric_limits<double>::quiet_NaN();

  // The vector v of the frame whose z is the unit vector n, in the frame n is given in: the turn
  // by the angle between z and n about z x n (Rodrigues), without trigonometry.
  StaticVector<3> turned_to(const StaticVector<3> &n, const StaticVector<3> &v)
  {
    const double s = std::sqrt(n[0] * n[0] + n[1] * n[1]), c = n[2];  // (a unit vector: no overflow)
    if (!(s > 0.0))
      return c >= 0.0 ? v : StaticVector<3>(-v[0], v[1], -v[2]);  // (a turn by pi about y)
    const double kx = -n[1] / s, ky = n[0] / s;  // the axis
    const double kv = kx * v[0] + ky * v[1];
    const StaticVector<3> kxv(ky * v[2], -kx * v[2], kx * v[1] - ky * v[0]);
    return v * c + kxv * s + StaticVector<3>(kx, ky, 0.0) * (kv * (1.0 - c));
  }

  // The unit vector of the turn by the angle a (its length the polar angle, at most pi).
  StaticVector<3> unit_of_turn(const StaticVector<2> &a)
  {
    const double theta = std::sqrt(a[0] * a[0] + a[1] * a[1]);  // (at most a few radians)
    if (!(theta > 0.0))
      return StaticVector<3>(0.0, 0.0, 1.0);
    const double t = std::min(theta, M_PI), k = std::sin(t) / theta;
    return StaticVector<3>(a[0] * k, a[1] * k, std::cos(t));
  }
}

bool ScatteringPieces::piece(double T_start, double T_end, double L)
{
  followed = true;
  // the piece's crossing along z, at its start energy, and its slowing to the energy it leaves
  Quolvar::matter::Crossing c;
  const double P = std::sqrt(T_start * (T_start + 2.0 * mass)), E = T_start + mass;
  c.E = E, c.Pc = P, c.beta = StaticVector<3>(0.0, 0.0, P / E);
  c.L = L, c.t_path = c.t_step = L * E / P, c.L_medium = L_medium;
  MultipleCoulombScattering::Slowing slow;
  const double T_mid = 0.5 * (T_start + std::min(T_end, T_start));
  slow.active = slow.composes = true;
  slow.P1 = slow.P_end = P;
  slow.J = p_beta2(mass, T_start) / p_beta2(mass, T_mid);
  slow.ln_chi_a2 = ln_screening2(medium, mass, Q, T_mid);
  MultipleCoulombScattering::Spread spread;
  spread.h = mm_per_m * L;  // turned at its middle, spread along it
  const Angle a = draw_angle(medium, model, mass, Q, c, draw, slow, &spread);
  const StaticVector<3> before = direction;
  if (a.kind == Drawn::turned)
    direction = turned_to(before, unit_of_turn(a.d));
  place += (before + direction) * (0.5 * spread.h) + turned_to(before, StaticVector<3>(spread.d[0], spread.d[1], 0.0));
  path += L;
  lost = losing && dot(direction, axis) <= 0.0;
  return !lost;
}

namespace {
  // The row of a particle followed in pieces that goes on: the turn to the direction the pieces
  // left (any angle), to |P| = P_end, less the stopping power's row of the loss to P_loss.
  StaticVector<3> pieces_row(const Quolvar::matter::Crossing &c, double P_end, double P_loss,
                             const StaticVector<3> &direction)
  {
    const double s = std::hypot(direction[0], direction[1]);
    const double theta = std::atan2(s, direction[2]);
    if (!(s > 0.0))
      return turn_row(c, P_end, P_loss, theta, 1.0, 0.0);
    return turn_row(c, P_end, P_loss, theta, direction[0] / s, direction[1] / s);
  }

  // The displacement [mm] (the particle's frame at the step's start) of a particle followed in
  // pieces across the stretch h [mm] the kick stands for (`offset` from its middle to the kick):
  // where the pieces took it less where the kick takes it, straight to the kick and on in the
  // direction the pieces left.
  StaticVector<3> pieces_displacement(const ScatteringPieces &pieces, double h, double offset)
  {
    // (the time a particle's pieces leave goes on in the direction they left)
    const double after = 0.5 * h + offset - pieces.mm_per_m * pieces.path;  // [mm]
    return pieces.place - StaticVector<3>(0.0, 0.0, 0.5 * h + offset) + pieces.direction * after;
  }
  // The same in an s-based element, in the laboratory's axes (x, y [mm]; z unused): the pieces
  // end where they have advanced across the stretch along the axis, and the kick takes the
  // particle along its slopes, straight to the kick and on at the slopes the pieces left.
  StaticVector<3> pieces_shift(const Quolvar::matter::Crossing &c, const ScatteringPieces &pieces, double h,
                               double offset)
  {
    const double b = Quolvar::scaled_norm(c.beta[0], c.beta[1], c.beta[2]);
    const StaticVector<3> first = c.beta / b, last = Quolvar::matter::to_lab(c.beta, pieces.direction);
    return Quolvar::matter::to_lab(c.beta, pieces.place) - first * ((0.5 * h + offset) / first[2]) -
           last * ((0.5 * h - offset) / last[2]);
  }
}

StaticVector<3> MultipleCoulombScattering::followed_row(Pass &pass, size_t i, const Quolvar::matter::Crossing &c,
                                                        const Spread &stretch, const Slowing &slow,
                                                        const EnergyStraggling::Change &change,
                                                        const ScatteringPieces &pieces)
{
  const StaticVector<3> stopped(not_a_number, not_a_number, not_a_number);
  if (pieces.lost) {  // turned past a right angle where the last piece ended: lost there
    if (pass.shifting)
      pass.shift(Eigen::Index(i), 2) = dot(pieces.place, pieces.axis) - (0.5 * stretch.h + stretch.offset);
    return stopped;
  }
  if (!(change.drawn && std::isfinite(change.whole))) {
    // stopped on the way, by the loss or its fluctuation; in a volume, where the pieces left it
    if (pass.lagged && !(std::isfinite(slow.T1) && !(slow.T1 > 0.0)) && stretch.h != 0.0) {
      const StaticVector<3> d = Quolvar::matter::back_to_stretch_end(c, stretch.h, stretch.offset);
      for (int k = 0; k < 3; ++k)
        pass.shift(Eigen::Index(i), k) = d[k];
    }
    return stopped;
  }
  if (pass.shifting) {
    const StaticVector<3> d = pieces_shift(c, pieces, stretch.h, stretch.offset);
    pass.shift(Eigen::Index(i), 0) = d[0], pass.shift(Eigen::Index(i), 1) = d[1];
  }
  if (pass.lagged) {
    const StaticVector<3> d = Quolvar::matter::to_lab(c.beta, pieces_displacement(pieces, stretch.h, stretch.offset));
    for (int k = 0; k < 3; ++k)
      pass.shift(Eigen::Index(i), k) = d[k];
  }
  return pieces_row(c, slow.P_end, slow.P1, pieces.direction);
}
