/*
 * Evaluates a magnetic map whose nodes hold (PhiM, Ax, Ay, Az) in T mm, converted on entry from
 * the caller's mT mm. get_field maps a point to fractional node coordinates with grid.to_nodes,
 * takes the tricubic gradient of all four potentials in one call, divides each derivative by its
 * axis spacing and builds B in potential_field. get_field_columns sends whole blocks of points
 * through inner_field_columns and hands the remaining points to get_field. get_divB needs only the
 * second derivatives of PhiM, and the getters scale the stored values back to mT mm.
 */
#include "Static_Magnetic_FieldMap.hh"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ParticleColumns.hh"
#include "StaticMapChecks.hh"
#include "TricubicGradient.hh"

namespace {
  // The constructor divides by this factor and component multiplies by it.
  constexpr double mT_per_T = 1e3;  // potentials cross the interface in mT mm, are kept in T mm

  // B = B0 - grad(PhiM) + curl(A) from the derivatives per mm of (PhiM, Ax, Ay, Az); E is zero,
  // or NaN where B is NaN (a region without field stops the particle).
  inline StaticMaps::Field potential_field(const StaticVector<4> &Dx, const StaticVector<4> &Dy,
                                           const StaticVector<4> &Dz, const StaticVector<3> &B0)
  {
    // Indices are 0 PhiM, 1 Ax, 2 Ay, 3 Az, so Bx = dAz/dy - dAy/dz + B0x - dPhiM/dx. Both the
    // single-point and the column paths form B here with the same grouping of terms.
    const StaticVector<3> B((Dy[3] - Dz[2]) + (B0[0] - Dx[0]), (Dz[1] - Dx[3]) + (B0[1] - Dy[0]),
                            (Dx[2] - Dy[1]) + (B0[2] - Dz[0]));
    if (std::isnan(B[0]))
      return {StaticVector<3>(StaticMaps::NaN, StaticMaps::NaN, StaticMaps::NaN), B};
    return {StaticVector<3>(), B};
  }

  // D /= h, the four quotients in one vector.
  [[gnu::always_inline]] inline void per_mm(StaticVector<4> &D, double h)
  {
    // The divide is done by h rather than by multiplying with 1/h, so the lanes round exactly like
    // the scalar `Dx /= g.hx` in get_field.
    StaticMaps::lanes4 l;
    std::memcpy(&l, D.data(), sizeof l);
    l /= h;
    std::memcpy(D.data(), &l, sizeof l);
  }

  // The column loop of the points on the inner pieces (TricubicGradient.hh); E and B as
  // get_field forms them.
  QUOLVAR_COLUMN_KERNEL void inner_field_columns(const TMesh3d<StaticVector<4>> &potentials,
                                                 const StaticMapGrid3d &grid, const StaticVector<3> &B0, size_t n,
                                                 const double *on, const double *x, const double *y, const double *z,
                                                 double *__restrict Ex, double *__restrict Ey, double *__restrict Ez,
                                                 double *__restrict Bx, double *__restrict By, double *__restrict Bz,
                                                 unsigned char *general)
  {
    const MeshPlacement g = grid.placement;
    const StaticVector<3> B_uniform = B0;
    StaticMaps::inner_gradient_columns(potentials, grid, n, on, x, y, z, general,
                                       [&](size_t j, StaticVector<4> Dx, StaticVector<4> Dy, StaticVector<4> Dz) {
                                         // Derivatives arrive per node. For example, with hx = 2
                                         // mm, 0.4 T mm per node becomes 0.2 T.
                                         per_mm(Dx, g.hx), per_mm(Dy, g.hy), per_mm(Dz, g.hz);
                                         const StaticMaps::Field f = potential_field(Dx, Dy, Dz, B_uniform);
                                         Ex[j] = f.first[0], Ey[j] = f.first[1], Ez[j] = f.first[2];
                                         Bx[j] = f.second[0], By[j] = f.second[1], Bz[j] = f.second[2];
                                       });
  }
}

Static_Magnetic_FieldMap::Static_Magnetic_FieldMap(const Mesh3d &Ax, const Mesh3d &Ay, const Mesh3d &Az,
                                                   const Mesh3d &PhiM, double x0, double y0, double hx, double hy,
                                                   double hz, double length)
{
  const std::string where = "Static_Magnetic_FieldMap()";
  StaticMaps::require_nonempty(Ax, where);
  StaticMaps::require_geometry(x0, y0, hx, hy, hz, length, where);
  // An omitted mesh (the default argument itself) stands for zeros of the shape of Ax.
  auto given = [&](const Mesh3d &m) { return &m != &DefaultMesh3d || &Ax == &DefaultMesh3d; };
  for (const Mesh3d *m : {&Ay, &Az, &PhiM})
    if (given(*m))
      StaticMaps::require(StaticMaps::same_shape(Ax, *m), where, "the meshes must all have the same shape");
  for (const auto &[m, name] :
       {std::pair{&Ax, "Ax"}, std::pair{&Ay, "Ay"}, std::pair{&Az, "Az"}, std::pair{&PhiM, "PhiM"}})
    if (given(*m))
      StaticMaps::require_no_infinite_sample(*m, where, name);
  potentials = TMesh3d_CINT<StaticVector<4>>(Ax.nx, Ax.ny, Ax.nz);
  const bool has_Ay = given(Ay), has_Az = given(Az), has_PhiM = given(PhiM);
  // One flat index n serves all four meshes, which relies on the shape check above.
  for (size_t n = 0; n < potentials.data.size(); ++n)
    potentials.data[n] = StaticVector<4>(has_PhiM ? PhiM.data[n] / mT_per_T : 0.0, Ax.data[n] / mT_per_T,
                                         has_Ay ? Ay.data[n] / mT_per_T : 0.0, has_Az ? Az.data[n] / mT_per_T : 0.0);
  grid.set(x0, y0, hx, hy, hz);
  set_nsteps(int(potentials.nz) - 1);
  // set_length comes after grid.set and set_nsteps because it reads the spacings held by grid.
  set_length(length);
}

