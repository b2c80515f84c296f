#include "GenericField.hh"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <gsl/gsl_errno.h>

#include "Exception.hh"
#include "FaceKick.hh"
#include "FaceSpin.hh"
#include "GenericFieldState.hh"
#include "Quolvar.hh"
#include "StepSchedule.hh"
#include "TimeDependent_Field.hh"
#include "interrupt.hh"
#include "UniformFieldPush.hh"

namespace {
  constexpr double clight = Quolvar::clight;  // [m/s]: c B [T] -> [V/m]
  using namespace field_steps;
  constexpr double eV_per_MeV = 1e6;      // Q E [V/m] / 1e6 -> [MeV/c per m]
  constexpr double P_full_weight = 1e3;   // [MeV/c] momentum from which the momenta take the plain tolerance
  constexpr int status_lost = 9;          // GSL's code for a failing user function
  // The driver's steps of one particle through the element at most: the steps of its grid
  // allow 64 each, and any particle 2^20 (about a second of one core), beyond which its field is
  // one no step of the grid resolves (the error line asks for more steps: nsteps raises the budget).
  constexpr unsigned long driver_steps_per_interval = 64, driver_steps_floor = 1ul << 20;
  // The shortest step of the driver, relative to the size of s [m] along the element: a few units
  // of the rounding of s, which no step below advances.
  constexpr double shortest_step_rounding = 4.0 * std::numeric_limits<double>::epsilon();
  constexpr int max_short_steps = 64;


  // Step-size control of the GSL drivers in the units of the particle's phase space. The rule is
  // the standard one (the worst component's error against eps_abs w + eps_rel |y|, the step
  // scaled by 0.9 (D/err)^(1/order) within [0.2, 5]), with the absolute tolerance of the three
  // momenta weighted by the ODE_Params::momentum_weight of the particle being integrated: with a
  // tolerance of 1e-3 MeV/c a 10 MeV/c positron's slopes were kept only to 0.1 mrad per step.
  constexpr size_t momentum_first = 3, momentum_last = 5;  // Px, Py, Pz in the state vector
  struct PhaseSpaceControl {
    double eps_abs, eps_rel, a_y, a_dydt;
    const double *momentum_weight;  // of the thread's parameter block
    double weight(size_t i) const
    {
      return i >= momentum_first && i <= momentum_last && momentum_weight ? *momentum_weight : 1.0;
    }
  };
  void *control_alloc() { return std::calloc(1, sizeof(PhaseSpaceControl)); }
  int control_init(void *state, double eps_abs, double eps_rel, double a_y, double a_dydt)
  {
    if (eps_abs < 0.0 || eps_rel < 0.0 || a_y < 0.0 || a_dydt < 0.0)
      return GSL_EINVAL;
    auto *c = static_cast<PhaseSpaceControl *>(state);
    c->eps_abs = eps_abs, c->eps_rel = eps_rel, c->a_y = a_y, c->a_dydt = a_dydt;
    return GSL_SUCCESS;
  }
  int control_hadjust(void *state, size_t dim, unsigned int ord, const double y[], const double yerr[],
                      const double yp[], double *h)
  {
    constexpr double safety = 0.9, shrink_min = 0.2, grow_max = 5.0;
    const auto *c = static_cast<const PhaseSpaceControl *>(state);
    const double h_old = *h;
    double rmax = std::numeric_limits<double>::min();
    for (size_t i = 0; i < dim; ++i) {
      const double D =
        c->eps_rel * (c->a_y * std::fabs(y[i]) + c->a_dydt * std::fabs(h_old * yp[i])) + c->eps_abs * c->weight(i);
      rmax = std::max(rmax, std::fabs(yerr[i]) / std::fabs(D));
    }
    if (rmax > 1.1) {
      *h = h_old * std::max(shrink_min, safety / std::pow(rmax, 1.0 / ord));
      return GSL_ODEIV_HADJ_DEC;
    }
    if (rmax < 0.5) {
      *h = h_old * std::clamp(safety / std::pow(rmax, 1.0 / (ord + 1.0)), 1.0, grow_max);
      return GSL_ODEIV_HADJ_INC;
    }
    return GSL_ODEIV_HADJ_NIL;
  }
  int control_errlevel(void *state, double y, double dydt, double h, size_t ind, double *errlev)
  {
    const auto *c = static_cast<const PhaseSpaceControl *>(state);
    *errlev = c->eps_rel * (c->a_y * std::fabs(y) + c->a_dydt * std::fabs(h * dydt)) + c->eps_abs * c->weight(ind);
    return *errlev > 0.0 ? GSL_SUCCESS : GSL_EFAILED;
  }
  int control_set_driver(void *, const gsl_odeiv2_driver *) { return GSL_SUCCESS; }
  void control_free(void *state) { std::free(state); }
  const gsl_odeiv2_control_type phase_space_control = {"phase_space", &control_alloc,    &control_init,
                                                       &control_hadjust, &control_errlevel, &control_set_driver,
                                                       &control_free};
}

