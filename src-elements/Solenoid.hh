// Solenoid: the axial-field focusing magnet (focusing and rotation, time of flight, spin
// precession). The 3-D field that get_field reports is the field of a finite cylindrical current
// sheet, or of a winding of finite thickness modelled as n coaxial sheets, computed exactly with
// complete elliptic integrals and cached on an (r, z) map over one half of the magnet and a
// computed distance F beyond either end; farther out the field is the sheets' tail, from the
// on-axis profile. The field has no end (the class is Boundless): its integral along a line
// parallel to the axis inside the winding is B L. A solenoid of radius 0 (a hard edge) has the
// uniform field B between its faces (what get_field reports) and a delta-function radial field
// on each face (its face fields), and is crossed with the linear map of that field; one with a winding radius is tracked through the
// field get_field reports, its fringe included: the fringe beyond each end is taken as lying in
// the field-free space next to the solenoid (the particle is drifted back out of the field before
// the entrance fringe and integrated through it, and drifted back to the exit plane after the exit
// fringe), out to 100 outer radii, and beyond in closed form (the Larmor turn of the tail), so that
// the lattice follows the field a volume does: the solenoid's own, in free space.
#pragma once

#include <memory>
#include <utility>
#include <valarray>

#include "Element.hh"
#include "GenericField.hh"
#include "StaticVector.hh"
#include "TMesh2d.hh"

class Solenoid : public Element, public Boundless {
public:
  // Samples (Br, Bz) of a solenoid of unit nominal field [T/T]; node (i, j) at
  // r_i = 2 outer_R i / (Nr - 1), z_j = (L_mm/2 + F) j / (Nz - 1) from the centre.
  typedef TMesh2d_LINT<StaticVector<2>> FieldMap;

private:
  double length = 0.0;   // [m]
  double B = 0.0;        // [T] nominal field, mu0 times ampere-turns per unit length
  double F = 0.0;        // [mm] field extent beyond either end
  double inner_R = 0.0;  // [mm] inner radius of the winding
  double outer_R = 0.0;  // [mm] outer radius of the winding (= inner_R for a thin sheet)
  std::valarray<double> layer_radii;  // [mm] n_layers + 1 layer boundaries
  int n_layers = 1;
  // Immutable and shared between copies and between solenoids of the same geometry; it holds
  // the field of a unit nominal field and is scaled by B on lookup.
  std::shared_ptr<const FieldMap> field_map;
  size_t map_nr = 501;
  size_t map_nz = 1001;

