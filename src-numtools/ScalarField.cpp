/*
 * Reads the field by converting a position to node coordinates through the placement and
 * evaluating the cubic mesh there; a point outside the mesh gives a zero value or a zero gradient.
 */
#include "ScalarField.hh"

ScalarField::ScalarField(const TMesh3d<double> &mesh_, double x0, double y0, double hx, double hy, double hz)
  : mesh(mesh_), place{x0, y0, hx, hy, hz}
{
}

double ScalarField::operator()(double x, double y, double z) const
{
  double u, v, w;
  if (!place.to_nodes(x, y, z, mesh.nx, mesh.ny, mesh.nz, u, v, w))
    return 0.0;
  return mesh(u, v, w);
}

StaticVector<3> ScalarField::grad(double x, double y, double z) const
{
  double u, v, w;
  if (!place.to_nodes(x, y, z, mesh.nx, mesh.ny, mesh.nz, u, v, w))
    return StaticVector<3>();
  // Mesh derivatives are per node unit, so dividing by the spacing gives them per length unit:
  // with hz = 0.5 a node slope of 1 becomes 2.
  const double dz = mesh.deriv_z(u, v, w) / place.hz;
  const double dy = mesh.deriv_y(u, v, w) / place.hy;
  const double dx = mesh.deriv_x(u, v, w) / place.hx;
  return StaticVector<3>(dx, dy, dz);
}
