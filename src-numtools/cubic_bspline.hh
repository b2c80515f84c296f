// Uniform cubic B-spline whose control values are the mesh samples themselves (no prefilter),
// clamped by phantom end samples p(-1) = 2 p(0) - p(1) and p(N) = 2 p(N-1) - p(N-2). The curve
// passes through the end samples, smooths the interior ones ((p(m-1) + 4 p(m) + p(m+1))/6 at
// node m) and reproduces constant and linear data exactly; its value, first and second
// derivatives are continuous across every interval border.
//
// Weights are given per piece (first interval, interior interval, last interval) and per
// derivative order, as polynomials in the fraction t in [0, 1) of the interval, over a common
// divisor (6 for values, 2 for first derivatives, 1 otherwise). Derivatives are per node unit.
#pragma once

#include <cmath>
#include <cstddef>

namespace cubic_bspline_weights {
  constexpr double value_divisor = 6.0;
  constexpr double deriv_divisor = 2.0;

  inline void first(double t, double *w)
  {
    const double t3 = t * t * t;
    w[0] = t3 - 6.0 * t + 6.0;
    w[1] = 6.0 * t - 2.0 * t3;
    w[2] = t3;
  }
  inline void inner(double t, double *w)
  {
    const double s = 1.0 - t, t2 = t * t, t3 = t2 * t;
    w[0] = s * s * s;
    w[1] = 3.0 * t3 - 6.0 * t2 + 4.0;
    w[2] = -3.0 * t3 + 3.0 * t2 + 3.0 * t + 1.0;
    w[3] = t3;
  }
  inline void last(double t, double *w)
  {
    const double s = 1.0 - t, t2 = t * t, t3 = t2 * t;
    w[0] = s * s * s;
    w[1] = 2.0 * t3 - 6.0 * t2 + 4.0;
    w[2] = -t3 + 3.0 * t2 + 3.0 * t + 1.0;
  }
  inline void deriv_first(double t, double *w)
  {
    const double t2 = t * t;
    w[0] = t2 - 2.0;
    w[1] = 2.0 - 2.0 * t2;
    w[2] = t2;
  }
  inline void deriv_inner(double t, double *w)
  {
    const double s = 1.0 - t, t2 = t * t;
    w[0] = -s * s;
    w[1] = 3.0 * t2 - 4.0 * t;
    w[2] = -3.0 * t2 + 2.0 * t + 1.0;
    w[3] = t2;
  }
  inline void deriv_last(double t, double *w)
  {
    const double s = 1.0 - t, t2 = t * t;
    w[0] = -s * s;
    w[1] = 2.0 * t2 - 4.0 * t;
    w[2] = -t2 + 2.0 * t + 1.0;
  }
  inline void deriv2_first(double t, double *w) { w[0] = t; w[1] = -2.0 * t; w[2] = t; }
  inline void deriv2_inner(double t, double *w) { w[0] = 1.0 - t; w[1] = 3.0 * t - 2.0; w[2] = 1.0 - 3.0 * t; w[3] = t; }
  inline void deriv2_last(double t, double *w) { w[0] = 1.0 - t; w[1] = 2.0 * t - 2.0; w[2] = 1.0 - t; }
  inline void deriv3_first(double, double *w) { w[0] = 1.0; w[1] = -2.0; w[2] = 1.0; }
  inline void deriv3_inner(double, double *w) { w[0] = -1.0; w[1] = 3.0; w[2] = -3.0; w[3] = 1.0; }
  inline void deriv3_last(double, double *w) { w[0] = -1.0; w[1] = 2.0; w[2] = -1.0; }
}

// The twelve weight sets as functions of the control values (any sample type with a sum, a
// product by a double and a division by a double).
#define QUOLVAR_CUBIC_SET3(name, divisor)                                                  \
  template <typename T>                                                                     \
  inline T cubic_bspline_##name(const T &p0, const T &p1, const T &p2, double t)            \
  {                                                                                         \
    double w[3];                                                                            \
    cubic_bspline_weights::name(t, w);                                                      \
    return (p0 * w[0] + p1 * w[1] + p2 * w[2]) / (divisor);                                 \
  }
#define QUOLVAR_CUBIC_SET4(name, divisor)                                                  \
  template <typename T>                                                                     \
  inline T cubic_bspline_##name(const T &p0, const T &p1, const T &p2, const T &p3, double t) \
  {                                                                                         \
    double w[4];                                                                            \
    cubic_bspline_weights::name(t, w);                                                      \
    return (p0 * w[0] + p1 * w[1] + p2 * w[2] + p3 * w[3]) / (divisor);                     \
  }