  // Exact (Br, Bz) per unit nominal field at r >= 0 [mm], z [mm] from the centre.
  StaticVector<2> unit_field_exact(double r, double z) const;
  void refresh_map();
  // Whether a length and radii [m] describe a winding whose field can be computed: finite, not
  // negative, and each non-zero value within [1e-100, 1e100] m (beyond, the squares in
  // the elliptic-integral moduli underflow or overflow). Otherwise reports the values for `who` on
  // the error channel and returns false.
  static bool usable_geometry(const char *who, double L, double R_in, double R_out);
  // Tracking through the field that get_field reports (a winding of non-zero radius): the
  // Lorentz force integrated along z with fourth-order Runge-Kutta steps from z0 to z1 [mm]
  // (z1 < z0 backward); returns false when the particle turns back (Pz <= 0).
  bool field_step(Particle &p, double z0, double z1, double kappa, double E, bool spin) const;
  // Per-particle settings of a march through the field: Q c [MeV/c per (T mm)], energy [MeV],
  // spin tracked, and the step bounds: a fraction of the field's length scale, and the length
  // [mm] of a fixed cyclotron turn in the body field.
  struct FieldMarch {
    double kappa, E;
    bool spin;
    double per_scale, per_turn;
    bool check_aperture;
  };
  // RK4 steps from z_from to z_to [mm], each within the local bounds; false (S_lost set) when the
  // particle turns back.
  bool field_march(Particle &p, double z_from, double z_to, const FieldMarch &m) const;
  void track_through_field(Particle &p, int a, int b, int N) const;
  double fringe_reach() const;  // [mm] how far beyond either end the fringe is integrated
  // The on-axis tail beyond a distance zeta [mm] from an end: its field there [T] and its
  // integral from there to infinity [T m].
  struct Tail {
    double Bz, integral;
  };
  Tail tail_beyond(double zeta) const;
  // The tail beyond the reach in closed form: the Larmor turn of its field integral and the slope
  // of the field the particle leaves (outgoing) or enters; K_per_T [1/(T m)] = c / (2 P/Q), dir
  // the direction of tracking (+1 forward).
  void tail_rotation(Particle &p, const Tail &tail, double K_per_T, bool outgoing, int dir, bool spin) const;
  // The linear map of a solenoid without winding radius (or of no field) from step a to step b
  // of N, the edge fields of its hard ends included in its canonical slopes.
  void track_hard_edge_body(Particle &p, int a, int b, int N) const;
  // Constructors: a geometry that is not usable gives an element without field (B = 0) of length
  // L, or of length 0 when L itself is not usable.
  void refuse_geometry();

public:
  Solenoid();
  // L [m], B [T], R [m] radius of a thin sheet
  Solenoid(double L, double B = 0, double R = 0);
  // L [m], B [T], R_in and R_out [m] radii of a winding modelled as n coaxial sheets (n >= 1)
  Solenoid(double L, double B, double R_in, double R_out, int n);

  // Recomputes layer radii, aperture, field extent and field map from the geometry.
  void init();
  // Recomputes F, the map's reach beyond each end: where the on-axis field of a sheet at the
  // mean radius falls to 1e-4 of its central value.
  void set_F();

  // Exact field (Br, Bz) [T] at radius r >= 0 and axial position z [mm] from the centre.
  StaticVector<2> get_field_exact(double r, double z) const;
  // x, y, z [mm] (z from 0 at the entrance), t [mm/c] unused -> (E = 0 [V/m], B [T])
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using Element::get_field;
#ifndef SWIG
  // A hard edge (no winding radius): the delta-function radial field of each end, B_r = -(r/2) B
  // delta(z) at the entrance, the canonical momentum P + Q A kept across it.
  bool has_face_fields() const override { return outer_R == 0.0 && B != 0.0; }
  void face_fields(bool, double, double &Ez, double &Bz) const override { Ez = 0.0, Bz = B; }
#endif

  void track0(Particle &particle, int a, int b, int N, unsigned long thread) const override;
  void accept_(Visitor &v) override { v.visit(static_cast<Element *>(this)); }
  void accept_(ConstVisitor &v) const override { v.visit(static_cast<const Element *>(this)); }
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  double get_length() const override { return length; }  // [m]
  void set_length(double L);                              // [m]; refreshes F and the map

  double get_KS(double P_over_Q) const;         // [1/m]; P_over_Q [MeV/c per e]
  void set_KS(double KS, double P_over_Q);      // KS [1/m]
  double get_inner_R() const { return inner_R / mm_per_m; }  // [m]
  double get_outer_R() const { return outer_R / mm_per_m; }  // [m]
  void set_R(double R_in, double R_out);        // [m]
  void set_R(double R);                         // [m] thin sheet
  double get_max_current() const;               // [A] total ampere-turns
  void set_max_current(double I);               // [A]
  double get_current_density() const;           // [A per m of length per mm of thickness]
  void set_current_density(double J);
  double get_F() const { return F; }            // [mm]
  double get_B() const { return B; }            // [T]
  int get_n_layers() const { return n_layers; }
  const FieldMap &get_field_map() const { return *field_map; }
  // A node on a sheet's end circle, where the field is singular, takes the mean of its finite
  // neighbours along z (0 when it has none).
  static void mend_singular_nodes(FieldMap &map);
};
