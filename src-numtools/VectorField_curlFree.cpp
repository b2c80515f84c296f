/*
 * Holds a curl-free field as one scalar mesh storing minus its ray-integrated potential, read with
 * the tricubic spline of the ScalarField base. The field is then the negated gradient of that
 * mesh, and the jacobian is its negated Hessian.
 */
#include "VectorField_curlFree.hh"

#include <utility>

#include "VectorField.hh"

VectorField_curlFree::VectorField_curlFree(const TMesh3d<double> &Vx, const TMesh3d<double> &Vy, const TMesh3d<double> &Vz,
                                           double x0, double y0, double hx, double hy, double hz)
  : ScalarField(x0, y0, hx, hy, hz)
{
  // The base constructor has already set place, whose spacings set_Vx_Vy_Vz reads.
  set_Vx_Vy_Vz(Vx, Vy, Vz);
}

void VectorField_curlFree::set_Vx_Vy_Vz(const TMesh3d<double> &Vx, const TMesh3d<double> &Vy, const TMesh3d<double> &Vz)
{
  TMesh3d<double> phi;
  VectorField::build_scalar_potential(Vx, Vy, Vz, place.hx, place.hy, place.hz, phi);
  for (auto &p : phi.data)
    p = -p;  // E = -grad(phi)
  mesh = TMesh3d_CINT<double>(std::move(phi));
}

StaticVector<3> VectorField_curlFree::operator()(double x, double y, double z) const
{
  // Because the mesh stores -phi, negating its gradient gives grad phi, which is the sampled
  // field.
  return -grad(x, y, z);
}

StaticMatrix<3, 3> VectorField_curlFree::jacobian(double x, double y, double z) const
{
  double u, v, w;
  if (!place.to_nodes(x, y, z, mesh.nx, mesh.ny, mesh.nz, u, v, w))
    return StaticMatrix<3, 3>();
  const double hx = place.hx, hy = place.hy, hz = place.hz;
  const double ixx = 1.0 / (hx * hx), ixy = 1.0 / (hx * hy), ixz = 1.0 / (hx * hz);
  const double iyy = 1.0 / (hy * hy), iyz = 1.0 / (hy * hz), izz = 1.0 / (hz * hz);
  // The Hessian is symmetric, so each mixed derivative fills two mirrored entries, and each is
  // divided by the product of its two axis spacings.
  return StaticMatrix<3, 3>(
      -mesh.deriv2_x2(u, v, w) * ixx, -mesh.deriv2_xy(u, v, w) * ixy, -mesh.deriv2_xz(u, v, w) * ixz,
      -mesh.deriv2_xy(u, v, w) * ixy, -mesh.deriv2_y2(u, v, w) * iyy, -mesh.deriv2_yz(u, v, w) * iyz,
      -mesh.deriv2_xz(u, v, w) * ixz, -mesh.deriv2_yz(u, v, w) * iyz, -mesh.deriv2_z2(u, v, w) * izz);
}