bool GenericField::usable_length(double L)
{
  if (std::isfinite(L * mm_per_m))
    return true;
  Quolvar::error(Quolvar::ErrorKind::Argument)
      << "the length of a field element must be finite, not " << L << " m; it is not used\n";
  return false;
}

GenericField::GenericField(double L) : length(usable_length(L) ? L : 0.0) {}

void GenericField::set_length(double L)
{
  if (usable_length(L))
    length = L;
}

GenericField::GenericField(const GenericField &other)
  : Element(other), Parallel_ODE_Solver(other), end_fields(other.end_fields), length(other.length),
    automatic_nsteps(other.automatic_nsteps)
{
  integration_error = other.integration_error.load();
}

GenericField &GenericField::operator=(const GenericField &other)
{
  if (this != &other) {
    Element::operator=(other);
    Parallel_ODE_Solver::operator=(other);
    integration_error = other.integration_error.load();
    end_fields = other.end_fields;
    length = other.length;
    automatic_nsteps = other.automatic_nsteps;
  }
  return *this;
}

void GenericField::set_nsteps(int n)
{
  Element::set_nsteps(n);
  automatic_nsteps = false;
}

void GenericField::set_automatic_nsteps(int n)
{
  Element::set_nsteps(n);
  automatic_nsteps = true;
}

int GenericField::steps_for(const Particle &particle) const
{
  const int N = integration_grid_size(nsteps, cfx_nsteps, sc_nsteps);
  if (!automatic_nsteps)
    return N;
  return N * substeps(particle, N, get_length(), oscillation_frequency(), steps_per_rf_period, energy_change_bound());
}

GenericField::~GenericField() { release_integrators(); }

void GenericField::release_integrators()
{
  free_gsl_drivers();
  ode_params.clear();
  for (auto &system : ode_systems)
    system.params = nullptr;
}

