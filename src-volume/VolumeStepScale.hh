// The step control of the adaptive drivers of time-domain tracking: the errors measured against
// each coordinate's own scale (VolumeStepControl.hh tells the rule). Internal to the volume layer:
// the control type lives in VolumeStepScale.cpp, the driver in VolumeStepControl.cpp.
#pragma once

#include <cstddef>
#include <limits>

#include <gsl/gsl_odeiv2.h>

namespace volume_step_scale {
  constexpr size_t n_state = 10;           // X, Y, Z, Px, Py, Pz, lifetime, Sx, Sy, Sz
  constexpr double direction_unit = 1e-3;  // [rad per mrad]: momenta and spin measured in mrad
  // the shortest step of the adaptive drivers, relative to the size of the times
  constexpr double shortest_step_rounding = 4.0 * std::numeric_limits<double>::epsilon();
  constexpr int max_short_steps = 64;

  struct ScaledControl {
    double eps_abs = 0.0, eps_rel = 0.0;
    double scale[n_state] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, direction_unit, direction_unit, direction_unit};
    double tighten = 1.0;  // the factor on the level (below 1 for "msadams" bounded below a metre)
    double momentum_scale = 1.0;  // [MeV/c] the momenta's scale from the particle's momentum alone
    // where the driver's last integration ended (see drive_adaptive)
    bool ended = false;
    double t_end = 0.0, sign = 0.0, mass = 0.0;  // [mm/c], +-1, [MeV/c^2]
    double y_end[n_state] = {};
  };

  // The driver's scaled control, or null when it keeps GSL's standard one.
  ScaledControl *scaled_control(gsl_odeiv2_driver *d);
  // The tightening of the level for the step bound [mm/c] (the multistep method below a metre).
  void bound_level(gsl_odeiv2_driver *d, double bound);
  // Whether a call of the multistep method continues the driver's last integration.
  bool continues(gsl_odeiv2_driver *d, double t, const double y[], double sign, double mass);
  // The momenta's scale for the energy change W [MeV] of the fields where the particle stands.
  void scale_momenta(ScaledControl &c, double W);
}
