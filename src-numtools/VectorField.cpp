/*
 * Evaluates the sampled field, its curl and its jacobian from tricubic component meshes, and
 * builds its vector and scalar potentials. Each evaluator maps the position to node coordinates
 * with place.to_nodes against the node counts of Vx, and returns zeros when that call fails. Each
 * potential builder allocates fresh result meshes, then fills every node on its own in one
 * parallel loop over i.
 */
#include "VectorField.hh"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Quolvar.hh"
#include "parallel_for.hh"
#include "KahanSum.hh"

VectorField::VectorField(const TMesh3d<double> &Vx_, const TMesh3d<double> &Vy_, const TMesh3d<double> &Vz_,
                         double x0, double y0, double hx, double hy, double hz)
  : Vx(Vx_), Vy(Vy_), Vz(Vz_), place{x0, y0, hx, hy, hz}
{
}

StaticVector<3> VectorField::operator()(double x, double y, double z) const
{
  double u, v, w;
  // The same node coordinates u, v, w index all three components; a rejected position gives the
  // zero vector.
  if (!place.to_nodes(x, y, z, Vx.nx, Vx.ny, Vx.nz, u, v, w))
    return StaticVector<3>();
  return StaticVector<3>(Vx(u, v, w), Vy(u, v, w), Vz(u, v, w));
}

StaticVector<3> VectorField::curl(double x, double y, double z) const
{
  double u, v, w;
  if (!place.to_nodes(x, y, z, Vx.nx, Vx.ny, Vx.nz, u, v, w))
    return StaticVector<3>();
  return mesh_curl(Vx, Vy, Vz, place, u, v, w);
}

StaticMatrix<3, 3> VectorField::jacobian(double x, double y, double z) const
{
  double u, v, w;
  if (!place.to_nodes(x, y, z, Vx.nx, Vx.ny, Vx.nz, u, v, w))
    return StaticMatrix<3, 3>();
  const double hx = place.hx, hy = place.hy, hz = place.hz;
  // Spline derivatives come per node unit, so dividing each column by its own axis spacing turns
  // them into derivatives per length unit.
  return StaticMatrix<3, 3>(Vx.deriv_x(u, v, w) / hx, Vx.deriv_y(u, v, w) / hy, Vx.deriv_z(u, v, w) / hz,
                            Vy.deriv_x(u, v, w) / hx, Vy.deriv_y(u, v, w) / hy, Vy.deriv_z(u, v, w) / hz,
                            Vz.deriv_x(u, v, w) / hx, Vz.deriv_y(u, v, w) / hy, Vz.deriv_z(u, v, w) / hz);
}

VectorField VectorField::anti_curl() const
{
  TMesh3d<double> Ax, Ay, Az;
  // The CINT meshes bind as their TMesh3d base, and the returned field reuses this field's origin
  // and spacings.
  build_vector_potential(Vx, Vy, Vz, place.hx, place.hy, place.hz, Ax, Ay, Az);
  return VectorField(Ax, Ay, Az, place.x0, place.y0, place.hx, place.hy, place.hz);
}

ScalarField VectorField::anti_grad() const
{
  TMesh3d<double> phi;
  build_scalar_potential(Vx, Vy, Vz, place.hx, place.hy, place.hz, phi);
  return ScalarField(phi, place.x0, place.y0, place.hx, place.hy, place.hz);
}

namespace {
  // Number of points of the ray to node (i, j, k): about one per node spacing, at least three.
  uint64_t ray_points(size_t i, size_t j, size_t k)
  {
    const uint64_t r2 = uint64_t(i) * i + uint64_t(j) * j + uint64_t(k) * k;  // 64-bit: no overflow
    // Node (3, 4, 0) gives r2 = 25 and ceil(5) = 5, so M = 5; node (1, 0, 0) gives 1, raised to 3.
    return std::max<uint64_t>(3, uint64_t(std::ceil(std::sqrt(double(r2)))));
  }

  // Runs body(i, j, k, R) over every node of an nx x ny x nz mesh in one parallel loop over i.
  template <typename F>
  void for_each_node(size_t nx, size_t ny, size_t nz, F &&body)
  {
    // Each worker takes a half-open range [lo, hi) of i; both bodies here write only their own
    // node, so no two workers write the same element.
    parallel_for(Quolvar::number_of_threads, size_t(0), nx, [&](size_t, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i)
        for (size_t j = 0; j < ny; ++j)
          for (size_t k = 0; k < nz; ++k)
            body(i, j, k);
    });
  }
}

