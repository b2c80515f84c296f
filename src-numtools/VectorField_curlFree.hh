// A curl-free vector field E = -grad(phi) kept as its scalar potential phi on the mesh of the
// ScalarField base. phi is built from three component meshes by integration along rays from
// node (0, 0, 0), where phi = 0; the components are not kept.
#pragma once

#include "ScalarField.hh"
#include "StaticVector.hh"

class VectorField_curlFree : public ScalarField {
public:
  /** Node (i, j, k) at (x0 + i*hx, y0 + j*hy, k*hz); the potential has the node counts of Vx. */
  VectorField_curlFree(const TMesh3d<double> &Vx, const TMesh3d<double> &Vy, const TMesh3d<double> &Vz,
                       double x0, double y0, double hx, double hy, double hz);

  // Rebuilds phi from new components with the current spacings. The previous potential stays
  // in place until the new one is complete (a failure leaves the field unchanged).
  void set_Vx_Vy_Vz(const TMesh3d<double> &Vx, const TMesh3d<double> &Vy, const TMesh3d<double> &Vz);

  // The field -grad(phi); ScalarField::operator() gives phi itself.
  StaticVector<3> operator()(double x, double y, double z) const;
  // J(r, c) = dE_r/dx_c = -d2(phi)/dx_r dx_c, symmetric.
  StaticMatrix<3, 3> jacobian(double x, double y, double z) const;

  VectorField_curlFree *clone() const override { return new VectorField_curlFree(*this); }
};
