// Undulator: a planar periodic magnet given by its period, deflection parameter K and number of
// periods. Its field is minus the gradient of the harmonic scalar potential
//   Phi(X, Y, Z) = -B cos(k Z) f(X) g(Y)   [T m],
// f(X) = cosh(kx X) (kx = sqrt(p) real) or cos(|kx| X) (p < 0), and g(Y) = sinh(ky Y)/ky or
// sin(|ky| Y)/|ky| with ky = sqrt(k^2 - p), so that f'' g + f g'' - k^2 f g = 0 for either sign of
// p (divergence-free field); g(Y) = Y when k^2 = p. Particles are carried through it by the
// generic field integration.
#pragma once

#include <complex>

#include "GenericField.hh"
#include "StaticFields.hh"

class Undulator : public GenericField, public StaticFields {
  std::complex<double> kx;  // [1/m] sqrt(p): real or imaginary
  std::complex<double> ky;  // [1/m] sqrt(k^2 - p): real or imaginary
  double k = 0.0;           // [1/m] 2 pi / lambda
  double B = 0.0;           // [T] peak field

public:
  // lambda [m] period, K deflection parameter, periods (may be fractional), p [1/m^2]
  Undulator(double lambda, double K, double periods, double p = 0);

  // x, y, z [mm] (z from 0 at the entrance), t [mm/c] unused -> (E [V/m], B [T])
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using Element::get_field;
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }

  double get_B() const { return B; }  // [T]
  void set_B(double B_) { B = B_; }
  std::complex<double> get_kx() const { return kx; }  // [1/m]
  std::complex<double> get_ky() const { return ky; }  // [1/m]
  double get_k() const { return k; }                  // [1/m]
};
