// Time-independent three-dimensional electric field map. The field is a uniform part plus the
// negative gradient of an electric potential sampled on a regular mesh and interpolated by a
// tricubic B-spline, so its non-uniform part is curl-free and one mesh gives all three
// components:
//   E = static_Efield - grad(phi)    [V/m], phi [V], the gradient taken per mm times 1000.
// The map is built from the potential itself, or from sampled Ex, Ey, Ez, which set_Ex_Ey_Ez
// splits into their means and the potential of the remainder (the least-squares fit of its
// integrals along the mesh's edges, by cosine transforms). B is zero.
//
// Node (i, j, k) lies at x = x0 + i hx, y = y0 + j hy and map coordinate k hz; the element covers
// the window [z0, z1] of map coordinates. Geometry is given and read in m and kept in mm.
#pragma once

#include <memory>

#include "GenericField.hh"
#include "Meshes.hh"
#include "StaticMapChecks.hh"
#include "StaticMapGridAccess.hh"

class Static_Electric_FieldMap : public GenericField, public StaticMapGridAccess<Static_Electric_FieldMap> {
  TMesh3d_CINT<double, fftwAllocator<double>> Phi;  // [V] potential samples, FFTW-aligned
  StaticVector<3> static_Efield;                    // [V/m] uniform part

  friend class StaticMapGridAccess<Static_Electric_FieldMap>;
  static constexpr const char *map_name = "Static_Electric_FieldMap";
  const auto &node_mesh() const { return Phi; }

public:
  // Potential form: Phi [V] on the nodes; x0, y0 [m] position of node (0, 0, *); hx, hy, hz [m]
  // node spacings; length [m], negative: up to the last node plane. An empty mesh, spacings
  // that are not positive and finite, a position or length that is not finite are refused
  // (std::invalid_argument).
  Static_Electric_FieldMap(const Mesh3d &Phi = DefaultMesh3d, double x0 = 0.0, double y0 = 0.0, double hx = 1.0,
                           double hy = 1.0, double hz = 1.0, double length = -1.0);
  // Sample form: Ex, Ey, Ez [V/m] on the nodes (one shape), geometry as above, cutoff as in
  // set_Ex_Ey_Ez.
  Static_Electric_FieldMap(const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez, double x0, double y0, double hx,
                           double hy, double hz, double length = -1.0, double cutoff = 1.0);

  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  double get_length() const override { return grid.length(); }  // [m]
  void set_length(double L) override { grid.set_length(L, Phi.nz); }  // [m]; negative: last node plane
  // x, y [mm] element frame, z [mm] from the entrance, t ignored -> (E [V/m], B = 0 [T]).
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using Element::get_field;
#ifndef SWIG
  // The same over columns of points, bit for bit; the points inside the mesh away from its
  // faces go through one loop of fixed counts.
  void get_field_columns(size_t n, const double *on, const double *x, const double *y, const double *z, double t,
                         double *Ex, double *Ey, double *Ez, double *Bx, double *By, double *Bz) const override;
#endif

  // Replaces the uniform part by the means of the samples [V/m] and the potential by the
  // potential of the rest, computed with the spacings already set: the potential whose
  // differences along the mesh's edges best match (least squares) the integrals of the field
  // along them (fourth-order quadrature), so that a vacuum field comes back, faces included,
  // whether or not it repeats across the mesh. A cutoff below 1 low-pass filters the samples
  // first: a cosine mode of them (mirrored at the faces) survives when its wave number is
  // <= cutoff pi / h on every axis (cutoff 1 keeps all up to Nyquist, cutoff <= 0 keeps the
  // means only). A node where any component is NaN takes part as zero
  // and gets a NaN potential. The geometry, the window and nsteps are kept. Meshes of
  // different shapes, empty meshes, spacings that are not positive and finite, and node counts
  // beyond FFTW's int are refused (std::invalid_argument) before any change.
  void set_Ex_Ey_Ez(const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez, double cutoff = 1.0);

  Mesh3d get_Phi() const;  // [V] copy of the potential samples
  const StaticVector<3> &get_static_Efield() const { return static_Efield; }  // [V/m]
};
