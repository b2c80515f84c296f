// Mean energy loss in a medium, applied as a force along each particle's velocity, taken at the
// energy halfway through each step (second order in the step). Heavy particles lose by the Bethe
// formula with the density effect delta (DensityEffect.hh), without shell or Barkas corrections:
//   dE/dx = -K Q^2 (Z/A) rho / beta^2 [ 1/2 ln(2 m_e c^2 beta^2 gamma^2 T_max / I^2) - beta^2 - delta/2 ].
// Electrons and positrons of 0.01 to 1000 MeV in water or air take tabulated mass stopping powers
// (collision and radiative); elsewhere, and in every other medium, their collision loss is the
// electron form of Bethe's (Rohrlich & Carlson, ICRU 37; tau = T / m_e c^2)
//   -K/2 Q^2 (Z/A) rho / beta^2 [ ln(tau^2 (tau + 2) / (2 (I / m_e c^2)^2)) + F(tau) - delta ],
// F from Moller scattering for electrons (largest transfer T/2) and Bhabha's for positrons (T),
// plus bremsstrahlung, E / X0 times g = 1 / (1 + (T_r / T)^0.64): the low-energy fall of the
// radiative loss below its high-energy limit, T_r = 10 MeV Z^(-1/3) (fitted to the radiative part
// of the water and air tables: within 3 % from 5 MeV to 1 GeV with T_r matched at 1 GeV, 5 % with
// the Z rule; the total loss within 0.5 % from 2 MeV). In water and air T_r and a factor below
// 10 keV are set so that the loss runs on from both ends of the tables without a step.
// No random numbers: rows depend only on the bunch, the medium and the step.
#pragma once

#include <memory>
#include <vector>

#include "DensityEffect.hh"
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
  // Constants of the medium, set with it.
  DensityEffect density_effect;
  double log_2I2 = 0.0;                     // ln(2 (I / m_e c^2)^2) of the electrons' collision loss
  // Of electrons [0] and positrons [1]:
  double ln_tau_radiative[2] = {0.0, 0.0};  // ln(T_r / m_e c^2) of the radiative loss
  double below_table[2] = {1.0, 1.0};       // below the water or air table: the formula times this

  // Sets the constants of the medium (after each change of the medium).
  void set_medium_constants();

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
  // The loss [MeV/m] of an electron (Q < 0) or positron by the formulas (collision and radiative).
  double electron_loss(double Q, double T) const;

public:
  // X0 [cm], Z, A [g/mol], density [g/cm^3], I [eV]. A medium that Material refuses throws
  // std::invalid_argument.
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
  // Bethe formula with the density effect alone [MeV/m].
  static double bethe(const Material &m, double mass, double Q, double P);
  // Whether a mass [MeV/c^2] is an electron's (electrons and positrons take the electron forms).
  static bool electron_like(double mass);
};
