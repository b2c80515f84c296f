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

/// Sector dipole with optional gradient (combined-function magnet), pole-face angles and fringe fields; angles in rad (the accessors ending in d use degrees).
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
  StaticVector<3> frame_field(double x, double y) const;
  void thin_bend_spin(Particle &p, double xp0, double yp0, double turn) const;

public:
  // L [m], angle [rad], P_over_Q [MeV/c per e], E1, E2 [rad], K1 [1/m^2].
  /// Sector bend of arc length L [m], bending angle [rad], reference rigidity P_over_Q [MeV/c per e] (NaN: set by automatic phasing), pole-face angles E1, E2 [rad] and gradient K1 [1/m^2].
  SBend(double L = 0.0, double angle = 0.0, double P_over_Q = 0.0, double E1 = 0.0, double E2 = 0.0,
        double K1 = 0.0);

  void track0_initialize(Bunch6d &bunch, bool backward) override;
  void track0_finalize(Bunch6d &bunch, bool backward) override;
  using Element::track0_finalize;
  using Element::track0_initialize;
  void track0(Particle &p, int a, int b, int N, unsigned long thread) const override;
#ifndef SWIG
  void track_particle(Particle &p, int N, bool backward, unsigned long thread) const override;  // faces included
  // A thin bend turns the direction on its plane: in a volume, its map read in its entrance frame.
  bool has_thin_map() const override { return length == 0.0 && angle != 0.0; }
  void thin_map(Particle &p, bool backward) const override;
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
#ifndef SWIG
  // The arc's frame at r [mm] of the entrance frame (Element::path_frame_at): turned about the
  // centre of curvature to the point's angle, the entrance frame before the entrance face, the
  // exit frame set back by the arc's length past the exit face.
  bool has_curved_path() const override { return angle != 0.0 && length != 0.0; }
  double path_curvature() const override { return has_curved_path() ? h : 0.0; }  // [1/m]
  Frame path_frame_at(const Vector3d &r) const override;
  Vector3d path_point_at(double s) const override;
#endif

  /// Entrance face frame (the origin: origin [mm], no rotation).
  Frame get_s0() const { return Frame(); }
  /// Exit face frame relative to the entrance (origin [mm], rotation).
  Frame get_s1() const { return exit_frame; }

  /// Entrance pole-face angle [rad].
  double get_E1() const { return E1; }
  /// Exit pole-face angle [rad].
  double get_E2() const { return E2; }
  /// Entrance pole-face angle [deg].
  double get_E1d() const;
  /// Exit pole-face angle [deg].
  double get_E2d() const;
  /// Sets the entrance pole-face angle [rad].
  void set_E1(double e);
  /// Sets the exit pole-face angle [rad].
  void set_E2(double e);
  /// Sets the entrance pole-face angle [deg].
  void set_E1d(double d);
  /// Sets the exit pole-face angle [deg].
  void set_E2d(double d);
  /// Curvature of the reference orbit, angle/L [1/m].
  double get_h() const { return h; }
  /// Sets the curvature of the reference orbit [1/m] (the angle follows).
  void set_h(double h_);
  /// Bending radius 1/h [m].
  double get_rho() const { return 1.0 / h; }  // [m]
  /// Normalised dipole strength K0 [1/m].
  double get_K0() const { return K0; }
  /// Sets the normalised dipole strength K0 [1/m].
  void set_K0(double k);
  /// Normalised gradient K1 [1/m^2] (> 0 focuses in x).
  double get_K1() const { return K1; }
  /// Sets the normalised gradient K1 [1/m^2].
  void set_K1(double k);
  /// Integrated normalised gradient K1 L [1/m].
  double get_K1L() const { return K1L; }
  /// Sets the integrated normalised gradient K1 L [1/m].
  void set_K1L(double k);
  /// Field gradient [T/m].
  double get_gradient() const;  // [T/m]
  /// Sets the field gradient [T/m].
  void set_gradient(double G);  // [T/m]
  /// Half gap of the poles [m], for the fringe field.
  double get_hgap() const { return hgap; }  // [m]
  /// Sets the half gap of the poles [m].
  void set_hgap(double g) { hgap = g; }
  /// Fringe-field integral [1].
  double get_fint() const { return fint; }
  /// Sets the fringe-field integral [1].
  void set_fint(double f) { fint = f; }
  /// Bending angle of the reference orbit [rad].
  double get_angle() const { return angle; }
  /// Sets the bending angle [rad].
  void set_angle(double a);
  /// Bending angle of the reference orbit [deg].
  double get_angled() const;
  /// Sets the bending angle [deg].
  void set_angled(double d);
  /// Sets the arc length L [m]; h, K1L and the other settings unchanged.
  void set_length(double L);  // h, K1L and the rest unchanged; a length that is not finite is refused
  /// Reference magnetic rigidity [T m].
  double get_Brho() const;      // [T m]
  /// Sets the reference magnetic rigidity [T m].
  void set_Brho(double b);      // [T m]
  /// Dipole field [T].
  double get_Bfield() const;    // [T]
  /// Sets the dipole field [T].
  void set_Bfield(double B);    // [T]
  /// Reference rigidity P/Q [MeV/c per e].
  double get_P_over_Q() const { return P_over_Q; }
  /// Sets the reference rigidity P/Q [MeV/c per e].
  void set_P_over_Q(double p);  // NaN: to be phased; an infinite rigidity is refused
};

// The sector bend equivalent to a rectangular bend of straight length L [m] and angle [rad]: arc
// length L / sinc(angle/2), pole faces E1 + angle/2 and E2 + angle/2.
/// Sector bend equivalent to a rectangular bend of straight length L [m] and angle [rad]: arc length L / sinc(angle/2), pole faces E1 + angle/2 and E2 + angle/2 [rad]; P_over_Q [MeV/c per e].
SBend RBend(double L, double angle, double P_over_Q, double E1 = 0.0, double E2 = 0.0);
