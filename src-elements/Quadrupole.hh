// Hard-edge quadrupole crossed with its exact linear map (thin-lens kick when the length is 0).
// The focusing is stored as an integrated strength in momentum units, so every particle is
// focused according to its own rigidity (chromatic focusing); a NaN strength marks a magnet that
// automatic phasing scales to the reference particle from its normalised gradient K1.
#pragma once

#include <limits>

#include "Element.hh"

/// Hard-edge quadrupole (thin lens when L = 0) whose focusing follows each particle's rigidity; strength is K1 L P/Q [MeV/c/m per e], positive focusing positive charges in x.
class Quadrupole : public Element {
  double length = 0.0;    // [m] magnetic length
  double strength = 0.0;  // [MeV/c/m per e] K1 L (P/Q) = 299.792458 G L; > 0 focuses Q > 0 in x; NaN: to be phased
  double K1 = std::numeric_limits<double>::quiet_NaN();  // [1/m^2] normalised gradient; NaN until given

public:
  // L [m]; strength [MeV/c/m per e]
  /// Quadrupole of magnetic length L [m] and integrated strength K1 L P/Q [MeV/c/m per e] (> 0 focuses positive charges in x).
  Quadrupole(double L = 0.0, double strength = 0.0);
  // L [m]; P_over_Q [MeV/c per e]; K1 [1/m^2]. A NaN P_over_Q leaves the magnet to be phased.
  /// Quadrupole of magnetic length L [m], normalised gradient K1 [1/m^2] for the rigidity P_over_Q [MeV/c per e] (NaN P_over_Q: scaled by automatic phasing).
  Quadrupole(double L, double P_over_Q, double K1);

  void track0(Particle &p, int a, int b, int N, unsigned long thread) const override;
#ifndef SWIG
  bool has_thin_map() const override { return get_length() == 0.0; }  // a thin one: its kick
  bool has_column_map() const override;  // a Quadrupole itself, not a derived class
  void track_columns(ParticleColumns &c, int N, bool backward) const override;
  unsigned column_map_keeps() const override;
#endif
  void accept_(Visitor &v) override { v.visit(this); }
  void accept_(ConstVisitor &v) const override { v.visit(this); }
  bool needs_autophase() const override;
  void autophase(const Particle &reference) override;
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  double get_length() const override { return length; }  // [m]
  // B = (G' y, G' x, 0) [T] inside the magnet (x, y, z [mm]); zero outside and for L = 0.
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using Element::get_field;

  /// Sets the magnetic length L [m]; the integrated strength is kept.
  void set_length(double L);  // [m]; strength unchanged; a length that is not finite is refused
  /// Integrated strength K1 L P/Q [MeV/c/m per e].
  double get_strength() const { return strength; }
  /// Sets the integrated strength K1 L P/Q [MeV/c/m per e].
  void set_strength(double S);  // an infinite strength is refused; NaN marks one to be phased
  /// Normalised gradient K1 [1/m^2] for the rigidity P_over_Q [MeV/c per e].
  double get_K1(double P_over_Q) const;   // [1/m^2]
  /// Integrated normalised gradient K1 L [1/m] for the rigidity P_over_Q [MeV/c per e].
  double get_K1L(double P_over_Q) const;  // [1/m]
  /// Sets the normalised gradient K1 [1/m^2] for the rigidity P_over_Q [MeV/c per e].
  void set_K1(double P_over_Q, double K1_);
  /// Sets the integrated normalised gradient K1L [1/m] for the rigidity P_over_Q [MeV/c per e].
  void set_K1L(double P_over_Q, double K1L);
  /// Rescales the strength to the rigidity P_over_Q [MeV/c per e], keeping K1 [1/m^2].
  void set_P_over_Q(double P_over_Q) { strength = P_over_Q * K1 * length; }
  /// Field gradient G [T/m].
  double get_gradient() const;       // [T/m]
  /// Sets the field gradient G [T/m] (> 0 focuses positive charges in x).
  void set_gradient(double G);       // [T/m]
};