int GenericField::ode_equations_of_motion(double s, const double y[], double dyds[], void *params)
{
  ODE_Params &p = *static_cast<ODE_Params *>(params);
  const GenericField &field = *p.field;
  if (!field.aperture.is_point_inside_aperture(y[0], y[1]))
    return status_lost;
  if (!forward_finite(y[5])) {
    p.turned_back = p.turned_back || !(y[5] > 0.0);
    return status_lost;
  }
  const auto EB = field.get_field(y[0], y[1], mm_per_m * s, y[2]);
  const StaticVector<3> &E = EB.first;
  if (std::isnan(E[0]))
    return status_lost;
  const StaticVector<3> cB = EB.second * clight;  // [V/m]
  const StaticVector<3> P(y[3], y[4], y[5]);
  const double Etot = std::hypot(p.mass, Quolvar::scaled_norm(y[3], y[4], y[5]));
  const StaticVector<3> beta = P / Etot;
  const double beta_z = y[5] / Etot;
  const StaticVector<3> F = E + cross(beta, cB);  // Lorentz force per unit charge [V/m]
  const double kP = p.Q / (eV_per_MeV * beta_z);
  dyds[0] = mrad * y[3] / y[5];
  dyds[1] = mrad * y[4] / y[5];
  dyds[2] = mm_per_m / beta_z;
  dyds[3] = kP * F[0];
  dyds[4] = kP * F[1];
  dyds[5] = kP * F[2];
  dyds[6] = -mm_per_m * p.mass / (beta_z * Etot);
  if (p.electric_field_free && !(E[0] == 0.0 && E[1] == 0.0 && E[2] == 0.0))
    p.electric_field_free = false;
  if (std::isnan(p.anomalous_magnetic_moment)) {
    dyds[7] = dyds[8] = dyds[9] = 0.0;
  } else {
    // Thomas-BMT per metre of s
    const double a = p.anomalous_magnetic_moment, gamma = Etot / p.mass;
    const StaticVector<3> Omega = cB * (a + 1.0 / gamma) - beta * (a * gamma / (gamma + 1.0) * dot(beta, cB)) -
                                  cross(beta, E) * (a + 1.0 / (gamma + 1.0));
    const StaticVector<3> dS = cross(StaticVector<3>(y[7], y[8], y[9]), Omega) * (p.Q / p.mass / (eV_per_MeV * beta_z));
    dyds[7] = dS[0], dyds[8] = dS[1], dyds[9] = dS[2];
  }
  return GSL_SUCCESS;
}

// One half kick of "leapfrog" over ds [m] at a fixed point of the field, as the implicit
// midpoint of dP/ds = Q (E / beta_z + P x cB / Pz): with Pm = (P- + P+) / 2,
//   P+ = P- + ds Q / Pz_m (E E_m + Pm x cB)   (E_m = total energy of Pm),
// solved as a Cayley rotation of Pm about cB for the Pz_m and E_m of the previous iterate. The
// kick of -ds undoes the kick of ds, so kick-drift-kick is second order and reversible; in a
// purely magnetic field Pm x cB is normal to Pm, so |P+| = |P-| whatever the iteration reached.
// The spin turns about the Thomas-BMT vector of Pm in the same way, keeping |S|. False when the
// particle turns back.
bool GenericField::leapfrog_half_kick(double y[], const StaticVector<3> &E, const StaticVector<3> &cB, double ds,
                                      const ODE_Params &p)
{
  constexpr int iterations_max = 64;
  const double rel_tol = 4.0 * std::numeric_limits<double>::epsilon();
  // Cayley rotation: the u solving u = v + u x w
  const auto cayley = [](const StaticVector<3> &v, const StaticVector<3> &w) {
    return (v + cross(v, w) + w * dot(v, w)) / (1.0 + dot(w, w));
  };
  const StaticVector<3> P0(y[3], y[4], y[5]);
  const double k = p.Q * ds / eV_per_MeV;  // Q ds / 1e6: [V/m] -> [MeV/c] over ds [m]
  StaticVector<3> Pm = P0;
  for (int n = 0; n < iterations_max; ++n) {
    if (!forward_finite(Pm[2]))
      return false;
    const double Em = std::hypot(p.mass, Quolvar::scaled_norm(Pm[0], Pm[1], Pm[2]));
    const double km = 0.5 * k / Pm[2];
    const StaticVector<3> next = cayley(P0 + E * (km * Em), cB * km);
    const double change = Quolvar::scaled_norm(next[0] - Pm[0], next[1] - Pm[1], next[2] - Pm[2]);
    Pm = next;
    if (change <= rel_tol * Quolvar::scaled_norm(Pm[0], Pm[1], Pm[2]))
      break;
  }
  if (!forward_finite(Pm[2]))
    return false;
  const StaticVector<3> P1 = Pm * 2.0 - P0;
  if (!std::isnan(p.anomalous_magnetic_moment)) {
    const double a = p.anomalous_magnetic_moment;
    const double Em = std::hypot(p.mass, Quolvar::scaled_norm(Pm[0], Pm[1], Pm[2]));
    const double gamma = Em / p.mass;
    const StaticVector<3> beta = Pm / Em;
    const StaticVector<3> Omega = cB * (a + 1.0 / gamma) - beta * (a * gamma / (gamma + 1.0) * dot(beta, cB)) -
                                  cross(beta, E) * (a + 1.0 / (gamma + 1.0));
    // dS/ds = S x Omega Q / (m beta_z), beta_z = Pz / E
    const double kS = 0.5 * k * Em / (p.mass * Pm[2]);
    const StaticVector<3> S0(y[7], y[8], y[9]);
    const StaticVector<3> S1 = cayley(S0, Omega * kS) * 2.0 - S0;
    y[7] = S1[0], y[8] = S1[1], y[9] = S1[2];
  }
  y[3] = P1[0], y[4] = P1[1], y[5] = P1[2];
  return true;
}

