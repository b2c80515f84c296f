// One random misalignment of a placed element: a Gaussian draw of each of the six placement
// errors. Element::scatter_element and Lattice::scatter_elements both draw through here, so that a
// seed gives the same misalignment whichever way it is asked for.
#pragma once

#include "rng.hh"

struct Misalignment {
  double dx, dy, dz;         // [m]
  double roll, pitch, yaw;   // [rad]
};

// Widths: sigma_dx, sigma_dy, sigma_dz [mm]; sigma_roll, sigma_pitch, sigma_yaw [mrad].
// The draws come in the order yaw, pitch, roll, dz, dy, dx, so that a seed reproduces a
// misalignment; a zero width draws nothing and gives 0.
inline Misalignment draw_misalignment(double sigma_dx, double sigma_dy, double sigma_dz, double sigma_roll,
                                      double sigma_pitch, double sigma_yaw)
{
  constexpr double mm_per_m = 1e3;  // also mrad per rad
  Misalignment m;
  m.yaw = Quolvar::rng_gaussian(sigma_yaw / mm_per_m);
  m.pitch = Quolvar::rng_gaussian(sigma_pitch / mm_per_m);
  m.roll = Quolvar::rng_gaussian(sigma_roll / mm_per_m);
  m.dz = Quolvar::rng_gaussian(sigma_dz / mm_per_m);
  m.dy = Quolvar::rng_gaussian(sigma_dy / mm_per_m);
  m.dx = Quolvar::rng_gaussian(sigma_dx / mm_per_m);
  return m;
}
