// Positions and velocities of a bunch's particles in the frame that moves with a velocity beta
// (units of c), where a space-charge solver sees (nearly) static charges.
//
// Lab coordinates of a particle: for a Bunch6d, the particle carried along its straight line to
// the N-weighted mean arrival time of the good particles, z measured from the plane S (positive
// ahead); for a Bunch6dT, its position at the bunch's time. A coasting bunch (period L != 0) has z
// folded into [-L/2, L/2). The boost stretches lengths along beta by gamma,
// r' = r + (gamma - 1)(r.n) n, and velocities transform by relativistic addition of -beta.
#pragma once

#include <cmath>
#include <vector>

#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "Lorentz.hh"
#include "ParticleSelector.hh"
#include "Quolvar.hh"
#include "StaticVector.hh"
#include "parallel_for.hh"

class ChangeCoordinates {
protected:
  // One entry per particle of the bunch last changed (lost ones included); written only for
  // the particles the selector accepted.
  std::vector<StaticVector<3>> rest_positions;   // [mm]
  std::vector<StaticVector<3>> rest_velocities;  // [c]

  // Folds z into one period [-L/2, L/2) of a coasting bunch; L = 0: unchanged.
  static double wrap_coasting(double z, double L)
  {
    if (L == 0.0)
      return z;
    double m = std::fmod(z + 0.5 * L, L);
    if (m < 0.0)
      m += L;
    return m - 0.5 * L;
  }

  // Common frame change; to_lab(particle, r, v) gives the lab position [mm] and velocity [c].
  template <typename BunchT, typename ToLab>
  void change_reference_frame_(const BunchT &bunch, const StaticVector<3> &beta, const ParticleSelector &selector,
                               ToLab &&to_lab)
  {
    const auto &particles = bunch.get_particles();
    const size_t N = particles.size();
    rest_positions.resize(N);
    rest_velocities.resize(N);
    if (N == 0)
      return;
    const double s = 1.0 - dot(beta, beta);
    const double gamma = 1.0 / std::sqrt(s);
    StaticVector<3> n;
    if (gamma > 1.0)
      n = beta / Quolvar::scaled_norm(beta[0], beta[1], beta[2]);
    const double L = bunch.coasting();
    const StaticVector<3> minus_beta = -beta;
    parallel_for(Quolvar::effective_threads(), size_t(0), N, [&](size_t, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) {
        const auto &p = particles[i];
        if (!selector(p))
          continue;
        StaticVector<3> r, v;
        to_lab(p, r, v);
        r[2] = wrap_coasting(r[2], L);
        rest_positions[i] = r + ((gamma - 1.0) * dot(r, n)) * n;
        rest_velocities[i] = Quolvar::relativistic_velocity_addition(minus_beta, v);
      }
    });
  }

public:
  void change_reference_frame(const Bunch6d &bunch, const StaticVector<3> &beta, const ParticleSelector &selector)
  {
    const double t_mean = bunch.get_t_mean();  // [mm/c]
    change_reference_frame_(bunch, beta, selector, [t_mean](const Particle &p, StaticVector<3> &r, StaticVector<3> &v) {
      v = p.get_Vx_Vy_Vz();
      const double dt = t_mean - p.t;
      r = StaticVector<3>(p.x + v[0] * dt, p.y + v[1] * dt, v[2] * dt);
    });
  }

  void change_reference_frame(const Bunch6dT &bunch, const StaticVector<3> &beta, const ParticleSelector &selector)
  {
    change_reference_frame_(bunch, beta, selector, [](const ParticleT &p, StaticVector<3> &r, StaticVector<3> &v) {
      r = StaticVector<3>(p.X, p.Y, p.Z);
      v = p.get_Vx_Vy_Vz();
    });
  }

  const std::vector<StaticVector<3>> &get_rest_positions() const { return rest_positions; }
  const std::vector<StaticVector<3>> &get_rest_velocities() const { return rest_velocities; }
};
