// Euclidean lengths on the hot paths of the pushes: the plain square root of the sum of squares
// wherever no square can overflow or underflow (a rounding or two, like the scaled form, at a
// fraction of its cost and without a division per component), the scaled form elsewhere. One
// comparison of the sum decides: below 2^996 no square has overflowed, and above 2^-996 the
// squares lost below the smallest normal number change the sum by less than its rounding.
#pragma once

#include <algorithm>
#include <cmath>

namespace Quolvar {
  constexpr double plain_sum_min = 0x1p-996, plain_sum_max = 0x1p996;

  // The scaled forms, out of the way of the plain root (rarely taken, kept out of line so that
  // the plain one inlines into the loops of the pushes).
  [[gnu::noinline, gnu::cold]] inline double scaled_plain_norm(double a, double b, double c, double d)
  {
    const double m = std::max({std::fabs(a), std::fabs(b), std::fabs(c), std::fabs(d)});
    if (m == 0.0)
      return 0.0;
    a /= m, b /= m, c /= m, d /= m;
    return m * std::sqrt(a * a + b * b + c * c + d * d);
  }

  [[gnu::noinline, gnu::cold]] inline double scaled_plain_norm(double a, double b, double c)
  {
    const double m = std::max({std::fabs(a), std::fabs(b), std::fabs(c)});
    if (m == 0.0)
      return 0.0;
    a /= m, b /= m, c /= m;
    return m * std::sqrt(a * a + b * b + c * c);
  }

  [[gnu::always_inline]] inline double plain_norm(double a, double b, double c)
  {
    const double s = a * a + b * b + c * c;
    if (s >= plain_sum_min && s <= plain_sum_max) [[likely]]
      return std::sqrt(s);
    return scaled_plain_norm(a, b, c);
  }

  [[gnu::always_inline]] inline double plain_norm(double a, double b, double c, double d)
  {
    const double s = a * a + b * b + c * c + d * d;
    if (s >= plain_sum_min && s <= plain_sum_max) [[likely]]
      return std::sqrt(s);
    return scaled_plain_norm(a, b, c, d);
  }
}
