// Integrator settings of field-defined elements and volumes: the algorithm, the tolerances of
// GSL's step-size control and one GSL ODE driver per worker thread (chunk k of a parallel loop
// uses driver k). Drivers live from init_gsl_drivers() to free_gsl_drivers(); both run on the
// calling thread, outside parallel loops.
//
// The library's own implicit_midpoint and yoshida4 report a zero error estimate, with which
// GSL's adaptive control would grow the step five-fold per step: the trackers advance every
// driver with gsl_odeiv2_driver_apply_fixed_step, the tolerances serving the adaptive GSL
// step types only where a caller asks for adaptive steps.
#pragma once

#include <vector>

#include <gsl/gsl_odeiv2.h>

class Parallel_ODE_Solver {
public:
  // Algorithm codes, in the order of their names.
  enum { ANALYTIC = 0, LEAPFROG, RK2, RK4, RKF45, RKCK, RK8PD, MSADAMS, IMPLICIT_MIDPOINT, YOSHIDA4 };

protected:
  int odeint_algorithm = RK2;
  std::vector<gsl_odeiv2_driver *> gsl_drivers;  // owned between init and free
  double odeint_epsabs = 1e-3;  // absolute tolerance of the step-size control
  double odeint_epsrel = 0.0;   // relative tolerance of the step-size control
  // Whether the algorithm or a tolerance was set (by the setters below): an element may
  // otherwise choose the integration that fits its field.
  bool odeint_given = false;

public:
  Parallel_ODE_Solver() = default;
  // A copy takes the settings, never the drivers (they belong to the original's systems).
  Parallel_ODE_Solver(const Parallel_ODE_Solver &o)
    : odeint_algorithm(o.odeint_algorithm), odeint_epsabs(o.odeint_epsabs), odeint_epsrel(o.odeint_epsrel),
      odeint_given(o.odeint_given) {}
  Parallel_ODE_Solver &operator=(const Parallel_ODE_Solver &o)
  {
    odeint_algorithm = o.odeint_algorithm;
    odeint_epsabs = o.odeint_epsabs;
    odeint_epsrel = o.odeint_epsrel;
    odeint_given = o.odeint_given;
    return *this;
  }
  ~Parallel_ODE_Solver() { free_gsl_drivers(); }

  // One of "analytic", "leapfrog", "rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams",
  // "implicit_midpoint", "yoshida4" (case-sensitive). An unknown name is reported on the error
  // channel and keeps the previous algorithm.
  bool set_odeint_algorithm(const char *name);
  const char *get_odeint_algorithm() const;
  int get_odeint_algorithm_code() const { return odeint_algorithm; }
  // Tolerances: finite and not negative, and not both zero (the step-size control would then
  // shrink the step without end). A refused value is reported and the previous one kept.
  void set_odeint_epsabs(double epsabs);
  double get_odeint_epsabs() const { return odeint_epsabs; }
  void set_odeint_epsrel(double epsrel);
  double get_odeint_epsrel() const { return odeint_epsrel; }
  // True once the algorithm or a tolerance has been set through the setters above.
  bool odeint_settings_given() const { return odeint_given; }

  // The GSL step type of the current algorithm; null for "analytic" and "leapfrog".
  const gsl_odeiv2_step_type *get_step_type() const;

  // Steps one driver takes within one gsl_odeiv2_driver_apply call before it gives up with
  // GSL_EMAXITER (an integration that cannot finish: a step-size control that never lets the
  // step grow, an interval astronomically longer than the field's scale).
  static constexpr unsigned long max_steps_per_apply = 100000;

  // One driver per system (none for "analytic" and "leapfrog"), initial step 1.0 in the unit
  // of the independent variable, at most max_steps_per_apply steps per apply. The systems must outlive the drivers. A driver that cannot be
  // allocated is reported and throws std::runtime_error, leaving no driver.
  void init_gsl_drivers(const std::vector<gsl_odeiv2_system> &systems, double epsabs, double epsrel);
  void init_gsl_drivers(const std::vector<gsl_odeiv2_system> &systems);
  void free_gsl_drivers();

  size_t get_number_of_drivers() const { return gsl_drivers.size(); }
  gsl_odeiv2_driver *get_gsl_driver(size_t k) const { return gsl_drivers[k]; }
};
