// A real 3-vector function of position sampled on three regular 3-D meshes (one per component)
// and read with the tricubic B-spline: field, curl and jacobian, and the two potentials of the
// field built by integration along straight rays from node (0, 0, 0).
#pragma once

#include "MeshPlacement.hh"
#include "Meshes.hh"
#include "ScalarField.hh"
#include "StaticVector.hh"

// Curl of the field whose components are the three tricubic meshes, at node coordinates
// (u, v, w) of a mesh placed by `place` [sample units per length unit]. Shared by the plain
// field's curl and the divergence-free field (B = curl A).
inline StaticVector<3> mesh_curl(const TMesh3d_CINT<double> &Fx, const TMesh3d_CINT<double> &Fy,
                                 const TMesh3d_CINT<double> &Fz, const MeshPlacement &place, double u, double v,
                                 double w)
{
  const double dFz_dy = Fz.deriv_y(u, v, w) / place.hy, dFy_dz = Fy.deriv_z(u, v, w) / place.hz;
  const double dFx_dz = Fx.deriv_z(u, v, w) / place.hz, dFz_dx = Fz.deriv_x(u, v, w) / place.hx;
  const double dFy_dx = Fy.deriv_x(u, v, w) / place.hx, dFx_dy = Fx.deriv_y(u, v, w) / place.hy;
  return StaticVector<3>(dFz_dy - dFy_dz, dFx_dz - dFz_dx, dFy_dx - dFx_dy);
}

class VectorField {
protected:
  TMesh3d_CINT<double> Vx, Vy, Vz;  // the components; range tests use the node counts of Vx
  MeshPlacement place;

public:
  VectorField() = default;  // 4 x 4 x 4 zeros, origin and spacings zero
  /** Components copied; node (i, j, k) at (x0 + i*hx, y0 + j*hy, k*hz), lengths in one unit of the
      caller's choice. Meshes of different node counts are accepted: each component reads zero
      beyond its own mesh. */
  VectorField(const TMesh3d<double> &Vx, const TMesh3d<double> &Vy, const TMesh3d<double> &Vz,
              double x0, double y0, double hx, double hy, double hz);
  virtual ~VectorField() = default;

  StaticVector<3> operator()(double x, double y, double z) const;
  StaticVector<3> curl(double x, double y, double z) const;
  // J(r, c) = dV_r/dx_c [sample units per length unit]
  StaticMatrix<3, 3> jacobian(double x, double y, double z) const;

  // Vector potential A in the radial gauge about node (0, 0, 0): curl A = V for a
  // divergence-free field, A . R = 0 at every node.
  VectorField anti_curl() const;
  // Scalar potential phi with grad phi = V for a curl-free field, phi = 0 at node (0, 0, 0).
  ScalarField anti_grad() const;

  virtual VectorField *clone() const { return new VectorField(*this); }

  // Ray integration shared with the curl-free and divergence-free fields. Each node (i, j, k)
  // of the result gets the trapezoid rule over the ray s*R, s in [0, 1], R = (i hx, j hy, k hz),
  // with M - 1 steps, M = max(3, ceil(|(i, j, k)|)); the components are read by trilinear
  // interpolation. Results have the node counts of Vx. Runs one parallel loop over i; every node
  // is computed by the same operations whatever the thread count.
  // A(R) = int_0^1 s V(sR) x R ds
  static void build_vector_potential(const TMesh3d<double> &Vx, const TMesh3d<double> &Vy, const TMesh3d<double> &Vz,
                                     double hx, double hy, double hz,
                                     TMesh3d<double> &Ax, TMesh3d<double> &Ay, TMesh3d<double> &Az);
  // phi(R) = int_0^1 V(sR) . R ds
  static void build_scalar_potential(const TMesh3d<double> &Vx, const TMesh3d<double> &Vy, const TMesh3d<double> &Vz,
                                     double hx, double hy, double hz, TMesh3d<double> &phi);
};
