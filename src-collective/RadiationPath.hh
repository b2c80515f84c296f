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
#include <cstring>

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
    // In the time domain, where the loss of the stretch, each part carried to the kick by the
    // linearised flow of the path from where it is lost, leaves the particle: its place [mm] and
    // momentum [MeV/c] against the path's, per unit of the momentum's share lost (`carried`:
    // known).
    StaticVector<6> carried;
    bool carries = false;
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

  // |F'|^2 [(MeV/m)^2] for the force F [MeV/m] on a particle of velocity beta [c], as `add_force`
  // adds it (0 where it adds nothing).
  inline double across_squared(const StaticVector<3> &beta, const StaticVector<3> &F)
  {
    const StaticVector<3> Fp = F - dot(beta, F) * beta;
    const double f2 = dot(Fp, Fp);
    return f2 > 0.0 && std::isfinite(f2) ? f2 : 0.0;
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

  // The values of a function of the path's point (u, state) at the last point it was asked for.
  // The path asks twice in a row at one point (the node at an interval's middle, or the share of
  // the loss lost there, and the next Runge-Kutta step's first stage): the second time takes the
  // first's values. Points are the same where their bits are.
  template <class VALUE>
  class LastPoint {
    double u = 0.0;
    State y;
    VALUE value{};
    bool held = false;

  public:
    template <class COMPUTE>
    const VALUE &at(double u_, const State &y_, COMPUTE &&compute)
    {
      if (!(held && std::memcmp(&u, &u_, sizeof u) == 0 && std::memcmp(y.data(), y_.data(), sizeof(double) * 6) == 0)) {
        value = compute();
        u = u_, y = y_, held = true;
      }
      return value;
    }
  };

  // Follows the path from u = 0 to `end` over n equal intervals (fourth-order Runge-Kutta on half
  // intervals; `rate(u, state, out)` gives the derivatives, false where the path ends) and calls
  // `node(state, u, weight)` at the middle of each interval with its length: the midpoint rule,
  // which takes no point on the stretch's ends, where a hard-edged field starts or stops.
  // Returns the state at the end (where the path ended, if before).
  template <class RATE, class NODE>
  State follow(State y, double end, int n, RATE &&rate, NODE &&node)
  {
    if (end == 0.0 || n <= 0)
      return y;
    const double h = end / (2 * n);  // the Runge-Kutta step: half an interval
    const double width = std::fabs(end) / n;
    State k1, k2, k3, k4;
    for (int j = 0; j < 2 * n; ++j) {
      const double u = j * h;
      if (!rate(u, y, k1) || !rate(u + 0.5 * h, y + (0.5 * h) * k1, k2) || !rate(u + 0.5 * h, y + (0.5 * h) * k2, k3) ||
          !rate(u + h, y + h * k3, k4))
        return y;
      y = y + (h / 6.0) * (k1 + 2.0 * k2 + 2.0 * k3 + k4);
      if ((j & 1) == 0)
        node(y, u + h, width);
    }
    return y;
  }

  // The loss of a stretch [a, 0] behind the kick (a < 0) carried to the kick: the path is followed
  // forward from its state y_a at a over n intervals with a tangent V (place and momentum), which
  // the linearised flow carries (its rate the directional difference of `rate` along V) and which
  // gains at the middle of each interval the momentum lost there, its share `share(state, u,
  // width)` of the loss times the momentum. V at the kick is what the parts of the loss lost along
  // the way make of the particle there, to first order in the loss, whatever the field. False
  // where the path ends before the kick.
  // `leaving`: the path ends where the particle leaves the field (its stretch's end, not the
  // kick), on a surface of normal `normal` (null: square to the path there). V is then taken where
  // the particle crosses that surface rather than at the path's time there: a particle off the
  // path by dr crosses it -(n.dr) / (n.v) later (v the velocity at the end), the field inside
  // turning it the while, which the path past the end does not feel: V gains that time's rate at
  // the end (the hard edge's jump of the flow, which a flow at one time does not see). `rate` gives
  // the field inside there, its limit from before the end.
  template <class RATE, class SHARE>
  bool carry_to_kick(State y, double a, int n, RATE &&rate, SHARE &&share, StaticVector<6> &V, bool leaving = false,
                     const StaticVector<3> *normal = nullptr)
  {
    V = StaticVector<6>();
    if (!(a < 0.0) || n <= 0)
      return false;
    const double h = -a / (2 * n), width = -a / n;
    // the tangent's rate: (rate(y + eta V) - rate(y)) / eta, eta scaled to a small part of the
    // state (forward differences: 1e-7 of the tangent's rate, beyond any interval rule's error)
    auto tangent = [&](double u, const State &z, const State &dz, const State &k, State &out) {
      const double size = std::sqrt(dot(dz, dz)), scale = std::sqrt(dot(z, z));
      if (!(size > 0.0)) {
        out = State();
        return true;
      }
      const double eta = 1e-7 * std::max(scale, 1.0) / size;
      State kp;
      if (!rate(u, z + eta * dz, kp))
        return false;
      out = (1.0 / eta) * (kp - k);
      return true;
    };
    State k1, k2, k3, k4, v1, v2, v3, v4, y2, y3, y4;
    for (int j = 0; j < 2 * n; ++j) {
      const double u = a + j * h;
      if ((j & 1) == 1)  // the middle of an interval: the momentum lost there
        V = V + share(y, u, width) * State(0.0, 0.0, 0.0, y[3], y[4], y[5]);
      if (!rate(u, y, k1) || !tangent(u, y, V, k1, v1))
        return false;
      y2 = y + (0.5 * h) * k1;
      if (!rate(u + 0.5 * h, y2, k2) || !tangent(u + 0.5 * h, y2, V + (0.5 * h) * v1, k2, v2))
        return false;
      y3 = y + (0.5 * h) * k2;
      if (!rate(u + 0.5 * h, y3, k3) || !tangent(u + 0.5 * h, y3, V + (0.5 * h) * v2, k3, v3))
        return false;
      y4 = y + h * k3;
      if (!rate(u + h, y4, k4) || !tangent(u + h, y4, V + h * v3, k4, v4))
        return false;
      y = y + (h / 6.0) * (k1 + 2.0 * k2 + 2.0 * k3 + k4);
      V = V + (h / 6.0) * (v1 + 2.0 * v2 + 2.0 * v3 + v4);
    }
    if (leaving) {
      State k;
      if (!rate(a + 2 * n * h, y, k))
        return false;
      const StaticVector<3> v(k[0], k[1], k[2]);  // [the path's unit per unit of u]
      const StaticVector<3> across = normal ? *normal : v;
      const double vn = dot(across, v);
      if (vn > 0.0) {
        const double later = -(across[0] * V[0] + across[1] * V[1] + across[2] * V[2]) / vn;  // [u]
        V = V + later * k;
      }
    }
    return true;
  }

  // The means over a stretch [a, b] about the kick (a <= 0 <= b, in the path's unit): the path
  // followed from the kick both ways over intervals of at most `longest`, the sums per unit of the
  // stretch's length `step`.
  // Returns the state at a.
  template <class RATE, class NODE>
  State means_over(Means &m, const State &y0, double a, double b, double longest, double step, RATE &&rate,
                   NODE &&node)
  {
    m = Means();
    follow(y0, b, intervals(b, longest), rate, node);
    const State start = follow(y0, a, intervals(a, longest), rate, node);
    const double per_step = 1.0 / std::fabs(step);
    m.f2 *= per_step, m.f3 *= per_step, m.axis *= per_step, m.r16 *= per_step, m.r26 *= per_step;
    return start;
  }
}
