// What the matter effects (scattering, straggling, stopping power) share: which particles the
// medium acts on, the particle's momentum, velocity and path over a step, the rotation from the
// particle's own frame (z along the velocity) into the laboratory, and the deviates of the
// particles' own random streams.
//
// A matter effect that changes a particle's momentum by dP over a step writes the force row
// dP / t [MeV/m], t [m] being the flight time of the step (c t): the bunch kick adds the force
// times the flight time back to the momentum.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "MatrixNd.hh"
#include "Particle.hh"
#include "ParticleSelector.hh"
#include "StaticVector.hh"
#include "chunk_random.hh"

namespace Quolvar::matter {
  // State of one particle over one step.
  struct Crossing {
    StaticVector<3> P;     // [MeV/c] momentum
    StaticVector<3> beta;  // [c] velocity
    double Pc;             // [MeV/c] |P| (for an s-based particle, Pc as stored)
    double E;              // [MeV] total energy
    double L;              // [m] path length over the step
    double t_path;         // [m] flight time c t over the path: L / beta_z (s-based), L / |beta| (time-based)
    double t_step;         // [m] flight time of the step itself: dS / (1000 beta_z), or dt / 1000
    double L_medium = 0.0; // [m] path through the whole medium the step belongs to; 0: unknown
    bool s_based = false;  // the kick flies over a length of the axis (true) or over a time
  };

  // Path length per unit length along the axis of an s-based particle, sqrt(1 + xp^2 + yp^2);
  // 1 for a time-based one, whose bunch axes need not be the element's.
  inline double obliquity(const Particle &p) { return Quolvar::scaled_norm(p.xp, p.yp, 1000.0) / 1000.0; }
  inline double obliquity(const ParticleT &) { return 1.0; }

  // s-based particle over dS [mm] along the reference axis, whose frame turns with curvature h
  // [1/m] (a bend's body): the path runs sqrt((1 + h x)^2 + x'^2 + y'^2) dS. Momentum, velocity
  // and flight time stay those the s-based kick works with (its axis's slopes), so that a row
  // made for them gives the change it is made for.
  inline Crossing crossing(const Particle &p, double dS, double h = 0.0)
  {
    Crossing c;
    const double n = Quolvar::scaled_norm(p.xp, p.yp, 1000.0);
    c.Pc = p.Pc;
    c.E = std::hypot(p.mass, p.Pc);
    const double b = std::fabs(p.Pc) / c.E;
    c.P = StaticVector<3>(p.Pc * p.xp / n, p.Pc * p.yp / n, p.Pc * 1000.0 / n);
    c.beta = StaticVector<3>(b * p.xp / n, b * p.yp / n, b * 1000.0 / n);
    const double path = h == 0.0 ? n : Quolvar::scaled_norm(p.xp, p.yp, 1000.0 + h * p.x);  // x [mm]
    c.L = path * dS / 1e6;
    c.t_path = c.L / c.beta[2];
    c.t_step = dS / (1000.0 * c.beta[2]);
    c.s_based = true;
    return c;
  }
  // time-based particle over dt [mm/c].
  inline Crossing crossing(const ParticleT &p, double dt, double /*h: its axes are the lab's*/ = 0.0)
  {
    Crossing c;
    c.P = StaticVector<3>(p.Px, p.Py, p.Pz);
    c.Pc = Quolvar::scaled_norm(p.Px, p.Py, p.Pz);
    c.E = Quolvar::scaled_norm(p.mass, p.Px, p.Py, p.Pz);
    c.beta = c.P / c.E;
    c.L = Quolvar::scaled_norm(c.beta[0], c.beta[1], c.beta[2]) * dt / 1000.0;
    c.t_path = dt / 1000.0;
    c.t_step = dt / 1000.0;
    return c;
  }

  // The vector f beta / |beta|: a row along the direction of motion (the particle frame's z).
  inline StaticVector<3> along_velocity(const StaticVector<3> &beta, double f)
  {
    return beta * (f / Quolvar::scaled_norm(beta[0], beta[1], beta[2]));
  }

