// The density effect on the collision loss: the polarisation of the medium screens the field of a
// fast particle from distant electrons and lowers the loss by delta/2 in the Bethe bracket. In
// Sternheimer's parametrisation, with x = log10(beta gamma):
//   delta = delta0 10^(2 (x - x0))           x < x0 (conductors; 0 for insulators)
//         = 2 ln10 x - C + a (x1 - x)^k      x0 <= x < x1
//         = 2 ln10 x - C                     x1 <= x
// with C = 2 ln(I / hbar omega_p) + 1 (hbar omega_p = 28.816 sqrt(rho Z/A) eV, rho in g/cm^3),
// so that delta -> 2 ln(beta gamma) + 2 ln(hbar omega_p / I) - 1 at high energy, and a from the
// continuity at x0. x0, x1, k and delta0 are the published fit of a named medium (Sternheimer,
// Berger & Seltzer 1984); for a medium given by numbers they follow from C by the rules of
// Sternheimer and Peierls (1971), k = 3.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Material.hh"

class DensityEffect {
public:
  double C = 0.0;       // 2 ln(I / hbar omega_p) + 1
  double x0 = 0.0;      // log10(beta gamma) where the rise starts
  double x1 = 0.0;      // and where it becomes logarithmic
  double a = 0.0;
  double k = 0.0;
  double delta0 = 0.0;  // delta at x0 (conductors)
  double bg2_x0 = std::numeric_limits<double>::infinity();  // (beta gamma)^2 at x0: no effect by default

  DensityEffect() = default;  // no medium: delta = 0
  // The parameters of a medium with electrons (Z/A > 0, density > 0, I > 0); none otherwise.
  explicit DensityEffect(const Material &m);

  // hbar omega_p [eV] of the medium's electrons.
  static double plasma_energy(const Material &m);

  // delta at (beta gamma)^2 = bg2: a comparison below x0, one logarithm above, and along the rise
  // a (x1 - x)^k interpolated in a table of the medium (linear, 512 intervals: within 2e-5 of
  // the power, which cost as much as the rest of the loss).
  double operator()(double bg2) const
  {
    if (bg2 < bg2_x0)
      return delta0 * (bg2 / bg2_x0);  // delta0 10^(2 (x - x0))
    return above_x0(std::log(bg2));
  }
  // The same for a caller that has ln(bg2) already.
  double operator()(double bg2, double ln_bg2) const
  {
    if (bg2 < bg2_x0)
      return delta0 * (bg2 / bg2_x0);
    return above_x0(ln_bg2);
  }

private:
  double above_x0(double ln_bg2) const  // ln_bg2 = 2 ln10 x
  {
    double d = ln_bg2 - C;
    const double x = ln_bg2 * half_log10e;
    if (x < x1) {
      const double u = std::max(0.0, (x - x0) * inverse_spacing);
      const size_t i = std::min(size_t(u), rise_intervals - 1);
      d += rise[i] + (u - double(i)) * (rise[i + 1] - rise[i]);
    }
    return d;
  }

  static constexpr double half_log10e = 0.21714724095162591;  // log10(e) / 2
  static constexpr size_t rise_intervals = 512;
  std::vector<double> rise;       // a (x1 - x)^k at x0 + i (x1 - x0) / rise_intervals
  double inverse_spacing = 0.0;
};
