#include "VolumeStepControl.hh"

#include <algorithm>
#include <cmath>

#include <gsl/gsl_errno.h>

namespace {
  constexpr size_t n_state = 10;           // X, Y, Z, Px, Py, Pz, lifetime, Sx, Sy, Sz
  constexpr double direction_unit = 1e-3;  // [rad per mrad]: momenta and spin measured in mrad
  constexpr double rest_floor = 1e-3;      // [m]: the momentum scale of a particle at rest
  // GSL's standard rule: refuse above 1.1 of the level, grow below half of it, by the safety
  // factor 0.9 times the error ratio to the power -1/order (or -1/(order + 1) when growing),
  // at most five-fold up and five-fold down at once
  constexpr double refuse_above = 1.1, grow_below = 0.5, safety = 0.9, max_growth = 5.0, max_shrink = 0.2;

  struct ScaledControl {
    double eps_abs = 0.0, eps_rel = 0.0;
    double scale[n_state] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, direction_unit, direction_unit, direction_unit};
  };

  void *control_alloc() { return new (std::nothrow) ScaledControl(); }

  int control_init(void *state, double eps_abs, double eps_rel, double, double)
  {
    if (!(eps_abs >= 0.0) || !(eps_rel >= 0.0))
      return GSL_EINVAL;
    auto &c = *static_cast<ScaledControl *>(state);
    c.eps_abs = eps_abs, c.eps_rel = eps_rel;
    return GSL_SUCCESS;
  }

  double level(const ScaledControl &c, size_t i, double y)
  {
    return c.eps_abs * (i < n_state ? c.scale[i] : 1.0) + c.eps_rel * std::fabs(y);
  }

  int control_hadjust(void *state, size_t dim, unsigned int ord, const double y[], const double yerr[],
                      const double[], double *h)
  {
    const auto &c = *static_cast<const ScaledControl *>(state);
    double rmax = 0.0;
    for (size_t i = 0; i < dim; ++i)
      rmax = std::max(rmax, std::fabs(yerr[i]) / level(c, i, y[i]));
    if (std::isnan(rmax) || rmax > refuse_above) {
      // an error estimate that is not a number refuses the step as the largest error would
      const double r = std::isnan(rmax) ? max_shrink : std::max(max_shrink, safety / std::pow(rmax, 1.0 / ord));
      *h *= r;
      return GSL_ODEIV_HADJ_DEC;
    }
    if (rmax < grow_below) {
      const double r = std::clamp(safety / std::pow(rmax, 1.0 / (ord + 1.0)), 1.0, max_growth);
      *h *= r;
      return GSL_ODEIV_HADJ_INC;
    }
    return GSL_ODEIV_HADJ_NIL;
  }

  int control_errlevel(void *state, double y, double, double, size_t ind, double *errlev)
  {
    *errlev = level(*static_cast<const ScaledControl *>(state), ind, y);
    return *errlev > 0.0 ? GSL_SUCCESS : GSL_EINVAL;
  }

  int control_set_driver(void *, const gsl_odeiv2_driver *) { return GSL_SUCCESS; }

  void control_free(void *state) { delete static_cast<ScaledControl *>(state); }

  const gsl_odeiv2_control_type scaled_control_type = {"volume_scaled", &control_alloc, &control_init,
                                                       &control_hadjust, &control_errlevel, &control_set_driver,
                                                       &control_free};
}

void install_scaled_step_control(gsl_odeiv2_driver *d, double epsabs, double epsrel)
{
  gsl_odeiv2_control *c = gsl_odeiv2_control_alloc(&scaled_control_type);
  if (!c)
    return;  // the driver keeps GSL's standard control
  gsl_odeiv2_control_init(c, epsabs, epsrel, 1.0, 0.0);
  gsl_odeiv2_control_set_driver(c, d);
  gsl_odeiv2_control_free(d->c);
  d->c = c;
}

void set_step_scale(gsl_odeiv2_driver *d, double P, double m)
{
  if (!d->c || d->c->type != &scaled_control_type)
    return;
  auto &c = *static_cast<ScaledControl *>(d->c->state);
  const double s = direction_unit * std::max(P, rest_floor * m);  // [MeV/c]
  const double scale = std::isfinite(s) && s > 0.0 ? s : 1.0;
  c.scale[3] = c.scale[4] = c.scale[5] = scale;
}

int drive_adaptive(gsl_odeiv2_driver *d, double &t, double t1, double h_max, double &h, double y[],
                   unsigned long max_steps)
{
  gsl_odeiv2_driver_reset(d);  // no history of another particle (the multistep methods)
  const double span = t1 - t;
  if (span == 0.0)
    return GSL_SUCCESS;
  const double bound = std::fabs(h_max);
  const double sign = span > 0.0 ? 1.0 : -1.0;
  double step = std::isnan(h) || h == 0.0 ? bound : std::min(std::fabs(h), bound);
  for (unsigned long n = 0; t != t1; ++n) {
    if (n >= max_steps)
      return GSL_EMAXITER;
    const double t_before = t;
    const bool lands = step >= std::fabs(t1 - t);  // the step is shortened to land on t1
    const size_t failed_before = d->e->failed_steps;
    double h_try = sign * step;
    const int status = gsl_odeiv2_evolve_apply(d->e, d->c, d->s, d->sys, &t, t1, &h_try, y);
    if (status != GSL_SUCCESS)
      return status;
    if (t == t_before)
      return GSL_ENOPROG;
    // A landing step was shortened by the end of the interval, not by the control: the control's
    // proposal after it is kept only where it refused a step.
    if (!lands)
      step = std::min(std::fabs(h_try), bound);
    else if (d->e->failed_steps != failed_before)
      step = std::min(std::fabs(h_try), step);
  }
  h = sign * step;
  return GSL_SUCCESS;
}
