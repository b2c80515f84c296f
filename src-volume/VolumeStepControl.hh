// Step control of the adaptive drivers of time-domain tracking. Internal to the volume layer.
//
// The error of each coordinate is measured against its own scale, so that the tolerance reads as
// a user reads the coordinates: the allowed error of coordinate i is
//   D_i = epsabs s_i + epsrel |y_i|,
// s = 1 for the positions and the lifetime [mm], 1e-3 |P| for the momenta (epsabs in mrad of
// direction, or 1e-3 of the momentum's size, as the slopes of the s-based coordinates read) and
// 1e-3 for the spin (a unit vector). A step is refused and shrunk when an error exceeds 1.1 D_i,
// and grown up to five-fold when all stay below D_i / 2 (GSL's rule). The step never exceeds
// the nominal step |dt_mm|, and the step a particle reached is kept from one chunk to the next
// rather than restarted.
#pragma once

#include <gsl/gsl_odeiv2.h>

// Replaces the driver's control by the scaled one with these tolerances.
void install_scaled_step_control(gsl_odeiv2_driver *d, double epsabs, double epsrel);

// Sets the scales of the next integration: P [MeV/c] the size of the particle's momentum, m
// [MeV/c^2] its mass (the momentum scale has the floor 1e-3 m, so that a particle at rest has a
// tolerance). No effect on a driver without the scaled control.
void set_step_scale(gsl_odeiv2_driver *d, double P, double m);

// Integrates y (10 components) from t to t1 with the adaptive driver, in steps of at most
// |h_max|, starting with the step h (signed like t1 - t; NaN or 0: h_max); on return h holds
// the step to start the next integration with (the step the control reached, not a last step
// shortened to land on t1). Returns the GSL status; GSL_EMAXITER after max_steps steps.
int drive_adaptive(gsl_odeiv2_driver *d, double &t, double t1, double h_max, double &h, double y[],
                   unsigned long max_steps);
