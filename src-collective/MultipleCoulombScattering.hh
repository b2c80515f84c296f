// Multiple Coulomb scattering in a medium: at each collective-effect step every particle gets a
// random transverse momentum kick, of width w [MeV/c] from Highland's formula
//   w = 13.6 MeV Q sqrt(x/X0) (1 + c ln(x_t Q^2 / (X0 beta^2)))
// (x the step's path, x_t the path through the whole element that holds the effect: the width
// of the slab, shared out among its steps in proportion to their thickness)
// or from Wentzel's screened-Rutherford model (electron and nuclear screening), drawn either as a
// Gaussian or as Fruehwirth's mixture of a Gaussian core and a single-scattering tail. |P| is
// kept: only the direction changes. With the mixture, a step of fewer than 20 screened-Rutherford
// collisions on average draws their number (Poisson) and each one's angle from the tail's law,
// scaled so that the step keeps the variance w^2: no collision, no deflection. Every momentum and
// every step length >= 0 gives a finite deflection; only a particle below the medium's excitation
// energy (stopped) gets a NaN row.
#pragma once

#include <array>
#include <memory>

#include "StepEffect.hh"
#include "Material.hh"
#include "MatterKinematics.hh"

class MultipleCoulombScattering : public StepEffect<MultipleCoulombScattering> {
  friend class StepEffect<MultipleCoulombScattering>;
public:
  // What the kernel needs of the medium, computed once per call. Wentzel's width adds the
  // screened nuclear and electron scattering of every element of the medium: one for an element,
  // each constituent of a compound weighted by its atoms per gram.
  struct Nucleus {
    double Z;            // atomic number
    double atoms_per_g;  // [mol/g] mass fraction / A, the element's atoms per gram of medium over N_A
    double N_nuc;        // nuclear screening term
    double I_e;          // [MeV] electron excitation energy 16 Z^0.9 eV
  };
  struct Medium {
    double X0;           // [cm]
    double density;      // [g/cm^3]
    double Zp, Ap;       // effective Z (1 for a compound without composition) and A = Z / (Z/A)
    double u0;           // screening parameter of the effective element
    double N_nuc;        // nuclear screening term of the effective element
    double I_e;          // [MeV] electron excitation energy 16 Z^0.9 eV of the effective element
    double Z43_A;        // Z^(4/3) / A (summed over the constituents by mass fraction)
    double Z01;          // Z^0.1 (of the mean Z of the scatterings for a compound)
    std::array<Nucleus, Material::max_constituents> nuclei;
    size_t n_nuclei;
    explicit Medium(const Material &m);
  };
  // Models of the width and of the draw.
  struct Model {
    double log_term = 0.0;
    bool fruehwirth = true;
    bool wentzel = true;
  };

private:
  Material material;
  Model model;

  template <class BUNCH>
  BUNCH compute_force_(MatrixNd &force, const BUNCH &bunch, EffectSteps step, const ParticleSelector &selector) const;

public:
  // X0 [cm], Z, A [g/mol], density [g/cm^3], I [eV]
  MultipleCoulombScattering(double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0)
    : material(X0, Z, A, density, I) {}
  MultipleCoulombScattering(const std::string &name) : material(name) {}
  MultipleCoulombScattering(const Material &m) : material(m) { material.validate(); }

  void enable_log_term() { model.log_term = 0.038; }
  void disable_log_term() { model.log_term = 0.0; }
  void enable_fruehwirth_model() { model.fruehwirth = true; }
  void disable_fruehwirth_model() { model.fruehwirth = false; }
  void enable_wentzel_model() { model.wentzel = true; }
  void disable_wentzel_model() { model.wentzel = false; }
  const Model &get_model() const { return model; }
  const Material &get_material() const { return material; }

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<MultipleCoulombScattering>(*this); }


  // The force row [MeV/m] of one particle (mass [MeV/c^2], charge Q [e]) crossing the step c
  // (whose L_medium, when positive, is the path the log term of Highland's width is taken over),
  // with the deviates drawn from `draw` (gaussian() twice, or uniform() three times for the
  // mixture; more uniforms for a step of few collisions). A neutral particle or an empty path
  // gives a zero row; a kick beyond |P| turns by more than a right angle; a stopped particle
  // (Wentzel width below the excitation energy) gets NaN.
  template <class Deviates>
  static StaticVector<3> row(const Medium &medium, const Model &model, double mass, double Q,
                             const Quolvar::matter::Crossing &c, Deviates &&draw);
};
