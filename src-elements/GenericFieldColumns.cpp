// "rk2" in columns: the third-order Runge-Kutta scheme of the one-particle driver (stages at s,
// s + h/2 and s + h; y+ = y + h (k1 + 4 k2 + k3) / 6, error estimate h (k2 - (k1 + 4 k2 + k3) / 6)),
// taken over the steps of the grid as they stand for a block of particles at a time. All
// particles of a block stand at the same s at every stage, so an element reads the z-dependent
// part of its field (spline coefficients, cell harmonics) once per stage for the whole block
// (get_field_at_z). A step whose error estimate the driver's step control would refuse, and a
// particle that leaves the aperture, turns back or meets no field within a step, continue from
// the start of that step in the adaptive driver, which halves the step where the particle is lost.
// Each particle's arithmetic is its own: the block it shares changes none of its bits.
#include <algorithm>
#include <cmath>

#include "GenericField.hh"
#include "GenericFieldState.hh"
#include "ParticleColumns.hh"
#include "Pick.hh"
#include "interrupt.hh"

namespace {
  using namespace field_steps;
  constexpr double clight = Quolvar::clight;  // [m/s]: c B [T] -> [V/m]
  constexpr double MeV_per_eV = 1e-6;         // Q E [V/m] 1e-6 -> [MeV/c per m]
  constexpr double P_full_weight = 1e3;       // [MeV/c] as the driver's step control takes it
  constexpr size_t n_state = 7;               // x, y [mm], t [mm/c], Px, Py, Pz [MeV/c], lifetime change [mm/c]
  constexpr double refused = 1.1;             // error ratio beyond which the step control shrinks the step
}

struct GenericField::StepBlock {
  static constexpr size_t B = column_block;
  size_t n = 0;
  double mass[B], Q[B];
  double weight[B];        // tolerance weight of the momenta, min(1, |Pc| / P_full_weight)
  double electric_free[B]; // 1 while every field met had E = 0
  double ok[B];            // 1 while the stages of the present step went well
  double running[B];       // 1 while the particle steps in the columns
  int driver_from[B];      // grid point from which the driver takes over, or -1
  double y[n_state][B];    // the state at the grid point reached
  double yt[n_state][B];   // a stage's state, then the state at the end of the step
  double k1[n_state][B], k2[n_state][B], k3[n_state][B];  // d/ds [per m]
  double E[3][B], B_[3][B];  // [V/m], [T] at the stage
};

void GenericField::get_field_at_z(double z, size_t n, const double *x, const double *y, const double *t, double *Ex,
                                  double *Ey, double *Ez, double *Bx, double *By, double *Bz) const
{
  for (size_t k = 0; k < n; ++k) {
    const auto EB = get_field(x[k], y[k], z, t[k]);
    Ex[k] = EB.first[0], Ey[k] = EB.first[1], Ez[k] = EB.first[2];
    Bx[k] = EB.second[0], By[k] = EB.second[1], Bz[k] = EB.second[2];
  }
}

namespace {
  // The equations of motion in s of GenericField::ode_equations_of_motion without spin (a polarised
  // particle takes the driver), column by column; each 1/E and 1/Pz formed once.
  QUOLVAR_COLUMN_KERNEL void motion(size_t n, const ApertureTest ap, const double *__restrict x,
                                    const double *__restrict y, const double *__restrict Px,
                                    const double *__restrict Py, const double *__restrict Pz,
                                    const double *__restrict Ex, const double *__restrict Ey,
                                    const double *__restrict Ez, const double *__restrict Bx,
                                    const double *__restrict By, const double *__restrict Bz,
                                    const double *__restrict mass, const double *__restrict Q,
                                    double *__restrict ok, double *__restrict electric_free, double *__restrict dx,
                                    double *__restrict dy, double *__restrict dt, double *__restrict dPx,
                                    double *__restrict dPy, double *__restrict dPz, double *__restrict dlife)
  {
    for (size_t k = 0; k < n; ++k) {
      const double px = Px[k], py = Py[k], pz = Pz[k], ex = Ex[k], ey = Ey[k], ez = Ez[k];
      const double cBx = Bx[k] * clight, cBy = By[k] * clight, cBz = Bz[k] * clight;  // [V/m]
      const bool fine = ap.inside(x[k], y[k]) & (pz > 0.0) & (pz <= dbl_max) & (ex == ex);
      ok[k] = pick(fine, ok[k], 0.0);
      electric_free[k] = pick((ex == 0.0) & (ey == 0.0) & (ez == 0.0), electric_free[k], 0.0);
      const double m = mass[k];
      const double E = std::sqrt(m * m + (px * px + py * py + pz * pz));  // [MeV]
      const double inv_E = 1.0 / E, inv_Pz = 1.0 / pz;
      const double bx = px * inv_E, by = py * inv_E, bz = pz * inv_E;
      const double inv_beta_z = E * inv_Pz;
      // Lorentz force per unit charge E + beta x cB [V/m]
      const double Fx = ex + (by * cBz - bz * cBy);
      const double Fy = ey + (bz * cBx - bx * cBz);
      const double Fz = ez + (bx * cBy - by * cBx);
      const double kP = Q[k] * MeV_per_eV * inv_beta_z;  // [MeV/c per m per V/m]
      dx[k] = mrad * px * inv_Pz;
      dy[k] = mrad * py * inv_Pz;
      dt[k] = mm_per_m * inv_beta_z;
      dPx[k] = kP * Fx;
      dPy[k] = kP * Fy;
      dPz[k] = kP * Fz;
      dlife[k] = -mm_per_m * m * inv_Pz;  // dtau/ds = (m / E) / beta_z
    }
  }

