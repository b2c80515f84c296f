// Positions and velocities of a bunch's particles in the frame that moves with a velocity beta
// (units of c), where a space-charge solver sees (nearly) static charges.
//
// Lab coordinates of a particle: for a Bunch6d, the particle carried along its straight line to
// the N-weighted mean arrival time of the good particles, z measured from the plane S (positive
// ahead); for a Bunch6dT, its position at the bunch's time. A coasting bunch repeats with its
// period: a Bunch6dT's period L [mm] is in Z, and Z is folded into [-L/2, L/2); a Bunch6d's
// period T [mm/c] is in arrival time, so the time over which a particle is carried, t_mean - t,
// is folded into [-T/2, T/2) (its spatial period is beta_z T). The boost stretches lengths along
// beta by gamma, r' = r + (gamma - 1)(r.n) n, and velocities transform by relativistic addition
// of -beta.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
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

  // Folds z into one period [-L/2, L/2) of a coasting bunch; L = 0: unchanged (also used for
  // times, with a period in mm/c).
  static double wrap_coasting(double z, double L)
  {
    if (L == 0.0)
      return z;
    double m = std::fmod(z + 0.5 * L, L);
    if (m < 0.0)
      m += L;
    return m - 0.5 * L;
  }

  // How a coasting bunch repeats, for its forces. period: 0, a lone bunch, when the period is
  // more than far_period times the bunch's extent (its spread in arrival time [mm/c] or in z [mm],
  // and across): the copies' force on the bunch falls as (extent / period)^2 below its own, under
  // the rounding of that own force there, while folding positions into such a period would round
  // them away (z + period / 2 keeps nothing of z at 1e18) and the images' sums would overflow with
  // no line too dense to blame. stationary: the bunch spreads over more than half its period in
  // arrival time (a coasting beam, the same at every place along the period).
  struct Repetition {
    double period = 0.0;  // a Bunch6d's in arrival time [mm/c], a Bunch6dT's in z [mm]
    bool stationary = false;
  };
  static constexpr double far_period = 1e8;
  template <typename BunchT>
  static Repetition repetition(const BunchT &bunch, const ParticleSelector &selector)
  {
    const double period = bunch.coasting();
    if (period == 0.0)
      return Repetition();
    constexpr double inf = std::numeric_limits<double>::infinity();
    double lo[3] = {inf, inf, inf}, hi[3] = {-inf, -inf, -inf};
    for (const auto &p : bunch.get_particles()) {
      if (!selector(p))
        continue;
      double r[3];
      if constexpr (std::is_same_v<BunchT, Bunch6dT>)
        r[0] = p.X, r[1] = p.Y, r[2] = p.Z;
      else
        r[0] = p.x, r[1] = p.y, r[2] = p.t;
      for (int c = 0; c < 3; ++c)
        lo[c] = std::min(lo[c], r[c]), hi[c] = std::max(hi[c], r[c]);
    }
    const double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    if (extent > 0.0 && std::fabs(period) > far_period * extent)
      return Repetition();
    return Repetition{period, hi[2] - lo[2] > 0.5 * std::fabs(period)};
  }

  // The lab position [mm] at the common time t_common [mm/c] of a particle that crosses the plane
  // at (x, y) [mm] at the time t [mm/c] with the velocity v [c], for an s-based bunch that repeats
  // as `rep` says: dt = t_common - t folded into one period, z = v_z dt. A bunch is carried along
  // its lines by dt, at most its own length; a stationary coasting beam keeps the transverse place
  // of the plane (it is the same at every place along the period, and carrying a particle straight
  // over up to half a ring, whose optics bend it back, would smear the beam by its angles times
  // that length).
  static StaticVector<3> coasting_position(double x, double y, double t, const StaticVector<3> &v, double t_common,
                                           const Repetition &rep)
  {
    const double dt = wrap_coasting(t_common - t, rep.period);  // [mm/c]
    if (rep.stationary)
      return StaticVector<3>(x, y, v[2] * dt);
    return StaticVector<3>(x + v[0] * dt, y + v[1] * dt, v[2] * dt);
  }

  // The boost of a lab position into the frame moving with beta: the z of a coasting bunch folded
  // into one period L first, then lengths along beta stretched by gamma, r' = r + (gamma - 1)(r.n) n.
  // gamma_beta > 0 is beta's gamma where a momentum gives it (E/m keeps the digits that beta, a
  // rounded speed near 1, has lost); 0: from beta.
  struct Boost {
    double gamma, L;
    double b = 0.0;         // gamma |beta|
    StaticVector<3> n;      // unit vector along beta; 0 at rest
    StaticVector<3> beta_;  // [c]
    Boost(const StaticVector<3> &beta, double z_period, double gamma_beta = 0.0) : L(z_period), beta_(beta)
    {
      gamma = gamma_beta > 0.0 ? gamma_beta : Quolvar::lorentz_gamma(beta);
      if (gamma > 1.0) {
        const double beta_norm = Quolvar::scaled_norm(beta[0], beta[1], beta[2]);
        n = beta / beta_norm;
        b = gamma * beta_norm;
      }
    }
    StaticVector<3> position(StaticVector<3> r) const
    {
      r[2] = wrap_coasting(r[2], L);
      return r + ((gamma - 1.0) * dot(r, n)) * n;
    }
    // Rest-frame velocity [c] of a particle moving with v [c], gamma_v = its E/m. Through the
    // four-velocity U = gamma_v v: U'_par = gamma U_par - b U_0 with b = gamma |beta|, written as
    // ((U_par - b)(U_par + b) - b^2 U_perp^2) / (gamma U_par + b U_0) where the two terms would
    // cancel (gamma^2 = 1 + b^2, U_0^2 = 1 + U^2); U_perp unchanged, u' = U' / sqrt(1 + U'^2).
    // (The addition of -beta divides by 1 - beta.v, which keeps only 1e-16 gamma^2 of u'.) Without
    // a finite gamma_v >= 1 (no mass), or at rest: the addition of -beta.
    StaticVector<3> velocity(const StaticVector<3> &v, double gamma_v) const
    {
      if (!(gamma > 1.0) || !(gamma_v >= 1.0 && gamma_v < std::numeric_limits<double>::infinity()))
        return Quolvar::relativistic_velocity_addition(-beta_, v);
      const StaticVector<3> U = gamma_v * v;
      const double U_par = dot(U, n);
      const StaticVector<3> U_perp = U - U_par * n;
      const double U_par_rest = Quolvar::boosted_parallel(U_par, dot(U_perp, U_perp), gamma_v, 1.0, b, gamma);
      const StaticVector<3> U_rest = U_perp + U_par_rest * n;
      return U_rest / std::sqrt(1.0 + dot(U_rest, U_rest));
    }
  };

  // Workers for the frame change of N particles: each particle is transformed alone (the same
  // bits whatever the cut), and a chunk of fewer than 1024 is cheaper on the calling thread than
  // handed to a worker.
  static size_t frame_threads(size_t N)
  {
    constexpr size_t particles_per_chunk_min = 1024;
    return std::min(Quolvar::effective_threads(), (N + particles_per_chunk_min - 1) / particles_per_chunk_min);
  }

  // Common frame change; to_lab(particle, r, v) gives the lab position [mm] and velocity [c],
  // and z_period [mm] is the period into which the lab z is folded (0: none).
  template <typename BunchT, typename ToLab>
  void change_reference_frame_(const BunchT &bunch, double z_period, const StaticVector<3> &beta,
                               const ParticleSelector &selector, ToLab &&to_lab, double gamma = 0.0)
  {
    const auto &particles = bunch.get_particles();
    const size_t N = particles.size();
    rest_positions.resize(N);
    rest_velocities.resize(N);
    if (N == 0)
      return;
    const Boost boost(beta, z_period, gamma);
    parallel_for(frame_threads(N), size_t(0), N, [&](size_t, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) {
        const auto &p = particles[i];
        if (!selector(p))
          continue;
        StaticVector<3> r, v;
        to_lab(p, r, v);
        rest_positions[i] = boost.position(r);
        rest_velocities[i] = boost.velocity(v, p.get_gamma());
      }
    });
  }

  // Rest-frame positions alone (rest_velocities untouched), for the particles flagged in
  // `accepted`: for a solver that needs no rest-frame velocities and has asked its selector
  // already. to_lab(i, particle) gives the lab position [mm].
  template <typename BunchT, typename ToLab>
  void change_reference_frame_positions_(const BunchT &bunch, double z_period, const StaticVector<3> &beta,
                                         const std::vector<unsigned char> &accepted, ToLab &&to_lab)
  {
    const auto &particles = bunch.get_particles();
    const size_t N = particles.size();
    rest_positions.resize(N);
    if (N == 0)
      return;
    const Boost boost(beta, z_period);
    parallel_for(frame_threads(N), size_t(0), N, [&](size_t, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i)
        if (accepted[i])
          rest_positions[i] = boost.position(to_lab(i, particles[i]));
    });
  }

