// A homogeneous medium crossed by the beam: radiation length, atomic number, Z/A, density and
// mean excitation energy, and whether tabulated electron stopping powers exist for it (air,
// water). Built from numbers or from the name of a built-in medium. A Z of 0 marks a compound.
#pragma once

#include <string>

class Material {
public:
  enum Kind : int { AIR = 0, WATER = 1, LIQUID_HYDROGEN = 2, OTHER = 3 };

  Kind kind = OTHER;
  double X0 = 0.0;       // [cm] radiation length (a length, not a mass thickness)
  double Z = 0.0;        // atomic number; 0 for compounds
  double Z_A = 0.0;      // [mol/g] Z over the atomic mass
  double density = 0.0;  // [g/cm^3]
  double I = 0.0;        // [eV] mean excitation energy

  // X0 [cm], Z, A [g/mol], density [g/cm^3], I [eV]. I = -1 takes 10 Z; X0 <= 0 is derived
  // from Z, A and the density (0 when either is 0).
  Material(double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0);
  // "air", "water", "liquid_hydrogen", "lithium", "beryllium", "titanium", "tungsten", in any
  // case; another name is reported and leaves an empty medium (X0 = 0).
  explicit Material(std::string name);
};
