#include "ColumnSinCos.hh"

#include <cmath>

#include "ParticleColumns.hh"
#include "Pick.hh"

namespace {
  constexpr double two_over_pi = 0.63661977236758134308;
  // pi/2 = p1 + p2 + p3 (+ 8.5e-32): the leading 33 bits, the next 33, and the rest
  constexpr double p1 = 1.57079632673412561417e+00;
  constexpr double p2 = 6.07710050630396597660e-11;
  constexpr double p3 = 2.02226624871116645580e-21;
  constexpr double q_max = 1048576.0;             // 2^20: q p1 and q p2 stay exact
  constexpr double round_shift = 6755399441055744.0;  // 1.5 2^52: x + it - it rounds x to an integer

  // sin r = r + r^3 S(r^2), cos r = 1 - r^2/2 + r^4 C(r^2): the Taylor coefficients
  constexpr double s3 = -1.0 / 6.0, s5 = 1.0 / 120.0, s7 = -1.0 / 5040.0, s9 = 1.0 / 362880.0,
                   s11 = -1.0 / 39916800.0, s13 = 1.0 / 6227020800.0, s15 = -1.0 / 1307674368000.0,
                   s17 = 1.0 / 355687428096000.0;
  constexpr double c4 = 1.0 / 24.0, c6 = -1.0 / 720.0, c8 = 1.0 / 40320.0, c10 = -1.0 / 3628800.0,
                   c12 = 1.0 / 479001600.0, c14 = -1.0 / 87178291200.0, c16 = 1.0 / 20922789888000.0,
                   c18 = -1.0 / 6402373705728000.0;

  QUOLVAR_COLUMN_KERNEL void reduced_sincos(size_t n, const double *__restrict theta, double *__restrict c,
                                            double *__restrict s)
  {
    for (size_t k = 0; k < n; ++k) {
      const double x = theta[k];
      const double q = (x * two_over_pi + round_shift) - round_shift;  // nearest integer to x / (pi/2)
      const double r = ((x - q * p1) - q * p2) - q * p3;  // |r| <= pi/4 (a little more by rounding)
      const double r2 = r * r;
      const double S = s3 + r2 * (s5 + r2 * (s7 + r2 * (s9 + r2 * (s11 + r2 * (s13 + r2 * (s15 + r2 * s17))))));
      const double C = c4 + r2 * (c6 + r2 * (c8 + r2 * (c10 + r2 * (c12 + r2 * (c14 + r2 * (c16 + r2 * c18))))));
      const double sr = r + r * (r2 * S);
      const double cr = 1.0 - 0.5 * r2 + (r2 * r2) * C;
      // the quadrant q mod 4
      const double m = q * 0.25;
      double fm = (m + round_shift) - round_shift;
      fm = pick(fm > m, fm - 1.0, fm);
      const double quadrant = q - 4.0 * fm;
      const bool swap = (quadrant == 1.0) | (quadrant == 3.0);
      const double sin_q = pick(swap, cr, sr), cos_q = pick(swap, sr, cr);
      s[k] = pick(quadrant >= 2.0, -sin_q, sin_q);
      c[k] = pick((quadrant == 1.0) | (quadrant == 2.0), -cos_q, cos_q);
    }
  }
}

void sincos_columns(size_t n, const double *theta, double *c, double *s)
{
  reduced_sincos(n, theta, c, s);
  for (size_t k = 0; k < n; ++k)
    if (!(std::fabs(theta[k]) * two_over_pi < q_max)) {  // large, infinite or NaN
      c[k] = std::cos(theta[k]);
      s[k] = std::sin(theta[k]);
    }
}
