// The field along a particle's path over the stretch one radiation kick stands for. A kick acts at
// one point, but the loss, the photon spectrum and the spin's relaxation of the stretch are those
// of the field the particle crosses on its way through it: the means of |F'|^2 (the power) and of
// |F'|^3 (the spread of the emitted energy, Var ~ <u_c P>, and the Sokolov-Ternov rate ~ 1/rho^3),
// F' = F - (beta.F) beta the force across the velocity. The path is followed from the kick's
// point, forward and backward to the stretch's ends, through the field of the element alone (a
// fourth-order Runge-Kutta in the element's own frame), and the means are taken by the midpoint
// rule on that path: a field that changes along the way (a wiggler's period, a fringe, an off-axis
// quadrupole whose orbit swings) counts as the particle meets it, wherever the kicks fall.
#pragma once

#include <algorithm>
#include <cmath>

#include "StaticVector.hh"

namespace radiation_path {
  constexpr double MeV_per_eV = 1e-6;  // Q [e] x field [V/m] -> force [MeV/m]
  constexpr double mm_per_m = 1e3;
  // The longest interval of the rule: half a step of the element's own grid, which the element
  // sets from the variation of its field along its axis (a wiggler ten a period: twenty points a
  // period, where the rule is exact for the mean of B^2 and within 1e-4 for |B|^3), and a
  // sixteenth of the element, so that a path through a field without steps of its own still
  // follows its curvature and the field's slope (the midpoint rule's h^2/24 of the second
  // derivative: 2e-4 of an off-axis quadrupole's power at K L^2 = 1.5, one kick an element).
  constexpr double intervals_per_grid_step = 2.0;
  constexpr double intervals_per_element = 16.0;
  // Intervals where neither is known (an element of no length): a stretch's own count.
  constexpr int unscaled_intervals = 8;
  constexpr int most_intervals = 1 << 14;  // bounds the work of one kick

  // The longest interval [mm] for an element of length L [mm] stepped N times.
  inline double longest_interval(double L, int N)
  {
    if (!(L > 0.0) || !std::isfinite(L))
      return 0.0;
    return std::min(L / (intervals_per_grid_step * std::max(1, N)), L / intervals_per_element);
  }

  // The means over a stretch, per unit of the kick's step: the integrals of the weight w times
  // |F'|^2 and |F'|^3 [(MeV/m)^2, (MeV/m)^3], and of |F'|^3 along the spin's axis n = beta x F'
  // (whose length below the mean cube is the share of the field that keeps one sign).
  struct Means {
    double f2 = 0.0;
    double f3 = 0.0;
    StaticVector<3> axis;
    // In a bend, the integrals of w |F'|^2 times the dispersion of the element's map from each
    // point to the kick, R16 [mm] and R26 [rad] (its share of the loss, moved to the kick).
    double r16 = 0.0, r26 = 0.0;
  };

  // |F'|^2, |F'|^3 and |F'|^3 n for the force F [MeV/m] on a particle of velocity beta [c].
  inline void add_force(Means &m, const StaticVector<3> &beta, const StaticVector<3> &F, double weight)
  {
    const StaticVector<3> Fp = F - dot(beta, F) * beta;
    const double f2 = dot(Fp, Fp);
    if (!(f2 > 0.0) || !std::isfinite(f2))
      return;
    const double f = std::sqrt(f2);
    m.f2 += weight * f2;
    m.f3 += weight * f2 * f;
    const StaticVector<3> w = cross(beta, Fp);
    const double wn = std::sqrt(dot(w, w));
    if (wn > 0.0)
      m.axis += (weight * f2 * f / wn) * w;
  }

  // Intervals over the length `span` for intervals of at most `longest` (both in one unit;
  // longest <= 0 or infinite: the unscaled count).
  inline int intervals(double span, double longest)
  {
    if (!(longest > 0.0) || !std::isfinite(longest))
      return unscaled_intervals;
    return int(std::min(std::max(1.0, std::ceil(std::fabs(span) / longest)), double(most_intervals)));
  }

  // The state of the path: position [mm] (x, y and t [mm/c] in the s-based form, X, Y, Z in the
  // time-based one) and momentum [MeV/c].
  using State = StaticVector<6>;

  // Follows the path from u = 0 to `end` over n equal intervals (fourth-order Runge-Kutta on half
  // intervals; `rate(u, state, out)` gives the derivatives, false where the path ends) and calls
  // `node(state, u, weight)` at the middle of each interval with its length: the midpoint rule,
  // which takes no point on the stretch's ends, where a hard-edged field starts or stops.
  template <class RATE, class NODE>
  void follow(State y, double end, int n, RATE &&rate, NODE &&node)
  {
    if (end == 0.0 || n <= 0)
      return;
    const double h = end / (2 * n);  // the Runge-Kutta step: half an interval
    const double width = std::fabs(end) / n;
    State k1, k2, k3, k4;
    for (int j = 0; j < 2 * n; ++j) {
      const double u = j * h;
      if (!rate(u, y, k1) || !rate(u + 0.5 * h, y + (0.5 * h) * k1, k2) || !rate(u + 0.5 * h, y + (0.5 * h) * k2, k3) ||
          !rate(u + h, y + h * k3, k4))
        return;
      y = y + (h / 6.0) * (k1 + 2.0 * k2 + 2.0 * k3 + k4);
      if ((j & 1) == 0)
        node(y, u + h, width);
    }
  }

  // The means over a stretch [a, b] about the kick (a <= 0 <= b, in the path's unit): the path
  // followed from the kick both ways over intervals of at most `longest`, the sums per unit of the
  // stretch's length `step`.
  template <class RATE, class NODE>
  void means_over(Means &m, const State &y0, double a, double b, double longest, double step, RATE &&rate,
                  NODE &&node)
  {
    m = Means();
    follow(y0, b, intervals(b, longest), rate, node);
    follow(y0, a, intervals(a, longest), rate, node);
    const double per_step = 1.0 / std::fabs(step);
    m.f2 *= per_step, m.f3 *= per_step, m.axis *= per_step, m.r16 *= per_step, m.r26 *= per_step;
  }
}