  // y + f (a k1 + b k2) for every component (the stages' states)
  QUOLVAR_COLUMN_KERNEL void stage_state(size_t n, const double *__restrict y, const double *__restrict k1,
                                         const double *__restrict k2, double *__restrict yt, double h, bool second)
  {
    if (second)
      for (size_t k = 0; k < n; ++k)
        yt[k] = y[k] + h * (2.0 * k2[k] - k1[k]);
    else
      for (size_t k = 0; k < n; ++k)
        yt[k] = y[k] + (h / 2.0) * k1[k];
  }

  // The end of the step into y1 and the worst ratio of its error estimate to the driver's tolerance
  QUOLVAR_COLUMN_KERNEL void step_end(size_t n, const double *__restrict y, const double *__restrict k1,
                                      const double *__restrict k2, const double *__restrict k3,
                                      double *__restrict y1, double *__restrict rmax, const double *__restrict weight,
                                      bool momentum, double h, double eps_abs, double eps_rel)
  {
    for (size_t k = 0; k < n; ++k) {
      const double ksum = (k1[k] + 4.0 * k2[k] + k3[k]) / 6.0;
      const double y_end = y[k] + h * ksum;
      y1[k] = y_end;
      const double D = eps_rel * std::fabs(y_end) + eps_abs * (momentum ? weight[k] : 1.0);
      rmax[k] = std::max(rmax[k], std::fabs(h * (k2[k] - ksum)) / std::fabs(D));
    }
  }

  // The accepted steps: y and k1 from the step's end
  QUOLVAR_COLUMN_KERNEL void accept(size_t n, const double *__restrict take, double *__restrict y,
                                    const double *__restrict y1, double *__restrict k1, const double *__restrict k_end)
  {
    for (size_t k = 0; k < n; ++k) {
      const bool on = take[k] != 0.0;
      y[k] = pick(on, y1[k], y[k]);
      k1[k] = pick(on, k_end[k], k1[k]);
    }
  }
}

void GenericField::column_derivatives(StepBlock &b, double s, double (*st)[column_block],
                                      double (*d)[column_block]) const
{
  get_field_at_z(mm_per_m * s, b.n, st[0], st[1], st[2], b.E[0], b.E[1], b.E[2], b.B_[0], b.B_[1], b.B_[2]);
  motion(b.n, ApertureTest(aperture), st[0], st[1], st[3], st[4], st[5], b.E[0], b.E[1], b.E[2], b.B_[0], b.B_[1],
         b.B_[2], b.mass, b.Q, b.ok, b.electric_free, d[0], d[1], d[2], d[3], d[4], d[5], d[6]);
}

