#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gsl/gsl_errno.h>

#include "Parallel_ODE_Solver.hh"
#include "ode_steppers.hh"

namespace {
  // The library runs GSL with its error handler off: failures come back as status codes.
  const auto handler_off = gsl_set_error_handler_off();

  int decay(double, const double y[], double dydt[], void *params)
  {
    const size_t n = *static_cast<size_t *>(params);
    for (size_t i = 0; i < n; ++i)
      dydt[i] = -y[i];
    return GSL_SUCCESS;
  }
  int decay_jacobian(double, const double *, double *dfdy, double dfdt[], void *params)
  {
    const size_t n = *static_cast<size_t *>(params);
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j)
        dfdy[i * n + j] = i == j ? -1.0 : 0.0;
      dfdt[i] = 0.0;
    }
    return GSL_SUCCESS;
  }
  int constant(double, const double *, double dydt[], void *params)
  {
    const size_t n = *static_cast<size_t *>(params);
    for (size_t i = 0; i < n; ++i)
      dydt[i] = 1.0 + double(i);
    return GSL_SUCCESS;
  }
  // Harmonic oscillator in the layout of the trackers: position x in 0, momentum px in 3, and
  // the other components at rest. Exact: x = cos t, px = -sin t from (1, 0).
  int oscillator(double, const double y[], double dydt[], void *)
  {
    for (size_t i = 0; i < 6; ++i)
      dydt[i] = 0.0;
    dydt[0] = y[3];
    dydt[3] = -y[0];
    return GSL_SUCCESS;
  }
  int failing(double, const double *, double *, void *) { return GSL_EBADFUNC; }
  // A charge in a uniform magnetic field along z, c = m = 1: dr/dt = p / sqrt(1 + p^2), dp/dt =
  // v x z. The velocity's nonlinearity leaves the midpoint iteration without a solution for steps
  // of many turns; every midpoint step keeps |p| (its change is normal to the midpoint momentum).
  int gyration(double, const double y[], double dydt[], void *)
  {
    const double E = std::sqrt(1.0 + y[3] * y[3] + y[4] * y[4] + y[5] * y[5]);
    for (size_t i = 0; i < 3; ++i)
      dydt[i] = y[3 + i] / E;
    dydt[3] = y[4] / E, dydt[4] = -y[3] / E, dydt[5] = 0.0;
    return GSL_SUCCESS;
  }

  struct Stepper {
    gsl_odeiv2_step *s;
    Stepper(const gsl_odeiv2_step_type *T, size_t n) : s(gsl_odeiv2_step_alloc(T, n)) {}
    ~Stepper() { gsl_odeiv2_step_free(s); }
  };
}

