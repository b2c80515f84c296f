// The state of a particle in the integrations of GenericField, shared by its one-particle and
// column steppers: the grid of steps, the sub-steps that resolve an oscillating field, and the
// conversion between a Particle and the ten-variable state of the equations of motion.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "StepSchedule.hh"
#include "Particle.hh"
#include "Quolvar.hh"
#include "TurningBack.hh"

namespace field_steps {
constexpr double mm_per_m = 1e3;
constexpr double mrad = 1e3;
constexpr double dbl_max = std::numeric_limits<double>::max();

// Position [m] of grid point i of a c-interval grid over L, as the reduced fraction (i/c) L.
inline double grid_position(double L, int i, int c) { return Fraction(i, c).simplify() * L; }

// The stop after grid point i >= 0 on the way to b of a grid whose integration points are every
// q-th grid point: the next integration point, or b when that comes first. The grid points between
// are those of samples and kicks, where a step is cut short; the integration steps themselves keep
// their places, whatever the samples and kicks.
inline int next_stop(int i, int b, int q)
{
  if (q == 1)
    return b > i ? i + 1 : i - 1;
  if (b > i)
    return std::min(b, (i / q + 1) * q);
  return std::max(b, ((i + q - 1) / q - 1) * q);
}

// The length [m] of the step from grid point i to j of a c-interval grid over L: (j - i) L / c as
// a reduced fraction, so that a whole interval is L / c, bit for bit.
inline double step_length(double L, int i, int j, int c) { return Fraction(j - i, c).simplify() * L; }

// Sub-steps m per interval of a c-interval grid, fewer when c m would not fit in an int (a grid
// refined for counts with a large common multiple).
inline int grid_substeps(int m, int c)
{
  constexpr int64_t int_max = std::numeric_limits<int>::max();
  return int(std::max<int64_t>(1, std::min<int64_t>(m, int_max / std::max(c, 1))));
}

// Steps of one particle through an element at most: a particle so slow that resolving the field's
// oscillation would take more (a few metres at beta 1e-6) takes these.
constexpr double max_particle_steps = double(1 << 24);

// Sub-steps per interval of an N-interval grid over L [m] that give a particle about (at least
// 95 % of) `per_period` steps per period of a field oscillating `periods_per_mm` times per mm/c during its
// transit, L / beta_z, at its entry speed (the slowest, for a particle the field accelerates).
inline int substeps(const Particle &p, int N, double L, double periods_per_mm, int per_period,
                    double energy_bound = 0.0)
{
  if (!(periods_per_mm > 0.0) || N < 1)
    return 1;
  const double n = Quolvar::scaled_norm(p.xp, p.yp, mrad);
  const double E = std::hypot(p.mass, p.Pc);  // [MeV]
  const double beta_z = mrad * std::fabs(p.Pc) / (E * n);
  double periods = periods_per_mm * mm_per_m * std::fabs(L) / beta_z;
  // A field that may change the kinetic energy T by W = |Q| energy_bound [MeV]: the transit is
  // counted at the slowest speed the particle may reach, T - W (at most ten times slower), and a
  // particle whose speed may change by a relative delta = W / (m gamma^3 beta^2) (d beta / beta =
  // dT / (m gamma^3 beta^2)) takes cbrt(kappa delta) times the steps (at most four times): the
  // arrival time, and so the phase of the field it meets, shifts with the energy change, and the
  // third-order column steps lose that shift as h^3 delta. A speed that hardly changes (delta
  // below 1 / kappa: any ultra-relativistic particle) keeps its count.
  const double W = std::fabs(p.Q) * energy_bound;
  if (W > 0.0 && std::isfinite(W) && p.mass > 0.0 && E > p.mass) {
    constexpr double kappa = 500.0, slowest = 0.1, most_refined = 4.0;
    const double T = E - p.mass, gamma = E / p.mass, beta = std::fabs(p.Pc) / E;
    const double T_low = T - W;
    const double gamma_low = 1.0 + T_low / p.mass;
    const double beta_low = T_low > 0.0 ? std::sqrt(1.0 - 1.0 / (gamma_low * gamma_low)) : 0.0;
    periods *= std::min(1.0 / slowest, beta / std::max(beta_low, slowest * beta));
    const double delta = W / (p.mass * gamma * gamma * gamma * beta * beta);
    periods *= std::clamp(std::cbrt(kappa * delta), 1.0, most_refined);
  }
  // 5 % short of per_period at most: a transit of just over a whole number of periods then does
  // not take a whole grid more
  constexpr double slack = 0.95;
  const double m = std::ceil(slack * per_period * periods / N);
  const double m_max = std::max(1.0, std::floor(max_particle_steps / N));
  return m > 1.0 ? int(std::min(m, m_max)) : 1;  // NaN (a particle at rest): no sub-steps
}

struct State {
  double y[10];  // x, y [mm], t [mm/c], Px, Py, Pz [MeV/c], lifetime [mm/c], Sx, Sy, Sz
};

inline void load_state(const Particle &p, double *y)
{
  const double n = Quolvar::scaled_norm(p.xp, p.yp, mrad);
  y[0] = p.x, y[1] = p.y, y[2] = p.t;
  y[3] = p.Pc * p.xp / n, y[4] = p.Pc * p.yp / n, y[5] = mrad * p.Pc / n;
  y[6] = p.lifetime;
  y[7] = p.Sx, y[8] = p.Sy, y[9] = p.Sz;
}

inline void write_back(Particle &p, const double *y, bool electric_field_free)
{
  p.x = y[0], p.y = y[1], p.t = y[2];
  p.xp = mrad * y[3] / y[5];
  p.yp = mrad * y[4] / y[5];
  if (!electric_field_free)  // a purely magnetic field keeps |P| exactly
    p.Pc = Quolvar::scaled_norm(y[3], y[4], y[5]);
  p.lifetime = y[6];
  p.Sx = y[7], p.Sy = y[8], p.Sz = y[9];
}

inline bool forward_finite(double Pz) { return Pz > 0.0 && Pz <= dbl_max; }

}
