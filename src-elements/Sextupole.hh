// Chromaticity-correcting sextupole. With L > 0 it is integrated through its field (the pure
// sextupole field plus optional uniform static fields); with L = 0 it is a thin kick in closed
// form. Like the quadrupole it keeps its strength in momentum units and a normalised strength K2
// that automatic phasing scales to the reference particle when the strength is NaN.
#pragma once

#include <limits>

#include "GenericField.hh"

/// Sextupole (thin kick when L = 0) whose strength K2 L P/Q [MeV/c/m^2 per e] acts on each particle according to its rigidity.
class Sextupole : public GenericField {
  double strength = 0.0;  // [MeV/c/m^2 per e] K2 L (P/Q) = 299.792458 G2 L; NaN: to be phased
  double K2 = std::numeric_limits<double>::quiet_NaN();  // [1/m^3]; NaN until given
  StaticVector<3> static_Efield;  // [V/m]
  StaticVector<3> static_Bfield;  // [T]

  // A thick sextupole without uniform fields or end fields, its integrator left at its defaults:
  // the splitting of MultipoleSplitting.hh integrates it.
  bool pure_field() const;

public:
  /// Sextupole of length L [m] and integrated strength K2 L P/Q [MeV/c/m^2 per e].
  Sextupole(double L = 0.0, double strength = 0.0);  // L [m]
  /// Sextupole of length L [m] with normalised strength K2 [1/m^3] for the rigidity P_over_Q [MeV/c per e] (NaN: scaled by automatic phasing).
  Sextupole(double L, double P_over_Q, double K2);  // P_over_Q [MeV/c per e], K2 [1/m^3]

  void track0(Particle &p, int a, int b, int N, unsigned long thread) const override;
#ifndef SWIG
  bool has_thin_map() const override { return get_length() == 0.0; }  // a thin one: its kick
  bool has_column_map() const override;  // thick ones the splitting integrates
  void track_particle(Particle &p, int N, bool backward, unsigned long thread) const override;
  void track_columns(ParticleColumns &c, int N, bool backward) const override;
  unsigned column_map_keeps() const override;
#endif
  void accept_(Visitor &v) override { v.visit(this); }
  void accept_(ConstVisitor &v) const override { v.visit(this); }
  bool needs_autophase() const override;
  void autophase(const Particle &reference) override;
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  // B = (g x y, (g/2)(x^2 - y^2), 0) + static_Bfield, g = G2 [T/mm^2]; zero outside the magnet.
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using Element::get_field;

  /// Integrated strength K2 L P/Q [MeV/c/m^2 per e].
  double get_strength() const { return strength; }
  /// Sets the integrated strength K2 L P/Q [MeV/c/m^2 per e].
  void set_strength(double S);
  /// Normalised strength K2 [1/m^3] for the rigidity P_over_Q [MeV/c per e].
  double get_K2(double P_over_Q) const;   // [1/m^3]
  /// Integrated normalised strength K2 L [1/m^2] for the rigidity P_over_Q [MeV/c per e].
  double get_K2L(double P_over_Q) const;  // [1/m^2]
  /// Sets the normalised strength K2 [1/m^3] for the rigidity P_over_Q [MeV/c per e].
  void set_K2(double P_over_Q, double K2_);
  /// Sets the integrated normalised strength K2L [1/m^2] for the rigidity P_over_Q [MeV/c per e].
  void set_K2L(double P_over_Q, double K2L);
  /// Rescales the strength to the rigidity P_over_Q [MeV/c per e], keeping K2 [1/m^3].
  void set_P_over_Q(double P_over_Q) { strength = P_over_Q * K2 * get_length(); }
  /// Field coefficient G2 = d2By/dx2 [T/m^2].
  double get_gradient() const;  // [T/m^2]
  /// Sets the field coefficient G2 = d2By/dx2 [T/m^2].
  void set_gradient(double G);  // [T/m^2]

  /// Sets a uniform electric field superposed inside the element: Ex, Ey, Ez [V/m].
  void set_static_Efield(double Ex, double Ey, double Ez) { static_Efield = StaticVector<3>(Ex, Ey, Ez); }
  /// Sets a uniform magnetic field superposed inside the element: Bx, By, Bz [T].
  void set_static_Bfield(double Bx, double By, double Bz) { static_Bfield = StaticVector<3>(Bx, By, Bz); }
  /// Uniform electric field inside the element (Ex, Ey, Ez) [V/m].
  StaticVector<3> get_static_Efield() const { return static_Efield; }
  /// Uniform magnetic field inside the element (Bx, By, Bz) [T].
  StaticVector<3> get_static_Bfield() const { return static_Bfield; }
};
