#include "Aperture.hh"

#include <cstring>
#include <limits>

#include "messages.hh"

namespace {
  constexpr double mm_per_m = 1e3;
  constexpr double mm2_per_m2 = 1e6;
  constexpr double pi = 3.141592653589793;
  // [m] Half-widths beyond this describe no beam pipe (and square to overflow in the loss test);
  // an element without an aperture takes the shape 'none'.
  constexpr double largest_half_width = 1e6;

  bool known_shape(const char *name)
  {
    return name && (std::strcmp(name, "circular") == 0 || std::strcmp(name, "rectangular") == 0 ||
                    std::strcmp(name, "none") == 0);
  }
}

void Aperture::set_aperture(double a_, double b_, const char *shape_)
{
  // A refused aperture changes nothing: the sizes and the shape are checked first.
  const double b_m = b_ == -1.0 ? a_ : b_;
  if (!(a_ >= 0.0 && a_ <= largest_half_width && b_m >= 0.0 && b_m <= largest_half_width)) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "set_aperture(" << a_ << ", " << b_
                                                 << "): the half-widths must lie between 0 and 1e6 m (the shape "
                                                    "'none' gives no aperture); the aperture is not changed\n";
    return;
  }
  if (!known_shape(shape_)) {
    set_aperture_shape(shape_);  // the refusal's message
    return;
  }
  a = a_ * mm_per_m;
  b = b_m * mm_per_m;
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
    Quolvar::error(Quolvar::ErrorKind::Argument) << "unknown aperture shape '" << (name ? name : "")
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
