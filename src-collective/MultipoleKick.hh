// A thin transverse multipole field laid on top of an element: at each collective-effect step
// every accepted particle feels the magnetic Lorentz force of
//   B_y + i B_x = sum_k Bn[k] (x + i y)^k / k!,   B_z = 0,
// so the field acts as if spread over the length the steps stand for. The force depends only on
// the particle's position, velocity and charge (no step, no random numbers).
#pragma once

#include <complex>
#include <memory>
#include <vector>

#include "CollectiveEffect.hh"

class MultipoleKick : public CollectiveEffect {
  std::vector<std::complex<double>> Bn;  // [T/mm^k] coefficient of order k: real normal, imaginary skew

  template <class BUNCH>
  BUNCH compute_force_(MatrixNd &force, const BUNCH &bunch, const ParticleSelector &selector) const;

public:
  MultipoleKick() = default;
  explicit MultipoleKick(const std::vector<std::complex<double>> &Bn_) { set_Bn(Bn_); }

  // Coefficients in T/m^k (order k at index k); stored per mm^k.
  void set_Bn(const std::vector<std::complex<double>> &Bn_);
  std::vector<std::complex<double>> get_Bn() const;  // [T/m^k]

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<MultipoleKick>(*this); }

  // S_mm, dS_mm and dt_mm play no part: the force depends on the particles alone.
  Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector) override
  {
    return compute_force_(force, bunch, selector);
  }
  Bunch6dT compute_force(MatrixNd &force, const Bunch6dT &bunch, double dt_mm, const ParticleSelector &selector) override
  {
    return compute_force_(force, bunch, selector);
  }
  // Each particle's row is its own, and nothing is drawn.
  bool takes_compact_bunches() const override { return true; }
  using CollectiveEffect::compute_force;
};
