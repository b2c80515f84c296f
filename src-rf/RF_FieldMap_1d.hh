// RF element given by the phasor of the longitudinal electric field on the axis, Ez(z) [V/m],
// sampled at equal steps hz. Off the axis E and B follow from the paraxial expansion of a
// cylindrically symmetric TM field to second order in r (k = omega, derivatives along z):
//   Ez = E0 (1 - k^2 r^2/4) - E0'' r^2/4
//   Er = r [E0' (k^2 r^2/16 - 1/2) + E0''' r^2/16]
//   Btheta = (i k r / c) [E0 (1/2 - k^2 r^2/16) - E0'' r^2/16]
// all times sqrt(P_actual/P_map) e^{i(phi + direction omega (t - t0))}; the real part is the field.
// The linear instance (TMesh1d_LINT) has a piecewise constant first derivative and takes the
// second and third from the second differences of the samples; the cubic instance
// (TMesh1d_CINT) takes E0 and E0' from the cubic spline through the samples (fourth order in the
// node spacing for the field) and E0'', E0''' from a second cubic spline through that spline's
// second derivative at the nodes: the cubic's own E0''' is constant between nodes and jumps at
// each, so Er would jump at every node off the axis and a fixed-step integrator would lose two
// orders there; through the second spline Er is continuous with its first derivative. That spline runs on through cubic extrapolations of the end samples
// before it ends: a natural spline ending at the map's ends would force E0'' = 0 there, and a field
// that does not vanish at an end (a hard-edged structure) would get from its first and last
// intervals an E0''' of order E0 k^2 / hz, a radial field that grows as the map is refined and
// jumps at the nodes next to the ends.
#pragma once

#include <complex>

#include "Meshes.hh"
#include "RF_FieldMapBase.hh"

template <class MESH>
class RF_FieldMap_1d : public RF_FieldMapBase {
protected:
  ComplexMesh1d Ez_input;  // [V/m] the samples as given; the source of every smoothing
  MESH Ez;                 // [V/m] working samples: Ez_input, or its smoothed form
  MESH Ez_spline;          // [V/m] what the queries read: the control values whose cubic spline
                           // passes through the working samples (the samples themselves when linear)
  double spline_offset = 0.0;  // [nodes] index in Ez_spline of the first working sample
  MESH Ez2_spline;         // [V/m per node^2] cubic instance: control values of the cubic spline through
                           // Ez_spline's second derivative at the sample nodes (the off-axis terms' source)
  double spline2_offset = 0.0;  // [nodes] index in Ez2_spline of the first sample node
  double hz = 0.0;         // [mm] node spacing
  double z0 = 0.0;         // [mm] map coordinate of the element's entrance
  double z1 = 0.0;         // [mm] map coordinate of the element's exit

  void update_spline();  // after every change of the working samples
  static void check_direction(const char *who, double d);  // +1 or -1, else std::invalid_argument
  void smooth_samples(double s);
  void linear_higher_derivatives(double u, std::complex<double> &E2, std::complex<double> &E3) const;
  void higher_derivatives(double u, std::complex<double> &E2, std::complex<double> &E3) const;
  // The map's own field query (non-virtual, for classes built on it, which give their own name
  // for the unset-t0 warning).
  ComplexField map_field_complex(double x, double y, double z, double t, const char *class_name = "RF_FieldMap_1d") const;
  // map_field_complex's real field at the points (x[k], y[k], z) at the times t[k], the spline read
  // once at z (GenericField::get_field_at_z).
  void map_field_at_z(double z, size_t n, const double *x, const double *y, const double *t, double *Ex, double *Ey,
                      double *Ez, double *Bx, double *By, double *Bz, const char *class_name = "RF_FieldMap_1d") const;
  void get_field_at_z(double z, size_t n, const double *x, const double *y, const double *t, double *Ex, double *Ey,
                      double *Ez, double *Bx, double *By, double *Bz) const override;

public:
  /// On-axis RF map: Ez samples [V/m] (complex phasors) at z = i hz; hz [m]; length [m] (negative: up to the last node); frequency [Hz]; direction +1 or -1, the sign of omega t in the phase e^{i(phi + direction omega (t - t0))} (any other value raises ValueError); P_map, P_actual (any power unit: the field scales as sqrt(P_actual/P_map)). RF_FieldMap_1d reads the samples with linear interpolation, RF_FieldMap_1d_CINT with a cubic spline.
  RF_FieldMap_1d(const ComplexMesh1d &Ez, double hz, double length, double frequency, double direction,
                 double P_map = 1.0, double P_actual = 1.0);
  RF_FieldMap_1d();
  /// Sets the sign of omega t in the phase: +1 or -1 (any other value raises ValueError). For a map whose samples share one phase (a standing wave) both give the same motion at phases of opposite sign; for a travelling wave (samples whose phase runs along z) the sign decides which way the wave moves.
  void set_direction(double d);

  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  double get_length() const override { return (z1 - z0) / mm_per_m; }  // [m]
  void set_length(double L) override;                                // [m]; negative: to the last node
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using RF_Field::get_field;
  ComplexField get_field_complex(double x, double y, double z, double t) const override;

  // Geometry at the interface in m, kept in mm.
  double get_hz() const { return hz / mm_per_m; }
  double get_z0() const { return z0 / mm_per_m; }
  double get_z1() const { return z1 / mm_per_m; }
  double get_nz() const { return double(Ez.n); }
  void set_hz(double h) { hz = mm_per_m * h; }  // nothing else changes
  void set_z0(double z) { z0 = mm_per_m * z; }  // z1 stays: the length changes
  void set_z1(double z) { z1 = mm_per_m * z; }
  const MESH &get_Ez() const { return Ez; }
  // Rebuilds the working samples from the constructor's: s > 0 convolves them with the unit-sum
  // Gaussian exp(-(k/s)^2) (k in nodes, samples mirrored at both ends); s < 0 applies
  // trunc(-s) passes of neighbour averaging (ends kept); s = 0 or NaN restores them.
  void set_smooth(double s);
};

typedef RF_FieldMap_1d<ComplexMesh1d_LINT> RF_FieldMap_1d_LINT;
typedef RF_FieldMap_1d<ComplexMesh1d_CINT> RF_FieldMap_1d_CINT;
