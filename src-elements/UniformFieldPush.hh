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
#include "Quolvar.hh"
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
