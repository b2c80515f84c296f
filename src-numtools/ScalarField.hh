// A real function of position sampled on a regular 3-D mesh and read with the tricubic
// B-spline: value and gradient anywhere inside the mesh, zero outside.
#pragma once

#include "MeshPlacement.hh"
#include "Meshes.hh"
#include "StaticVector.hh"

class ScalarField {
protected:
  TMesh3d_CINT<double> mesh;  // node (i, j, k) at (x0 + i*hx, y0 + j*hy, k*hz)
  MeshPlacement place;

  // An empty field (4 x 4 x 4 zero samples) at the given placement.
  ScalarField(double x0, double y0, double hx, double hy, double hz) : place{x0, y0, hx, hy, hz} {}

public:
  /** @param mesh samples, copied; @param x0, y0 position of node (0, 0, *); @param hx, hy, hz node
      spacings; all lengths in one unit of the caller's choice. */
  ScalarField(const TMesh3d<double> &mesh, double x0, double y0, double hx, double hy, double hz);
  virtual ~ScalarField() = default;

  double operator()(double x, double y, double z) const;
  // (d/dx, d/dy, d/dz) [value units per length unit]
  StaticVector<3> grad(double x, double y, double z) const;

  virtual ScalarField *clone() const { return new ScalarField(*this); }

  const TMesh3d_CINT<double> &get_mesh() const { return mesh; }
  const MeshPlacement &get_placement() const { return place; }
};