Static_Magnetic_FieldMap::Static_Magnetic_FieldMap(const Mesh3d &Bx, const Mesh3d &By, const Mesh3d &Bz, double x0,
                                                   double y0, double hx, double hy, double hz, double length,
                                                   double cutoff)
{
  StaticMaps::require_geometry(x0, y0, hx, hy, hz, length, "Static_Magnetic_FieldMap()");
  // set_Bx_By_Bz works with the spacings already set, so the grid must be placed before it runs.
  grid.set(x0, y0, hx, hy, hz);
  set_Bx_By_Bz(Bx, By, Bz, cutoff);
  // Bx.nz is read only after set_Bx_By_Bz has accepted the meshes.
  set_nsteps(int(Bx.nz) - 1);
  set_length(length);
}

std::pair<StaticVector<3>, StaticVector<3>> Static_Magnetic_FieldMap::get_field(double x, double y, double z,
                                                                               double) const
{
  if (!StaticMaps::finite_point(x, y, z))
    return StaticMaps::lost_field();
  double i, j, k;
  // A point that to_nodes refuses gets zero E and zero B, with no uniform part either.
  if (!grid.to_nodes(x, y, z, potentials.nx, potentials.ny, potentials.nz, i, j, k))
    return {};
  StaticVector<4> Dx, Dy, Dz;  // per mm: (dPhiM, dAx, dAy, dAz)
  // Past the last node plane (a window longer than the mesh) only the uniform part remains.
  if (k <= double(potentials.nz) - 1.0) {
    const MeshPlacement &g = grid.placement;
    StaticMaps::tricubic_gradient(potentials, i, j, k, Dx, Dy, Dz);
    // The derivatives stay zero past the last node plane, so only static_Bfield reaches B there.
    Dx /= g.hx, Dy /= g.hy, Dz /= g.hz;
  }
  return potential_field(Dx, Dy, Dz, static_Bfield);
}

void Static_Magnetic_FieldMap::get_field_columns(size_t n, const double *on, const double *x, const double *y,
                                                 const double *z, double t, double *Ex, double *Ey, double *Ez,
                                                 double *Bx, double *By, double *Bz) const
{
  StaticMaps::field_columns_in_blocks(
      n, Ex, Ey, Ez, Bx, By, Bz,
      [&](size_t first, size_t m, unsigned char *general) {
        inner_field_columns(potentials, grid, static_Bfield, m, on + first, x + first, y + first, z + first,
                            Ex + first, Ey + first, Ez + first, Bx + first, By + first, Bz + first, general);
      },
      [&](size_t j) { return Static_Magnetic_FieldMap::get_field(x[j], y[j], z[j], t); });
}

double Static_Magnetic_FieldMap::get_divB(double x, double y, double z) const
{
  if (!StaticMaps::finite_point(x, y, z))
    return StaticMaps::NaN;
  double i, j, k;
  // Outside the mesh, or past its last node plane, the field is uniform, so div B is zero.
  if (!grid.to_nodes(x, y, z, potentials.nx, potentials.ny, potentials.nz, i, j, k) || !(k <= double(potentials.nz) - 1.0))
    return 0.0;
  // div curl A = 0: the Laplacian of PhiM alone, div B = -lap(PhiM).
  const MeshPlacement &g = grid.placement;
  const double pxx = potentials.deriv2_x2(i, j, k)[0], pyy = potentials.deriv2_y2(i, j, k)[0],
               pzz = potentials.deriv2_z2(i, j, k)[0];
  // For example, pxx = 1 T mm per node^2 with hx = 2 mm contributes -0.25 T/mm.
  return -(pxx / (g.hx * g.hx) + pyy / (g.hy * g.hy) + pzz / (g.hz * g.hz));
}

Mesh3d Static_Magnetic_FieldMap::component(size_t c) const
{
  Mesh3d m(potentials.nx, potentials.ny, potentials.nz);
  for (size_t n = 0; n < m.data.size(); ++n)
    m.data[n] = mT_per_T * potentials.data[n][c];
  return m;
}

Mesh3d Static_Magnetic_FieldMap::get_PhiM() const { return component(0); }
Mesh3d Static_Magnetic_FieldMap::get_Ax() const { return component(1); }
Mesh3d Static_Magnetic_FieldMap::get_Ay() const { return component(2); }
Mesh3d Static_Magnetic_FieldMap::get_Az() const { return component(3); }
