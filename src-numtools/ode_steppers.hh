// The library's own GSL ODE step types, used through GSL's driver beside its built-in ones.
//
// - rk2: Kutta's explicit three-stage rule (k1 at t, k2 at the midpoint, k3 at t + h from
//   y0 + h (2 k2 - k1)), advancing with (k1 + 4 k2 + k3) / 6; the error estimate is the
//   difference to the midpoint rule, h (k2 - ksum). Reports order 2.
// - implicit_midpoint: y1 = y0 + h f(t + h/2, (y0 + y1) / 2), solved by Newton's method on the
//   midpoint to 2^-47 of each component's own scale (its size, and at least 1 for positions,
//   times, spins, or |P| for the momentum in components 3-5 of systems of six or more);
//   symplectic, second order; NaN and infinite components stay frozen.
// - yoshida4: Yoshida's fourth-order triple jump of the implicit midpoint step over every finite
//   component (the phase space, 0-2 position-like and 3-5 momentum-like, and what rides along:
//   proper time, spin); fourth order for every right-hand side, momentum-dependent forces
//   included. Needs at least six components (GSL_EBADLEN otherwise).
//
// A step of implicit_midpoint or yoshida4 whose midpoint iteration finds no solution (a step long
// against the time scales of the right-hand side) is taken as two halves, each halved again as
// it needs (at most 32 times): a long step is split, not refused.
//
// implicit_midpoint and yoshida4 report a zero error estimate, with which GSL's adaptive
// control grows the step five-fold after every step: use them with fixed steps
// (gsl_odeiv2_driver_apply_fixed_step), as the library's trackers do.
#pragma once

#include <gsl/gsl_odeiv2.h>

extern const gsl_odeiv2_step_type *my_odeiv2_step_rk2;
extern const gsl_odeiv2_step_type *gsl_odeiv2_step_implicit_midpoint;
extern const gsl_odeiv2_step_type *gsl_odeiv2_step_yoshida4;
