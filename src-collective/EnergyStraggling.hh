// Energy straggling in a medium: the random fluctuation of each particle's energy loss about the
// mean (which stopping power applies), drawn from the Landau (kappa < 0.01), Vavilov
// (0.01 <= kappa <= 10) or Gaussian (kappa > 10) distribution, kappa = xi / T_max being the ratio
// of the typical loss xi to the largest transfer to one electron. Each draw has mean zero and the
// variance xi T_max (1 - beta^2/2) of the loss (Bohr's, with the largest transfer finite), so
// that the fluctuations of the steps add up to those of the whole slab. The Landau branch leaves
// out the rare transfers beyond the cut that keeps that variance. The row is the force along the
// velocity that changes the energy by -dE over the step.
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
  // The medium, once Material::validate() accepts it (else std::invalid_argument).
  static const Material &checked(const Material &m);

public:
  // X0 [cm], Z, A [g/mol], density [g/cm^3], I [eV]
  EnergyStraggling(double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0)
    : material(X0, Z, A, density, I) {}
  EnergyStraggling(const std::string &name) : material(name) {}
  EnergyStraggling(const Material &m) : material(checked(m)) {}
  const Material &get_material() const { return material; }

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<EnergyStraggling>(*this); }


  // The parameters of one particle's step (mass [MeV/c^2], charge [e]): xi [MeV], T_max [MeV]
  // (for electrons and positrons that of Moller's and Bhabha's scattering), kappa = xi / T_max.
  struct Regime {
    double xi, T_max, kappa;
  };
  static Regime regime(const Material &m, double mass, double Q, const Quolvar::matter::Crossing &c);
  // The energy fluctuation [MeV] (positive: more loss than the mean) drawn for that step, from
  // one uniform (Landau, Vavilov) or one normal deviate (Gaussian). gamma, Q, the medium and the
  // path L [m] enter through r.
  template <class Deviates>
  static double fluctuation(const Regime &r, double beta2, double gamma, double Q, const Material &m, double L,
                            Deviates &&draw);
};
