// The scaled step control of the adaptive drivers (a GSL control type), the scales of the
// next integration and the scales of a placed element's field.
#include "VolumeStepControl.hh"
#include "VolumeStepScale.hh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include <gsl/gsl_errno.h>

#include "Element.hh"
#include "GenericField.hh"

using namespace volume_step_scale;

namespace {
  constexpr double rest_floor = 1e-3;      // [m]: the momentum scale of a particle at rest
  // GSL's standard rule: refuse above 1.1 of the level, grow below half of it, by the safety
  // factor 0.9 times the error ratio to the power -1/order (or -1/(order + 1) when growing),
  // at most five-fold up and five-fold down at once
  constexpr double refuse_above = 1.1, grow_below = 0.5, safety = 0.9, max_growth = 5.0, max_shrink = 0.2;

  // GSL's variable-order Adams method ("msadams") advances the very solution whose error it
  // estimates (the Runge-Kutta pairs keep a solution one order above their estimate) and picks
  // its order to just meet the level: with its steps bounded far below what the tolerance
  // allows, it falls back to low orders, and each restart (every chunk, every face) begins at
  // order one, so that its error followed the tolerance rather than the bound (in a solenoid
  // at the default tolerance 2e-2 mm at dt = 5 mm/c, 1e-3 at 0.16, and kept at ~1e-4 with a
  // history kept across chunks). Its level is therefore tightened with the bound: the
  // tolerance holds for a bound of one metre and shrinks as the bound's cube below it, so that
  // the local error is held to O(dt^3), the error of the L/dt steps and of the restarts of a
  // path to O(dt^2), and the order choice climbs to the orders that carry steps of the bound.
  // The tightening stops at the rounding of the coordinate, which no step can beat (a level
  // below it would shrink the steps without end).
  constexpr double multistep_reference_bound = 1e3;  // [mm/c]
  constexpr double multistep_tightening_power = 3.0;
  constexpr double rounding_floor = std::numeric_limits<double>::epsilon();


  void *control_alloc() { return new (std::nothrow) ScaledControl(); }

  int control_init(void *state, double eps_abs, double eps_rel, double, double)
  {
    if (!(eps_abs >= 0.0) || !(eps_rel >= 0.0))
      return GSL_EINVAL;
    auto &c = *static_cast<ScaledControl *>(state);
    c.eps_abs = eps_abs, c.eps_rel = eps_rel;
    return GSL_SUCCESS;
  }

  // The relative part is taken of |y| but never of less than the coordinate's scale, so that a
  // purely relative tolerance still allows an error where the coordinate passes through 0.
  double level(const ScaledControl &c, size_t i, double y)
  {
    const double s = i < n_state ? c.scale[i] : 1.0;
    const double D = c.eps_abs * s + c.eps_rel * std::max(std::fabs(y), s);
    if (c.tighten == 1.0)
      return D;
    return std::max(c.tighten * D, std::min(D, rounding_floor * (std::fabs(y) + s)));
  }

