/*
 * Sets up the undulator's wavenumbers and peak field, then evaluates its field at a point given in
 * mm. Outside the field box, or beyond the transverse half-width or half-height, the pair is
 * returned as constructed. Inside, the gradient of the potential is added to the element's static
 * E and B. The sign of p picks hyperbolic or trigonometric profiles across X and Y.
 */
#include "Undulator.hh"
#include "FieldBox.hh"

#include <cmath>

namespace {
  constexpr double two_pi = 6.283185307179586;
  // K = e B / (m_e c k): B [T] = k [1/m] K / 586.679..., the peak field for electrons
  constexpr double electron_K_factor = 586.6792055068462;
  constexpr int steps_per_period = 10;
}

Undulator::Undulator(double lambda, double K, double periods, double p)
  : GenericField(lambda * periods), kx(std::sqrt(std::complex<double>(p, 0.0))), k(two_pi / lambda),
    B(k * K / electron_K_factor)
{
  ky = std::sqrt(std::complex<double>(k * k - p, 0.0));
  // Ten integration steps per period, truncated to an int: 2.5 periods give 25 steps.
  nsteps = int(steps_per_period * periods);
}

std::pair<StaticVector<3>, StaticVector<3>> Undulator::get_field(double x, double y, double z, double) const
{
  std::pair<StaticVector<3>, StaticVector<3>> EB;
  if (!in_field_box(z, length * mm_per_m) || std::fabs(x) > half_width || std::fabs(y) > half_height)
    return EB;
  const double X = x / mm_per_m, Y = y / mm_per_m, Z = z / mm_per_m;  // [m]
  // f(X), f'(X)
  double f, df;
  // The square root of a non-negative p is real and that of a negative p is purely imaginary. p =
  // 0 gives f = 1 and f' = 0, so Bx vanishes.
  if (kx.imag() == 0.0) {
    const double a = kx.real();
    f = std::cosh(a * X);
    df = a * std::sinh(a * X);
  } else {
    const double a = kx.imag();
    f = std::cos(a * X);
    df = -a * std::sin(a * X);
  }
  // g(Y), g'(Y)
  double g, dg;
  if (ky.imag() == 0.0) {
    const double b = ky.real();
    // When k^2 = p, g = Y is the limit of sinh(bY)/b as b goes to 0.
    if (b == 0.0)
      g = Y, dg = 1.0;
    else
      g = std::sinh(b * Y) / b, dg = std::cosh(b * Y);
  } else {
    const double b = ky.imag();
    g = std::sin(b * Y) / b, dg = std::cos(b * Y);
  }
  const double c = std::cos(k * Z), s = std::sin(k * Z);
  // B = -grad Phi with Phi = -B cos(kZ) f g
  EB.first = static_Efield;
  EB.second = static_Bfield;
  // On axis with p = 0 (f = 1, f' = 0, g = 0, g' = 1), only By = B cos(kZ) remains.
  EB.second[0] += B * c * df * g;
  EB.second[1] += B * c * f * dg;
  EB.second[2] += -B * k * s * f * g;
  return EB;
}
