#include "Material.hh"

#include <cctype>
#include <cmath>

#include "messages.hh"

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
  };
  static const Entry table[] = {
    {"air", AIR, 30390.041493775927, 0.0, 0.49919, 0.001205, 85.7},
    {"water", WATER, 36.08, 0.0, 0.55509, 1.0, 79.7},
    {"liquid_hydrogen", LIQUID_HYDROGEN, 890.4, 1.0, 1.0 / 1.008, 0.0708, 21.8},
    {"lithium", OTHER, 155.0, 3.0, 0.43221, 0.534, 40.0},
    {"beryllium", OTHER, 35.28, 4.0, 0.44384, 1.848, 63.7},
    {"titanium", OTHER, 3.56, 22.0, 22.0 / 47.867, 4.54, 233.0},
    {"tungsten", OTHER, 0.3504, 74.0, 74.0 / 183.84, 19.3, 727.0},
  };
  for (const Entry &e : table)
    if (name == e.name) {
      kind = e.kind, X0 = e.X0, Z = e.Z, Z_A = e.Z_A, density = e.density, I = e.I;
      return;
    }
  Quolvar::error() << "unknown material '" << name
                   << "'. Possible options are 'air', 'water', 'beryllium', 'lithium', 'liquid_hydrogen', "
                      "'titanium', and 'tungsten'\n";
}
