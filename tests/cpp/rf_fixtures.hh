// Constants, a test electron and the on-axis map of a TM mode shared by the RF tests.
#pragma once

#include <cmath>
#include <cstddef>

#include "Particle.hh"
#include "RF_FieldMap_1d.hh"
#include "element_fixtures.hh"

namespace rf_test {
  constexpr double pi = 3.141592653589793;
  constexpr double clight = 299792458.0;        // [m/s]
  constexpr double c_mm = 299792458000.0;       // [mm/s]
  constexpr double electron_mass = 0.51099895;  // [MeV/c^2]
  constexpr double f_rf = 1.3e9;                // [Hz]
  constexpr double E0 = 10e6;                   // [V/m]
  inline const double lambda = clight / f_rf;          // [m]
  inline const double omega = 2.0 * pi * f_rf / c_mm;  // [rad/mm]

  // An electron of momentum Pc [MeV/c] at x [mm] and time t [mm/c], otherwise on the axis.
  inline Particle electron_at(double Pc, double x, double t)
  {
    Particle p(x, 0.0, 0.0, 0.0, t, Pc);
    p.mass = electron_mass;
    p.Q = -1.0;
    return p;
  }

  // Momentum gain [MeV/c] of one particle tracked through the element.
  inline double gain_through(Element &e, const Particle &p) { return tracked_through(e, p).Pc - p.Pc; }

  // The on-axis map of N samples of Ez = E0 cos(kz z) [kz in rad/mm] over two periods, t0 = 0:
  // a TM mode below cut-off, E0 I0(kappa r) cos(kz z) off the axis, kappa^2 = kz^2 - omega^2.
  // Its node spacing [mm]:
  inline double tm_mode_step(double kz, size_t N) { return 2.0 * (2.0 * pi / kz) / double(N - 1); }
  inline RF_FieldMap_1d_CINT tm_mode_axis_map(double kz, size_t N)
  {
    const double hz = tm_mode_step(kz, N);
    ComplexMesh1d samples(N);
    for (size_t i = 0; i < N; ++i)
      samples.data[i] = E0 * std::cos(kz * i * hz);
    RF_FieldMap_1d_CINT map(samples, hz / 1e3, -1, f_rf, 1.0);
    map.set_t0(0.0);
    return map;
  }
}
