// Time-independent three-dimensional magnetic field map. The field is a uniform part plus the
// gradient of a magnetic scalar potential and the curl of a vector potential, all four sampled
// on one mesh of (PhiM, Ax, Ay, Az) samples and interpolated by a tricubic B-spline:
//   B = static_Bfield - grad(PhiM) + curl(A)    [T], potentials in T mm, derivatives per mm.
// Three derivative evaluations of the one mesh give the gradient and the curl together. The
// map is built from the potentials, or from sampled Bx, By, Bz, from which set_Bx_By_Bz computes
// the potentials (spectral method on the mirrored mesh, or boundary integrals). E is zero, or
// NaN where B is NaN.
//
// Node (i, j, k) lies at x = x0 + i hx, y = y0 + j hy and map coordinate k hz; the element covers
// the window [z0, z1] of map coordinates. Geometry is given and read in m and kept in mm.
#pragma once

#include <memory>

#include "GenericField.hh"
#include "Meshes.hh"
#include "StaticMapChecks.hh"
#include "StaticMapGridAccess.hh"

class Static_Magnetic_FieldMap : public GenericField, public StaticMapGridAccess<Static_Magnetic_FieldMap> {
  TMesh3d_CINT<StaticVector<4>> potentials;  // [T mm] (PhiM, Ax, Ay, Az) per node
  StaticVector<3> static_Bfield;             // [T] uniform part

  friend class StaticMapGridAccess<Static_Magnetic_FieldMap>;
  static constexpr const char *map_name = "Static_Magnetic_FieldMap";
  const auto &node_mesh() const { return potentials; }

  void boundary_integrals(const Mesh3d &Bx, const Mesh3d &By, const Mesh3d &Bz);
  bool spectral_potentials(const Mesh3d &Bx, const Mesh3d &By, const Mesh3d &Bz, double cutoff);

public:
  // Potential form: Ax, Ay, Az, PhiM on the nodes, in mT mm (the map keeps one thousandth of
  // each value, in T mm; the getters give the values back); x0, y0 [m] position of node
  // (0, 0, *); hx, hy, hz [m] spacings; length [m], negative: up to the last node plane. The
  // shape comes from Ax; a mesh left at its default (DefaultMesh3d) stands for zeros of that
  // shape, any other mesh of another shape is refused, and so is an empty mesh, a
  // spacing that is not positive and finite, or a position or length that is not finite
  // (std::invalid_argument).
  Static_Magnetic_FieldMap(const Mesh3d &Ax = DefaultMesh3d, const Mesh3d &Ay = DefaultMesh3d,
                           const Mesh3d &Az = DefaultMesh3d, const Mesh3d &PhiM = DefaultMesh3d, double x0 = 0.0,
                           double y0 = 0.0, double hx = 1.0, double hy = 1.0, double hz = 1.0, double length = -1.0);
  // Sample form: Bx, By, Bz [T] on the nodes (one shape), geometry as above, cutoff as in
  // set_Bx_By_Bz.
  Static_Magnetic_FieldMap(const Mesh3d &Bx, const Mesh3d &By, const Mesh3d &Bz, double x0, double y0, double hx,
                           double hy, double hz, double length = -1.0, double cutoff = 1.0);

  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  double get_length() const override { return grid.length(); }                 // [m]
  void set_length(double L) override { grid.set_length(L, potentials.nz); }  // [m]
  // x, y [mm] element frame, z [mm] from the entrance, t ignored -> (E [V/m], B [T]).
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using Element::get_field;
#ifndef SWIG
  // The same over columns of points, bit for bit; the points inside the mesh away from its
  // faces go through one loop of fixed counts, vectorised over the four potentials.
  void get_field_columns(size_t n, const double *on, const double *x, const double *y, const double *z, double t,
                         double *Ex, double *Ey, double *Ez, double *Bx, double *By, double *Bz) const override;
#endif
  // div B [T/mm] at x, y [mm], z [mm from the entrance]: only PhiM contributes; 0 outside.
  double get_divB(double x, double y, double z) const;

  // Replaces the field representation by potentials computed from the samples Bx, By, Bz [T],
  // with the spacings already set (potentials in T mm):
  //  cutoff > 0: the means become the uniform part; the samples, mirrored evenly at every face
  //    to a mesh of twice the node count per axis, are split in Fourier space into
  //    -grad(PhiM) + curl(A); modes with |k| > cutoff pi / h on some axis are dropped.
  //  cutoff <= 0 or NaN: no uniform part, PhiM = 0, and A at each node from the boundary
  //    integrals of the normal and tangential field over the six faces of the mesh.
  // A node where any component is NaN takes part as zero and gets NaN potentials. The caller's
  // meshes, the geometry, the window and nsteps are kept. Meshes of different shapes, empty
  // meshes, spacings that are not positive and finite and sizes beyond FFTW's int are refused
  // (std::invalid_argument) before any change.
  void set_Bx_By_Bz(Mesh3d Bx, Mesh3d By, Mesh3d Bz, double cutoff = 1.0);

  // Potentials in mT mm (1000 x the stored T mm), on the map's nodes.
  Mesh3d get_PhiM() const;
  Mesh3d get_Ax() const;
  Mesh3d get_Ay() const;
  Mesh3d get_Az() const;
  const StaticVector<3> &get_static_Bfield() const { return static_Bfield; }  // [T]

private:
  Mesh3d component(size_t c) const;
};
