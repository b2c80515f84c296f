// Time-independent magnetic field given by its longitudinal component on the axis, Bz(z),
// sampled at equal steps. Off the axis the field of a cylindrically symmetric static field
// follows from the paraxial expansion (div B = 0, curl B = 0 to third order in r):
//   Bz(r, z) = B0 - B0'' r^2/4,    Br(r, z) = -B0' r/2 + B0''' r^3/16,
// with B0 and its z-derivatives taken from the samples (linear instance: value and slope only;
// cubic instance: B0 and B0' from the cubic B-spline through the samples, B0'' and B0''' from a
// second cubic spline through that spline's second derivative at the nodes, both splines running
// on past the map's ends through cubic extrapolations of the end samples so that a field that does
// not vanish there keeps its B0'' and B0''' up to the ends). The cubic's own B0''' is constant
// between nodes and jumps at each: Br would jump at every node off the axis; through the second
// spline Br is continuous with its first derivative and Bz with its second.
// A uniform static field is added inside the element. No electric field (NaN
// where Bz is NaN, off the axis).
//
// Node i lies at map coordinate i hz; the element covers the window [z0, z1] of map
// coordinates. Lengths are given and read in m and kept in mm.
#pragma once

#include <memory>

#include "GenericField.hh"
#include "Meshes.hh"
#include "StaticMapChecks.hh"

template <class MESH>
class Static_Magnetic_FieldMap_1d : public GenericField {
  Mesh1d Bz_input;  // [T] the samples given to the constructor, the source of every smoothing
  MESH Bz;          // [T] working samples: Bz_input, or its smoothed form
  MESH Bz_spline;   // [T] what the queries read: Bz (linear), or the control values of the spline
                    // through it that runs on past its ends (cubic)
  double spline_offset = 0.0;  // [nodes] index in Bz_spline of the first working sample
  MESH Bz2_spline;  // [T per node^2] cubic instance: control values of the cubic spline through
                    // Bz_spline's second derivative at the sample nodes (the off-axis terms' source)
  double spline2_offset = 0.0;  // [nodes] index in Bz2_spline of the first sample node
  double hz = 0.0;  // [mm] node spacing
  double z0 = 0.0;  // [mm] map coordinate of the entrance
  double z1 = 0.0;  // [mm] map coordinate of the exit
  StaticVector<3> static_Bfield;  // [T]

  bool smooth_samples(double s);  // Bz from Bz_input, smoothed as set_smooth says; false: refused
  void interpolate_samples();     // Bz_spline from Bz, after every change of Bz

public:
  // Bz [T] samples at z = i hz; hz [m]; length [m], negative: up to the last node. An empty
  // table, a spacing that is not positive and finite and a length that is not finite are refused
  // (std::invalid_argument).
  Static_Magnetic_FieldMap_1d(const Mesh1d &Bz, double hz, double length = -1.0);
  // Placeholder: 4 zero samples, zero spacing and length.
  Static_Magnetic_FieldMap_1d();

  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  double get_length() const override { return (z1 - z0) / mm_per_m; }  // [m]
  void set_length(double L) override;                                  // [m]; negative: last node
  // x, y [mm], z [mm from the entrance], t ignored -> (E [V/m], B [T]).
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using Element::get_field;

  // Rebuilds the working samples from the constructor's, s in nodes: s > 0 convolves them with
  // the unit-sum Gaussian exp(-(k/s)^2), the field taken as zero beyond both ends; s < 0 applies
  // int(-s) passes of neighbour averaging (end samples kept); s = 0 or NaN restores them. A pass
  // count beyond a 32-bit int is refused with an error line, the samples unchanged.
  void set_smooth(double s);

  double get_hz() const { return hz / mm_per_m; }  // [m]
  double get_z0() const { return z0 / mm_per_m; }
  double get_z1() const { return z1 / mm_per_m; }
  double get_nz() const { return double(Bz.n); }
  // [m], positive and finite (otherwise refused with an error line); nothing else changes
  void set_hz(double h)
  {
    if (StaticMaps::spacing_accepted(h, "Static_Magnetic_FieldMap_1d::set_hz()"))
      hz = mm_per_m * h;
  }
  void set_z0(double v) { z0 = mm_per_m * v; }  // [m]; z1 stays, so the length changes
  void set_z1(double v) { z1 = mm_per_m * v; }
  const StaticVector<3> &get_static_Bfield() const { return static_Bfield; }  // [T]
  void set_static_Bfield(double Bx, double By, double Bz_) { static_Bfield = StaticVector<3>(Bx, By, Bz_); }
};

typedef Static_Magnetic_FieldMap_1d<Mesh1d_LINT> Static_Magnetic_FieldMap_1d_LINT;
typedef Static_Magnetic_FieldMap_1d<Mesh1d_CINT> Static_Magnetic_FieldMap_1d_CINT;
