// Residual range of one species (mass, charge) in one medium: R(T) = integral from 0 to T of
// dT' / S(T') [m], S > 0 being the mean loss per unit path [MeV/m], and its inverse. A step of
// path L takes a particle from T to the energy whose residual range is R(T) - L, whatever the
// number of steps the path is cut into; a particle whose range is shorter than its step stops in
// it.
//
// R is tabulated against u = ln T, 64 nodes per decade from below the velocity-proportional
// stopping of slow particles up to 1 PeV, with dR/du = T / S at every node: cubic Hermite
// interpolation between them (fourth order in the node spacing, and dR/dT exactly 1 / S at the
// nodes). The decades' nodes 10 keV and 1 GeV, where tabulated stopping powers end, are nodes.
// Below the first node S goes as the velocity (sqrt(T)), so that R = 2 T / S there.
//
// With a variance rate w(T) [MeV^2/m] (the straggling's, Bohr's), the table also carries the
// variance of the loss gathered along the slowing to the end of a path: a deficit d taken at the
// energy T' is carried to the energy T1 the path ends at as d S(T1) / S(T') (the deficit grows
// with the loss: d(d)/dx = -(dS/dE) d), so that
//   sigma^2(T0 -> T1) = S(T1)^2 [G(T0) - G(T1)],   G(T) = integral of w / S^3 dT',
// the solution of d(sigma^2)/dx = w - 2 (dS/dE) sigma^2 along the mean slowing. G is tabulated
// at the nodes with dG/du = T w / S^3, as R is; below the first node w is taken constant (the
// slow limit of Bohr's variance) and S ~ sqrt(T).
//
// The table also carries the flight time along the slowing, F(T) = integral from T_first to T of
// dT' / (S beta) [m of c t], with dF/du = T / (S beta) at the nodes: the time in which the mean loss
// takes a particle from T0 to T1 is F(T0) - F(T1), so that a particle followed in time (a volume)
// slows by the same law, whatever the kick interval. Below the first node S beta goes as T, the
// energy falls by e every T_first / (S beta)(T_first) and F = that time ln(T / T_first): the law takes
// a particle to rest only asymptotically, while its residual range there is 2 T / S.
#pragma once

#include <functional>
#include <vector>

class RangeTable {
public:
  // loss(T) [MeV/m] > 0 for T > 0; T_floor [MeV]: an energy below which the loss goes as sqrt(T);
  // variance_rate(T) [MeV^2/m] >= 0, if given: the variance of the loss per unit path.
  RangeTable(double mass, double Q, const std::function<double(double)> &loss, double T_floor,
             const std::function<double(double)> &variance_rate = nullptr);

  double mass, Q;  // [MeV/c^2], [e] the species the table belongs to

  // Residual range [m] at the kinetic energy T [MeV] (T <= top()).
  double range(double T) const;
  // The kinetic energy [MeV] whose residual range is R [m] (0 <= R <= range(top())).
  double kinetic(double R) const;
  // Where T0 lies in the table (first() < T0 <= top()): its interval, the range there and the
  // range's slope in ln T, T0 / S(T0) to the interpolation's accuracy.
  struct Position {
    size_t k;
    double s;      // fraction of interval k
    double R;      // [m]
    double dR_du;  // [m]
  };
  Position at(double T0) const;
  // dR/d ln T [m] at the kinetic energy T [MeV] (first() < T <= top(), or below first(), where it
  // is R / 2): T / S(T) to the interpolation's accuracy.
  double slope(double T) const;
  // The kinetic energy [MeV] after a path L [m] from T0: that of the range R(T0) - L, found from
  // T0's interval down; 0 when the range is not longer than L (the particle stops).
  double after(double T0, double L) const;
  double after(const Position &from, double L) const;
  // The variance [MeV^2] at the end of a path along which the mean loss takes the kinetic energy
  // from T0 to T1 [MeV] (T1 < T0 <= top()), of the loss's fluctuations gathered along it and
  // carried by the slowing to its end; NaN without a variance rate.
  double carried_variance(double T0, double T1) const;
  // The variance [m^2] of the residual range gathered along the slowing from T0 down to T1 [MeV]
  // (T1 < T0 <= top()): G(T0) - G(T1), the deficit carried to the end counted in path instead of
  // energy (Bohr's range straggling over that part of the path). Below the first node (and for
  // T1 <= 0, to rest) it counts down to the first node only: with Bohr's rate, constant there, and
  // S ~ sqrt(T) the integral grows without bound, but what lies below that node is a few
  // micrometres of the path. NaN without a variance rate.
  double range_variance(double T0, double T1) const;
  // The same in two parts, for a caller that asks for many T1 from one T0: the integral at T0
  // [m^2] (counted from the first node, where range_variance's count begins), then
  // range_variance(T0, T1) from it. NaN without a variance rate.
  double variance_integral(double T0) const;
  double range_variance_from(double G0, double T1) const;
  // Flight time [m] (c t) along the slowing from the first node up to the kinetic energy T [MeV]
  // (T <= top(); negative below the first node).
  double flight(double T) const;
  // The kinetic energy [MeV] reached after the flight time ct [m] from T0 (first() < T0 <= top()),
  // that of the flight F(T0) - ct; 0 when that is not above the first node's (F(T0) <= ct).
  double after_flight(double T0, double ct) const;
  // The lowest kinetic energy of the table [MeV] (below it the loss goes as sqrt(T)).
  double first() const { return T_first; }
  // The highest kinetic energy of the table [MeV].
  double top() const { return T_top; }

private:
  double u_first = 0.0;             // ln T of node 0
  double T_first = 0.0, R_first = 0.0;
  double T_top = 0.0;
  std::vector<double> R;            // [m] residual range at the nodes
  std::vector<double> dR_du;        // [m] T / S at the nodes
  std::vector<double> G;            // [m^2] G of the carried variance at the nodes (G[0] = 0)
  std::vector<double> dG_du;        // [m^2] T w / S^3 at the nodes
  std::vector<double> F;            // [m] flight time from the first node (F[0] = 0)
  std::vector<double> dF_du;        // [m] T / (S beta) at the nodes

  double hermite(size_t k, double s) const;        // R at u_k + s h
  double hermite_slope(size_t k, double s) const;  // dR/ds there
  double G_at(double T) const;                     // G at the kinetic energy T [MeV] (T <= top())
  double loss_at(double T) const;                  // [MeV/m] S from the range's slope, T / (dR/du)
  // ln T [MeV] of the range R in interval k (R[k] <= R <= R[k + 1]), by Newton's method from the chord.
  double u_in(size_t k, double range_left) const { return u_of(R, dR_du, k, range_left); }
  // ln T [MeV] where the tabulated increasing function (values v, slopes dv in ln T) takes the
  // value `target` in interval k (v[k] <= target <= v[k + 1]), by Newton's method from the chord.
  double u_of(const std::vector<double> &v, const std::vector<double> &dv, size_t k, double target) const;
};
