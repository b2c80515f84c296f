// The arithmetic of the time-domain push, shared by the particle-by-particle steps and the steps
// over columns of particles (VolumeBlocks.cpp): both call these inline functions, so that a
// particle ends bit for bit where either form puts it, whatever the blocks, the vector width or
// the thread count. Only correctly rounded operations occur (no library call, no fused
// multiply-add), which is what lets the compiler vectorise the column loops.
//
// Units: positions [mm], momenta [MeV/c], mass [MeV/c^2], time [mm/c], E and cB [V/m];
// k = Q / 1e9 [MeV/c per mm/c per V/m].
#pragma once

#include <cmath>

#include "Frame.hh"
#include "Particle.hh"
#include "PlainNorm.hh"

// How far a boundary plane of a volume counts [mm]: across, from its origin, within `across`
// (+inf: the whole plane); and on its outer side, beyond `depth` along its normal whatever the
// distance across. A line bent far round can pass the plane's outer side elsewhere than at its
// ends (no deeper than the depth), where the plane does not count.
struct PlaneReach {
  double across = INFINITY, depth = INFINITY;
};

namespace volume_push {
  // A block of particles whose momenta and impulses lie below tame_max, and whose masses lie
  // above tame_min, keeps every sum of squares of one kick or drift inside the bounds of
  // Quolvar::plain_norm (|P| grows by at most 2 |impulse|), so its loops take the plain square
  // root without a test per particle.
  constexpr double tame_min = 0x1p-400, tame_max = 0x1p300;

  // Placements are mostly unturned: for the identity rotation the frame changes below are the
  // plain difference and the vector itself, which the quaternion products give as well (up to
  // the sign of a zero component), at a fraction of the cost.
  inline bool unturned(const Rotation &q) { return q.w == 1.0 && q.x == 0.0 && q.y == 0.0 && q.z == 0.0; }

  // The point (x, y, z) [mm] in the frame F: (r - origin) / rotation.
  inline Vector3d to_frame(const Frame &F, double x, double y, double z)
  {
    if (unturned(F.rotation))
      return Vector3d(x - F.origin[0], y - F.origin[1], z - F.origin[2]);
    return Vector3d(x, y, z) / F;
  }

  // The z coordinate of the point r [mm] in the frame F, (r / F)[2]: for an unturned frame the
  // plain difference, which the quaternion products give as well where the differences are all
  // finite (up to the sign of a zero, which no test of a side or distance sees); elsewhere the
  // products (which make an infinite component NaN).
  inline double z_in_frame(const Frame &F, const Vector3d &r)
  {
    if (unturned(F.rotation)) {
      const double dx = r[0] - F.origin[0], dy = r[1] - F.origin[1], dz = r[2] - F.origin[2];
      if (std::isfinite(dx) && std::isfinite(dy) && std::isfinite(dz))
        return dz;
    }
    return (r / F)[2];
  }

  // The z of a point q (its coordinates in a boundary plane's frame) as the plane counts it. A
  // plane of finite reach takes a point on its outer side (inner: +1 for the entrance plane, -1
  // for the exit plane) for one on its inner side, at the same distance, where the point lies
  // farther across than the reach and not deeper than its depth; a whole plane (reach +inf)
  // gives q's own z.
  inline double plane_z(const Vector3d &q, const PlaneReach &reach, double inner)
  {
    if (!(reach.across < INFINITY) || q[0] * q[0] + q[1] * q[1] < reach.across * reach.across ||
        !(std::fabs(q[2]) <= reach.depth))
      return q[2];
    return inner * std::fabs(q[2]);
  }

  // z_in_frame for a boundary plane of that reach (see plane_z).
  inline double z_in_plane(const Frame &F, const PlaneReach &reach, double inner, const Vector3d &r)
  {
    if (!(reach.across < INFINITY))
      return z_in_frame(F, r);
    return plane_z(to_frame(F, r[0], r[1], r[2]), reach, inner);
  }

  // A vector of the frame turned by R into the parent's axes.
  inline Vector3d turned(const Rotation &R, const Vector3d &v) { return unturned(R) ? v : R * v; }

