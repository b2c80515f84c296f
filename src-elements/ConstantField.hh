// Straight elements with uniform static fields: ConstantField (E [V/m] and B [T] uniform over
// 0 <= z <= L) and Drift, the field-free straight section. Both are tracked by the field
// integration of GenericField; a drift whose fields are zero takes the exact straight-line
// motion instead, which is what the integration converges to.
#pragma once

#include "GenericField.hh"

/// Straight element of length L with uniform static fields E [V/m] and B [T] over 0 <= z <= L.
class ConstantField : public GenericField {
protected:
  StaticVector<3> static_Efield;  // [V/m]
  StaticVector<3> static_Bfield;  // [T]

  // Moves a particle from grid point a to b of N along a field-free element, exactly.
  void track_field_free(Particle &p, int a, int b, int N) const;

public:
  /// Element of length L [m] with zero fields until set.
  explicit ConstantField(double L = 0.0) : GenericField(L) {}  // L [m]

  void accept_(Visitor &v) override { v.visit(static_cast<Element *>(this)); }
  void accept_(ConstVisitor &v) const override { v.visit(static_cast<const Element *>(this)); }
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  // (static_Efield, static_Bfield) for 0 <= z <= 1000 L [mm]; zero elsewhere. x, y, t unused.
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using Element::get_field;

  /// Sets a uniform electric field superposed inside the element: Ex, Ey, Ez [V/m].
  void set_static_Efield(double Ex, double Ey, double Ez) { static_Efield = StaticVector<3>(Ex, Ey, Ez); }  // [V/m]
  /// Sets a uniform magnetic field superposed inside the element: Bx, By, Bz [T].
  void set_static_Bfield(double Bx, double By, double Bz) { static_Bfield = StaticVector<3>(Bx, By, Bz); }  // [T]
  /// Uniform electric field inside the element (Ex, Ey, Ez) [V/m].
  StaticVector<3> get_static_Efield() const { return static_Efield; }
  /// Uniform magnetic field inside the element (Bx, By, Bz) [T].
  StaticVector<3> get_static_Bfield() const { return static_Bfield; }
};

/// Field-free straight section (uniform static fields may be set, as for ConstantField).
class Drift : public ConstantField {
public:
  /// Drift of length L [m].
  explicit Drift(double L = 0.0) : ConstantField(L) {}  // L [m]

  void track0(Particle &p, int a, int b, int N, unsigned long thread) const override;
#ifndef SWIG
  // Blocked tracking of a field-free drift without end fields (the straight line of track0).
  bool has_column_map() const override;
  void track_columns(ParticleColumns &c, int N, bool backward) const override;
  unsigned column_map_keeps() const override;
#endif
  void accept_(Visitor &v) override { v.visit(static_cast<Element *>(this)); }
  void accept_(ConstVisitor &v) const override { v.visit(static_cast<const Element *>(this)); }
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }

  bool is_field_free() const;
};
