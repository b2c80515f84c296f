// Toroidal harmonics: a magnetic field given by the expansion of its scalar potential in
// toroidal coordinates (eta, theta, phi) of focal distance a around the element's z axis,
//   Psi = sqrt(cosh eta - cos theta) sum_nm Q^m_(n-1/2)(cosh eta) A_nm(theta, phi) + M00 phi   [A],
// B = -mu0 grad Psi, with Q^m_nu the Legendre functions of the second kind (toroidal functions)
// and A_nm = Mcc cos(m phi) cos(n theta) + Mcs cos(m phi) sin(n theta)
//          + Msc sin(m phi) cos(n theta) + Mss sin(m phi) sin(n theta).
// Row n, column m of each matrix holds the coefficient [A] of degree n - 1/2 and order m; the
// sums run over the shape of Mcc, and entries missing from the other three matrices count as 0.
// The field is not confined to the element's length (Boundless).
#pragma once

#include "GenericField.hh"
#include "StaticFields.hh"
#include "MatrixNd.hh"

class ToroidalHarmonics : public GenericField, public StaticFields, public Boundless {
  double a = 0.0;                 // [mm] focal distance

public:
  double M00 = 0.0;  // [A] coefficient of the azimuthal term
  MatrixNd Mcc, Mcs, Msc, Mss;  // [A]

  // R, r [m]: major and minor radius of a torus that is a coordinate surface,
  // a = R sqrt(1 - (r/R)^2). |r| > |R| (no real focal distance) is refused with an error line
  // and leaves a = 0: the element then has only its static fields.
  ToroidalHarmonics(double R, double r);

  // x, y, z [mm], t [mm/c] unused -> (E [V/m], B [T])
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using Element::get_field;
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }

  double get_a() const { return a / mm_per_m; }  // [m]
  void set_Mcc(const MatrixNd &M) { Mcc = M; }
  void set_Mcs(const MatrixNd &M) { Mcs = M; }
  void set_Msc(const MatrixNd &M) { Msc = M; }
  void set_Mss(const MatrixNd &M) { Mss = M; }

  // Q^m_nu(cosh eta) from its hypergeometric representation; cosh_eta > 1
  static double toroidal_Q(int m, double nu, double cosh_eta, double tanh_eta);
};
