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

class MultipleCoulombScattering : public CollectiveEffect {
public:
  MultipleCoulombScattering(double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0);
  MultipleCoulombScattering(const std::string &name);
  MultipleCoulombScattering(const Material &material);
  void enable_log_term();
  void disable_log_term();
  void enable_fruehwirth_model();
  void disable_fruehwirth_model();
  void enable_wentzel_model();
  void disable_wentzel_model();
  %quolvar_matrix_compute_force
};

class EnergyStraggling : public CollectiveEffect {
public:
  EnergyStraggling(double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0);
  EnergyStraggling(const std::string &name);
  EnergyStraggling(const Material &material);
  %quolvar_matrix_compute_force
};

%rename(__assign__) StoppingPower::operator=;
// The copy form is chosen only for a StoppingPower: None goes on to the other forms.
%typemap(typecheck, precedence=SWIG_TYPECHECK_POINTER, noblock=1) const StoppingPower &other {
  $1 = $input != Py_None && SWIG_IsOK(SWIG_ConvertPtr($input, 0, $descriptor(std::shared_ptr< StoppingPower > *), 0));
}
class StoppingPower : public CollectiveEffect {
public:
  StoppingPower(double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0);
  StoppingPower(const std::string &name);
  StoppingPower(const StoppingPower &other);
  StoppingPower(const Material &material);
  StoppingPower &operator=(const StoppingPower &other);
};

// A slab of length L [m] of one medium; the shape's half sizes are in m.
class Absorber : public ConstantField {
public:
  Absorber(double L = 0.0, double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0);
  Absorber(double L, const std::string &material);
  void enable_multiple_coulomb_scattering();
  void disable_multiple_coulomb_scattering();
  void enable_energy_straggling();
  void disable_energy_straggling();
  void enable_stopping_power();
  void disable_stopping_power();
  void enable_log_term();
  void disable_log_term();
  void enable_fruehwirth_model();
  void disable_fruehwirth_model();
  void enable_wentzel_model();
  void disable_wentzel_model();
  void set_shape(const char *shape, double a, double b = -1.0);
  const char *get_shape() const;
};

%quolvar_element_class(1, Absorber)
%quolvar_collective_effect_class(3, EnergyStraggling)
%quolvar_collective_effect_class(7, MultipleCoulombScattering)
%quolvar_collective_effect_class(11, StoppingPower)