void GenericField::track0(Particle &particle, int a, int b, int c, unsigned long thread) const
{
  const double L = track_length;
  const int q = integration_stride(c);
  if (automatic_nsteps) {
    // each interval of the grid in m equal sub-steps, so that the particle's steps resolve the
    // field's oscillation during its transit; the grid points stay where they were
    const int m = grid_substeps(substeps(particle, c / q, L, track_periods_per_mm, steps_per_rf_period,
                                         track_energy_bound), c);
    a *= m, b *= m, c *= m;
  }
  const int sigma = b >= a ? 1 : -1;
  const double h_full = step_length(L, 0, sigma * q, c);  // [m] one integration interval
  const double h = h_full;
  ODE_Params &params = *ode_params[thread];
  params.mass = particle.mass;
  params.Q = particle.Q;
  params.anomalous_magnetic_moment = particle.anomalous_magnetic_moment;
  params.electric_field_free = true;
  params.turned_back = false;
  params.momentum_weight = std::min(1.0, std::fabs(particle.Pc) / P_full_weight);

  if (odeint_algorithm == ANALYTIC) {
    track_analytic(particle, a, b, c, q, h_full);
    return;
  }
  if (odeint_algorithm == LEAPFROG) {
    track_leapfrog(particle, a, b, c, q, h_full, params);
    return;
  }
  State st;
  load_state(particle, st.y);
  // The drivers integrate the change of the lifetime from 0: a stable particle's infinite
  // lifetime would otherwise spoil the error estimates of the adaptive and multistep methods.
  if (column_stepping() && std::isnan(particle.anomalous_magnetic_moment)) {
    Particle *p = &particle;
    step_columns(&p, 1, a, b, c, q, thread);
    return;
  }
  const double lifetime0 = particle.lifetime;
  st.y[6] = 0.0;
  integrate_with_driver(particle, st.y, a, b, c, q, h, thread, lifetime0);
}

