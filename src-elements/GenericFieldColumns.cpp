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

namespace {
  using namespace field_steps;
  constexpr double clight = Quolvar::clight;  // [m/s]: c B [T] -> [V/m]
  constexpr double eV_per_MeV = 1e6;          // Q E [V/m] / 1e6 -> [MeV/c per m]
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

// The equations of motion in s of ode_equations_of_motion, column by column (without spin: a
// polarised particle takes the driver).
void GenericField::column_derivatives(StepBlock &b, double s, double (*st)[column_block],
                                      double (*d)[column_block]) const
{
  const size_t n = b.n;
  get_field_at_z(mm_per_m * s, n, st[0], st[1], st[2], b.E[0], b.E[1], b.E[2], b.B_[0], b.B_[1], b.B_[2]);
  for (size_t k = 0; k < n; ++k) {
    const double Px = st[3][k], Py = st[4][k], Pz = st[5][k];
    const double Ex = b.E[0][k], Ey = b.E[1][k], Ez = b.E[2][k];
    const double cBx = b.B_[0][k] * clight, cBy = b.B_[1][k] * clight, cBz = b.B_[2][k] * clight;  // [V/m]
    const bool fine = aperture.is_point_inside_aperture(st[0][k], st[1][k]) && Pz > 0.0 && Pz <= dbl_max &&
                      !std::isnan(Ex);
    b.ok[k] = fine ? b.ok[k] : 0.0;
    b.electric_free[k] = (Ex == 0.0 && Ey == 0.0 && Ez == 0.0) ? b.electric_free[k] : 0.0;
    const double m = b.mass[k];
    const double Etot = std::sqrt(m * m + (Px * Px + Py * Py + Pz * Pz));  // [MeV]
    const double bx = Px / Etot, by = Py / Etot, bz = Pz / Etot;
    // Lorentz force per unit charge E + beta x cB [V/m]
    const double Fx = Ex + (by * cBz - bz * cBy);
    const double Fy = Ey + (bz * cBx - bx * cBz);
    const double Fz = Ez + (bx * cBy - by * cBx);
    const double kP = b.Q[k] / (eV_per_MeV * bz);
    d[0][k] = mrad * Px / Pz;
    d[1][k] = mrad * Py / Pz;
    d[2][k] = mm_per_m / bz;
    d[3][k] = kP * Fx;
    d[4][k] = kP * Fy;
    d[5][k] = kP * Fz;
    d[6][k] = -mm_per_m * m / (bz * Etot);
  }
}

void GenericField::step_columns(Particle *const *p, size_t n, int a, int b, int c, unsigned long thread) const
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
  for (int i = a; i != b; i += sigma) {
    const double s_next = grid_position(L, i + sigma, c);
    const double h = s_next - s;  // [m]
    for (size_t j = 0; j < n_state; ++j)
      for (size_t k = 0; k < n; ++k)
        blk.yt[j][k] = blk.y[j][k] + (h / 2.0) * blk.k1[j][k];
    column_derivatives(blk, s + h / 2.0, blk.yt, blk.k2);
    for (size_t j = 0; j < n_state; ++j)
      for (size_t k = 0; k < n; ++k)
        blk.yt[j][k] = blk.y[j][k] + h * (2.0 * blk.k2[j][k] - blk.k1[j][k]);
    column_derivatives(blk, s + h, blk.yt, blk.k3);
    // the step, and the worst ratio of its error estimate to the driver's tolerance
    double rmax[column_block];
    for (size_t k = 0; k < n; ++k)
      rmax[k] = std::numeric_limits<double>::min();
    for (size_t j = 0; j < n_state; ++j) {
      const bool momentum = j >= 3 && j <= 5;
      for (size_t k = 0; k < n; ++k) {
        const double ksum = (blk.k1[j][k] + 4.0 * blk.k2[j][k] + blk.k3[j][k]) / 6.0;
        const double y1 = blk.y[j][k] + h * ksum;
        blk.yt[j][k] = y1;
        const double D = eps_rel * std::fabs(y1) + eps_abs * (momentum ? blk.weight[k] : 1.0);
        rmax[k] = std::max(rmax[k], std::fabs(h * (blk.k2[j][k] - ksum)) / std::fabs(D));
      }
    }
    // the derivatives at the end of the step, the next step's first stage
    column_derivatives(blk, s_next, blk.yt, blk.k3);
    for (size_t k = 0; k < n; ++k) {
      if (blk.running[k] == 0.0)
        continue;
      if (blk.ok[k] == 0.0 || rmax[k] > refused) {
        hand_over(k, i);
        continue;
      }
      for (size_t j = 0; j < n_state; ++j) {
        blk.y[j][k] = blk.yt[j][k];
        blk.k1[j][k] = blk.k3[j][k];
      }
    }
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
    integrate_with_driver(particle, y, blk.driver_from[k], b, c, sigma * L / c, thread, lifetime0);
  }
}

void GenericField::track_particles(std::vector<Particle> &particles, size_t lo, size_t hi, int from, int to,
                                   int nsteps, unsigned long thread) const
{
  if (!column_stepping() || integration_error.load(std::memory_order_relaxed)) {
    Element::track_particles(particles, lo, hi, from, to, nsteps, thread);
    return;
  }
  // runs of consecutive particles with the same sub-steps, column_block at a time
  Particle *group[column_block];
  size_t n = 0;
  int m_group = 0;
  const auto flush = [&] {
    if (n > 0)
      step_columns(group, n, from * m_group, to * m_group, nsteps * m_group, thread);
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
    const int m =
      automatic_nsteps ? substeps(particle, nsteps, track_length, track_periods_per_mm, steps_per_rf_period) : 1;
    if (n == column_block || (n > 0 && m != m_group))
      flush();
    m_group = m;
    group[n++] = &particle;
  }
  flush();
}
