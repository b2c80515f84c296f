// The radial scale of a field table that holds harmonics below cut-off: such a harmonic grows as
// I0(kappa r) away from the axis, at low beta or in short cells by hundreds of e-folds over the
// aperture. A table holds the field over g(r) = I0(kappa_g r), kappa_g the largest radial wave
// number of the growing harmonics present, and reaches out to R_table = min(R, 40 / kappa_g),
// where g ~ 1.5e16 and the node spacing still resolves kappa_g; a query multiplies by g again.
#pragma once

#include <algorithm>

#include <gsl/gsl_sf_bessel.h>

namespace radial_table_scale {
  constexpr double small_argument = 4.2146848510894035e-8;  // 2^-24.5: I0 = 1 below
  constexpr double max_argument = 40.0;                      // largest kappa_g r of a table

  // kappa_g [rad/mm] from the largest growing wave number kappa_max (0 when none grows by more than
  // rounding over R [mm]) and the table's radius R_table [mm].
  inline void choose(double kappa_max, double R, double &kappa_g, double &R_table)
  {
    kappa_g = kappa_max * R > small_argument ? kappa_max : 0.0;
    R_table = kappa_g > 0.0 ? std::min(R, max_argument / kappa_g) : R;
  }

  // g(r) = I0(kappa_g r), r [mm] <= R_table.
  inline double at(double kappa_g, double r)
  {
    const double tg = kappa_g * r;
    return tg > small_argument ? gsl_sf_bessel_I0(tg) : 1.0;
  }
}
