// Linear algebra of orbit steering, shared by the lattice's response-matrix measurement and its
// orbit correction. Layouts (nbpm monitors, ncorr correctors):
//   readings  nbpm x 2   (x, y) [mm] per monitor
//   strengths ncorr x 2  (h, v) [T mm] per corrector
//   orbit vector       2 nbpm:  all x, then all y              (row order of R)
//   correction vector  2 ncorr: all h changes, then all v      (column order of R)
//   response matrix R  2 nbpm x 2 ncorr [mm per T mm]
#pragma once

#include <cstddef>

#include "MatrixNd.hh"

namespace OrbitResponse {
  // Readings minus target, stacked as the orbit vector. Both nbpm x 2.
  VectorNd orbit_vector(const MatrixNd &readings, const MatrixNd &target);

  // Central difference (plus - minus) / (e + e) of two reading tables written into column
  // `column` of R: monitor j's x change in row j, its y change in row nbpm + j.
  void store_difference(MatrixNd &R, size_t column, const MatrixNd &plus, const MatrixNd &minus, double e);

  // The least-squares correction of the orbit b with a truncated pseudo-inverse of R:
  // R = U diag(s) V^T (thin SVD), s_j dropped when beta * s_0 >= s_j, Delta = -V diag(1/s) U^T b.
  // Returns the 2 ncorr correction vector (empty when R has no column).
  VectorNd correction(const MatrixNd &R, const VectorNd &b, double beta);

  // The correction vector laid out as ncorr x 2 rows of (dh, dv).
  MatrixNd as_strength_changes(const VectorNd &delta);
}
