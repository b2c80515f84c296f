// Time-independent, cylindrically symmetric magnetic field given as Br(r, z) and Bz(r, z)
// sampled on a regular (z, r) grid (first index along z, second along r, node j = 0 on the
// axis), interpolated bilinearly (TMesh2d_LINT) or by the bicubic B-spline through the samples
// (TMesh2d_CINT, whose mesh holds the spline's control values). A uniform static field is added
// inside the element. No electric field (NaN where Bz is NaN, off the axis).
//
// Node (i, j) lies at map coordinate i hz and radius j hr; the element covers the window
// [z0, z1] of map coordinates. Lengths are given and read in m and kept in mm.
#pragma once

#include <memory>

#include "GenericField.hh"
#include "Meshes.hh"
#include "StaticMapChecks.hh"

template <class MESH>
class Static_Magnetic_FieldMap_2d : public GenericField {
  MESH Bfield;      // [T] (Bz, Br) at node (i along z, j along r)
  double hr = 0.0;  // [mm] radial spacing
  double hz = 0.0;  // [mm] longitudinal spacing
  double z0 = 0.0;  // [mm] map coordinate of the entrance
  double z1 = 0.0;  // [mm] map coordinate of the exit
  StaticVector<3> static_Bfield;  // [T]

public:
  // Br, Bz [T] of one shape (Nz, Nr), rows along z; hr, hz [m]; length [m], negative: up to
  // the last node. Meshes of different shapes, spacings that are not positive and
  // finite and a length that is not finite are refused (std::invalid_argument).
  Static_Magnetic_FieldMap_2d(const Mesh2d &Br, const Mesh2d &Bz, double hr, double hz, double length = -1.0);
  // Placeholder: 4 x 4 zero samples, zero spacings and length.
  Static_Magnetic_FieldMap_2d();

  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  double get_length() const override { return (z1 - z0) / mm_per_m; }  // [m]
  void set_length(double L) override;                                  // [m]; negative: last node
  // x, y [mm], z [mm from the entrance], t ignored -> (E [V/m], B [T]).
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using Element::get_field;

  double get_hr() const { return hr / mm_per_m; }  // [m]
  double get_hz() const { return hz / mm_per_m; }
  double get_z0() const { return z0 / mm_per_m; }
  double get_z1() const { return z1 / mm_per_m; }
  double get_nz() const { return double(Bfield.nx); }
  double get_nr() const { return double(Bfield.ny); }
  // [m], positive and finite (otherwise refused with an error line); nothing else changes
  void set_hr(double h)
  {
    if (StaticMaps::spacing_accepted(h, "Static_Magnetic_FieldMap_2d::set_hr()"))
      hr = mm_per_m * h;
  }
  void set_hz(double h)
  {
    if (StaticMaps::spacing_accepted(h, "Static_Magnetic_FieldMap_2d::set_hz()"))
      hz = mm_per_m * h;
  }
  void set_z0(double v) { z0 = mm_per_m * v; }
  void set_z1(double v) { z1 = mm_per_m * v; }
  const StaticVector<3> &get_static_Bfield() const { return static_Bfield; }  // [T]
  void set_static_Bfield(double Bx, double By, double Bz) { static_Bfield = StaticVector<3>(Bx, By, Bz); }
};

typedef Static_Magnetic_FieldMap_2d<TMesh2d_LINT<StaticVector<2>>> Static_Magnetic_FieldMap_2d_LINT;
typedef Static_Magnetic_FieldMap_2d<TMesh2d_CINT<StaticVector<2>>> Static_Magnetic_FieldMap_2d_CINT;
