/*
 * Maps algorithm names to codes and codes to GSL step types, checks tolerances, and builds one GSL
 * driver per ODE system. The setters record odeint_given; init_gsl_drivers first frees any earlier
 * drivers, then allocates new ones with the algorithm and tolerances current at that moment, so
 * settings must be made before it is called.
 */
#include "Parallel_ODE_Solver.hh"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "messages.hh"
#include "ode_steppers.hh"

namespace {
  const char *const algorithm_names[] = {"analytic", "leapfrog", "rk2", "rk4", "rkf45",
                                         "rkck", "rk8pd", "msadams", "implicit_midpoint", "yoshida4"};
  // The count comes from the name array, whose order must match the enum codes in the header.
  constexpr int number_of_algorithms = sizeof(algorithm_names) / sizeof(algorithm_names[0]);
  constexpr double hstart = 1.0;  // in the unit of the system's independent variable
}

bool Parallel_ODE_Solver::set_odeint_algorithm(const char *name)
{
  // A null name skips the loop and is reported as an empty name.
  for (int code = 0; name && code < number_of_algorithms; ++code)
    if (std::strcmp(name, algorithm_names[code]) == 0) {
      odeint_algorithm = code;
      odeint_given = true;
      return true;
    }
  Quolvar::error(Quolvar::ErrorKind::Argument) << "unknown ODE integration algorithm '" << (name ? name : "") << "'\n";
  return false;
}

const char *Parallel_ODE_Solver::get_odeint_algorithm() const
{
  if (odeint_algorithm < 0)
    return algorithm_names[0];
  // A code past the end reads as the last name.
  return algorithm_names[odeint_algorithm < number_of_algorithms ? odeint_algorithm : number_of_algorithms - 1];
}

const gsl_odeiv2_step_type *Parallel_ODE_Solver::get_step_type() const
{
  switch (odeint_algorithm) {
    case ANALYTIC:
    case LEAPFROG: return nullptr;
    case RK2: return my_odeiv2_step_rk2;
    case RK4: return gsl_odeiv2_step_rk4;
    case RKF45: return gsl_odeiv2_step_rkf45;
    case RKCK: return gsl_odeiv2_step_rkck;
    case RK8PD: return gsl_odeiv2_step_rk8pd;
    case MSADAMS: return gsl_odeiv2_step_msadams;
    case IMPLICIT_MIDPOINT: return gsl_odeiv2_step_implicit_midpoint;
    // Every code not listed above, YOSHIDA4 included, takes the Yoshida step.
    default: return gsl_odeiv2_step_yoshida4;
  }
}

namespace {
  bool tolerances_usable(const char *name, double value, double other)
  {
    // A zero value passes only when the other tolerance is positive: epsabs 0 with epsrel 1e-6 is
    // accepted, while epsabs 0 with epsrel 0 is refused.
    if (std::isfinite(value) && value >= 0.0 && (value > 0.0 || other > 0.0))
      return true;
    Quolvar::error(Quolvar::ErrorKind::Argument) << "set_odeint_" << name << "(" << value
                     << "): the tolerances must be finite, not negative and not both zero; the value is not changed\n";
    return false;
  }
}

void Parallel_ODE_Solver::set_odeint_epsabs(double epsabs)
{
  if (tolerances_usable("epsabs", epsabs, odeint_epsrel))
    odeint_epsabs = epsabs, odeint_given = true;
}

void Parallel_ODE_Solver::set_odeint_epsrel(double epsrel)
{
  if (tolerances_usable("epsrel", epsrel, odeint_epsabs))
    odeint_epsrel = epsrel, odeint_given = true;
}

void Parallel_ODE_Solver::init_gsl_drivers(const std::vector<gsl_odeiv2_system> &systems, double epsabs, double epsrel)
{
  // These tolerances are stored without the setters' checks and leave odeint_given unchanged.
  odeint_epsabs = epsabs;
  odeint_epsrel = epsrel;
  init_gsl_drivers(systems);
}

void Parallel_ODE_Solver::init_gsl_drivers(const std::vector<gsl_odeiv2_system> &systems)
{
  // Old drivers go first, so "analytic" and "leapfrog" end with no drivers at all.
  free_gsl_drivers();
  const gsl_odeiv2_step_type *T = get_step_type();
  if (!T)
    return;
  gsl_drivers.reserve(systems.size());
  for (const auto &sys : systems) {
    gsl_odeiv2_driver *d = gsl_odeiv2_driver_alloc_y_new(&sys, T, hstart, odeint_epsabs, odeint_epsrel);
    if (!d) {
      // The drivers already allocated are freed, so none remain when the exception leaves.
      free_gsl_drivers();
      Quolvar::error(Quolvar::ErrorKind::Runtime) << "cannot allocate gsl ODE integrator\n";
      throw std::runtime_error("cannot allocate gsl ODE integrator");
    }
    // Caps the steps of one apply call at max_steps_per_apply.
    gsl_odeiv2_driver_set_nmax(d, max_steps_per_apply);
    gsl_drivers.push_back(d);
  }
}

void Parallel_ODE_Solver::free_gsl_drivers()
{
  for (gsl_odeiv2_driver *d : gsl_drivers)
    gsl_odeiv2_driver_free(d);
  gsl_drivers.clear();
}