public:
  // The frame moving with beta [c]; gamma > 0: beta's gamma from a momentum (0: from beta).
  void change_reference_frame(const Bunch6d &bunch, const StaticVector<3> &beta, const ParticleSelector &selector,
                              double gamma = 0.0)
  {
    const double t_mean = bunch.get_t_mean();          // [mm/c]
    const Repetition rep = repetition(bunch, selector);  // period in arrival time [mm/c]
    auto to_lab = [t_mean, rep](const Particle &p, StaticVector<3> &r, StaticVector<3> &v) {
      v = p.get_Vx_Vy_Vz();
      r = coasting_position(p.x, p.y, p.t, v, t_mean, rep);
    };
    change_reference_frame_(bunch, 0.0, beta, selector, to_lab, gamma);
  }

  void change_reference_frame(const Bunch6dT &bunch, const StaticVector<3> &beta, const ParticleSelector &selector,
                              double gamma = 0.0)
  {
    auto to_lab = [](const ParticleT &p, StaticVector<3> &r, StaticVector<3> &v) {
      r = StaticVector<3>(p.X, p.Y, p.Z);
      v = p.get_Vx_Vy_Vz();
    };
    change_reference_frame_(bunch, repetition(bunch, selector).period, beta, selector, to_lab, gamma);
  }

  const std::vector<StaticVector<3>> &get_rest_positions() const { return rest_positions; }
  const std::vector<StaticVector<3>> &get_rest_velocities() const { return rest_velocities; }
};
