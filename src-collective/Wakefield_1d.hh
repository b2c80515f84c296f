// Collective effect whose wake functions are given as tables: a transverse dipole wake Wt
// [V/(pC m mm)] and a longitudinal wake Wl [V/(pC m)], per metre of structure, sample i at the
// distance i hz behind the source. Mesh decides how the tables are read between samples:
// Mesh1d_LINT linearly (Wakefield_1d_LINT), Mesh1d_CINT by cubic B-splines (Wakefield_1d_CINT).
// Within a bunch the binned wake convolution applies; in a train of two or more s-based bunches
// each particle feels only the point-charge wakes of the other bunches' centroids ahead of it.
#pragma once

#include <memory>

#include "CollectiveEffect.hh"
#include "Meshes.hh"
#include "WakeConvolution.hh"

template <class Mesh>
class Wakefield_1d : public CollectiveEffect {
  Mesh Wt;    // [V/(pC m mm)] transverse wake per mm of source offset
  Mesh Wl;    // [V/(pC m)] longitudinal wake
  double hz;  // [m] sample step of both tables
  size_t nbins;

  static double lookup(const Mesh &W, double s, double hz);
  template <class BUNCH>
  void compute_force_(MatrixNd &F, const BUNCH &bunch, const ParticleSelector &selector);
  template <class BEAM>
  void compute_train_(std::valarray<MatrixNd> &F, const BEAM &beam, const ParticleSelector &selector);

public:
  static constexpr double default_hz = 1e-3;  // [m] step of the forms without a table
  static constexpr size_t default_nbins = 63;

  Wakefield_1d(const Mesh1d &Wt, const Mesh1d &Wl, double hz, size_t nbins = default_nbins);
  // Transverse table only: no longitudinal wake.
  Wakefield_1d(const Mesh1d &Wt, double hz, size_t nbins = default_nbins);
  // Zero tables (four zero samples each).
  Wakefield_1d(size_t nbins);
  Wakefield_1d();

  // Table values at s [m] (s <= 0 behind the source); 0 ahead of the source and beyond the
  // table. s = 0 reads sample 0 (the self-wake is not halved).
  double w_long(double s) const { return lookup(Wl, s, hz); }
  double w_transv(double s) const { return lookup(Wt, s, hz); }
  void set_hz(double h) { hz = h; }  // [m]
  double get_hz() const { return hz; }
  void set_nbins(size_t n) { nbins = n; }
  size_t get_nbins() const { return nbins; }

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<Wakefield_1d>(*this); }
  bool sees_charge_ahead() const override { return true; }
  using CollectiveEffect::compute_force;
  // Trains of two or more bunches: bunch-to-bunch wakes only.
  Beam compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                     const ParticleSelector &selector = ParticleSelector()) override;
  BeamT compute_force(std::valarray<MatrixNd> &F, const BeamT &beam, double dt_mm,
                      const ParticleSelector &selector = ParticleSelector()) override;
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector()) override;
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm,
                         const ParticleSelector &selector = ParticleSelector()) override;
};

typedef Wakefield_1d<Mesh1d_LINT> Wakefield_1d_LINT;
typedef Wakefield_1d<Mesh1d_CINT> Wakefield_1d_CINT;

extern template class Wakefield_1d<Mesh1d_LINT>;
extern template class Wakefield_1d<Mesh1d_CINT>;
