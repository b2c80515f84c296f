// Sector dipole with an optional superposed gradient (combined-function magnet). A pure dipole
// is crossed with its exact map (every particle on its helix); with a gradient, with a
// first-order map in the curvilinear frame of the reference orbit (exact dependence on each
// particle's rigidity, second-order path length). Hard-edge pole-face kicks with a fringe-field
// correction that focus at the particle's crossing angle, and spin precession. In a volume it supplies its full three-dimensional field in
// the Cartesian frame of its entrance. RBend builds the sector bend equivalent to a rectangular
// bend.
#pragma once

#include "Element.hh"
#include "Frame.hh"
#include "GenericField.hh"

class SBend : public Element, public Boundless {
  double length;    // [m]
  double angle;     // [rad] bending angle of the reference orbit
  double h;         // [1/m] curvature angle / L; 0 when L = 0
  double rho;       // [mm] bending radius 1000 / h (signed; infinite when h = 0)
  double K0;        // [1/m] normalised dipole strength
  double K1;        // [1/m^2] normalised gradient; > 0 focuses in x
  double E1, E2;    // [rad] entrance and exit pole-face angles
  double tan_E1, tan_E2, cos_E1, sin_E1, cos_E2, sin_E2;
  double P_over_Q;  // [MeV/c per e] reference rigidity; NaN: to be phased
  double K1L;       // [1/m]
  double hgap = 0.0;  // [m] half gap
  double fint = 0.0;  // fringe-field integral
  Frame exit_frame;   // exit face relative to the entrance (origin [mm])

  // Exact body map of a pure dipole (no gradient) for particle curvature w [1/m].
  void exact_dipole_steps(Particle &p, int a, int b, int N, double w) const;

public:
  // L [m], angle [rad], P_over_Q [MeV/c per e], E1, E2 [rad], K1 [1/m^2].
  SBend(double L = 0.0, double angle = 0.0, double P_over_Q = 0.0, double E1 = 0.0, double E2 = 0.0,
        double K1 = 0.0);

  void track0_initialize(Bunch6d &bunch, bool backward) override;
  void track0_finalize(Bunch6d &bunch, bool backward) override;
  using Element::track0_finalize;
  using Element::track0_initialize;
  void track0(Particle &p, int a, int b, int N, unsigned long thread) const override;
#ifndef SWIG
  void track_particle(Particle &p, int N, bool backward, unsigned long thread) const override;  // faces included
  bool has_column_map() const override;  // an SBend itself, not a derived class
  void track_columns(ParticleColumns &c, int N, bool backward) const override;
  unsigned column_map_keeps() const override;
#endif
  void accept_(Visitor &v) override { v.visit(this); }
  void accept_(ConstVisitor &v) const override { v.visit(this); }
  bool needs_autophase() const override;
  void autophase(const Particle &reference) override;
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  double get_length() const override { return length; }  // [m]
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using Element::get_field;

  Frame get_s0() const { return Frame(); }
  Frame get_s1() const { return exit_frame; }

  double get_E1() const { return E1; }
  double get_E2() const { return E2; }
  double get_E1d() const;
  double get_E2d() const;
  void set_E1(double e);
  void set_E2(double e);
  void set_E1d(double d);
  void set_E2d(double d);
  double get_h() const { return h; }
  void set_h(double h_);
  double get_rho() const { return 1.0 / h; }  // [m]
  double get_K0() const { return K0; }
  void set_K0(double k);
  double get_K1() const { return K1; }
  void set_K1(double k);
  double get_K1L() const { return K1L; }
  void set_K1L(double k);
  double get_gradient() const;  // [T/m]
  void set_gradient(double G);  // [T/m]
  double get_hgap() const { return hgap; }  // [m]
  void set_hgap(double g) { hgap = g; }
  double get_fint() const { return fint; }
  void set_fint(double f) { fint = f; }
  double get_angle() const { return angle; }
  void set_angle(double a);
  double get_angled() const;
  void set_angled(double d);
  void set_length(double L) { length = L; }  // h, K1L and the rest unchanged
  double get_Brho() const;      // [T m]
  void set_Brho(double b);      // [T m]
  double get_Bfield() const;    // [T]
  void set_Bfield(double B);    // [T]
  double get_P_over_Q() const { return P_over_Q; }
  void set_P_over_Q(double p) { P_over_Q = p; }
};

// The sector bend equivalent to a rectangular bend of straight length L [m] and angle [rad]: arc
// length L / sinc(angle/2), pole faces E1 + angle/2 and E2 + angle/2.
SBend RBend(double L, double angle, double P_over_Q, double E1 = 0.0, double E2 = 0.0);
