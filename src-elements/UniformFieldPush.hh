// Exact pushes of one particle through electric and magnetic fields that are uniform in space and
// constant in time over the push: the engine of the "analytic" integration of field-defined
// elements. Each push also takes the proper time off the lifetime and, when the particle carries
// an anomalous magnetic moment, turns its spin by the Thomas-BMT precession.
//
// Units: E [V/m], B [T], dt [mm/c], dS [mm], positions [mm], momenta [MeV/c], mass [MeV/c^2],
// Q [e]. Q E / 1e9 is a force in MeV/mm; 0.299792458 Q B / Etot an angular frequency in rad per mm/c.
#pragma once

#include <array>
#include <cmath>
#include <utility>

#include "Particle.hh"
#include "Pick.hh"
#include "PlainNorm.hh"
#include "Quolvar.hh"
#include "Rotation.hh"
#include "StaticVector.hh"

void move_particle_through_Efield(ParticleT &particle, const StaticVector<3> &E, double dt);
void move_particle_through_Bfield(ParticleT &particle, const StaticVector<3> &B, double dt);
void move_particle_through_EBfield(ParticleT &particle, const StaticVector<3> &E, const StaticVector<3> &B, double dt);
// Pushes an s-based particle through B until it has advanced dS [mm] along z. Returns false when
// it cannot get there (turned back by the field, or no convergence in a bounded number of
// pushes); the particle then holds the state it reached.
bool move_particle_through_Bfield(Particle &particle, const StaticVector<3> &B, double dS);

using Matrix4d = std::array<std::array<double, 4>, 4>;
using Vector4d = std::array<double, 4>;
// exp(A tau) p0 and (integral from 0 to tau of exp(A s) ds) p0, by scaling and squaring of an
// 18th-order Taylor series.
std::pair<Vector4d, Vector4d> exponentiate_field_tensor(const Matrix4d &A, const Vector4d &p0, double tau);

// The pushes without the spin, on any state S with the members X, Y, Z, Px, Py, Pz, lifetime,
// mass and Q (a ParticleT, or a particle of a block of columns): the functions above turn the
// spin and call these, so that every caller moves a particle to the same bits.
namespace uniform_field_push {
  constexpr double volt_per_mev = 1e9;                 // Q E / 1e9: [V/m] -> [MeV/mm] per e
  constexpr double cB_per_mm = Quolvar::clight / 1e9;  // c [m/s] * 1e-9: [T] -> rad per mm/c per (MeV/c)

  inline double norm3(const StaticVector<3> &v) { return Quolvar::plain_norm(v[0], v[1], v[2]); }
  template <class S> inline double energy(const S &p) { return Quolvar::plain_norm(p.mass, p.Px, p.Py, p.Pz); }
  inline bool is_zero(const StaticVector<3> &v) { return v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0; }

  template <class S> inline void drift(S &p, double dt)
  {
    const double Etot = energy(p);
    p.X += (p.Px / Etot) * dt;
    p.Y += (p.Py / Etot) * dt;
    p.Z += (p.Pz / Etot) * dt;
    p.lifetime -= p.mass * dt / Etot;
  }

  template <class S> inline void electric(S &p, const StaticVector<3> &E, double dt)
  {
    if (p.Q == 0.0 || is_zero(E)) {
      drift(p, dt);
      return;
    }
    const StaticVector<3> P(p.Px, p.Py, p.Pz);
    const double Etot = energy(p);
    const StaticVector<3> F = E * (p.Q / volt_per_mev);  // [MeV/mm]
    const double Fn = norm3(F);
    const StaticVector<3> f = F / Fn;
    const double P_par0 = dot(f, P);
    const StaticVector<3> P_perp = P - f * P_par0;
    const double E_perp2 = p.mass * p.mass + norm_sqr(P_perp);  // constant during the push
    const double P_par1 = P_par0 + Fn * dt;
    const double Etot1 = std::hypot(std::sqrt(E_perp2), P_par1);
    const double dx_par = dt * (P_par1 + P_par0) / (Etot1 + Etot);  // cancellation-free
    // change of asinh(P_par / E_perp) over the push
    const double u = std::asinh((Fn * dt * Etot - P_par0 * Fn * dx_par) / E_perp2);
    p.X += dx_par * f[0] + (u / Fn) * P_perp[0];
    p.Y += dx_par * f[1] + (u / Fn) * P_perp[1];
    p.Z += dx_par * f[2] + (u / Fn) * P_perp[2];
    p.Px += F[0] * dt;
    p.Py += F[1] * dt;
    p.Pz += F[2] * dt;
    p.lifetime -= p.mass * u / Fn;
  }

