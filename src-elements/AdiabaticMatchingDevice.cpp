/*
 * Returns the field of a tapered solenoid at a point. The result is the static background fields,
 * plus the expanded solenoid terms when B0 is non-zero. A point outside the field box gets no
 * field, and a point beyond the cone gets a NaN field.
 */
#include "AdiabaticMatchingDevice.hh"
#include "FieldBox.hh"

#include <cmath>
#include <limits>

AdiabaticMatchingDevice::AdiabaticMatchingDevice(double L, double B0_, double mu_) : GenericField(L), B0(B0_), mu(mu_) {}

std::pair<StaticVector<3>, StaticVector<3>> AdiabaticMatchingDevice::get_field(double x, double y, double z,
                                                                              double) const
{
  std::pair<StaticVector<3>, StaticVector<3>> EB;
  const double L_mm = length * mm_per_m;
  if (!in_field_box(z, L_mm))
    return EB;
  const double rho = std::hypot(x, y);
  if (entrance_aperture >= 0.0 && exit_aperture >= 0.0 &&
      rho > (exit_aperture - entrance_aperture) * z / L_mm + entrance_aperture) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EB.first = StaticVector<3>(nan, nan, nan);
    EB.second = StaticVector<3>(nan, nan, nan);
    return EB;
  }
  EB.first = static_Efield;
  EB.second = static_Bfield;
  if (B0 == 0.0)
    return EB;
  const double c = 1.0 + mu * z / mm_per_m;
  const double B_axis = B0 / c;
  if (rho == 0.0) {
    EB.second[2] += B_axis;
    return EB;
  }
  // Axisymmetric field with on-axis Bz = b(z) = B0/(1 + mu z): b^(n)/b = n! (-mu/c)^n, so
  // Br = -r b'/2 + r^3 b'''/16 - ..., Bz = b - r^2 b''/4 + r^4 b''''/64 - ...
  const double mu_c = mu / (mm_per_m * c);  // [1/mm]
  const double f = (rho * mu_c) * (rho * mu_c);
  // 0.5 - t is the radial series 1/2 - 3f/8 + 5f^2/16 in f = (r mu/c)^2. The axial correction (0.5
  // - t) f reuses it, giving 1 - f/2 + 3f^2/8 - ...
  const double t = (0.375 - 5.0 * f * 0.0625) * f;
  EB.second[0] += x * B_axis * mu_c * (0.5 - t);
  EB.second[1] += y * B_axis * mu_c * (0.5 - t);
  EB.second[2] += B_axis * (1.0 - (0.5 - t) * f);
  return EB;
}