  int control_hadjust(void *state, size_t dim, unsigned int ord, const double y[], const double yerr[],
                      const double[], double *h)
  {
    const auto &c = *static_cast<const ScaledControl *>(state);
    double rmax = 0.0;
    bool not_a_number = false;
    for (size_t i = 0; i < dim; ++i) {
      const double e = std::fabs(yerr[i]);
      if (e == 0.0)
        continue;  // nothing to refuse, whatever the level (a coordinate given as NaN and left so)
      const double ratio = e / level(c, i, y[i]);
      if (std::isnan(ratio))
        not_a_number = true;  // std::max would pass over it
      else
        rmax = std::max(rmax, ratio);
    }
    if (not_a_number || rmax > refuse_above) {
      // an error estimate that is not a number refuses the step as the largest error would
      const double r = not_a_number ? max_shrink : std::max(max_shrink, safety / std::pow(rmax, 1.0 / ord));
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

  // The level the multistep method sizes its orders by, which it needs positive for every
  // coordinate: a purely relative tolerance holds a coordinate at 0 to its rounding.
  int control_errlevel(void *state, double y, double, double, size_t ind, double *errlev)
  {
    const auto &c = *static_cast<const ScaledControl *>(state);
    const double s = ind < n_state ? c.scale[ind] : 1.0;
    *errlev = std::max(level(c, ind, y), rounding_floor * (std::fabs(y) + s));
    return *errlev > 0.0 && std::isfinite(*errlev) ? GSL_SUCCESS : GSL_EINVAL;
  }

  int control_set_driver(void *, const gsl_odeiv2_driver *) { return GSL_SUCCESS; }

  void control_free(void *state) { delete static_cast<ScaledControl *>(state); }

  const gsl_odeiv2_control_type scaled_control_type = {"volume_scaled", &control_alloc, &control_init,
                                                       &control_hadjust, &control_errlevel, &control_set_driver,
                                                       &control_free};
}

namespace volume_step_scale {
  ScaledControl *scaled_control(gsl_odeiv2_driver *d)
  {
    return d->c && d->c->type == &scaled_control_type ? static_cast<ScaledControl *>(d->c->state) : nullptr;
  }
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
  gsl_odeiv2_step_set_driver(d->s, d);  // the multistep method reads its levels through the driver's control
}

namespace volume_step_scale {
  // The tightening of the level for the step bound [mm/c] (see ScaledControl).
  void bound_level(gsl_odeiv2_driver *d, double bound)
  {
    ScaledControl *c = scaled_control(d);
    if (!c)
      return;
    c->tighten = 1.0;
    if (d->s->type == gsl_odeiv2_step_msadams && bound < multistep_reference_bound)
      c->tighten = std::pow(bound / multistep_reference_bound, multistep_tightening_power);
  }

  // Whether a call of the multistep method continues the driver's last integration: it starts
  // where that one ended, at the same time and in the same state to the bit, with the same mass
  // and direction, as the refinement of a crossing does in short calls of one particle. Another
  // particle, or the same one loaded again for the next chunk (its lifetime component starts
  // from 0 again), starts afresh.
  bool continues(gsl_odeiv2_driver *d, double t, const double y[], double sign, double mass)
  {
    const ScaledControl *c = scaled_control(d);
    return c && c->ended && d->s->type == gsl_odeiv2_step_msadams && t == c->t_end && sign == c->sign &&
           mass == c->mass && std::equal(y, y + n_state, c->y_end);
  }
}

namespace volume_step_scale {
  // An energy change below this share of the momentum is not resolved further: a tolerance of
  // epsabs times it (1e-12 of the momentum at the default 1e-3) is still above the rounding of
  // the momentum, which no step can beat.
  constexpr double least_energy_share = 1e-9;

  // The momenta's scale for the energy change W [MeV] of the fields where the particle stands
  // (0: none known): 1e-3 of the smaller of the momentum and W.
  void scale_momenta(ScaledControl &c, double W)
  {
    double s = c.momentum_scale;
    if (W > 0.0)
      s = std::min(s, std::max(direction_unit * W, least_energy_share * s));
    const double scale = std::isfinite(s) && s > 0.0 ? s : 1.0;
    c.scale[3] = c.scale[4] = c.scale[5] = scale;
  }
}

void set_step_scale(gsl_odeiv2_driver *d, double P, double m, double W)
{
  if (!d->c || d->c->type != &scaled_control_type)
    return;
  auto &c = *static_cast<ScaledControl *>(d->c->state);
  c.momentum_scale = direction_unit * std::max(P, rest_floor * m);  // [MeV/c]
  scale_momenta(c, W);
}

FieldScales field_scales(const Element &element, double length_mm)
{
  FieldScales f;
  if (length_mm > 0.0 && std::isfinite(length_mm))
    f.length = length_mm / std::max(2.0, double(element.get_nsteps()));
  if (const auto *g = dynamic_cast<const GenericField *>(&element)) {
    const double rate = g->field_oscillation_frequency();  // [1/(mm/c)]
    if (rate > 0.0 && std::isfinite(rate))
      f.period = 1.0 / rate;
    const double W = g->field_energy_change_bound();
    if (W > 0.0 && std::isfinite(W))
      f.energy = W;
  }
  return f;
}
