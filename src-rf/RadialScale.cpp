#include "RadialScale.hh"

namespace {
  // I0(t) by its power series sum (t^2/4)^k / (k!)^2 in long double: every term is positive, so
  // the sum is good to the long double's rounding (about 1e-19) over [0, 40].
  long double i0_series(long double t)
  {
    const long double y = t * t / 4.0L;
    long double term = 1.0L, sum = 1.0L;
    for (int k = 1; k < 400; ++k) {
      term *= y / (static_cast<long double>(k) * static_cast<long double>(k));
      sum += term;
      if (term < 1e-22L * sum)
        break;
    }
    return sum;
  }
}

radial_table_scale::BesselI0Pieces::BesselI0Pieces()
{
  constexpr long double pi = 3.141592653589793238462643383279502884L;
  constexpr int n = terms;
  long double node[n], value[n];
  for (int i = 0; i < pieces; ++i) {
    // the Chebyshev nodes of the piece [i, i + 1] / per_unit
    const long double centre = (static_cast<long double>(i) + 0.5L) / per_unit, half = 0.5L / per_unit;
    for (int j = 0; j < n; ++j) {
      node[j] = std::cos(pi * (static_cast<long double>(j) + 0.5L) / n);
      value[j] = i0_series(centre + half * node[j]);
    }
    // Chebyshev coefficients a_k = (2/n) sum_j f_j T_k(x_j) (a_0 halved), then the powers of s of
    // sum_k a_k T_k(s) through T_{k+1} = 2 s T_k - T_{k-1}
    long double power[n] = {};
    long double T_prev[n] = {}, T[n] = {}, T_next[n];
    T_prev[0] = 1.0L;  // T_0
    T[1] = 1.0L;       // T_1
    for (int k = 0; k < n; ++k) {
      long double a = 0.0L;
      for (int j = 0; j < n; ++j)
        a += value[j] * std::cos(pi * k * (static_cast<long double>(j) + 0.5L) / n);
      a *= 2.0L / n;
      if (k == 0)
        a /= 2.0L;
      const long double *Tk = k == 0 ? T_prev : T;
      for (int m = 0; m < n; ++m)
        power[m] += a * Tk[m];
      if (k >= 1) {
        for (int m = 0; m < n; ++m)
          T_next[m] = (m > 0 ? 2.0L * T[m - 1] : 0.0L) - T_prev[m];
        for (int m = 0; m < n; ++m)
          T_prev[m] = T[m], T[m] = T_next[m];
      }
    }
    for (int m = 0; m < n; ++m)
      coefficients[i][m] = static_cast<double>(power[m]);
  }
}
