// Linear transfer map of one transverse plane between two points of known Twiss functions.
//
// With beta [m] and alpha at the start (0) and the end (1) and a phase advance dmu [rad], the
// Courant-Snyder parameterisation gives the 2x2 map of (x, x') from 0 to 1:
//   M11 = sqrt(b1/b0) (c + a0 s)         M12 = sqrt(b0 b1) s
//   M21 = [(a0 - a1) c - (1 + a0 a1) s] / sqrt(b0 b1)
//   M22 = sqrt(b0/b1) (c - a1 s)
// with s = sin(dmu), c = cos(dmu); det M = 1 and M T0 M^T = T1 for T = [[b, -a], [-a, g]].
//
// A chromatic phase shift phi (tune change times momentum deviation, scaled to the step) adds to
// the phase advance: s = sin(dmu + phi), c = cos(dmu + phi), one sine-cosine pair, so the map
// stays a rotation in normalised coordinates (det M = 1) however far the particle is off momentum.
#pragma once

#include <cmath>

struct TwissPlaneMap {
  double m11, m12, m21, m22;  // m12 in the unit of beta, m21 in its inverse
};

inline TwissPlaneMap twiss_plane_map(double beta0, double alpha0, double beta1, double alpha1, double dmu,
                                     double phi)
{
  const double s_phi = std::sin(dmu + phi), c_phi = std::cos(dmu + phi);
  const double sqrt_b0b1 = std::sqrt(beta0 * beta1);
  return {std::sqrt(beta1 / beta0) * (c_phi + alpha0 * s_phi), sqrt_b0b1 * s_phi,
          ((alpha0 - alpha1) * c_phi - (1.0 + alpha0 * alpha1) * s_phi) / sqrt_b0b1,
          std::sqrt(beta0 / beta1) * (c_phi - alpha1 * s_phi)};
}
