// The settings of time-domain tracking in a volume: the integrator and its tolerances, the time
// step and the time limits, the intervals of transport-table samples, space-charge kicks,
// collective-effect kicks and watch-point files, the particles the samples describe, and cathode
// emission. A plain record; a Volume carries one as its second base, and the calls that take a
// TrackingOptions install it by assignment for one call. All times are c t in mm (mm/c).
//
// Tracking refuses, with an error line naming the option, tolerances that are not finite or
// negative (or both 0 for an adaptive integrator), a NaN time limit or one at the wrong infinity,
// steps or intervals that are infinite or shorter than 1e-9 mm/c, and an emission range that is
// not finite. With no time limit a call
// ends when no particle is left between the planes; a particle that makes no headway there (no
// nearer to the plane it leaves by after a window of ten volume lengths of time than after every
// window before, or a path beyond a thousand volume lengths) is stopped and marked lost, with
// one warning a call ("do not reach the exit plane"); one that keeps closing in, however slowly,
// goes on. Ctrl-C interrupts a call between chunks.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

/// Settings of time-domain tracking in a volume: integrator and tolerances, time step and limits, sampling intervals, space-charge and collective-effect kicks, watch points, cathode emission. All times are c t [mm/c].
class TrackingOptions {
public:
  // "analytic", "leapfrog", or a GSL-driven method: "rk2", "rk4", "rkf45", "rkck", "rk8pd",
  // "msadams", "implicit_midpoint", "yoshida4". "analytic" moves each particle exactly through
  // the field taken at the middle of its step (second order; exact in uniform fields).
  /// Integrator: "analytic", "leapfrog", "rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "implicit_midpoint" or "yoshida4".
  std::string odeint_algorithm = "rk2";
  // The adaptive drivers measure the error of the positions (and the lifetime) in mm, of the
  // momenta in mrad of direction (1e-3 of the particle's momentum) and of the spin in mrad;
  // every step is bounded by |dt_mm|.
  /// Absolute tolerance of the adaptive integrators [mm for positions, mrad of direction for momenta].
  double odeint_epsabs = 1e-3;  // absolute tolerance of the GSL drivers
  /// Relative tolerance of the adaptive integrators [1].
  double odeint_epsrel = 0.0;   // relative tolerance of the GSL drivers
  // Before tracking, drift the beam on straight lines so that the existing particle farthest
  // past the entrance plane (in time of flight along its normal) lies on that plane.
  /// True: before tracking, drift the beam on straight lines so the particle farthest past the entrance plane lies on it.
  bool backtrack_at_entrance = false;
  /// Progress display: > 0 prints a progress line and messages.
  int verbosity = 0;  // > 0: progress line and messages
  /// Nominal time step [mm/c]; negative: backward.
  double dt_mm = std::numeric_limits<double>::infinity();       // [mm/c] nominal step; < 0: backward
  /// Latest time of forward tracking [mm/c].
  double t_max_mm = std::numeric_limits<double>::infinity();    // [mm/c] latest time forward
  /// Earliest time of backward tracking [mm/c].
  double t_min_mm = -std::numeric_limits<double>::infinity();   // [mm/c] earliest time backward
  /// Interval between transport-table samples [mm/c]; 0: none.
  double tt_dt_mm = 0.0;  // [mm/c] between transport-table samples; 0: none
  // Particles of the samples: "all", "active", "all_in_volume", "active_in_volume"; the binding
  // refuses another text where it is set (set from C++, it acts as "all").
  /// Particles the samples describe: "all", "active", "all_in_volume" or "active_in_volume" (another text raises ValueError).
  std::string tt_select = "all";
  /// Interval between space-charge kicks [mm/c]; 0: no space charge.
  double sc_dt_mm = 0.0;   // [mm/c] between space-charge kicks; 0: no space charge
  /// Interval between collective-effect kicks [mm/c]; 0: none.
  double cfx_dt_mm = 0.0;  // [mm/c] between collective-effect kicks; 0: none
  /// Steps per emission time during cathode emission (0 acts as 1).
  size_t emission_nsteps = 10;   // steps per emission time during cathode emission (0 acts as 1)
  /// Length of the emission phase [emission times].
  double emission_range = 10.0;  // [emission times] length of the emission phase
  /// Interval between watch-point files [mm/c]; 0: none.
  double wp_dt_mm = 0.0;         // [mm/c] between watch-point files; 0: none
  /// Base name of the watch-point files.
  std::string wp_basename = "watch_beam";
  /// True: watch-point files compressed (gzip, level 9).
  bool wp_gzip = false;  // watch-point files compressed in the gzip format, level 9

  /// Default settings.
  TrackingOptions() = default;
  /// A copy of the settings.
  TrackingOptions(const TrackingOptions &) = default;
  TrackingOptions &operator=(const TrackingOptions &) = default;
  ~TrackingOptions() = default;
};
