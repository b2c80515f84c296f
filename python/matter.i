// Matter: multiple Coulomb scattering, energy straggling and stopping power as collective effects
// of any element, and the Absorber element that applies all three inside its transverse shape.
// A medium is given by name or by its numbers X0 [cm], Z, A [g/mol], density [g/cm^3], I [eV];
// the medium record itself stays internal (its constructor forms never match from Python).
%{
#include "Absorber.hh"
#include "EnergyStraggling.hh"
#include "Material.hh"
#include "MultipleCoulombScattering.hh"
#include "StoppingPower.hh"
%}

%shared_ptr(MultipleCoulombScattering)
%shared_ptr(EnergyStraggling)
%shared_ptr(StoppingPower)
%shared_ptr(Absorber)

class Material;

%feature("python:cdefaultargs") MultipleCoulombScattering::MultipleCoulombScattering;
%feature("python:cdefaultargs") EnergyStraggling::EnergyStraggling;
%feature("python:cdefaultargs") StoppingPower::StoppingPower;
%feature("python:cdefaultargs") Absorber::Absorber;

/// Multiple Coulomb scattering in a medium: random transverse kicks at each collective-effect step, by default from Moliere's theory of screened Rutherford collisions (or of Highland's or Wentzel's width); |P| kept. Any momentum and any step length give a finite deflection, and a slab's angles do not depend on the kick count. Each particle draws from a random stream of its own, keyed by the call and the particle (its id; among particles sharing an id, its place among them), so that losing, removing or reordering other particles leaves its draws as they were.
class MultipleCoulombScattering : public CollectiveEffect {
public:
  /// Scattering in a medium given by its radiation length X0 [cm], atomic number Z [1], mass number A [g/mol], density [g/cm^3] and mean excitation energy I [eV] (-1: estimated from Z).
  MultipleCoulombScattering(double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0);
  /// Scattering in a named material (an unknown name is refused with the list of known names).
  MultipleCoulombScattering(const std::string &name);
  /// Scattering in a medium record.
  MultipleCoulombScattering(const Material &material);
  /// Uses Highland's logarithmic correction of the scattering width.
  void enable_log_term();
  /// Drops Highland's logarithmic correction of the scattering width.
  void disable_log_term();
  /// Draws scattering angles as a core with its single-scattering tail: Moliere's (the collisions below a cut angle as one Gaussian, those above it one by one; every collision of a step of fewer than 200), or with the Wentzel model off Highland's width for the core and the single collisions beyond four times it on top. Electrons and positrons scatter on the nuclei with the spin (Mott) factor of the Dirac equation.
  void enable_fruehwirth_model();
  /// Draws scattering angles from a Gaussian.
  void disable_fruehwirth_model();
  /// Takes the scattering from the screened-Rutherford law: Moliere's screening angle with its Coulomb correction (and Wentzel's width for the Gaussian draw).
  void enable_wentzel_model();
  /// Takes the scattering width from Highland's formula.
  void disable_wentzel_model();
  %quolvar_matrix_compute_force
};

/// Energy straggling in a medium: random fluctuations of the energy loss at each collective-effect step; beside a stopping power, the variance gathered along the step's slowing and carried to its end. Each particle draws from a random stream of its own, keyed by the call and the particle (its id; among particles sharing an id, its place among them), so that losing, removing or reordering other particles leaves its draws as they were.
class EnergyStraggling : public CollectiveEffect {
public:
  /// Energy straggling in a medium given by X0 [cm], Z [1], A [g/mol], density [g/cm^3] and I [eV] (-1: estimated from Z).
  EnergyStraggling(double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0);
  /// Energy straggling in a named material.
  EnergyStraggling(const std::string &name);
  /// Energy straggling in a medium record.
  EnergyStraggling(const Material &material);
  %quolvar_matrix_compute_force
};

%rename(__assign__) StoppingPower::operator=;
// The copy form is chosen only for a StoppingPower: None goes on to the other forms.
%typemap(typecheck, precedence=SWIG_TYPECHECK_POINTER, noblock=1) const StoppingPower &other {
  $1 = $input != Py_None && SWIG_IsOK(SWIG_ConvertPtr($input, 0, $descriptor(std::shared_ptr< StoppingPower > *), 0));
}
/// Mean energy loss in a medium at each collective-effect step: Bethe's formula with the density effect; electrons from the water and air tables (positrons: those times Bhabha's over Moller's collision loss), else Moller's or Bhabha's collision loss and bremsstrahlung.
class StoppingPower : public CollectiveEffect {
public:
  /// Mean energy loss (Bethe) in a medium given by X0 [cm], Z [1], A [g/mol], density [g/cm^3] and I [eV] (-1: estimated from Z).
  StoppingPower(double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0);
  /// Mean energy loss in a named material.
  StoppingPower(const std::string &name);
  /// A copy of another stopping-power effect.
  StoppingPower(const StoppingPower &other);
  /// Mean energy loss in a medium record.
  StoppingPower(const Material &material);
  StoppingPower &operator=(const StoppingPower &other);
};

// A slab of length L [m] of one medium; the shape's half sizes are in m.
/// Slab of one medium, length L, applying scattering, straggling and stopping power inside its transverse shape. Adjacent aligned Absorbers of one medium and the same effects act as one slab: in a lattice a particle turned back through an inner face goes on in the one before; in a volume (placed one after the other in its list, each entrance on the exit before) the first one's effects act over their whole length, at any kick interval.
class Absorber : public ConstantField {
public:
  /// Slab of length L [m] of a medium given by X0 [cm], Z [1], A [g/mol], density [g/cm^3] and I [eV] (-1: estimated from Z).
  Absorber(double L = 0.0, double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0);
  /// Slab of length L [m] of a named material.
  Absorber(double L, const std::string &material);
  /// Applies multiple Coulomb scattering.
  void enable_multiple_coulomb_scattering();
  /// Does not apply multiple Coulomb scattering.
  void disable_multiple_coulomb_scattering();
  /// Applies energy straggling.
  void enable_energy_straggling();
  /// Does not apply energy straggling.
  void disable_energy_straggling();
  /// Applies the mean energy loss.
  void enable_stopping_power();
  /// Does not apply the mean energy loss.
  void disable_stopping_power();
  /// Uses Highland's logarithmic correction of the scattering width.
  void enable_log_term();
  /// Drops Highland's logarithmic correction of the scattering width.
  void disable_log_term();
  /// Draws scattering angles as a core with its single-scattering tail: Moliere's (the collisions below a cut angle as one Gaussian, those above it one by one; every collision of a step of fewer than 200), or with the Wentzel model off Highland's width for the core and the single collisions beyond four times it on top. Electrons and positrons scatter on the nuclei with the spin (Mott) factor of the Dirac equation.
  void enable_fruehwirth_model();
  /// Draws scattering angles from a Gaussian.
  void disable_fruehwirth_model();
  /// Takes the scattering from the screened-Rutherford law: Moliere's screening angle with its Coulomb correction (and Wentzel's width for the Gaussian draw).
  void enable_wentzel_model();
  /// Takes the scattering width from Highland's formula.
  void disable_wentzel_model();
  /// Transverse shape the matter fills: "none", "rectangular" or "circular", half sizes a, b [m] (b = -1 takes a).
  void set_shape(const char *shape, double a, double b = -1.0);
  /// Name of the transverse shape the matter fills.
  const char *get_shape() const;
};

%quolvar_element_class(1, Absorber)
%quolvar_collective_effect_class(3, EnergyStraggling)
%quolvar_collective_effect_class(7, MultipleCoulombScattering)
%quolvar_collective_effect_class(11, StoppingPower)
