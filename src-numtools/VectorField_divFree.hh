// A divergence-free vector field B = curl(A) kept as its vector potential A on three meshes.
// A is built from three component meshes by integration along rays from node (0, 0, 0) (radial
// gauge, A = 0 there); the components are not kept. Whatever A holds, B has no divergence.
#pragma once

#include "MeshPlacement.hh"
#include "Meshes.hh"
#include "StaticVector.hh"

class VectorField_divFree {
  TMesh3d_CINT<double> Ax, Ay, Az;  // node (i, j, k) at (x0 + i*hx, y0 + j*hy, k*hz)
  MeshPlacement place;

public:
  /** Node (i, j, k) at (x0 + i*hx, y0 + j*hy, k*hz); the potential has the node counts of Vx. */
  VectorField_divFree(const TMesh3d<double> &Vx, const TMesh3d<double> &Vy, const TMesh3d<double> &Vz,
                      double x0, double y0, double hx, double hy, double hz);
  virtual ~VectorField_divFree() = default;

  // Rebuilds A from new components with the current spacings. The previous potential stays in
  // place until the new one is complete (a failure leaves the field unchanged).
  void set_Vx_Vy_Vz(const TMesh3d<double> &Vx, const TMesh3d<double> &Vy, const TMesh3d<double> &Vz);

  // B = curl(A)
  StaticVector<3> operator()(double x, double y, double z) const;
  // J(r, c) = dB_r/dx_c; its trace vanishes to rounding.
  StaticMatrix<3, 3> jacobian(double x, double y, double z) const;

  virtual VectorField_divFree *clone() const { return new VectorField_divFree(*this); }

  const TMesh3d_CINT<double> &get_Ax() const { return Ax; }
  const TMesh3d_CINT<double> &get_Ay() const { return Ay; }
  const TMesh3d_CINT<double> &get_Az() const { return Az; }
};
