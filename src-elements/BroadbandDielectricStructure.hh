// Broadband dielectric structure: a field given directly in time as N slices, each holding E and
// B on one common 3-D Cartesian grid. A query interpolates trilinearly in space within the two
// slices that bracket the time and linearly between them, scales by sqrt(P_actual / P_map) and
// adds uniform static fields. Outside the time window the field is NaN (a particle there is
// lost); outside the grid box it is zero. Particles are carried through it by the generic field
// integration.
#pragma once

#include <vector>

#include "GenericField.hh"
#include "StaticFields.hh"
#include "Meshes.hh"

class BroadbandDielectricStructure : public GenericField, public StaticFields {
public:
  // One time slice; node (i, j, k) at x0 + i hx, y0 + j hy and element z = k hz - z0. Each mesh
  // is read with its own node counts.
  struct FIELD_SLICE {
    Mesh3d_LINT Ex, Ey, Ez;  // [V/m]
    Mesh3d_LINT Bx, By, Bz;  // [T]
  };

private:
  double x0, y0;      // [mm] first grid node
  double hx, hy, hz;  // [mm] node spacings
  double z0 = 0.0;    // [mm] grid z of the entrance
  double z1;          // [mm] grid z of the exit
  double t0, t1;      // [mm/c] times of the first and last slice
  double dt = 0.0;    // [mm/c] slice interval of the time interpolation
  double P_map, P_actual;  // power of the slices and driving power (any one unit)
  std::vector<FIELD_SLICE> slices;
  double field_scale;  // sqrt(P_actual / P_map)
  std::vector<double> slice_times;  // [mm/c]

public:
  // x0, y0, hx, hy, hz, z1 [m]; t0, t1 [mm/c]; N slices (at least 1)
  BroadbandDielectricStructure(double x0, double y0, double hx, double hy, double hz, double z1, double t0, double t1,
                               size_t N, double P_map = 1, double P_actual = 1);

  // Sets the number of slices (at least 1; fewer is refused with an error line), keeping the
  // existing ones, and recomputes the slice times, dt and the step count.
  void resize(size_t N);
  void set_field_n(size_t n, const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez, const Mesh3d &Bx,
                   const Mesh3d &By, const Mesh3d &Bz);

  // x, y, z [mm] (z from the entrance), t [mm/c] -> (E [V/m], B [T])
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using Element::get_field;
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  double get_length() const override { return (z1 - z0) / mm_per_m; }  // [m]
  // L [m]; L < 0 spans the grid from its first to its last node plane; otherwise z1 = z0 + L,
  // never beyond the last node plane
  void set_length(double L) override;

  double get_x0() const { return x0 / mm_per_m; }  // [m]
  double get_y0() const { return y0 / mm_per_m; }
  double get_z0() const { return z0 / mm_per_m; }
  double get_z1() const { return z1 / mm_per_m; }
  double get_hx() const { return hx / mm_per_m; }
  double get_hy() const { return hy / mm_per_m; }
  double get_hz() const { return hz / mm_per_m; }
  void set_x0(double v) { x0 = v * mm_per_m; }  // [m]
  void set_y0(double v) { y0 = v * mm_per_m; }
  void set_z0(double v) { z0 = v * mm_per_m; }
  void set_z1(double v) { z1 = v * mm_per_m; }
  void set_hx(double v) { hx = v * mm_per_m; }
  void set_hy(double v) { hy = v * mm_per_m; }
  void set_hz(double v) { hz = v * mm_per_m; }
  double get_t0() const { return t0; }  // [mm/c]
  double get_t1() const { return t1; }
  double get_dt() const { return dt; }
  void set_t0(double t) { t0 = t; }
  void set_dt(double t) { dt = t; }
  double get_P_map() const { return P_map; }
  double get_P_actual() const { return P_actual; }
  void set_P_map(double P);
  void set_P_actual(double P);
  size_t get_n_slices() const { return slices.size(); }
  const std::vector<double> &get_slice_times() const { return slice_times; }
};
