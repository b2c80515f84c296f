/*
 * Converts between the reading, orbit, strength and response layouts used in orbit steering, and
 * solves for a correction. The response measurement writes each column through store_difference.
 * orbit_correction then turns readings into an orbit vector, solves it with correction, and
 * reshapes the result with as_strength_changes. The row and column order of R must match the
 * vectors on both sides, so the x/y and h/v halves are split at nbpm and ncorr here.
 */
#include "OrbitResponse.hh"

#include <Eigen/SVD>

namespace OrbitResponse {

  // target needs at least as many rows as readings. With readings (1,2),(3,4) and a zero target, b
  // = (1,3,2,4).
  VectorNd orbit_vector(const MatrixNd &readings, const MatrixNd &target)
  {
    const Eigen::Index nbpm = readings.rows();
    VectorNd b(size_t(2 * nbpm));
    for (Eigen::Index j = 0; j < nbpm; ++j) {
      b[j] = readings(j, 0) - target(j, 0);
      b[nbpm + j] = readings(j, 1) - target(j, 1);
    }
    return b;
  }

  // With an x reading of 0.3 at plus, -0.1 at minus and e = 0.001, the entry is 0.4 / 0.002 = 200
  // mm per T mm.
  void store_difference(MatrixNd &R, size_t column, const MatrixNd &plus, const MatrixNd &minus, double e)
  {
    const Eigen::Index nbpm = plus.rows();
    const double two_e = e + e;
    for (Eigen::Index j = 0; j < nbpm; ++j) {
      R(j, Eigen::Index(column)) = (plus(j, 0) - minus(j, 0)) / two_e;
      R(nbpm + j, Eigen::Index(column)) = (plus(j, 1) - minus(j, 1)) / two_e;
    }
  }

  VectorNd correction(const MatrixNd &R, const VectorNd &b, double beta)
  {
    if (R.cols() == 0)
      return VectorNd(size_t(0));
    if (R.rows() == 0)
      return VectorNd(VectorNd::Zero(R.cols()));
    using Dense = Eigen::MatrixXd;
    // Eigen returns singular values in decreasing order, so s[0] is the largest. The QR
    // preconditioner lets JacobiSVD take a matrix with more rows than columns or more columns than
    // rows.
    Eigen::JacobiSVD<Dense, Eigen::ColPivHouseholderQRPreconditioner> svd(Dense(R), Eigen::ComputeThinU |
                                                                                        Eigen::ComputeThinV);
    const auto &s = svd.singularValues();
    const double s0 = s.size() > 0 ? s[0] : 0.0;
    VectorNd s_inv(size_t(s.size()));
    for (Eigen::Index j = 0; j < s.size(); ++j)
      s_inv[j] = (beta * s0 >= s[j]) ? 0.0 : 1.0 / s[j];
    // The minus sign makes R delta cancel the measured deviation b, in the least-squares sense.
    VectorNd delta = -(svd.matrixV() * (s_inv.asDiagonal() * (svd.matrixU().transpose() * b)));
    return delta;
  }

  MatrixNd as_strength_changes(const VectorNd &delta)
  {
    // The first half of delta gives the h changes and the second half the v changes. With an odd
    // size the last entry is ignored.
    const Eigen::Index ncorr = delta.size() / 2;
    MatrixNd D(size_t(ncorr), 2);
    for (Eigen::Index i = 0; i < ncorr; ++i) {
      D(i, 0) = delta[i];
      D(i, 1) = delta[ncorr + i];
    }
    return D;
  }
}
