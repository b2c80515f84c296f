// A homogeneous medium crossed by the beam: radiation length, atomic number, Z/A, density and
// mean excitation energy, and whether tabulated electron stopping powers exist for it (air,
// water). Built from numbers or from the name of a built-in medium. A Z of 0 marks a compound;
// the built-in compounds also carry their composition (the elements and their mass fractions),
// so that scattering can add up the nuclei and electrons of each constituent.
#pragma once

#include <array>
#include <string>

class Material {
public:
  enum Kind : int { AIR = 0, WATER = 1, LIQUID_HYDROGEN = 2, OTHER = 3 };

  // One element of a compound.
  struct Constituent {
    double Z = 0.0;              // atomic number
    double A = 0.0;              // [g/mol] atomic mass
    double mass_fraction = 0.0;  // share of the compound's mass
  };
  static constexpr size_t max_constituents = 3;

  // Sternheimer's fit of the density effect of a medium (Sternheimer, Berger & Seltzer 1984, as
  // the PDG tables give it), in x = log10(beta gamma): delta = 0 below x0 for an insulator and
  // delta0 10^(2 (x - x0)) for a conductor, 2 ln10 x - C + a (x1 - x)^k from x0 to x1,
  // 2 ln10 x - C above. The shape (x0, x1, k, delta0) is the medium's data; C and a follow from
  // the medium's I and plasma energy (DensityEffect.hh). k = 0: no published fit, the general rule
  // of Sternheimer and Peierls applies.
  struct SternheimerFit {
    double x0 = 0.0, x1 = 0.0, k = 0.0, delta0 = 0.0;
  };

  Kind kind = OTHER;
  double X0 = 0.0;       // [cm] radiation length (a length, not a mass thickness)
  double Z = 0.0;        // atomic number; 0 for compounds
  double Z_A = 0.0;      // [mol/g] Z over the atomic mass
  double density = 0.0;  // [g/cm^3]
  double I = 0.0;        // [eV] mean excitation energy
  // The elements of a compound (Z = 0) known by name; none for an element or a medium given by
  // numbers.
  std::array<Constituent, max_constituents> constituents{};
  size_t n_constituents = 0;
  SternheimerFit sternheimer{};

  // X0 [cm], Z, A [g/mol], density [g/cm^3], I [eV]. I = -1 takes 10 Z; X0 = 0 is derived from
  // Z, A and the density (0 when Z or the density is 0: a medium that does nothing). A number that
  // describes no medium throws std::invalid_argument naming it (see validate()).
  Material(double X0 = 0.0, double Z = 0.0, double A = 0.0, double density = 0.0, double I = -1.0);
  // "air", "water", "liquid_hydrogen", "lithium", "beryllium", "titanium", "tungsten", in any
  // case. Another name throws std::invalid_argument whose text lists the known names.
  explicit Material(std::string name);

  // The one check of a medium, wherever one enters (the numeric constructor, the effects and the
  // absorber built from a record): every field finite; X0, Z, Z/A and the density not negative;
  // a medium with atoms (Z > 0) needs a positive Z/A, density and I. Throws std::invalid_argument
  // naming the field and its value.
  void validate() const;
};