void VectorField::build_vector_potential(const TMesh3d<double> &Vx_, const TMesh3d<double> &Vy_, const TMesh3d<double> &Vz_,
                                         double hx, double hy, double hz,
                                         TMesh3d<double> &Ax, TMesh3d<double> &Ay, TMesh3d<double> &Az)
{
  const size_t nx = Vx_.nx, ny = Vx_.ny, nz = Vx_.nz;
  // Whatever Ax, Ay, Az held before is replaced by fresh zeroed meshes sized from Vx.
  Ax = TMesh3d<double>(nx, ny, nz);
  Ay = TMesh3d<double>(nx, ny, nz);
  Az = TMesh3d<double>(nx, ny, nz);
  // Trilinear sampling copies: each component reads zero beyond its own mesh.
  const TMesh3d_LINT<double> Lx(Vx_), Ly(Vy_), Lz(Vz_);
  for_each_node(nx, ny, nz, [&](size_t i, size_t j, size_t k) {
    const uint64_t M = ray_points(i, j, k);
    // At node (0, 0, 0), X, Y and Z are zero, so every cross product vanishes and A there is 0.
    const double X = double(i) * hx, Y = double(j) * hy, Z = double(k) * hz;
    KahanSum sx, sy, sz;
    // Trapezoid rule: the s = 0 end contributes V x 0 = 0, inner points twice, the node once.
    auto add = [&](double s, double weight) {
      const double u = s * double(i), v = s * double(j), w = s * double(k);
      const double vx = Lx(u, v, w), vy = Ly(u, v, w), vz = Lz(u, v, w);
      // Taking r = sR folds the integrand's factor s into the cross product V x r.
      const double rx = s * X, ry = s * Y, rz = s * Z;
      sx += weight * (vy * rz - vz * ry);
      sy += weight * (vz * rx - vx * rz);
      sz += weight * (vx * ry - vy * rx);
    };
    // Inner points l = 1..M-2 sit at s = l/(M-1); with M = 5 they are 0.25, 0.5 and 0.75.
    for (uint64_t l = 1; l + 1 < M; ++l)
      add(double(l) / double(M - 1), 2.0);
    add(1.0, 1.0);
    // The step 1/(M-1) times the trapezoid's half gives 1/(2(M-1)); with M = 5 the weighted sum is
    // divided by 8.
    const double divisor = 2.0 * double(M - 1);
    const size_t at = k + nz * (j + ny * i);
    Ax.data[at] = sx.value() / divisor;
    Ay.data[at] = sy.value() / divisor;
    Az.data[at] = sz.value() / divisor;
  });
}

void VectorField::build_scalar_potential(const TMesh3d<double> &Vx_, const TMesh3d<double> &Vy_, const TMesh3d<double> &Vz_,
                                         double hx, double hy, double hz, TMesh3d<double> &phi)
{
  const size_t nx = Vx_.nx, ny = Vx_.ny, nz = Vx_.nz;
  phi = TMesh3d<double>(nx, ny, nz);
  const TMesh3d_LINT<double> Lx(Vx_), Ly(Vy_), Lz(Vz_);
  for_each_node(nx, ny, nz, [&](size_t i, size_t j, size_t k) {
    const uint64_t M = ray_points(i, j, k);
    const double X = double(i) * hx, Y = double(j) * hy, Z = double(k) * hz;
    KahanSum sum;
    // Trapezoid rule over s in [0, 1] of V(sR) . R: both ends once, inner points twice.
    auto add = [&](double s, double weight) {
      const double u = s * double(i), v = s * double(j), w = s * double(k);
      sum += weight * (Lx(u, v, w) * X + Ly(u, v, w) * Y + Lz(u, v, w) * Z);
    };
    // Unlike the vector potential, the s = 0 end is kept, because V(0) . R is in general nonzero.
    add(0.0, 1.0);
    for (uint64_t l = 1; l + 1 < M; ++l)
      add(double(l) / double(M - 1), 2.0);
    add(1.0, 1.0);
    phi.data[k + nz * (j + ny * i)] = sum.value() / (2.0 * double(M - 1));
  });
}