// The "analytic" steps: the field at each step's middle held uniform over the step, the particle
// pushed in time across it.
void GenericField::track_analytic(Particle &particle, int a, int b, int c, int q, double h_full) const
{
  const double L = track_length;
  const int sigma = b >= a ? 1 : -1;
  for (int i = a, j; i != b; i = j) {
    j = next_stop(i, b, q);
    const double h = j - i == sigma * q ? h_full : step_length(L, i, j, c);  // [m]
    const double s = grid_position(L, i, c);
    if (!aperture.is_point_inside_aperture(particle.x, particle.y)) {
      particle.lost_at(s);
      return;
    }
    // The field held over the step is the one at its middle, where a straight half step from
    // the start puts the particle: the kick of the step is then the field's mean along the path
    // up to O(h^2), and the method is of second order. Taken at the start of the step, it lags
    // half a step behind the particle and leaves an error of first order (an undulator's orbit
    // would drift off by K k h L / (2 gamma)).
    Particle ahead = particle;
    ahead.drift(0.5 * h);
    const double s_mid = s + 0.5 * h;
    const auto EB = get_field(ahead.x, ahead.y, mm_per_m * s_mid, ahead.t);
    const StaticVector<3> &E = EB.first, &B = EB.second;
    if (std::isnan(E[0])) {
      particle.lost_at(s);
      return;
    }
    const bool E0 = E[0] == 0.0 && E[1] == 0.0 && E[2] == 0.0;
    const bool B0 = B[0] == 0.0 && B[1] == 0.0 && B[2] == 0.0;
    if (particle.Q == 0.0 || (E0 && B0)) {
      particle.drift(h);
      continue;
    }
    if (h == 0.0)
      continue;
    // field held uniform over the step: push in time until the particle has advanced dz
    const double dz = mm_per_m * h;  // [mm]
    ParticleT pt = to_pushed_particle(particle);
    double t_sum = 0.0;  // [mm/c]
    const bool reached = push_onto_plane(pt, dz, [&](ParticleT &q, double dt) {
      if (E0)
        move_particle_through_Bfield(q, B, dt);
      else if (B0)
        move_particle_through_Efield(q, E, dt);
      else
        move_particle_through_EBfield(q, E, B, dt);
    }, t_sum);
    if (!reached) {  // it cannot cross this step: lost where the step began
      if (pt.Pz > 0.0)
        particle.lost_at(s);
      else
        lost_turning_back(particle, s);
      return;
    }
    particle.t += t_sum;
    from_pushed_particle(particle, pt);
  }
}

// The "leapfrog" steps: half kick, drift, half kick; the two half kicks between steps act at one
// point of the field.
void GenericField::track_leapfrog(Particle &particle, int a, int b, int c, int q, double h_full,
                                  ODE_Params &params) const
{
  const double L = track_length;
  const int sigma = b >= a ? 1 : -1;
  State st;
  load_state(particle, st.y);
  // half kick, drift, half kick; the two half kicks between steps act at one point of the field
  // lost at s; turning back when its longitudinal momentum is no longer positive
  const auto lost = [&](double s, bool turning_back = false) {
    write_back(particle, st.y, params.electric_field_free);
    if (turning_back || !(st.y[5] > 0.0))
      lost_turning_back(particle, s);
    else
      particle.lost_at(s);
  };
  const auto field_at = [&](double s, StaticVector<3> &E, StaticVector<3> &cB) {
    if (!aperture.is_point_inside_aperture(st.y[0], st.y[1]) || !forward_finite(st.y[5]))
      return false;
    const auto EB = get_field(st.y[0], st.y[1], mm_per_m * s, st.y[2]);
    if (std::isnan(EB.first[0]))
      return false;
    E = EB.first;
    cB = EB.second * clight;
    if (params.electric_field_free && !(E[0] == 0.0 && E[1] == 0.0 && E[2] == 0.0))
      params.electric_field_free = false;
    return true;
  };
  StaticVector<3> E, cB;
  if (a != b && !field_at(grid_position(L, a, c), E, cB)) {
    lost(grid_position(L, a, c));
    return;
  }
  for (int i = a, j; i != b; i = j) {
    j = next_stop(i, b, q);
    const double h = j - i == sigma * q ? h_full : step_length(L, i, j, c);  // [m]
    if (!leapfrog_half_kick(st.y, E, cB, 0.5 * h, params)) {  // its midpoint's Pz turned non-positive
      lost(grid_position(L, i, c), true);
      return;
    }
    // drift at constant momentum
    const double Etot = std::hypot(params.mass, Quolvar::scaled_norm(st.y[3], st.y[4], st.y[5]));
    const double ds_Pz = mm_per_m * h / st.y[5];  // [mm per MeV/c]
    st.y[0] += st.y[3] * ds_Pz;
    st.y[1] += st.y[4] * ds_Pz;
    st.y[2] += Etot * ds_Pz;
    st.y[6] -= params.mass * ds_Pz;  // proper time: dtau = m dt / E
    const double s_next = grid_position(L, j, c);
    if (!field_at(s_next, E, cB)) {
      lost(s_next);
      return;
    }
    if (!leapfrog_half_kick(st.y, E, cB, 0.5 * h, params)) {
      lost(s_next, true);
      return;
    }
    if (!forward_finite(st.y[5])) {
      lost(s_next);
      return;
    }
  }
  write_back(particle, st.y, params.electric_field_free);
}

