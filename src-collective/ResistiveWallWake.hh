// Resistive-wall wake of a round pipe of radius b and wall conductivity sigma (given, or looked
// up by material name). Without a radius, every force computation takes it from the aperture of
// the element that holds the effect, b = sqrt(a_x a_y). Within a bunch the binned wake
// convolution applies; in an s-based train every bunch also feels the point-charge wakes of the
// other bunches' centroids ahead of it.
//
// With s0 = (b^2 / (Z0/2 sigma))^(1/3) and tau = |s| / s0 (s <= 0 behind the source):
//   w_long   = Z0 c / (4 pi b^2) [4 exp(-tau) cos(sqrt3 tau) / 3 - 4 sqrt2 I_L(tau) / pi]
//   w_transv = -(2 Z0 c s0 / (pi b^4)) [...] (the same kernel with I_T)
//   I_L(tau) = int_0^inf t^2 exp(-tau t^2) / (t^6 + 8) dt,  I_T(tau) = int_0^inf exp(-tau t^2) / (t^6 + 8) dt,
// and beyond |s| = 25 s0 the long-range asymptotes -(Z0 c / (4 pi sqrt(2 pi))) (s0/|s|)^(3/2) / b^2
// and -(c / (pi b^3)) sqrt(Z0 / (pi sigma |s|)), each with its next two terms in (s0/|s|)^3, which
// join the quadrature continuously (to 1e-8). Units: V/(pC m) and V/(pC m mm).
#pragma once

#include <memory>
#include <string>

#include "CollectiveEffect.hh"
#include "WakeConvolution.hh"

class ResistiveWallWake : public CollectiveEffect {
  double radius;        // [m] pipe radius b; NaN: the owning element's aperture at each call
  double conductivity;  // [S/m]
  size_t nbins = 63;

  // The pipe radius [m] for the current call: the stored one, or the owner's aperture; NaN
  // when there is none.
  double call_radius() const;
  // One error line and false when (b, sigma) do not define a wake.
  static bool check_pipe(double b, double sigma, const char *who);
  template <class BUNCH>
  void compute_force_(MatrixNd &F, const BUNCH &bunch, const ParticleSelector &selector, double b);
  template <class BEAM>
  void compute_train_(std::valarray<MatrixNd> &F, const BEAM &beam, const ParticleSelector &selector);

public:
  // Wall conductivity [S/m] of a material, the name in any case: copper, aluminium (aluminum),
  // carbon, graphite, iron, stainless-steel. Throws std::invalid_argument listing them for any
  // other name.
  static double material_conductivity(const std::string &material);
  // Wakes of a pipe of radius b [m] and conductivity sigma [S/m] at s [m]; NaN when b or sigma
  // is not finite and positive, or s is not a number.
  static double w_long(double s, double b, double sigma);
  static double w_transv(double s, double b, double sigma);

  // A radius or conductivity given here that defines no finite wake (not finite and positive,
  // scales beyond the doubles, such as 5e-324 m or 1e300 m, or a wall too poor a conductor for
  // the radius: sigma b <= 2 / Z0, where the skin depth at the wake's length s0 exceeds b) and an
  // unknown material throw std::invalid_argument naming the value. Without a radius, the
  // aperture's is checked at every call (an error line and zero rows).
  ResistiveWallWake(double radius, const std::string &material);  // [m]
  ResistiveWallWake(const std::string &material);                 // radius from the aperture
  ResistiveWallWake(double radius, double conductivity);          // [m], [S/m]
  ResistiveWallWake(double conductivity);                         // [S/m], radius from the aperture
  ResistiveWallWake();                                            // radius and conductivity 0 (no pipe)

  void set_nbins(size_t n) { nbins = n; }
  size_t get_nbins() const { return nbins; }
  double get_radius() const { return radius; }            // [m]; NaN: from the aperture
  double get_conductivity() const { return conductivity; }  // [S/m]
  double w_long(double s) const { return w_long(s, radius, conductivity); }      // [V/(pC m)]
  double w_transv(double s) const { return w_transv(s, radius, conductivity); }  // [V/(pC m mm)]

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<ResistiveWallWake>(*this); }
  bool sees_charge_ahead() const override { return true; }
  using CollectiveEffect::compute_force;
  // Trains: each bunch's own wake plus the centroid wakes of the bunches ahead of it.
  Beam compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                     const ParticleSelector &selector = ParticleSelector()) override;
  BeamT compute_force(std::valarray<MatrixNd> &F, const BeamT &beam, double dt_mm,
                      const ParticleSelector &selector = ParticleSelector()) override;
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector()) override;
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm,
                         const ParticleSelector &selector = ParticleSelector()) override;
};
