/*
 * Limits particles to a radius profile sampled every hz along z. The constructor converts the
 * nodes and the spacing to mm and sets one integration step per interval, and set_length fixes the
 * profile end z1. get_field interpolates the radius linearly and returns a NaN field for a point
 * on or beyond it.
 */
#include "Aperture_1d.hh"
#include "FieldBox.hh"

#include <cmath>
#include <limits>

#include "messages.hh"

Aperture_1d::Aperture_1d() : R(4) {}

Aperture_1d::Aperture_1d(const Mesh1d &R_, double hz_, double length_) : R(R_.n), hz(hz_ * mm_per_m)
{
  for (size_t i = 0; i < R.n; ++i)
    R.data[i] = R_.data[i] * mm_per_m;
  if (R.n == 0 || hz == 0.0)
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "Aperture_1d: the radius profile needs at least one node and a non-zero spacing; "
           "the element will have no aperture\n";
  // one integration step per profile interval
  nsteps = R.n > 1 ? int(R.n) - 1 : 1;
  set_length(length_);
}

void Aperture_1d::set_length(double length_)
{
  const double profile_end = R.n > 0 ? double(R.n - 1) * hz : 0.0;
  // A negative length takes the whole profile: 5 nodes at a 10 mm spacing give z1 = 40 mm.
  z1 = length_ < 0.0 ? profile_end : z0 + length_ * mm_per_m;
}

std::pair<StaticVector<3>, StaticVector<3>> Aperture_1d::get_field(double x, double y, double z, double) const
{
  std::pair<StaticVector<3>, StaticVector<3>> EB;
  if (!in_field_box(z, z1 - z0))
    return EB;
  const double p = z0 + z;  // [mm] profile position
  if (p < 0.0 || p > z1)
    return EB;
  // No profile: nothing to test against.
  if (R.n == 0 || hz == 0.0)
    return EB;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const StaticVector<3> lost(nan, nan, nan);
  const double u = p / hz;
  if (!(u >= 0.0 && u <= double(R.n - 1)))
    return {lost, lost};
  // For p = 25 mm and hz = 10 mm, i = 2 and f = 0.5, so r lies midway between nodes 2 and 3.
  const size_t i = size_t(u);
  const double f = u - double(i);
  const double r = i + 1 < R.n ? R.data[i] * (1.0 - f) + R.data[i + 1] * f : R.data[i];
  if (r * r > x * x + y * y)
    return EB;
  return {lost, lost};
}
