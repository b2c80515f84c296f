// Uniform static electric and magnetic fields that a field element adds to its own field
// everywhere inside it. Held once here for the elements that offer them; the element's
// get_field adds static_Efield and static_Bfield where its own field is defined.
#pragma once

#include "StaticVector.hh"

class StaticFields {
protected:
  StaticVector<3> static_Efield;  // [V/m]
  StaticVector<3> static_Bfield;  // [T]

public:
  // Ex, Ey, Ez [V/m]
  void set_static_Efield(double Ex, double Ey, double Ez) { static_Efield = StaticVector<3>(Ex, Ey, Ez); }
  // Bx, By, Bz [T]
  void set_static_Bfield(double Bx, double By, double Bz) { static_Bfield = StaticVector<3>(Bx, By, Bz); }
  StaticVector<3> get_static_Efield() const { return static_Efield; }  // [V/m]
  StaticVector<3> get_static_Bfield() const { return static_Bfield; }  // [T]
};
