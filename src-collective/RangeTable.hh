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
#pragma once

#include <functional>
#include <vector>

class RangeTable {
public:
  // loss(T) [MeV/m] > 0 for T > 0; T_floor [MeV]: an energy below which the loss goes as sqrt(T).
  RangeTable(double mass, double Q, const std::function<double(double)> &loss, double T_floor);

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

  double hermite(size_t k, double s) const;        // R at u_k + s h
  double hermite_slope(size_t k, double s) const;  // dR/ds there
  // ln T [MeV] of the range R in interval k (R[k] <= R <= R[k + 1]), by Newton's method from the chord.
  double u_in(size_t k, double range_left) const;
};
