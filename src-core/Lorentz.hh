// Lorentz transformations. Velocities are in units of c; four-vectors are (time-like, x, y, z),
// for example (c t, x, y, z) or (E, px, py, pz) in consistent units. No argument is checked:
// |beta| >= 1 gives infinities or NaN.
#pragma once

#include "StaticVector.hh"

class FourVector {
  double v[4] = {0.0, 0.0, 0.0, 0.0};  // (time-like, x, y, z)
public:
  FourVector() = default;
  FourVector(double t, double x, double y, double z) : v{t, x, y, z} {}
  FourVector(double t, StaticVector<3> const &r) : v{t, r[0], r[1], r[2]} {}
  explicit FourVector(StaticVector<4> const &a) : v{a[0], a[1], a[2], a[3]} {}
  double &operator[](size_t i) { return v[i]; }
  const double &operator[](size_t i) const { return v[i]; }
  double &operator()(size_t i) { return v[i]; }
  const double &operator()(size_t i) const { return v[i]; }
  StaticVector<3> spatial() const { return StaticVector<3>(v[1], v[2], v[3]); }
  StaticVector<4> to_static() const { return StaticVector<4>(v[0], v[1], v[2], v[3]); }
  // Minkowski square t^2 - |r|^2.
  double invariant() const { return v[0] * v[0] - v[1] * v[1] - v[2] * v[2] - v[3] * v[3]; }
};

using LorentzMatrix = StaticMatrix<4, 4>;

namespace Quolvar {
  // Lab velocity of a body moving with w in a frame that moves with u:
  // (u + w/gamma + gamma/(1+gamma) (u.w) u) / (1 + u.w), gamma of u; w when u = 0.
  StaticVector<3> relativistic_velocity_addition(StaticVector<3> const &u, StaticVector<3> const &w);
  // X seen from a frame moving with beta: t' = gamma (t - beta.r),
  // r' = r + (gamma - 1)(beta.r) beta / beta^2 - gamma t beta; X unchanged when beta = 0.
  FourVector lorentz_boost(StaticVector<3> const &beta, FourVector const &X);
  StaticVector<4> lorentz_boost(StaticVector<3> const &beta, StaticVector<4> const &X);
  // The 4 x 4 row-major matrix of the same boost, rows and columns (time-like, x, y, z).
  LorentzMatrix lorentz_boost_matrix(StaticVector<3> const &beta);
  // gamma = 1/sqrt(1 - beta.beta) with 1 - beta.beta formed without cancellation: as many digits
  // as beta holds of 1 - |beta| (where a momentum is at hand, E/m keeps them all).
  double lorentz_gamma(StaticVector<3> const &beta);
  // The component along n of a four-momentum (E, P = P_par n + P_perp) of mass m seen from the frame
  // moving along n with four-velocity b (gamma = sqrt(1 + b^2)): gamma P_par - b E, written for
  // P_par > 0, where the two terms would cancel, as
  //   ((P_par - b m)(P_par + b m) - b^2 P_perp^2) / (gamma P_par + b E)
  // (E^2 = m^2 + P^2). P_perp2 = P_perp.P_perp. For a four-velocity, m = 1 and E = its gamma.
  inline double boosted_parallel(double P_par, double P_perp2, double E, double m, double b, double gamma)
  {
    if (P_par > 0.0)
      return ((P_par - b * m) * (P_par + b * m) - b * b * P_perp2) / (gamma * P_par + b * E);
    return gamma * P_par - b * E;
  }
}