  // Total energy [MeV] sqrt(m^2 + |P|^2), as Quolvar::plain_norm forms it; with Tame the caller
  // has checked the bounds, and the plain root is taken without a test.
  template <bool Tame> inline double energy(double m, double px, double py, double pz)
  {
    if (Tame)
      return std::sqrt(m * m + px * px + py * py + pz * pz);
    return Quolvar::plain_norm(m, px, py, pz);
  }

  // Boris's kick of the momentum over the time tau [mm/c] in a frozen field, kht = (k / 2) tau:
  // P- = P + a with a = kht E, the rotation of P- about cB by the Cayley transform (exactly
  // norm-preserving and inverted by -tau), then P+ = P-' + a.
  template <bool Tame>
  inline void boris_momentum(double kht, double m, double Ex, double Ey, double Ez, double cBx, double cBy,
                             double cBz, double &px, double &py, double &pz)
  {
    const double ax = kht * Ex, ay = kht * Ey, az = kht * Ez;
    const double mx = px + ax, my = py + ay, mz = pz + az;
    const double g = kht / energy<Tame>(m, mx, my, mz);
    const double tx = g * cBx, ty = g * cBy, tz = g * cBz;
    const double f = 2.0 / (1.0 + (tx * tx + ty * ty + tz * tz));
    const double sx = f * tx, sy = f * ty, sz = f * tz;
    const double ux = mx + (my * tz - mz * ty), uy = my + (mz * tx - mx * tz), uz = mz + (mx * ty - my * tx);
    px = (mx + (uy * sz - uz * sy)) + ax;
    py = (my + (uz * sx - ux * sz)) + ay;
    pz = (mz + (ux * sy - uy * sx)) + az;
  }

  // Straight flight over h [mm/c] at the velocity P / E; life [mm/c] takes the proper time.
  template <bool Tame>
  inline void drift(double h, double m, double px, double py, double pz, double &x, double &y, double &z, double &life)
  {
    const double v = h / energy<Tame>(m, px, py, pz);  // [mm/c per MeV]
    x += v * px, y += v * py, z += v * pz;
    life -= v * m;
  }

  // "analytic": the field of a step is taken at its middle, where a straight half step from the
  // start puts the particle, r + half_flight P; half_flight [mm/c per MeV] is h / 2 over the energy.
  inline double half_flight(double h, double m, double px, double py, double pz)
  {
    return 0.5 * h / energy<false>(m, px, py, pz);
  }

  // The proper time [mm/c] of half a step h at the energy of the momentum P.
  inline double half_proper_time(double h, double m, double px, double py, double pz)
  {
    const double gamma = energy<false>(m, px, py, pz) / m;
    return 0.5 * h / gamma;
  }

  // The "analytic" step of p (members X, Y, Z, Px, Py, Pz, lifetime, mass) over h in the field
  // E [V/m], B [T] frozen at the step's middle, push(p, E, B, h) the exact uniform-field push.
  // The proper time is taken in two halves, at the energy of the start and of the end (the same
  // in a magnetic field alone), in place of the push's own. Returns 0, or 1 when the particle
  // decays in the first half (lost at the start), 2 in the second (lost at the end).
  template <class S, class Push>
  inline int analytic_step(S &p, const Vector3d &E, const Vector3d &B, double h, Push &&push)
  {
    const double d_tau1 = half_proper_time(h, p.mass, p.Px, p.Py, p.Pz);  // [mm/c] of the first half
    p.lifetime -= d_tau1;
    if (p.lifetime <= 0.0)
      return 1;
    const double lifetime = p.lifetime;
    push(p, E, B, h);
    const bool no_E = E[0] == 0.0 && E[1] == 0.0 && E[2] == 0.0;
    const double d_tau2 = no_E ? d_tau1 : 0.5 * h / (energy<false>(p.mass, p.Px, p.Py, p.Pz) / p.mass);
    p.lifetime = lifetime - d_tau2;  // the push's own proper-time update is replaced by the two halves
    return p.lifetime <= 0.0 ? 2 : 0;
  }
}
