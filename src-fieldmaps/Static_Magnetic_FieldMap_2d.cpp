#include "Static_Magnetic_FieldMap_2d.hh"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>

#include "FieldBox.hh"
#include "StaticMapChecks.hh"
#include "StaticMapWindow.hh"
#include "cubic_bspline_prefilter.hh"

template <class MESH>
Static_Magnetic_FieldMap_2d<MESH>::Static_Magnetic_FieldMap_2d() : Bfield(4, 4)
{
}

template <class MESH>
Static_Magnetic_FieldMap_2d<MESH>::Static_Magnetic_FieldMap_2d(const Mesh2d &Br, const Mesh2d &Bz, double hr_,
                                                               double hz_, double length)
  : hr(mm_per_m * hr_), hz(mm_per_m * hz_)
{
  if (Br.nx != Bz.nx || Br.ny != Bz.ny)
    throw std::invalid_argument("Static_Magnetic_FieldMap_2d(): Br and Bz must have the same shape");
  if (Br.nx == 0 || Br.ny == 0)
    throw std::invalid_argument("Static_Magnetic_FieldMap_2d(): the field meshes must not be empty");
  StaticMaps::require_geometry(0.0, 0.0, hr_, hz_, hz_, length, "Static_Magnetic_FieldMap_2d()");
  Bfield = MESH(Br.nx, Br.ny);
  for (size_t n = 0; n < Bfield.data.size(); ++n)
    Bfield.data[n] = StaticVector<2>(Bz.data[n], Br.data[n]);
  // The cubic instance reads the table through the bicubic spline that passes through the
  // samples (control values solved along z, then along r): the samples taken as control values
  // are smoothed by f'' h^2 / 6 along each axis, which leaves the map of second order in the
  // node spacing.
  if constexpr (std::is_same_v<MESH, TMesh2d_CINT<StaticVector<2>>>)
    cubic_bspline_prefilter::make_interpolating(Bfield);
  set_nsteps(int(Bfield.nx) - 1);  // one integration step per mesh interval along z
  set_length(length);
}

template <class MESH>
void Static_Magnetic_FieldMap_2d<MESH>::set_length(double L)
{
  z1 = L < 0.0 ? (double(Bfield.nx) - 1.0) * hz : mm_per_m * L + z0;
}

template <class MESH>
std::pair<StaticVector<3>, StaticVector<3>> Static_Magnetic_FieldMap_2d<MESH>::get_field(double x, double y, double z,
                                                                                        double) const
{
  if (!StaticMaps::finite_point(x, y, z))
    return StaticMaps::lost_field();
  if (!StaticMaps::inside_window(z, z0, z1))
    return {};
  const StaticVector<3> &S = static_Bfield;
  // Node coordinate along z (NaN for a zero spacing); the exit face reads the map at z1, and a
  // face a few ulps beyond the last node reads that node.
  const double u = node_coordinate(std::min(z0 + z, z1), hz, Bfield.nx);
  if (x == 0.0 && y == 0.0) {      // on the axis: no radial field, no division by r
    const double Bz_map = Bfield(u, 0.0)[0];  // zero beyond the samples
    return {StaticVector<3>(), StaticVector<3>(S[0], S[1], Bz_map + S[2])};
  }
  const double r = std::hypot(x, y);
  const double v = r / hr;
  if (!mesh_axis_inside(u, Bfield.nx) || !mesh_axis_inside(v, Bfield.ny))
    return {StaticVector<3>(), S};
  const StaticVector<2> F = Bfield(u, v);  // (Bz, Br)
  const StaticVector<3> B(S[0] + F[1] * x / r, S[1] + F[1] * y / r, F[0] + S[2]);
  if (std::isnan(F[0]))  // a region without field stops the particle
    return {StaticVector<3>(StaticMaps::NaN, StaticMaps::NaN, StaticMaps::NaN), B};
  return {StaticVector<3>(), B};
}

template class Static_Magnetic_FieldMap_2d<TMesh2d_LINT<StaticVector<2>>>;
template class Static_Magnetic_FieldMap_2d<TMesh2d_CINT<StaticVector<2>>>;