int GenericField::integration_stride(int c) const
{
  const int n = integration_grid_size(nsteps, cfx_nsteps, sc_nsteps);
  return c > n && c % n == 0 ? c / n : 1;
}

void GenericField::integrate_with_driver(Particle &particle, double *y, int a, int b, int c, int q, double h,
                                         unsigned long thread, double lifetime0) const
{
  const double L = track_length;
  ODE_Params &params = *ode_params[thread];
  gsl_odeiv2_driver *driver = get_gsl_driver(thread);
  gsl_odeiv2_driver_reset_hstart(driver, h);
  double s = grid_position(L, a, c);
  int status = GSL_SUCCESS;
  // The driver's steps from grid point to grid point (as gsl_odeiv2_driver_apply takes them),
  // with a look for Ctrl-C at each, until the particle's budget of steps is spent or the
  // control's step falls below the rounding of s: a field that no step resolves.
  const unsigned long budget =
    std::max(driver_steps_floor, driver_steps_per_interval * static_cast<unsigned long>(std::abs(b - a)));
  const double shortest = shortest_step_rounding * std::fabs(L);
  unsigned long taken = 0;
  int short_steps = 0;  // proposals in a row shorter than that
  for (int i = a, j; i != b && status == GSL_SUCCESS; i = j) {
    j = next_stop(i, b, q);
    const double s_next = grid_position(L, j, c);
    while (s != s_next) {
      Quolvar::poll_interrupt();
      if (++taken > budget) {
        status = GSL_EMAXITER;
        break;
      }
      status = gsl_odeiv2_evolve_apply(driver->e, driver->c, driver->s, driver->sys, &s, s_next, &driver->h, y);
      if (status == status_lost && params.turned_back && y[5] > 0.0 && std::fabs(driver->h) > shortest) {
        // A stage of the step met Pz <= 0 while the particle (y, restored by the driver) still
        // moves forward: the step is longer than the field lets the momentum be extrapolated (the
        // embedded schemes subtract stages: rk2's third stage holds -k1 + 2 k2, negative where an
        // accelerating field's dPz/ds = Q Ez / beta_z falls fast from a slow start). A shorter step
        // follows it; one that turns back for good meets Pz <= 0 at every length, down to the
        // rounding of s, and is then lost turning back where it stands.
        params.turned_back = false;
        gsl_odeiv2_driver_reset_hstart(driver, 0.5 * driver->h);
        status = GSL_SUCCESS;
        continue;
      }
      if (status != GSL_SUCCESS)
        break;
      short_steps = s != s_next && std::fabs(driver->h) < shortest ? short_steps + 1 : 0;
      if (short_steps > max_short_steps) {
        status = GSL_ENOPROG;
        break;
      }
    }
    if (status != GSL_SUCCESS)
      break;
    if (!forward_finite(y[5])) {
      status = status_lost;
      break;
    }
  }
  y[6] += lifetime0;
  write_back(particle, y, params.electric_field_free);
  if (status == status_lost) {
    if (params.turned_back || !(y[5] > 0.0))
      lost_turning_back(particle, s);
    else
      particle.lost_at(s);
  } else if (status != GSL_SUCCESS) {
    // an integration that could not finish (step limit, no convergence): the particle stays good
    // with the state reached, the others go on, and the tracking is interrupted at the end
    integration_failures[thread].push_back(IntegrationFailure{&particle, s, status});
    integration_error.store(true, std::memory_order_relaxed);
  }
}

