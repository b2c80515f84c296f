#include "Aperture.hh"

#include <cstring>
#include <limits>

#include "messages.hh"

namespace {
  constexpr double mm_per_m = 1e3;
  constexpr double mm2_per_m2 = 1e6;
  constexpr double pi = 3.141592653589793;
}

void Aperture::set_aperture(double a_, double b_, const char *shape_)
{
  a = a_ * mm_per_m;
  b = b_ == -1.0 ? a_ * mm_per_m : b_ * mm_per_m;
  set_aperture_shape(shape_);
}

void Aperture::set_aperture_shape(const char *name)
{
  if (name && std::strcmp(name, "circular") == 0)
    shape = CIRCULAR;
  else if (name && std::strcmp(name, "rectangular") == 0)
    shape = RECTANGULAR;
  else if (name && std::strcmp(name, "none") == 0)
    shape = NONE;
  else
    Quolvar::error() << "unknown aperture shape '" << (name ? name : "")
                     << "'. Valid options are: 'none', 'rectangular', and 'circular'.\n";
}

const char *Aperture::get_aperture_shape() const
{
  switch (shape) {
  case CIRCULAR: return "circular";
  case RECTANGULAR: return "rectangular";
  default: return "none";
  }
}

double Aperture::get_aperture_area() const
{
  switch (shape) {
  case RECTANGULAR: return (4.0 * a) * b / mm2_per_m2;
  case CIRCULAR: return (pi * a) * b / mm2_per_m2;
  default: return std::numeric_limits<double>::infinity();
  }
}
