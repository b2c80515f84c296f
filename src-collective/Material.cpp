#include "Material.hh"

#include <cctype>
#include <cmath>
#include <stdexcept>


Material::Material(double X0_, double Z_, double A, double density_, double I_)
{
  kind = OTHER;
  density = density_;
  Z = Z_;
  Z_A = Z_ / A;
  I = I_ == -1.0 ? 10.0 * Z_ : I_;
  if (X0_ > 0.0 || std::isnan(X0_)) {
    X0 = X0_;
  } else if (density_ != 0.0 && Z_ != 0.0) {
    // Tsai's approximation of the radiation length, divided by the density [cm].
    X0 = 716.4 * A / (density_ * Z_ * (Z_ + 1.0) * std::log(287.0 / std::sqrt(Z_)));
  } else {
    X0 = 0.0;
  }
}

Material::Material(std::string name)
{
  for (char &c : name)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  struct Entry {
    const char *name;
    Kind kind;
    double X0, Z, Z_A, density, I;
    size_t n;                               // constituents of a compound
    Constituent parts[max_constituents];
  };
  // Atomic masses [g/mol] of the constituents.
  constexpr double A_H = 1.008, A_N = 14.007, A_O = 15.999, A_Ar = 39.948;
  constexpr double M_water = 2.0 * A_H + A_O;  // [g/mol] per molecule H2O
  static const Entry table[] = {
    // dry air by mass: nitrogen, oxygen, argon
    {"air", AIR, 30390.041493775927, 0.0, 0.49919, 0.001205, 85.7, 3,
     {{7.0, A_N, 0.755}, {8.0, A_O, 0.232}, {18.0, A_Ar, 0.013}}},
    {"water", WATER, 36.08, 0.0, 0.55509, 1.0, 79.7, 2, {{1.0, A_H, 2.0 * A_H / M_water}, {8.0, A_O, A_O / M_water}}},
    {"liquid_hydrogen", LIQUID_HYDROGEN, 890.4, 1.0, 1.0 / 1.008, 0.0708, 21.8, 0, {}},
    {"lithium", OTHER, 155.0, 3.0, 0.43221, 0.534, 40.0, 0, {}},
    {"beryllium", OTHER, 35.28, 4.0, 0.44384, 1.848, 63.7, 0, {}},
    {"titanium", OTHER, 3.56, 22.0, 22.0 / 47.867, 4.54, 233.0, 0, {}},
    {"tungsten", OTHER, 0.3504, 74.0, 74.0 / 183.84, 19.3, 727.0, 0, {}},
  };
  for (const Entry &e : table)
    if (name == e.name) {
      kind = e.kind, X0 = e.X0, Z = e.Z, Z_A = e.Z_A, density = e.density, I = e.I;
      n_constituents = e.n;
      for (size_t i = 0; i < e.n; ++i)
        constituents[i] = e.parts[i];
      return;
    }
  // A misspelt medium would otherwise build effects that do nothing: refuse it.
  throw std::invalid_argument("unknown material '" + name +
                              "'. Possible options are 'air', 'water', 'beryllium', 'lithium', 'liquid_hydrogen', "
                              "'titanium', and 'tungsten'");
}