TEST(ODESolver, DefaultsAndNames)
{
  Parallel_ODE_Solver solver;
  EXPECT_STREQ(solver.get_odeint_algorithm(), "rk2");
  EXPECT_EQ(solver.get_odeint_epsabs(), 0.001);
  EXPECT_EQ(solver.get_odeint_epsrel(), 0.0);
  const char *names[] = {"analytic", "leapfrog", "rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "implicit_midpoint", "yoshida4"};
  for (int code = 0; code < 10; ++code) {
    EXPECT_TRUE(solver.set_odeint_algorithm(names[code]));
    EXPECT_STREQ(solver.get_odeint_algorithm(), names[code]);
    EXPECT_EQ(solver.get_odeint_algorithm_code(), code);
  }
  solver.set_odeint_algorithm("rkf45");
  for (const char *bad : {"RK4", "rk3", "", "yoshida4 "}) {
    EXPECT_FALSE(solver.set_odeint_algorithm(bad)) << bad;
    EXPECT_STREQ(solver.get_odeint_algorithm(), "rkf45");
  }
}

TEST(ODESolver, DriversPerSystem)
{
  size_t n = 3;
  const std::vector<gsl_odeiv2_system> systems(4, gsl_odeiv2_system{decay, nullptr, 3, &n});
  Parallel_ODE_Solver solver;
  for (const char *name : {"analytic", "leapfrog"}) {
    solver.set_odeint_algorithm(name);
    solver.init_gsl_drivers(systems);
    EXPECT_EQ(solver.get_number_of_drivers(), 0u) << name;
  }
  for (const char *name : {"rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "implicit_midpoint", "yoshida4"}) {
    solver.set_odeint_algorithm(name);
    solver.init_gsl_drivers({});
    EXPECT_EQ(solver.get_number_of_drivers(), 0u) << name;
    solver.init_gsl_drivers(systems, 1e-6, 1e-9);
    ASSERT_EQ(solver.get_number_of_drivers(), 4u) << name;
    EXPECT_EQ(solver.get_odeint_epsabs(), 1e-6);
    EXPECT_STREQ(gsl_odeiv2_step_name(solver.get_gsl_driver(0)->s), name);
  }
  // a copy carries the settings, never the drivers
  Parallel_ODE_Solver copy(solver);
  EXPECT_EQ(copy.get_number_of_drivers(), 0u);
  EXPECT_STREQ(copy.get_odeint_algorithm(), "yoshida4");
  solver.free_gsl_drivers();
  EXPECT_EQ(solver.get_number_of_drivers(), 0u);
}

TEST(ODESolver, DriverThatCannotBeAllocatedThrows)
{
  size_t n = 3;
  const std::vector<gsl_odeiv2_system> systems(1, gsl_odeiv2_system{decay, nullptr, 3, &n});
  Parallel_ODE_Solver solver;
  solver.set_odeint_algorithm("rk4");
  EXPECT_THROW(solver.init_gsl_drivers(systems, -1.0, 0.0), std::runtime_error);  // GSL refuses a negative tolerance
  EXPECT_EQ(solver.get_number_of_drivers(), 0u);
}

TEST(ImplicitMidpoint, DecayStepMatchesTheRationalMap)
{
  // y' = -y: the midpoint rule gives y1 = (1 - h/2) / (1 + h/2) y0
  for (bool with_jacobian : {false, true}) {
    size_t n = 2;
    gsl_odeiv2_system sys{decay, with_jacobian ? decay_jacobian : nullptr, n, &n};
    Stepper st(gsl_odeiv2_step_implicit_midpoint, n);
    double y[2] = {1.0, -3.0}, yerr[2] = {9, 9};
    ASSERT_EQ(gsl_odeiv2_step_apply(st.s, 0.0, 0.1, y, yerr, nullptr, nullptr, &sys), GSL_SUCCESS);
    EXPECT_NEAR(y[0], 0.95 / 1.05, 1e-14);
    EXPECT_NEAR(y[1], -3.0 * 0.95 / 1.05, 3e-14);
    EXPECT_EQ(yerr[0], 0.0);
    EXPECT_EQ(yerr[1], 0.0);
  }
}

TEST(ImplicitMidpoint, FrozenComponentsAndDimensionMismatch)
{
  size_t n = 3;
  gsl_odeiv2_system sys{decay, nullptr, n, &n};
  Stepper st(gsl_odeiv2_step_implicit_midpoint, n);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  double y[3] = {nan, 1.0, inf}, yerr[3];
  ASSERT_EQ(gsl_odeiv2_step_apply(st.s, 0.0, 0.1, y, yerr, nullptr, nullptr, &sys), GSL_SUCCESS);
  EXPECT_TRUE(std::isnan(y[0]));
  EXPECT_NEAR(y[1], 0.95 / 1.05, 1e-14);
  EXPECT_EQ(y[2], inf);

  size_t other = 2;
  gsl_odeiv2_system wrong{decay, nullptr, other, &other};
  EXPECT_EQ(gsl_odeiv2_step_apply(st.s, 0.0, 0.1, y, yerr, nullptr, nullptr, &wrong), GSL_EBADLEN);
}

TEST(RK2, ConstantDerivativeAdvancesExactlyForAnyDimension)
{
  for (size_t n : {size_t(10), size_t(3), size_t(17)}) {
    gsl_odeiv2_system sys{constant, nullptr, n, &n};
    Stepper st(my_odeiv2_step_rk2, n);
    std::vector<double> y(n, 2.0), yerr(n, 9.0), dydt_out(n);
    ASSERT_EQ(gsl_odeiv2_step_apply(st.s, 0.0, 0.25, y.data(), yerr.data(), nullptr, dydt_out.data(), &sys), GSL_SUCCESS);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(y[i], 2.0 + 0.25 * (1.0 + double(i)));
      EXPECT_EQ(yerr[i], 0.0);
      EXPECT_EQ(dydt_out[i], 1.0 + double(i));
    }
  }
}

TEST(Yoshida4, ConstantDerivativeAndShortStates)
{
  size_t n = 8;
  gsl_odeiv2_system sys{constant, nullptr, n, &n};
  Stepper st(gsl_odeiv2_step_yoshida4, n);
  std::vector<double> y(n, 0.0), yerr(n, 9.0);
  ASSERT_EQ(gsl_odeiv2_step_apply(st.s, 0.0, 0.5, y.data(), yerr.data(), nullptr, nullptr, &sys), GSL_SUCCESS);
  // every component, the phase space and what rides along (proper time, spin), advances
  for (size_t i = 0; i < n; ++i)
    EXPECT_NEAR(y[i], 0.5 * (1.0 + double(i)), 4e-16 * (1.0 + double(i)));  // the weights sum to 1
  for (double e : yerr)
    EXPECT_EQ(e, 0.0);

  size_t five = 5;
  gsl_odeiv2_system short_sys{constant, nullptr, five, &five};
  Stepper short_st(gsl_odeiv2_step_yoshida4, five);
  double ys[5] = {0}, es[5];
  EXPECT_EQ(gsl_odeiv2_step_apply(short_st.s, 0.0, 0.5, ys, es, nullptr, nullptr, &short_sys), GSL_EBADLEN);
}

TEST(OwnSteppers, FailingDerivativeLeavesTheStateUnchanged)
{
  size_t n = 6;
  gsl_odeiv2_system sys{failing, nullptr, n, &n};
  for (const gsl_odeiv2_step_type *T : {my_odeiv2_step_rk2, gsl_odeiv2_step_implicit_midpoint, gsl_odeiv2_step_yoshida4}) {
    Stepper st(T, n);
    double y[6] = {1, 2, 3, 4, 5, 6}, yerr[6];
    EXPECT_EQ(gsl_odeiv2_step_apply(st.s, 0.0, 0.1, y, yerr, nullptr, nullptr, &sys), GSL_EBADFUNC) << T->name;
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(y[i], double(i + 1)) << T->name;
  }
}

// A step of 1e4 (some 900 turns of p = 1) is split into halves until the iteration converges,
// not refused; the halves keep |p| as every midpoint step does.
TEST(OwnSteppers, StepTooLongForTheIterationIsSplitNotRefused)
{
  gsl_odeiv2_system sys{gyration, nullptr, 6, nullptr};
  for (const gsl_odeiv2_step_type *T : {gsl_odeiv2_step_implicit_midpoint, gsl_odeiv2_step_yoshida4}) {
    Stepper st(T, 6);
    double y[6] = {0, 0, 0, 1, 0, 0}, yerr[6];
    ASSERT_EQ(gsl_odeiv2_step_apply(st.s, 0.0, 1e4, y, yerr, nullptr, nullptr, &sys), GSL_SUCCESS) << T->name;
    EXPECT_NEAR(std::hypot(y[3], y[4]), 1.0, 1e-12) << T->name;
    EXPECT_TRUE(std::isfinite(y[0]) && std::isfinite(y[1])) << T->name;
  }
}

struct OrderCase { const char *algorithm; double order; };
class ConvergenceOrder : public ::testing::TestWithParam<OrderCase> {};
TEST_P(ConvergenceOrder, HarmonicOscillatorWithFixedSteps)
{
  // Global error at t = 1 for N and 2N steps: the ratio is 2^order.
  const auto &c = GetParam();
  const auto error_after = [&](int steps) {
    const std::vector<gsl_odeiv2_system> systems(1, gsl_odeiv2_system{oscillator, nullptr, 6, nullptr});
    Parallel_ODE_Solver solver;
    solver.set_odeint_algorithm(c.algorithm);
    solver.init_gsl_drivers(systems);
    double y[6] = {1, 0, 0, 0, 0, 0}, t = 0.0;
    const int status = gsl_odeiv2_driver_apply_fixed_step(solver.get_gsl_driver(0), &t, 1.0 / steps, steps, y);
    EXPECT_EQ(status, GSL_SUCCESS);
    return std::hypot(y[0] - std::cos(1.0), y[3] + std::sin(1.0));
  };
  const double e1 = error_after(8), e2 = error_after(16);
  EXPECT_NEAR(std::log2(e1 / e2), c.order, 0.15) << "errors " << e1 << " " << e2;
}
INSTANTIATE_TEST_SUITE_P(Cases, ConvergenceOrder, ::testing::Values(
  OrderCase{"yoshida4", 4.0},
  OrderCase{"implicit_midpoint", 2.0},
  OrderCase{"rk2", 3.0},   // it advances with Kutta's third-order rule; the order it reports (2) is that of its error estimate
  OrderCase{"rk4", 4.0}));

TEST(OwnSteppers, ZeroErrorEstimateGrowsTheAdaptiveStepFiveFold)
{
  // With a zero error estimate GSL's standard control takes the largest increase, x5 per step;
  // the trackers therefore drive these steppers with fixed steps.
  for (const gsl_odeiv2_step_type *T : {gsl_odeiv2_step_implicit_midpoint, gsl_odeiv2_step_yoshida4}) {
    gsl_odeiv2_system sys{oscillator, nullptr, 6, nullptr};
    gsl_odeiv2_driver *d = gsl_odeiv2_driver_alloc_y_new(&sys, T, 0.01, 1e-3, 0.0);
    double y[6] = {1, 0, 0, 0, 0, 0}, t = 0.0;
    double h = 0.01;
    ASSERT_EQ(gsl_odeiv2_evolve_apply(d->e, d->c, d->s, &sys, &t, 100.0, &h, y), GSL_SUCCESS);
    EXPECT_EQ(t, 0.01);
    EXPECT_NEAR(h, 0.05, 1e-15) << T->name;
    // a fixed step stays what it is asked to be
    double t2 = 0.0, y2[6] = {1, 0, 0, 0, 0, 0};
    ASSERT_EQ(gsl_odeiv2_driver_apply_fixed_step(d, &t2, 0.01, 10, y2), GSL_SUCCESS);
    EXPECT_NEAR(t2, 0.1, 1e-15);
    gsl_odeiv2_driver_free(d);
  }
}
