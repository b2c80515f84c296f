// Short-range (intra-bunch) wakefield of a periodic iris-loaded accelerating structure, from
// closed-form fits in the iris radius a, the gap g and the period L. A structure may be tapered
// (geometry given at the entrance and the exit, interpolated along the owning element) and may
// consist of several cells, each displaced transversely by its own offset.
//
// Wake functions of the distance s [m] behind the source (s < 0):
//   w_long(s)   = Z0 c / (pi a^2) exp(-sqrt(|s| / s0L))                         [V/(pC m)]
//   w_transv(s) = -4 Z0 c s0T / (pi a^4) [1 - (1 + r) exp(-r)],  r = sqrt(|s| / s0T)
//                                                                         [V/(pC m mm)]
// with s0L = 0.41 a^1.8 g^1.6 / L^2.4 and s0T = 0.169 a^1.79 g^0.38 / L^1.17 [m]; the
// longitudinal self-wake at s = 0 is half the limit from behind (fundamental theorem of beam
// loading), the transverse one is 0.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "CollectiveEffect.hh"
#include "MatrixNd.hh"
#include "WakeConvolution.hh"

class ShortRangeWakefield : public CollectiveEffect {
  std::array<double, 2> a_ends{}, g_ends{}, L_ends{};  // [m] entrance (0) and exit (1) geometry
  size_t ncells = 1;
  std::vector<double> dx_cells, dy_cells;  // [mm] transverse offset of each cell
  // Current geometry (the taper overwrites it at every call of a multi-cell structure).
  double a2 = 1.0;           // [m^2] iris radius squared
  double s0L = 1.0, s0T = 1.0;  // [m] longitudinal and transverse decay lengths
  double s0T_over_a4 = 1.0;  // [m^-3]
  size_t nbins = 63;

  void set_geometry(double a, double g, double L);  // [m]
  template <class BUNCH>
  void compute_force_(MatrixNd &F, const BUNCH &bunch, double S_mm, double dS_mm, const ParticleSelector &selector);

public:
  // Uniform structure: iris radius a, gap g, period L [m], each positive and finite, and such
  // that the wakes' decay lengths and amplitudes are finite (else std::invalid_argument); one
  // cell without offset.
  ShortRangeWakefield(double a = 1.0, double g = 1.0, double L = 1.0);
  // Tapered structure: the two entries of a, g, L [m] are the entrance and exit values, each
  // positive and finite, with finite wakes for every geometry in between; ncells cells (at least
  // one). Throws std::invalid_argument otherwise.
  ShortRangeWakefield(const VectorNd &a, const VectorNd &g, const VectorNd &L, size_t ncells);

  double w_long(double s) const;    // s [m] -> [V/(pC m)]
  double w_transv(double s) const;  // s [m] -> [V/(pC m mm)]
  // The wakes integrated twice over the distance d >= 0 [m] behind the source, from 0 to d:
  // [V m/pC] and [V m/(pC mm)]; 0 for d <= 0. The binned convolution takes the bin wakes of its
  // first 64 nodes from them (beyond, from the point wakes at the nodes).
  double W2_long(double d) const;
  double W2_transv(double d) const;
  void set_nbins(size_t n) { nbins = n; }
  // New cell offsets, uniform in [-dx/2, dx/2) and [-dy/2, dy/2) [mm]; all x draws first.
  void scatter_cells(double dx, double dy);
  size_t get_ncells() const { return ncells; }
  const std::vector<double> &get_dx_cells() const { return dx_cells; }
  const std::vector<double> &get_dy_cells() const { return dy_cells; }

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<ShortRangeWakefield>(*this); }
  bool sees_charge_ahead() const override { return true; }
  using CollectiveEffect::compute_force;
  // S_mm: position along the owning element [mm] (selects the geometry and the cell of a
  // multi-cell structure); dS_mm, dt_mm: not used.
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector()) override;
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm,
                         const ParticleSelector &selector = ParticleSelector()) override;
};