  // The force [MeV/m] along the velocity whose kick alone changes |P| of the crossing c by dP
  // [MeV/c]. A time-based kick adds F t_step; an s-based one applies F over the flight time of the
  // step under that force, t_step / (1 + dP / (2 P gamma^2)) (constant force over dS), which the
  // row takes into account so that a large change comes out exact.
  inline double along_row(const Particle &, const Crossing &c, double mass, double dP)
  {
    const double P = std::fabs(c.Pc);
    return dP / c.t_step * (1.0 + dP * mass * mass / (2.0 * P * c.E * c.E));
  }
  inline double along_row(const ParticleT &, const Crossing &c, double, double dP) { return dP / c.t_step; }

  // The row [MeV/m] that changes the momentum of the crossing c by dP [MeV/c] (laboratory axes),
  // exactly at any size. A time-based kick adds F t_step. An s-based kick holds F over the flight
  // time T of its step, which solves beta_s T + a_s T^2 / 2 = dS with the acceleration
  // a = (F - (beta.F) beta) / E (Particle.cpp): for F = dP / T that is linear in T,
  //   T = t_step beta_s / (beta_s + d),   d = (dP_s - (beta.dP) beta_s) / (2 E),
  // and the row is dP (1 + d / beta_s) / t_step. The kick takes the root of the quadratic on
  // which the velocity along the axis stays positive, beta_s + 2 d > 0, and it cannot turn the
  // particle back: a change that leaves P_s <= 0 (a turn past a right angle) or that root on the
  // other side gets a NaN row, and the kick marks the particle lost where it is.
  inline StaticVector<3> change_row(const Crossing &c, const StaticVector<3> &dP)
  {
    if (!c.s_based)
      return dP / c.t_step;
    const double bs = c.beta[2];
    const double d = (dP[2] - dot(c.beta, dP) * bs) / (2.0 * c.E);
    if (!(c.P[2] + dP[2] > 0.0) || !(bs + 2.0 * d > 0.0)) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      return StaticVector<3>(nan, nan, nan);
    }
    return dP * ((1.0 + d / bs) / c.t_step);
  }
  // The same row without the checks: a part of a change that other rows complete (a loss to rest
  // that another effect's row takes back in part).
  inline StaticVector<3> part_row(const Crossing &c, const StaticVector<3> &dP)
  {
    if (!c.s_based)
      return dP / c.t_step;
    const double bs = c.beta[2];
    return dP * ((1.0 + (dP[2] - dot(c.beta, dP) * bs) / (2.0 * c.E * bs)) / c.t_step);
  }

  // The change of |P| [MeV/c] from the kinetic energy T0 to T1 [MeV] of a particle of this mass
  // (P1^2 - P0^2 = (T1 - T0)(T1 + T0 + 2 m), without the cancellation of P1 - P0).
  inline double momentum_change(double mass, double T0, double P0, double T1)
  {
    const double P1 = std::sqrt(T1 * (T1 + 2.0 * mass));
    return (T1 - T0) * (T1 + T0 + 2.0 * mass) / (P1 + P0);
  }

  // The share of its length by which a path of constant curvature turning by theta [rad] falls
  // short, per unit of the share of the momentum lost evenly along it: each part lost moves the
  // particle onto a tighter orbit, inward by the dispersion rho (1 - cos) of the turn after it, and
  // x / rho summed along the way shortens the path to a face across it by -d g of its length (d < 0
  // the share lost), g = 1/2 - (1 - cos theta) / theta^2 (theta^2 / 24 for a small turn).
  inline double loss_shortening(double theta)
  {
    constexpr double series_below = 0.1;  // [rad] the series' next term, theta^8 / 3628800: below 1e-12 of g
    const double t2 = theta * theta;
    if (std::fabs(theta) < series_below)
      return t2 * (1.0 / 24.0 - t2 * (1.0 / 720.0 - t2 / 40320.0));
    return 0.5 - (1.0 - std::cos(theta)) / t2;
  }

  // [m] How far along the arc of a path of curvature h [1/m] a particle that lost the share -d of
  // its momentum evenly over its path L [m] got beyond the place L along it: its tighter orbit
  // turns by x / rho more per length, -d g(h L) L summed (loss_shortening; first order in d).
  inline double arc_gained(double L, double d, double h)
  {
    const double gained = -d * loss_shortening(h * L) * L;
    return std::isfinite(gained) ? gained : 0.0;
  }

  // The scattering and straggling models act on good particles the selector accepts, with a
  // mass, all but the reference particle (id 0), which follows the mean path; negative ids are
  // ordinary particles.
  template <class P>
  bool is_random_target(const P &p, const ParticleSelector &selector)
  {
    return selector(p) && p.get_id() != 0 && p.mass != 0.0;
  }

  // The vector v of the particle's frame (z along the velocity beta) in the laboratory: a turn by
  // the polar angle acos(d_z) about (-sin phi, cos phi, 0), phi = atan2(beta_y, beta_x).
  inline StaticVector<3> to_lab(const StaticVector<3> &beta, const StaticVector<3> &v)
  {
    const double b = Quolvar::scaled_norm(beta[0], beta[1], beta[2]);
    const double cos_t = beta[2] / b;
    const double sin_t = std::hypot(beta[0], beta[1]) / b;
    const double phi = std::atan2(beta[1], beta[0]);
    const double kx = -std::sin(phi), ky = std::cos(phi);  // the axis
    // Rodrigues: v cos + (k x v) sin + k (k.v)(1 - cos)
    const double kv = kx * v[0] + ky * v[1];
    const StaticVector<3> kxv(ky * v[2], -kx * v[2], kx * v[1] - ky * v[0]);
    return v * cos_t + kxv * sin_t + StaticVector<3>(kx, ky, 0.0) * (kv * (1.0 - cos_t));
  }

  // The displacements an effect drew on a bunch, kept by bunch until the caller takes them
  // (CollectiveEffect::take_displacements): `keep` replaces what the bunch had, `take` hands it
  // over once.
  template <class BUNCH>
  void keep_displacements(std::vector<std::pair<const BUNCH *, MatrixNd>> &kept, const BUNCH &bunch, MatrixNd &shift)
  {
    for (auto &k : kept)
      if (k.first == &bunch) {
        k.second = std::move(shift);
        return;
      }
    kept.emplace_back(&bunch, std::move(shift));
  }
  template <class BUNCH>
  bool take_kept(std::vector<std::pair<const BUNCH *, MatrixNd>> &kept, const BUNCH &bunch, MatrixNd &shift)
  {
    for (size_t k = 0; k < kept.size(); ++k)
      if (kept[k].first == &bunch) {
        shift = std::move(kept[k].second);
        kept.erase(kept.begin() + std::ptrdiff_t(k));
        return true;
      }
    return false;
  }

  // In a volume, the way back [mm] (the crossing's axes) from where a kick finds a particle that
  // its energy's fluctuation stopped to the end of the stretch of path its time inside stands
  // for: the farthest it got. `h` [mm] is the stretch, `lever` [mm] how far behind the particle
  // its middle lies.
  inline StaticVector<3> back_to_stretch_end(const Crossing &c, double h, double lever)
  {
    return along_velocity(c.beta, -std::max(0.0, lever - 0.5 * h));
  }


  // For an s-based kick at kick_mm [mm] from the start of a slab of thickness L_mm [mm], standing
  // for the stretch h [mm] of it ([0, h] at the entrance, [L - h, L] at the exit, centred on the
  // kick inside): where along the axis from the kick [mm] a particle of the crossing c stopped
  // `path` [m] along its own path into the stretch.
  inline double stop_from_kick(const Crossing &c, double kick_mm, double h, double L_mm, double path)
  {
    const double start = std::clamp(kick_mm, 0.5 * h, L_mm - 0.5 * h) - 0.5 * h;  // [mm]
    const double axis = c.beta[2] / Quolvar::scaled_norm(c.beta[0], c.beta[1], c.beta[2]);
    return start + 1e3 * path * axis - kick_mm;
  }

  // Deviates of one particle's stream, in the order the models draw them.
  struct EngineDeviates {
    ParticleStream &engine;
    double uniform() { return canonical_uniform(engine); }
    double gaussian() { return standard_normal(engine); }
  };

  // Given deviates, in order (checks of the kernels).
  struct FixedDeviates {
    const double *gaussians;
    const double *uniforms;
    double uniform() { return *uniforms++; }
    double gaussian() { return *gaussians++; }
  };
}