void GenericField::report_integration_failures(const Beam &beam) const
{
  // the first failure in the order of the beam, whatever thread met it
  size_t count = 0, first_bunch = 0, first_index = 0;
  double first_s = 0.0;
  int first_id = 0, first_status = 0;
  bool found = false;
  for (const auto &list : integration_failures)
    for (const IntegrationFailure &f : list) {
      ++count;
      for (size_t b = 0; b < beam.size(); ++b) {
        const auto &particles = beam[b].get_particles();
        if (particles.empty() || f.particle < particles.data() || f.particle >= particles.data() + particles.size())
          continue;
        const size_t i = static_cast<size_t>(f.particle - particles.data());
        if (!found || b < first_bunch || (b == first_bunch && i < first_index)) {
          found = true;
          first_bunch = b, first_index = i, first_s = f.s, first_id = f.particle->get_id(), first_status = f.status;
        }
        break;
      }
    }
  Quolvar::error(Quolvar::ErrorKind::Runtime)
      << "an error occurred integrating the equations of motion, consider increasing 'nsteps'\n";
  auto &out = Quolvar::error(Quolvar::ErrorKind::Runtime);
  out << "element '" << get_name() << "': ";
  if (found)
    out << "particle " << first_index << " of bunch " << first_bunch << " (id " << first_id
        << ") could not be integrated beyond s = " << first_s << " m"
        << (first_status == GSL_ENOPROG    ? ", its steps below the rounding of s"
            : first_status == GSL_EMAXITER ? ", its budget of steps spent"
                                           : "");
  else
    out << "a particle could not be integrated";
  out << " (" << count << (count == 1 ? " particle" : " particles") << " kept good with the state reached)\n";
}

void GenericField::face_fields(bool exit_face, double t, double &Ez, double &Bz) const
{
  // just inside the face: the field a particle meets as it enters, or leaves behind
  const double L_mm = mm_per_m * get_length();
  const double eps = std::ldexp(1.0, -52);
  const double z_edge = exit_face ? L_mm * (1.0 - eps) : L_mm * eps;
  const auto EB = get_field(0.0, 0.0, z_edge, t);
  Ez = EB.first[2], Bz = EB.second[2];
}

void GenericField::end_field_kicks(Beam &beam, bool backward, bool entrance) const
{
  // The face met first (entrance) or last: forward the element's entrance and exit, backward its
  // exit and entrance. Forward the entrance field rises and the exit field falls (opposite thin
  // fields); backward each face's map is undone, the opposite step at the same face.
  const bool exit_face = entrance == backward;
  const double sigma = entrance ? 1.0 : -1.0;
  // A field that changes in time kicks every particle with the edge field at its own time: an
  // RF edge focuses the head and the tail of a bunch differently, and a particle's kick must not
  // depend on the other particles of its bunch. A static field is read once per bunch.
  const bool own_time = dynamic_cast<const TimeDependent_Field *>(this) != nullptr;
  const double S_face = exit_face ? get_length() : 0.0;  // [m]
  auto kick = [sigma, S_face](Particle &p, double Ez, double Bz) {
    // the particle's momentum components [MeV/c], through the thin map of the face and back
    const double n = Quolvar::scaled_norm(p.xp, p.yp, mrad);
    double Pz = mrad * p.Pc / n;
    double Px = p.xp * Pz / mrad, Py = p.yp * Pz / mrad;
    face_spin::apply(p.x, p.y, sigma * Ez, sigma * Bz, p.mass, p.Q, p.anomalous_magnetic_moment, Px, Py, Pz, p.Sx,
                     p.Sy, p.Sz);
    if (!(Pz > 0.0)) {
      lost_turning_back(p, S_face);  // reflected by the face's field
      return;
    }
    p.xp = mrad * Px / Pz;
    p.yp = mrad * Py / Pz;
    p.Pc = std::copysign(Quolvar::scaled_norm(Px, Py, Pz), p.Pc);
  };
  for (auto &bunch : beam) {
    double Ez = 0.0, Bz = 0.0;
    if (!own_time) {
      face_fields(exit_face, bunch.get_average_particle(ParticleSelector()).t, Ez, Bz);
      if (Ez == 0.0 && Bz == 0.0)
        continue;
    }
    for (Particle &p : bunch.get_particles()) {
      if (!p.is_valid())
        continue;
      if (own_time) {
        face_fields(exit_face, p.t, Ez, Bz);
        if (Ez == 0.0 && Bz == 0.0)
          continue;
      }
      kick(p, Ez, Bz);
    }
  }
}

