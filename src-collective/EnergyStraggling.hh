// Energy straggling in a medium: the random fluctuation of each particle's energy loss about the
// mean (which stopping power applies), drawn from the Landau (kappa < 0.01), Vavilov
// (0.01 <= kappa <= 10) or Gaussian (kappa > 10, Bohr's width) distribution, kappa = xi / T_max
// being the ratio of the typical loss xi to the largest transfer to one electron. The row is the
// force along the velocity that changes the energy by -dE over the step.
#pragma once

#include <memory>

#include "StepEffect.hh"
#include "Material.hh"
#include "MatterKinematics.hh"

class EnergyStraggling : public StepEffect<EnergyStraggling> {
  friend class StepEffect<EnergyStraggling>;
  Material material;

  template <class BUNCH>
  BUNCH compute_force_(MatrixNd &force, const BUNCH &bunch, EffectSteps step, const ParticleSelector &selector) const;

public:
  // X0 [cm], Z, A [g/mol], density [g/cm^3], I [eV]
  EnergyStraggling(double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0)
    : material(X0, Z, A, density, I) {}
  EnergyStraggling(const std::string &name) : material(name) {}
  EnergyStraggling(const Material &m) : material(m) {}
  const Material &get_material() const { return material; }

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<EnergyStraggling>(*this); }


  // The parameters of one particle's step (mass [MeV/c^2], charge [e]): xi [MeV], T_max [MeV],
  // kappa = xi / T_max.
  struct Regime {
    double xi, T_max, kappa;
  };
  static Regime regime(const Material &m, double mass, double Q, const Quolvar::matter::Crossing &c);
  // The energy fluctuation [MeV] (positive: more loss than the mean) drawn for that step.
  template <class Deviates>
  static double fluctuation(const Regime &r, double beta2, double gamma, double Q, const Material &m, double L,
                            Deviates &&draw);
};
