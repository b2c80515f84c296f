// Beams of equal particles on axis, the start of the slowing-down and stopping tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "Bunch6d.hh"
#include "Bunch6dT.hh"

// Momentum [MeV/c] of a particle of mass [MeV/c^2] and kinetic energy T [MeV].
inline double momentum_of(double mass, double T) { return std::sqrt(T * (T + 2.0 * mass)); }

// n copies of a particle of kinetic energy T [MeV] on axis, ids 1..n.
inline Bunch6d lattice_beam(double mass, double Q, double T, size_t n)
{
  std::vector<Particle> v(n);
  for (size_t i = 0; i < n; ++i) {
    Particle &p = v[i];
    p = Particle(0.0, 0.0, 0.0, 0.0, 0.0, momentum_of(mass, T));
    p.mass = mass, p.Q = Q, p.N = 1.0;
    p.set_id(int(i) + 1);
  }
  Bunch6d b;
  b.append(v);
  return b;
}

// Time-based particles of kinetic energy T [MeV] along z from z = 5 mm at t = 0, ids 1..n.
inline Bunch6dT volume_beam(double mass, double Q, double T, size_t n)
{
  std::vector<ParticleT> particles(n);
  for (size_t i = 0; i < n; ++i) {
    ParticleT &p = particles[i];
    p.mass = mass, p.Q = Q, p.N = 1.0, p.Z = 5.0, p.Pz = momentum_of(mass, T);
    p.set_id(int(i) + 1);
  }
  Bunch6dT b(0);
  b.append(particles);
  b.t = 0.0;
  return b;
}