  // The magnetic push in stages, so that a loop over columns can take each over a whole block
  // (the sine and cosine of the middle one are its only library call): the frequency of the
  // turn w = c Q B / Etot [rad per mm/c] at the state's energy Etot [MeV],
  template <class S>
  inline StaticVector<3> magnetic_frequency(const S &p, const StaticVector<3> &B, double &Etot, double &inv_E)
  {
    Etot = energy(p), inv_E = 1.0 / Etot;  // [MeV], [1/MeV]
    return B * (cB_per_mm * p.Q * inv_E);  // [rad per mm/c]
  }

  // then, for w not zero, |w| = wn and the sine and cosine of half the turn wn dt, the push.
  template <class S>
  [[gnu::always_inline]] inline void magnetic_turn(S &p, const StaticVector<3> &w, double wn, double Etot, double inv_E, double half_sin,
                            double half_cos, double dt)
  {
    const StaticVector<3> P(p.Px, p.Py, p.Pz);
    const StaticVector<3> beta = P * inv_E;
    const StaticVector<3> n = w * (1.0 / wn);
    const double phi = wn * dt;
    // dP/dt = -w x P: a turn by -phi about n, the quaternion (cos(phi / 2), -n sin(phi / 2))
    const Rotation q(Quaternion(half_cos, -half_sin * n[0], -half_sin * n[1], -half_sin * n[2]));
    const StaticVector<3> P1 = q * P;
    // Exact helix: with n = w / |w| and phi = |w| dt the velocity turns as
    //   beta_perp(t) = beta_perp cos(|w| t) - (n x beta_perp) sin(|w| t),
    // so the displacement is beta_par dt + beta_perp sin(phi) / |w| - (n x beta) (1 - cos(phi)) / |w|.
    // Written with sin(phi) / |w| and 2 sin^2(phi / 2) / |w| it keeps full precision however small
    // the turn: the form through the gyration vector, q rho0 - rho0, subtracts two radii of size
    // beta / |w| and loses everything when the field nearly vanishes (a field sampled at a node of
    // an undulator, a map's fringe).
    const double beta_par = dot(beta, n);
    const StaticVector<3> beta_perp = beta - n * beta_par;
    // (both quotients formed, then picked: a loop over columns takes the choice without a branch)
    const double sin_w = 2.0 * half_sin * half_cos / wn, versin_w = 2.0 * half_sin * half_sin / wn;
    const double sin_over_w = pick(phi == 0.0, dt, sin_w);  // [mm/c] sin(phi) / |w|
    const double versin_over_w = pick(phi == 0.0, 0.0, versin_w);
    const StaticVector<3> dX = n * (beta_par * dt) + beta_perp * sin_over_w - cross(n, beta) * versin_over_w;
    p.X += dX[0], p.Y += dX[1], p.Z += dX[2];
    p.Px = P1[0], p.Py = P1[1], p.Pz = P1[2];
    p.lifetime -= p.mass * dt / Etot;
  }

  template <class S> inline void magnetic(S &p, const StaticVector<3> &B, double dt)
  {
    if (p.Q == 0.0 || is_zero(B)) {
      drift(p, dt);
      return;
    }
    double Etot, inv_E;
    const StaticVector<3> w = magnetic_frequency(p, B, Etot, inv_E);
    if (is_zero(w)) {  // a field so weak that the turn underflows
      drift(p, dt);
      return;
    }
    const double wn = norm3(w);
    const double phi = wn * dt;
    // one sine and cosine, of the half angle, serve the turn and the displacement
    const double half_sin = std::sin(phi / 2.0), half_cos = std::cos(phi / 2.0);
    magnetic_turn(p, w, wn, Etot, inv_E, half_sin, half_cos, dt);
  }

