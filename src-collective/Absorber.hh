// A slab of one medium: particles drift through it while multiple Coulomb scattering, energy
// straggling and stopping power act on those inside its transverse shape, at ten
// collective-effect steps per passage unless changed. Each switch rebuilds the element's list of
// effects from the absorber's own prototypes (scattering, straggling, stopping power, in this
// order), dropping effects attached by other means.
#pragma once

#include <memory>
#include <string>

#include "Aperture.hh"
#include "ConstantField.hh"
#include "EnergyStraggling.hh"
#include "Material.hh"
#include "MultipleCoulombScattering.hh"
#include "StoppingPower.hh"

class Absorber : public ConstantField {
public:
  // Good particles strictly inside the absorber's own shape (not the element aperture).
  class ParticleSelector_shape : public ParticleSelector {
  public:
    Aperture shape;
    bool operator()(const Particle &p) const override { return p.is_valid() && shape.is_point_inside_aperture(p.x, p.y); }
    bool operator()(const ParticleT &p) const override { return p.is_valid() && shape.is_point_inside_aperture(p.X, p.Y); }
  };

private:
  Material material;
  ParticleSelector_shape selector;
  MultipleCoulombScattering scattering;
  EnergyStraggling straggling;
  StoppingPower stopping;
  bool multiple_coulomb_scattering = true;
  bool energy_straggling = true;
  bool stopping_power = true;

public:
  // L [m]; X0 [cm], Z, A [g/mol], density [g/cm^3], I [eV] of the medium.
  Absorber(double L = 0.0, double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0);
  // L [m] and the name of a built-in medium.
  Absorber(double L, const std::string &material);

  // L [m]: finite and not negative (a negative slab would run its effects backwards), else
  // std::invalid_argument, as the constructors.
  void set_length(double L) override;

  void enable_log_term() { scattering.enable_log_term(), init_effects(); }
  void disable_log_term() { scattering.disable_log_term(), init_effects(); }
  void enable_fruehwirth_model() { scattering.enable_fruehwirth_model(), init_effects(); }
  void disable_fruehwirth_model() { scattering.disable_fruehwirth_model(), init_effects(); }
  void enable_wentzel_model() { scattering.enable_wentzel_model(), init_effects(); }
  void disable_wentzel_model() { scattering.disable_wentzel_model(), init_effects(); }
  void enable_multiple_coulomb_scattering() { multiple_coulomb_scattering = true, init_effects(); }
  void disable_multiple_coulomb_scattering() { multiple_coulomb_scattering = false, init_effects(); }
  void enable_energy_straggling() { energy_straggling = true, init_effects(); }
  void disable_energy_straggling() { energy_straggling = false, init_effects(); }
  void enable_stopping_power() { stopping_power = true, init_effects(); }
  void disable_stopping_power() { stopping_power = false, init_effects(); }

  // Empties the effect list and appends a bound clone of each prototype switched on.
  void init_effects();

  // The transverse shape the matter acts in: "none", "rectangular" or "circular", half sizes a,
  // b [m] (b = -1 takes a).
  void set_shape(const char *shape, double a, double b = -1.0) { selector.shape.set_aperture(a, b, shape); }
  const char *get_shape() const { return selector.shape.get_aperture_shape(); }
  const Material &get_material() const { return material; }

  // Without a field the particles drift on exact straight lines between the kicks.
  void track0(Particle &p, int a, int b, int N, unsigned long thread) const override;

  const ParticleSelector &particle_selector_for_collective_effects() const override { return selector; }
  void accept_(Visitor &v) override { v.visit(static_cast<Element *>(this)); }
  void accept_(ConstVisitor &v) const override { v.visit(static_cast<const Element *>(this)); }
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
};
