/*
 * Finds where P crosses the threshold outward of x = 0: a walk by step brackets the crossing,
 * GSL's Brent solver refines it, and the negated root is the distance.
 */
#include "FieldExtent.hh"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_roots.h>

double field_extent(const std::function<double(double)> &P, double threshold, double step)
{
  auto f = [&](double x) { return P(x) - threshold; };
  double lo = 0.0;
  while (f(lo) > 0.0)
    lo -= step;
  // When P(0) is already at or below the threshold, the extent is zero.
  if (lo == 0.0)
    return 0.0;
  struct Ctx {
    decltype(f) *fn;
  } ctx{&f};
  gsl_function F;
  // A captureless lambda converts to GSL's C function pointer, and the context carries f through
  // params.
  F.function = [](double x, void *p) { return (*static_cast<Ctx *>(p)->fn)(x); };
  F.params = &ctx;
  gsl_root_fsolver *s = gsl_root_fsolver_alloc(gsl_root_fsolver_brent);
  gsl_root_fsolver_set(s, &F, lo, 0.0);
  double root = lo;
  constexpr int max_iterations = 1000;
  constexpr double relative_tolerance = 1e-6;
  for (int it = 0; it < max_iterations; ++it) {
    if (gsl_root_fsolver_iterate(s) != GSL_SUCCESS)
      break;
    root = gsl_root_fsolver_root(s);
    if (gsl_root_test_interval(gsl_root_fsolver_x_lower(s), gsl_root_fsolver_x_upper(s), 0.0, relative_tolerance) !=
        GSL_CONTINUE)
      break;
  }
  gsl_root_fsolver_free(s);
  return -root;
}