void GenericField::track0_initialize(Beam &beam, bool backward)
{
  release_integrators();
  // asked once here rather than per particle: a scripted get_length would otherwise be called
  // for every particle and run of steps
  track_length = get_length();
  track_periods_per_mm = oscillation_frequency();
  track_energy_bound = automatic_nsteps ? energy_change_bound() : 0.0;
  refuse_unresolvable_oscillation();
  const size_t nthreads = Quolvar::effective_threads();
  ode_systems.resize(nthreads);
  ode_params.resize(nthreads);
  for (size_t k = 0; k < nthreads; ++k) {
    ode_params[k] = std::make_unique<ODE_Params>(ODE_Params{0.0, 0.0, 0.0, this, true});
    ode_systems[k] = gsl_odeiv2_system{&GenericField::ode_equations_of_motion, nullptr, 10, ode_params[k].get()};
  }
  if (odeint_algorithm >= RK2) {
    init_gsl_drivers(ode_systems);  // throws when a driver cannot be allocated
    // each driver's step control in phase-space units, reading its own thread's particle
    for (size_t k = 0; k < nthreads; ++k) {
      gsl_odeiv2_driver *d = get_gsl_driver(k);
      gsl_odeiv2_control *c = gsl_odeiv2_control_alloc(&phase_space_control);
      if (!c) {
        release_integrators();
        Quolvar::error(Quolvar::ErrorKind::Runtime) << "cannot allocate gsl ODE integrator\n";
        throw std::runtime_error("cannot allocate gsl ODE integrator");
      }
      gsl_odeiv2_control_init(c, odeint_epsabs, odeint_epsrel, 1.0, 0.0);
      static_cast<PhaseSpaceControl *>(c->state)->momentum_weight = &ode_params[k]->momentum_weight;
      gsl_odeiv2_control_set_driver(c, d);
      gsl_odeiv2_control_free(d->c);
      d->c = c;
    }
  }
  integration_error = false;
  integration_failures.assign(nthreads, {});
  if (end_fields)
    end_field_kicks(beam, backward, true);
}

void GenericField::refuse_unresolvable_oscillation() const
{
  if (!automatic_nsteps || !(track_periods_per_mm > 0.0))
    return;
  // periods of the field during the shortest transit, at the speed of light: L / c
  const double periods = track_periods_per_mm * mm_per_m * std::fabs(track_length);
  const double steps = steps_per_rf_period * periods;
  if (steps <= max_particle_steps)
    return;
  Quolvar::error(Quolvar::ErrorKind::Argument)
      << describe() << ": its field oscillates " << periods << " times (" << track_periods_per_mm * Quolvar::clight * mm_per_m
      << " Hz over " << track_length << " m) while even a particle at the speed of light crosses it; following "
      << "that takes " << steps << " steps per particle, more than the " << size_t(max_particle_steps)
      << " an element allows: give a frequency or a length in range, or a step count (set_nsteps)\n";
  throw Quolvar::EXCEPTION(1);
}

void GenericField::track0_finalize(Beam &beam, bool backward)
{
  if (end_fields)
    end_field_kicks(beam, backward, false);
  release_integrators();
  if (integration_error) {
    report_integration_failures(beam);
    integration_failures.clear();
    throw Quolvar::EXCEPTION(0);
  }
  integration_failures.clear();
}

TransportTable GenericField::track_beam(Beam &beam, bool backward, const MediumContext &medium)
{
  struct Release {
    GenericField &f;
    ~Release() { f.release_integrators(); }
  } release{*this};
  return Element::track_beam(beam, backward, medium);
}
