// Coil: a single thin circular current loop in the plane z = L/2 of the element, with its exact
// field (complete elliptic integrals). Particles are carried through the field by the generic
// field integration. The loop field is cut to zero beyond a distance F from the loop plane,
// where its on-axis value has fallen to 1e-4 of the central value; a uniform static E and B
// can be added.
#pragma once

#include "GenericField.hh"
#include "StaticFields.hh"

class Coil : public GenericField, public StaticFields, public Boundless {
  double B0 = 0.0;  // [T] field at the loop centre, mu0 I / (2R)
  double R = 0.0;   // [mm] loop radius
  double F = 0.0;   // [mm] field extent from the loop plane

public:
  Coil();
  Coil(double L, double B0, double R);  // L [m], B0 [T], R [m]

  // x, y, z [mm] (z from 0 at the entrance), t [mm/c] unused -> (E [V/m], B [T])
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using Element::get_field;
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }

  void set_F();  // F = R sqrt(10^(8/3) - 1), found by root search
  double get_F() const { return F; }  // [mm]
  double get_R() const { return R / mm_per_m; }  // [m]
  void set_R(double R_);                          // [m]; refreshes F
  double get_B0() const { return B0; }            // [T]
  void set_B0(double B0_) { B0 = B0_; }
  void set_R_and_current(double R_, double I);    // R [m], I [A]; B0 = mu0 I / (2R)
};
