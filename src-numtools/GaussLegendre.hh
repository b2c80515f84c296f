// Gauss-Legendre rules on [-1, 1]: the library's one table of their nodes and weights.
//
// The n-point rule integrates polynomials of degree 2n - 1 exactly. Its nodes are the roots of the
// Legendre polynomial P_n and its weights w_i = 2 / ((1 - x_i^2) P_n'(x_i)^2), which add up to 2.
// Nodes are listed in increasing order (the positive half of the 8-point rule is node[4 .. 7]);
// the values are the 16-digit decimal expansions of the roots and weights (checked against the
// Legendre recurrence by the tests).
#pragma once

#include <cstddef>

namespace Quolvar::GaussLegendre {
  template <size_t N>
  struct Rule;

  template <>
  struct Rule<1> {
    static constexpr double node[1] = {0.0};
    static constexpr double weight[1] = {2.0};
  };

  template <>
  struct Rule<2> {
    static constexpr double node[2] = {-0.5773502691896258, 0.5773502691896258};
    static constexpr double weight[2] = {1.0, 1.0};
  };

  template <>
  struct Rule<3> {
    static constexpr double node[3] = {-0.7745966692414834, 0.0, 0.7745966692414834};
    static constexpr double weight[3] = {0.5555555555555556, 0.8888888888888888, 0.5555555555555556};
  };

  template <>
  struct Rule<4> {
    static constexpr double node[4] = {-0.8611363115940526, -0.3399810435848563, 0.3399810435848563,
                                       0.8611363115940526};
    static constexpr double weight[4] = {0.3478548451374538, 0.6521451548625461, 0.6521451548625461,
                                         0.3478548451374538};
  };

  template <>
  struct Rule<8> {
    static constexpr double node[8] = {-0.9602898564975363, -0.7966664774136267, -0.5255324099163290,
                                       -0.1834346424956498, 0.1834346424956498,  0.5255324099163290,
                                       0.7966664774136267,  0.9602898564975363};
    static constexpr double weight[8] = {0.1012285362903763, 0.2223810344533745, 0.3137066458778873,
                                         0.3626837833783620, 0.3626837833783620, 0.3137066458778873,
                                         0.2223810344533745, 0.1012285362903763};
  };

  // Integral of f over [a, b] by the N-point rule: r sum_i w_i f(c + r x_i), c = (a + b)/2,
  // r = (b - a)/2, the nodes taken in increasing order.
  template <size_t N, class F>
  double integrate(F &&f, double a, double b)
  {
    const double c = 0.5 * (a + b), r = 0.5 * (b - a);
    double sum = 0.0;
    for (size_t k = 0; k < N; ++k)
      sum += Rule<N>::weight[k] * f(c + r * Rule<N>::node[k]);
    return sum * r;
  }
}