  // Crossed or oblique E and B: the four-momentum's linear equation solved by the exponential.
  template <class S> void both(S &p, const StaticVector<3> &E, const StaticVector<3> &B, double dt)
  {
    const double m = p.mass;
    const double Etot = energy(p);
    const StaticVector<3> cB = B * Quolvar::clight;  // [V/m]
    const double g = (p.Q / m) / volt_per_mev;
    // dp/dtau = A p for the four-momentum p = (Etot, P), tau the proper time [mm/c]
    const Matrix4d A = {{{0.0, g * E[0], g * E[1], g * E[2]},
                         {g * E[0], 0.0, g * cB[2], -g * cB[1]},
                         {g * E[1], -g * cB[2], 0.0, g * cB[0]},
                         {g * E[2], g * cB[1], -g * cB[0], 0.0}}};
    const Vector4d p0 = {Etot, p.Px, p.Py, p.Pz};
    // proper time whose lab time is dt: Newton steps kept inside a bisection bracket
    double tau = m * dt / Etot;
    double lo = dt < 0 ? dt : 0.0, hi = dt < 0 ? 0.0 : dt;
    const double tol = (1.0 + std::fabs(dt)) * std::ldexp(1.0, -48);
    for (int it = 0; it < 64; ++it) {
      const auto r = exponentiate_field_tensor(A, p0, tau);
      const double gt = r.second[0] / m - dt;
      if (std::fabs(gt) <= tol)
        break;
      if (gt < 0)
        lo = tau;
      else
        hi = tau;
      tau -= gt * m / r.first[0];
      if (!(tau > lo && tau < hi))
        tau = (lo + hi) / 2.0;
    }
    const auto r = exponentiate_field_tensor(A, p0, tau);
    p.X += r.second[1] / m;
    p.Y += r.second[2] / m;
    p.Z += r.second[3] / m;
    p.Px = r.first[1], p.Py = r.first[2], p.Pz = r.first[3];
    p.lifetime -= tau;
  }

  // The exact push through uniform E [V/m] and B [T] over dt [mm/c].
  template <class S> inline void push(S &p, const StaticVector<3> &E, const StaticVector<3> &B, double dt)
  {
    if (p.Q == 0.0)
      drift(p, dt);
    else if (is_zero(E))
      magnetic(p, B, dt);
    else if (is_zero(B))
      electric(p, E, dt);
    else
      both(p, E, B, dt);
  }
}

// Converts an s-based particle into the time-based form used by the pushes (X = x, Y = y, Z = 0)
// and back (x = X, y = Y, slopes from the momentum, Pc with the sign of Pz).
ParticleT to_pushed_particle(const Particle &p);
void from_pushed_particle(Particle &p, const ParticleT &pt);

// Straight drift of a pushed particle onto the plane Z = dz [mm]; returns the time taken [mm/c].
// The pushes towards a plane stop within |dz| 2^-40 of it; this covers the rest, so that the
// particle ends on the plane and the residual does not pile up step after step.
double drift_onto_plane(ParticleT &pt, double dz);

// The pushes of an s-based step: pt (at Z = 0) is pushed in time by push(pt, dt), dt the time a
// straight flight would take to the plane Z = dz [mm], until it is within 2^-40 |dz| of the
// plane, then drifted onto it. Each push falls short by about (slope x bend + bend^2 / 6) of what
// remains, and what it lacks is missing from the step's kick as well: a loose stop would leave a
// relative error in every kick that piles up over many steps; at 2^-40 the second or third push
// is usually the last. Adds the time taken [mm/c] to t_sum; returns false when the plane cannot
// be reached (turned back by the field, or no convergence in 64 pushes), pt then holding the
// state it reached.
template <typename Push>
bool push_onto_plane(ParticleT &pt, double dz, Push &&push, double &t_sum)
{
  constexpr int pushes_max = 64;
  const double tolerance = std::fabs(dz) * std::ldexp(1.0, -40);  // [mm]
  const double Pz0 = pt.Pz;
  for (int n = 0; std::fabs(dz - pt.Z) > tolerance; ++n) {
    if (!(pt.Pz * Pz0 > 0.0) || n >= pushes_max)
      return false;
    const double dt = (dz - pt.Z) * Quolvar::scaled_norm(pt.mass, pt.Px, pt.Py, pt.Pz) / pt.Pz;  // [mm/c]
    push(pt, dt);
    t_sum += dt;
  }
  t_sum += drift_onto_plane(pt, dz);
  return true;
}
