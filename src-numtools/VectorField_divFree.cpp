/*
 * Holds a divergence-free field as a vector potential on three interpolating meshes and evaluates
 * the field and its Jacobian from them. The constructor records the placement, then delegates to
 * set_Vx_Vy_Vz, which builds the potential from the components with the placement's spacings.
 * Evaluation maps a point to node coordinates and returns a default-constructed result outside the
 * mesh. Otherwise it takes the curl of the potential, or second derivatives of its components for
 * the Jacobian.
 */
#include "VectorField_divFree.hh"

#include <utility>

#include "VectorField.hh"

VectorField_divFree::VectorField_divFree(const TMesh3d<double> &Vx, const TMesh3d<double> &Vy, const TMesh3d<double> &Vz,
                                         double x0, double y0, double hx, double hy, double hz)
  : place{x0, y0, hx, hy, hz}
{
  // place is set in the member list first because set_Vx_Vy_Vz reads its spacings.
  set_Vx_Vy_Vz(Vx, Vy, Vz);
}

void VectorField_divFree::set_Vx_Vy_Vz(const TMesh3d<double> &Vx, const TMesh3d<double> &Vy, const TMesh3d<double> &Vz)
{
  TMesh3d<double> nAx, nAy, nAz;  // built aside, swapped in only when complete
  VectorField::build_vector_potential(Vx, Vy, Vz, place.hx, place.hy, place.hz, nAx, nAy, nAz);
  Ax = TMesh3d_CINT<double>(std::move(nAx));
  Ay = TMesh3d_CINT<double>(std::move(nAy));
  Az = TMesh3d_CINT<double>(std::move(nAz));
}

StaticVector<3> VectorField_divFree::operator()(double x, double y, double z) const
{
  double u, v, w;
  // Ax's node counts serve all three meshes, which are built together with the same shape.
  if (!place.to_nodes(x, y, z, Ax.nx, Ax.ny, Ax.nz, u, v, w))
    return StaticVector<3>();
  return mesh_curl(Ax, Ay, Az, place, u, v, w);
}

StaticMatrix<3, 3> VectorField_divFree::jacobian(double x, double y, double z) const
{
  double u, v, w;
  if (!place.to_nodes(x, y, z, Ax.nx, Ax.ny, Ax.nz, u, v, w))
    return StaticMatrix<3, 3>();
  const double hx = place.hx, hy = place.hy, hz = place.hz;
  // Mesh derivatives are per node unit, so each is divided by its spacings: hx = 2 and hy = 0.5
  // give ixy = 1.
  const double ixx = 1.0 / (hx * hx), ixy = 1.0 / (hx * hy), ixz = 1.0 / (hx * hz);
  const double iyy = 1.0 / (hy * hy), iyz = 1.0 / (hy * hz), izz = 1.0 / (hz * hz);
  // The three mixed derivatives of the trace terms are taken once, so the trace cancels.
  const double Az_xy = Az.deriv2_xy(u, v, w) * ixy, Ay_xz = Ay.deriv2_xz(u, v, w) * ixz, Ax_yz = Ax.deriv2_yz(u, v, w) * iyz;
  const double Az_yy = Az.deriv2_y2(u, v, w) * iyy, Ay_yz = Ay.deriv2_yz(u, v, w) * iyz;
  const double Az_yz = Az.deriv2_yz(u, v, w) * iyz, Ay_zz = Ay.deriv2_z2(u, v, w) * izz;
  const double Ax_xz = Ax.deriv2_xz(u, v, w) * ixz, Az_xx = Az.deriv2_x2(u, v, w) * ixx;
  const double Ax_zz = Ax.deriv2_z2(u, v, w) * izz, Az_xz = Az.deriv2_xz(u, v, w) * ixz;
  const double Ay_xx = Ay.deriv2_x2(u, v, w) * ixx, Ax_xy = Ax.deriv2_xy(u, v, w) * ixy;
  const double Ay_xy = Ay.deriv2_xy(u, v, w) * ixy, Ax_yy = Ax.deriv2_y2(u, v, w) * iyy;
  // Row r is dB_r/dx_c. For example, B_x = dAz/dy - dAy/dz, so J(0, 0) = Az_xy - Ay_xz.
  return StaticMatrix<3, 3>(Az_xy - Ay_xz, Az_yy - Ay_yz, Az_yz - Ay_zz,
                            Ax_xz - Az_xx, Ax_yz - Az_xy, Ax_zz - Az_xz,
                            Ay_xx - Ax_xy, Ay_xy - Ax_yy, Ay_xz - Ax_yz);
}