QUOLVAR_CUBIC_SET3(first, 6.0)
QUOLVAR_CUBIC_SET4(inner, 6.0)
QUOLVAR_CUBIC_SET3(last, 6.0)
QUOLVAR_CUBIC_SET3(deriv_first, 2.0)
QUOLVAR_CUBIC_SET4(deriv_inner, 2.0)
QUOLVAR_CUBIC_SET3(deriv_last, 2.0)
QUOLVAR_CUBIC_SET3(deriv2_first, 1.0)
QUOLVAR_CUBIC_SET4(deriv2_inner, 1.0)
QUOLVAR_CUBIC_SET3(deriv2_last, 1.0)
QUOLVAR_CUBIC_SET3(deriv3_first, 1.0)
QUOLVAR_CUBIC_SET4(deriv3_inner, 1.0)
QUOLVAR_CUBIC_SET3(deriv3_last, 1.0)
#undef QUOLVAR_CUBIC_SET3
#undef QUOLVAR_CUBIC_SET4

// Node coordinate u inside an axis of N nodes: 0 <= u <= N - 1, both bounds inside. Written so
// that NaN fails it: a NaN coordinate counts as outside the mesh.
inline bool mesh_axis_inside(double u, size_t N) { return u >= 0.0 && u <= double(N) - 1.0; }

// The nodes and weights that one axis contributes at coordinate u (already inside the axis):
// the result along that axis is (sum over c < count of w[c] * V(first + c)) / divisor.
// Axes of four or more nodes use the B-spline pieces; shorter axes use the polynomial through
// their nodes (three: the parabola, two: the line, one: the constant), never a node beyond
// the axis. order 0 is the value, 1 to 3 the derivatives per node unit.
struct CubicAxis {
  size_t first = 0;
  int count = 0;  // 0: the result along this axis is zero
  double w[4] = {0.0, 0.0, 0.0, 0.0};
  double divisor = 1.0;

  CubicAxis(double u, size_t N, int order)
  {
    namespace cw = cubic_bspline_weights;
    if (N >= 4) {
      const size_t h = size_t(u);
      const double t = u - double(h);
      if (h == 0) {
        first = 0, count = 3;
        switch (order) {
          case 0: cw::first(t, w), divisor = cw::value_divisor; break;
          case 1: cw::deriv_first(t, w), divisor = cw::deriv_divisor; break;
          case 2: cw::deriv2_first(t, w); break;
          default: cw::deriv3_first(t, w); break;
        }
      } else if (h + 2 < N) {
        first = h - 1, count = 4;
        switch (order) {
          case 0: cw::inner(t, w), divisor = cw::value_divisor; break;
          case 1: cw::deriv_inner(t, w), divisor = cw::deriv_divisor; break;
          case 2: cw::deriv2_inner(t, w); break;
          default: cw::deriv3_inner(t, w); break;
        }
      } else if (h + 1 < N) {
        first = h - 1, count = 3;
        switch (order) {
          case 0: cw::last(t, w), divisor = cw::value_divisor; break;
          case 1: cw::deriv_last(t, w), divisor = cw::deriv_divisor; break;
          case 2: cw::deriv2_last(t, w); break;
          default: cw::deriv3_last(t, w); break;
        }
      } else {  // u = N - 1: the last-interval pieces at t = 1
        switch (order) {
          case 0: first = N - 1, count = 1, w[0] = 1.0; break;
          case 1: first = N - 2, count = 2, w[0] = -1.0, w[1] = 1.0; break;
          case 2: count = 0; break;
          default: first = N - 3, count = 3, cw::deriv3_last(1.0, w); break;
        }
      }
    } else if (N == 3) {  // parabola through the three nodes, in u itself
      first = 0;
      switch (order) {
        case 0: count = 3, w[0] = (u - 1.0) * (u - 2.0), w[1] = 2.0 * u * (2.0 - u), w[2] = u * (u - 1.0), divisor = 2.0; break;
        case 1: count = 3, w[0] = 2.0 * u - 3.0, w[1] = 4.0 - 4.0 * u, w[2] = 2.0 * u - 1.0, divisor = 2.0; break;
        case 2: count = 3, w[0] = 1.0, w[1] = -2.0, w[2] = 1.0; break;
        default: count = 0; break;
      }
    } else if (N == 2) {
      first = 0;
      switch (order) {
        case 0: count = 2, w[0] = 1.0 - u, w[1] = u; break;
        case 1: count = 2, w[0] = -1.0, w[1] = 1.0; break;
        default: count = 0; break;
      }
    } else {  // one node: only u = 0 is inside
      first = 0;
      count = order == 0 ? 1 : 0;
      w[0] = 1.0;
    }
  }

  // Combination along this axis of the values v(first + c).
  template <typename T, typename F>
  T combine(F &&v) const
  {
    T sum{};
    if (count == 0)
      return sum;
    for (int c = 0; c < count; ++c)
      sum += v(first + size_t(c)) * w[c];
    return divisor == 1.0 ? sum : sum / divisor;
  }
};
