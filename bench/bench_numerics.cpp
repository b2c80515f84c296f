// Timings of the core numeric kernels: truncated power-series products and divisions, and one
// step of each ODE algorithm on a ten-component charged-particle-like system.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include <gsl/gsl_errno.h>

#include "Parallel_ODE_Solver.hh"
#include "TPSA.hh"
#include "bench_usage.hh"

namespace {
  // Runs f(0) … f(calls-1) back to back and returns the mean wall-clock nanoseconds per call;
  // passing the index lets each call vary its operand, so no call repeats an earlier one.
  template <typename F> double ns_per_call(F &&f, long calls)
  {
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i)
      f(i);
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(calls);
  }
  // A volatile store cannot be dropped, so each timed result must really be computed.
  volatile double sink;

  // Motion in a uniform magnetic field along z (positions 0-2, momenta 3-5, 6-9 passive).
  int gyration(double, const double y[], double dydt[], void *)
  {
    const double B = 0.3;
    // All ten derivatives are cleared first, so only components 0-4 move; the z momentum (5) and
    // the passive 6-9 stay fixed.
    for (int i = 0; i < 10; ++i)
      dydt[i] = 0.0;
    dydt[0] = y[3];
    dydt[1] = y[4];
    dydt[2] = y[5];
    // (px, py) turns at rate B with |p_perp| kept, so the orbit is a helix along z.
    dydt[3] = B * y[4];
    dydt[4] = -B * y[3];
    return GSL_SUCCESS;
  }
}

int main(int argc, char **argv)
{
  bench::usage_unless(argc == 1, argc, argv, "bench_numerics\n"
                      "  the numerical kernels");
  // With the handler off, a GSL error comes back as a status code instead of aborting; the
  // driver's status is not checked here.
  gsl_set_error_handler_off();
  const long n = 200000;
  {
    const TPSA<3, 6> x(1.0, 0ul), y(2.0, 1ul), z(2.0, 2ul);
    const TPSA<3, 6> r2 = x * x + y * y + z * z;
    std::printf("TPSA<3,6> product   %8.1f ns\n", ns_per_call([&](long i) { sink = (r2 * (x + TPSA<3, 6>(double(i))))[83]; }, n));
    // Division and sqrt run n/10 = 20000 calls.
    std::printf("TPSA<3,6> division  %8.1f ns\n", ns_per_call([&](long i) { sink = (x / (r2 + TPSA<3, 6>(double(i))))[83]; }, n / 10));
    std::printf("TPSA<3,6> sqrt      %8.1f ns\n", ns_per_call([&](long i) { sink = sqrt(r2 + TPSA<3, 6>(double(i)))[83]; }, n / 10));
    const TPSA<2, 6> a(1.0, 0ul), b(2.0, 1ul);
    std::printf("TPSA<2,6> product   %8.1f ns\n", ns_per_call([&](long i) { sink = (a * (b + TPSA<2, 6>(double(i))))[27]; }, n));
  }
  // One ten-component system gives one driver, taken back below as driver 0.
  const std::vector<gsl_odeiv2_system> systems(1, gsl_odeiv2_system{gyration, nullptr, 10, nullptr});
  for (const char *name : {"rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "implicit_midpoint", "yoshida4"}) {
    Parallel_ODE_Solver solver;
    solver.set_odeint_algorithm(name);
    solver.init_gsl_drivers(systems);
    // t and y are updated in place, so each timed step continues the previous one; 20000 steps of
    // 0.01 reach t = 200.
    double y[10] = {0, 0, 0, 1, 0, 0.1, 0, 0, 0, 0}, t = 0.0;
    const double ns = ns_per_call([&](long) { gsl_odeiv2_driver_apply_fixed_step(solver.get_gsl_driver(0), &t, 0.01, 1, y); }, n / 10);
    std::printf("ODE step %-18s %8.1f ns\n", name, ns);
  }
  return 0;
}
