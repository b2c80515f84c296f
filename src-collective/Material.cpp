#include "Material.hh"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace {
  // Refuses a number of a medium, naming it, its value and what it must be.
  [[noreturn]] void refuse(const char *name, double value, const char *unit, const char *rule)
  {
    char text[160];
    std::snprintf(text, sizeof text, "invalid medium: %s = %g%s%s (%s)", name, value, *unit ? " " : "", unit, rule);
    throw std::invalid_argument(text);
  }
  // A number that must be finite and not negative, or (when `positive`) finite and positive.
  void check(const char *name, double value, const char *unit, bool positive)
  {
    if (!std::isfinite(value) || value < 0.0 || (positive && value == 0.0))
      refuse(name, value, unit, positive ? "must be finite and positive" : "must be finite and not negative");
  }
}

void Material::validate() const
{
  // A medium with atoms (Z > 0) loses, straggles and scatters on them: it needs their Z/A, its
  // density and their excitation energy. Without atoms (Z = 0: a compound given by numbers, or
  // no medium at all) only X0 acts; a Z/A left unknown (NaN, from A = 0) is then no electrons.
  const bool atoms = Z > 0.0;
  check("X0", X0, "cm", false);
  check("Z", Z, "", false);
  if (atoms || !std::isnan(Z_A))
    check("Z/A", Z_A, "mol/g", atoms);
  check("density", density, "g/cm^3", atoms);
  check("I", I, "eV", atoms);
}

Material::Material(double X0_, double Z_, double A, double density_, double I_)
{
  // The numbers as given, before anything is derived from them.
  check("X0", X0_, "cm", false);
  check("Z", Z_, "", false);
  check("A", A, "g/mol", Z_ > 0.0);
  check("density", density_, "g/cm^3", Z_ > 0.0);
  if (I_ != -1.0)
    check("I", I_, "eV", Z_ > 0.0);
  kind = OTHER;
  density = density_;
  Z = Z_;
  Z_A = Z_ / A;
  I = I_ == -1.0 ? 10.0 * Z_ : I_;
  if (X0_ > 0.0) {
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
    SternheimerFit fit;                     // x0, x1, k, delta0 of the density effect
  };
  // Atomic masses [g/mol] of the constituents.
  constexpr double A_H = 1.008, A_N = 14.007, A_O = 15.999, A_Ar = 39.948;
  constexpr double M_water = 2.0 * A_H + A_O;  // [g/mol] per molecule H2O
  static const Entry table[] = {
    // dry air by mass: nitrogen, oxygen, argon
    {"air", AIR, 30390.041493775927, 0.0, 0.49919, 0.001205, 85.7, 3,
     {{7.0, A_N, 0.755}, {8.0, A_O, 0.232}, {18.0, A_Ar, 0.013}}, {1.7418, 4.2759, 3.3994, 0.0}},
    {"water", WATER, 36.08, 0.0, 0.55509, 1.0, 79.7, 2, {{1.0, A_H, 2.0 * A_H / M_water}, {8.0, A_O, A_O / M_water}},
     {0.2400, 2.8004, 3.4773, 0.0}},
    {"liquid_hydrogen", LIQUID_HYDROGEN, 890.4, 1.0, 1.0 / 1.008, 0.0708, 21.8, 0, {}, {0.4759, 1.9215, 5.6249, 0.0}},
    {"lithium", OTHER, 155.0, 3.0, 0.43221, 0.534, 40.0, 0, {}, {0.1304, 1.6397, 2.4993, 0.14}},
    {"beryllium", OTHER, 35.28, 4.0, 0.44384, 1.848, 63.7, 0, {}, {0.0592, 1.6922, 2.4339, 0.14}},
    {"titanium", OTHER, 3.56, 22.0, 22.0 / 47.867, 4.54, 233.0, 0, {}, {0.0957, 3.0386, 3.0302, 0.12}},
    {"tungsten", OTHER, 0.3504, 74.0, 74.0 / 183.84, 19.3, 727.0, 0, {}, {0.2167, 3.4960, 2.8447, 0.14}},
  };
  for (const Entry &e : table)
    if (name == e.name) {
      kind = e.kind, X0 = e.X0, Z = e.Z, Z_A = e.Z_A, density = e.density, I = e.I;
      sternheimer = e.fit;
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
