// The radial scale of a field table that holds harmonics below cut-off: such a harmonic grows as
// I0(kappa r) away from the axis, at low beta or in short cells by hundreds of e-folds over the
// aperture. A table holds the field over g(r) = I0(kappa_g r), kappa_g the largest radial wave
// number of the growing harmonics present, and reaches out to R_table = min(R, 40 / kappa_g),
// where g ~ 1.5e16 and the node spacing still resolves kappa_g; a query multiplies by g again.
//
// Queries read g from a piecewise polynomial of I0 over [0, 40] (pieces of width 1/4, each the
// degree-8 Chebyshev interpolant of I0 at its own nodes, written in powers of the piece's variable
// s in [-1, 1]): its truncation error is below 2e-16 relative (the ninth derivative of I0 is at
// most I0 itself over a piece of half-width 1/8: 2 (1/8)^9 / (2^8 9!) e^{1/8}), so g is I0 to
// within a few units in the last place at a few multiplications per query.
#pragma once

#include <algorithm>
#include <cmath>

#include <gsl/gsl_sf_bessel.h>

namespace radial_table_scale {
  constexpr double small_argument = 4.2146848510894035e-8;  // 2^-24.5: I0 = 1 below
  constexpr double max_argument = 40.0;                      // largest kappa_g r of a table
  // the largest the pieces take (the last one a little beyond its end): kappa_g R_table rounded up
  constexpr double last_argument = max_argument * (1.0 + 1e-12);

  // kappa_g [rad/mm] from the largest growing wave number kappa_max (0 when none grows by more than
  // rounding over R [mm]) and the table's radius R_table [mm].
  inline void choose(double kappa_max, double R, double &kappa_g, double &R_table)
  {
    kappa_g = kappa_max * R > small_argument ? kappa_max : 0.0;
    R_table = kappa_g > 0.0 ? std::min(R, max_argument / kappa_g) : R;
  }

  // I0(t) for 0 <= t <= max_argument by the pieces above, built once per process.
  class BesselI0Pieces {
  public:
    static constexpr int per_unit = 4;  // pieces per unit of t
    static constexpr int pieces = int(max_argument) * per_unit;
    static constexpr int terms = 9;     // degree 8
    BesselI0Pieces();
    double operator()(double t) const
    {
      const int i = std::min(int(t * double(per_unit)), pieces - 1);
      const double s = t * double(2 * per_unit) - double(2 * i + 1);  // exact: in [-1, 1] on the piece
      const double *c = coefficients[i];
      double p = c[terms - 1];
      for (int m = terms - 2; m >= 0; --m)
        p = p * s + c[m];
      return p;
    }
  private:
    double coefficients[pieces][terms];  // powers of s, constant term first
  };

  inline const BesselI0Pieces &bessel_I0_pieces()
  {
    static const BesselI0Pieces table;
    return table;
  }

  // g(r) = I0(kappa_g r), r [mm] <= R_table.
  inline double at(double kappa_g, double r)
  {
    const double tg = kappa_g * r;
    if (!(tg > small_argument))
      return 1.0;
    if (tg <= last_argument)
      return bessel_I0_pieces()(tg);
    return gsl_sf_bessel_I0(tg);  // not reached from a table's queries
  }

  // g[k] = I0(kappa_g r[k]) for radii r[k] [mm] <= R_table, as `at` gives it, over a column of
  // points: the pieces' polynomials of different points overlap in the pipeline.
  inline void at_columns(double kappa_g, size_t n, const double *__restrict r, double *__restrict g)
  {
    const BesselI0Pieces &I0 = bessel_I0_pieces();
    for (size_t k = 0; k < n; ++k) {
      const double tg = kappa_g * r[k];
      // beyond the table (a point the query loses) or not a number: any argument in range
      const double tc = tg > 0.0 ? (tg <= last_argument ? tg : last_argument) : 0.0;
      const double v = I0(tc);
      g[k] = tg > small_argument ? v : 1.0;
    }
  }
}