void GenericField::step_columns(Particle *const *p, size_t n, int a, int b, int c, int q, unsigned long thread) const
{
  const double L = track_length;
  const int sigma = b >= a ? 1 : -1;
  StepBlock blk;
  blk.n = n;
  for (size_t k = 0; k < n; ++k) {
    double y[10];
    load_state(*p[k], y);
    for (size_t j = 0; j < n_state; ++j)
      blk.y[j][k] = y[j];
    blk.y[6][k] = 0.0;  // the lifetime's change, as the driver counts it
    blk.mass[k] = p[k]->mass, blk.Q[k] = p[k]->Q;
    blk.weight[k] = std::min(1.0, std::fabs(p[k]->Pc) / P_full_weight);
    blk.electric_free[k] = 1.0, blk.ok[k] = 1.0, blk.running[k] = 1.0;
    blk.driver_from[k] = -1;
  }
  const double eps_abs = odeint_epsabs, eps_rel = odeint_epsrel;
  // a particle that cannot take the step in the columns: to the driver from grid point i
  const auto hand_over = [&blk](size_t k, int i) {
    blk.running[k] = 0.0;
    blk.driver_from[k] = i;
  };
  double s = grid_position(L, a, c);
  if (a != b) {
    column_derivatives(blk, s, blk.y, blk.k1);
    for (size_t k = 0; k < n; ++k)
      if (blk.ok[k] == 0.0)
        hand_over(k, a);
  }
  // (until every particle of the block has gone to the driver or been lost)
  for (int i = a, stop; i != b && std::any_of(blk.running, blk.running + n, [](double r) { return r != 0.0; });
       i = stop) {
    Quolvar::poll_interrupt();
    stop = next_stop(i, b, q);
    const double s_next = grid_position(L, stop, c);
    const double h = s_next - s;  // [m]
    for (size_t j = 0; j < n_state; ++j)
      stage_state(n, blk.y[j], blk.k1[j], blk.k2[j], blk.yt[j], h, false);
    column_derivatives(blk, s + h / 2.0, blk.yt, blk.k2);
    for (size_t j = 0; j < n_state; ++j)
      stage_state(n, blk.y[j], blk.k1[j], blk.k2[j], blk.yt[j], h, true);
    column_derivatives(blk, s + h, blk.yt, blk.k3);
    double rmax[column_block];
    std::fill(rmax, rmax + n, std::numeric_limits<double>::min());
    for (size_t j = 0; j < n_state; ++j)
      step_end(n, blk.y[j], blk.k1[j], blk.k2[j], blk.k3[j], blk.yt[j], rmax, blk.weight, j >= 3 && j <= 5, h,
               eps_abs, eps_rel);
    // the derivatives at the end of the step, the next step's first stage
    column_derivatives(blk, s_next, blk.yt, blk.k3);
    double take[column_block];
    for (size_t k = 0; k < n; ++k) {
      const bool refuse = blk.running[k] != 0.0 && (blk.ok[k] == 0.0 || rmax[k] > refused);
      if (refuse)
        hand_over(k, i);
      take[k] = blk.running[k];
    }
    for (size_t j = 0; j < n_state; ++j)
      accept(n, take, blk.y[j], blk.yt[j], blk.k1[j], blk.k3[j]);
    s = s_next;
  }

  for (size_t k = 0; k < n; ++k) {
    Particle &particle = *p[k];
    double y[10];
    for (size_t j = 0; j < n_state; ++j)
      y[j] = blk.y[j][k];
    y[7] = particle.Sx, y[8] = particle.Sy, y[9] = particle.Sz;
    const double lifetime0 = particle.lifetime;
    if (blk.running[k] != 0.0) {
      y[6] += lifetime0;
      write_back(particle, y, blk.electric_free[k] != 0.0);
      continue;
    }
    ODE_Params &params = *ode_params[thread];
    params.mass = particle.mass;
    params.Q = particle.Q;
    params.anomalous_magnetic_moment = particle.anomalous_magnetic_moment;
    params.electric_field_free = blk.electric_free[k] != 0.0;
    params.momentum_weight = blk.weight[k];
    params.turned_back = false;
    integrate_with_driver(particle, y, blk.driver_from[k], b, c, q, step_length(L, 0, sigma * q, c), thread,
                          lifetime0);
  }
}

void GenericField::track_particles(std::vector<Particle> &particles, size_t lo, size_t hi, int from, int to,
                                   int nsteps, unsigned long thread) const
{
  if (!column_stepping()) {
    Element::track_particles(particles, lo, hi, from, to, nsteps, thread);
    return;
  }
  // runs of consecutive particles with the same sub-steps, column_block at a time
  const int q = integration_stride(nsteps);
  Particle *group[column_block];
  size_t n = 0;
  int m_group = 0;
  const auto flush = [&] {
    if (n > 0)
      step_columns(group, n, from * m_group, to * m_group, nsteps * m_group, q, thread);
    n = 0;
  };
  for (size_t k = lo; k < hi; ++k) {
    Particle &particle = particles[k];
    if (!particle.is_valid())
      continue;
    if (!std::isnan(particle.anomalous_magnetic_moment)) {  // spin: the driver
      track0(particle, from, to, nsteps, thread);
      continue;
    }
    const int m = automatic_nsteps ? grid_substeps(substeps(particle, nsteps / q, track_length, track_periods_per_mm,
                                                            steps_per_rf_period, track_energy_bound),
                                                   nsteps)
                                   : 1;
    if (n == column_block || (n > 0 && m != m_group))
      flush();
    m_group = m;
    group[n++] = &particle;
  }
  flush();
}
