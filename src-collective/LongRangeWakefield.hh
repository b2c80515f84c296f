// Long-range transverse dipole modes of an accelerating structure. Each mode m is a damped
// sinusoid behind the source (s < 0, in m):
//   w_m(s) = A exp(pi s / (Q lambda)) sin(2 pi s / lambda),  lambda = c / f1   [V/(pC m mm)]
// acting along its polarisation angle theta from the x axis (x: cos theta, y: sin theta; a NaN
// angle: fully in both planes). The tables A, f1 [GHz], Q and polarization [deg] have one
// column per mode and one row per slice of a span along the owning element ([S_start, S_end]
// in m, or the whole element when S_end = -1); a NaN in A, f1 or Q marks an absent mode.
// A train of two or more s-based bunches gets only bunch-to-bunch kicks (each bunch a point
// charge at its centroid); a lone bunch gets the modes through the binned wake convolution.
// Time-based bunches are refused.
#pragma once

#include <memory>
#include <vector>

#include "CollectiveEffect.hh"
#include "WakeConvolution.hh"

class LongRangeWakefield : public CollectiveEffect {
  MatrixNd A;             // [V/(pC m mm)] rows x modes
  MatrixNd f1;            // [GHz]
  MatrixNd Q;             // quality factors
  MatrixNd polarization;  // [deg]
  // Row cache: the modes of the row in use, with their per-mode constants.
  struct Mode {
    double A;        // [V/(pC m mm)]
    double decay;    // [1/m] pi / (Q lambda)
    double k;        // [1/m] 2 pi / lambda
    double px, py;   // share of the kick along x and y
  };
  std::vector<Mode> modes;
  size_t nbins = 63;
  double S_start = 0.0;  // [m]
  double S_end = -1.0;   // [m]; -1: the owner's length

  size_t rows() const { return size_t(A.rows()); }
  size_t nmodes() const { return rows() > 0 ? size_t(A.cols()) : 0; }
  void load_row(size_t r);
  void select_row(double S_mm);  // may need the owner
  // Mode sums of the row in use, along x and y.
  double sum_x(double s) const;
  double sum_y(double s) const;
  // Both mode sums at once, one exponential and one sine per mode (bunch-to-bunch kicks).
  SourceWake dipole_sums(double s) const;

public:
  // Tables of one shape (rows x modes); otherwise one error line and std::invalid_argument.
  LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q, const MatrixNd &polarization,
                     double S_start, double S_end);
  LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q, const MatrixNd &polarization);
  LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q, double S_start, double S_end);
  LongRangeWakefield(const MatrixNd &A, const MatrixNd &f1, const MatrixNd &Q);

  // Mode sums of the row in use at s [m] [V/(pC m mm)]; 0 for s >= 0.
  double w_x(double s) const { return s < 0.0 ? sum_x(s) : 0.0; }
  double w_y(double s) const { return s < 0.0 ? sum_y(s) : 0.0; }
  // Mean over all rows of the unpolarised mode sum at s [m]; NaN for s < 0 without rows.
  double w_transv(double s) const;
  void set_nbins(size_t n) { nbins = n; }
  size_t get_nbins() const { return nbins; }

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<LongRangeWakefield>(*this); }
  bool sees_charge_ahead() const override { return true; }
  // The state its physics carries from call to call (the mode tables and the row in use).
  size_t held_bytes() const override;
  using CollectiveEffect::compute_force;
  // S_mm: position along the owning element [mm], selects the row; dS_mm: not used.
  Beam compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                     const ParticleSelector &selector = ParticleSelector()) override;
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector()) override;
  // Refused: zero forces and one error line.
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm,
                         const ParticleSelector &selector = ParticleSelector()) override;
};
