// Mean energy loss in a medium, applied as a force along each particle's velocity: electrons and
// positrons of 0.01 to 1000 MeV in water or air from tabulated mass stopping powers (collision
// and radiative), everything else from the Bethe formula without density, shell or Barkas
// corrections, taken at the energy halfway through each step (second order in the step):
//   dE/dx = -K Q^2 (Z/A) rho / beta^2 [ 1/2 ln(2 m_e c^2 beta^2 gamma^2 T_max / I^2) - beta^2 ].
// No random numbers: rows depend only on the bunch, the medium and the step.
#pragma once

#include <memory>
#include <vector>

#include "StepEffect.hh"
#include "Material.hh"

#include <gsl/gsl_spline.h>

class StoppingPower : public StepEffect<StoppingPower> {
  friend class StepEffect<StoppingPower>;
  // Steffen splines of the water and air tables with their accelerator, used by one chunk of a
  // loop at a time (the accelerator remembers the last interval).
  struct SplineSet {
    gsl_interp_accel *accel = nullptr;
    gsl_spline *water = nullptr;
    gsl_spline *air = nullptr;
    SplineSet();
    ~SplineSet();
    SplineSet(const SplineSet &) = delete;
    SplineSet &operator=(const SplineSet &) = delete;
  };

  Material material;
  std::vector<std::unique_ptr<SplineSet>> spline_sets;  // one per chunk of the running loop

  // Builds the sets a loop of n chunks needs (the thread count may grow after construction).
  void ensure_spline_sets(size_t n);

  template <class BUNCH>
  BUNCH compute_force_(MatrixNd &force, const BUNCH &bunch, EffectSteps step, const ParticleSelector &selector);

  // dE_dx for the kinetic energy T [MeV]: the form the step's two evaluations take, without a
  // square root or hypot to get there.
  double dE_dx_kinetic(double mass, double Q, double T, size_t set) const;
  // The tabulated loss [MeV/m] of electrons in water and air for 0.01 <= T <= 1000 MeV, in `loss`;
  // false (loss untouched) outside the tables.
  bool tabulated(double mass, double T, size_t set, double &loss) const;

public:
  // X0 [cm], Z, A [g/mol], density [g/cm^3], I [eV]. A medium whose Bethe loss would not be
  // finite (A = 0 with Z != 0, I <= 0 or a density that is negative or not finite, with a
  // positive Z/A) throws std::invalid_argument.
  StoppingPower(double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0);
  StoppingPower(const std::string &name);
  StoppingPower(const Material &m);
  // A copy has spline sets of its own; assignment copies the medium and the owner and keeps the
  // target's sets (the tables are the same for every instance).
  StoppingPower(const StoppingPower &other);
  StoppingPower &operator=(const StoppingPower &other);
  ~StoppingPower() override;

  void init();      // one spline set per thread
  void finalize();  // releases the sets

  const Material &get_material() const { return material; }
  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<StoppingPower>(*this); }


  // Mean loss per unit length [MeV/m] (negative) of a particle of mass [MeV/c^2], charge Q [e]
  // and momentum P [MeV/c] in the medium, through spline set `set` for the tabulated branch.
  double dE_dx(double mass, double Q, double P, size_t set) const;
  // Bethe formula alone [MeV/m].
  static double bethe(const Material &m, double mass, double Q, double P);
};
