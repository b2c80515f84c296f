// Time steps of the electron plasma: semi-Lagrangian transport, divergence-free projection and
// the push of the cells through the static magnetic field. Every pass is one parallel loop over
// the first node index; the passes that read neighbouring cells write plasma_mesh_next and
// exchange the meshes on the calling thread afterwards.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "Lorentz.hh"
#include "Particle.hh"
#include "Plasma.hh"
#include "Quolvar.hh"
#include "UniformFieldPush.hh"
#include "VectorField_divFree.hh"
#include "cubic_bspline_prefilter.hh"
#include "parallel_for.hh"

namespace {
  constexpr int advect_iterations = 32;
  constexpr double advect_tolerance = 1e-12;  // [mm^2] squared change of the departure offset
  constexpr double m3_per_mm3 = 1e-9;
  constexpr double mm_per_m = 1e3;
  constexpr double volt_per_MeV = 1e6;  // E [V/m] = F [MeV/m] 1e6 / Q [e]

  template <typename Mesh>
  void exchange(Mesh &a, Mesh &b)
  {
    std::swap(a.nx, b.nx), std::swap(a.ny, b.ny), std::swap(a.nz, b.nz);
    a.data.swap(b.data);
    std::swap(a.sink, b.sink);
  }

  template <typename Mesh>
  void resize_like(Mesh &target, const Mesh &source)
  {
    if (target.nx != source.nx || target.ny != source.ny || target.nz != source.nz)
      target.resize(source.nx, source.ny, source.nz);
  }
}

// Control values of the clamped cubic B-spline through the cells, axis by axis (see
// cubic_bspline_prefilter): the spline then passes through every cell.
void Plasma::to_interpolating_spline(CellMesh &mesh) { cubic_bspline_prefilter::make_interpolating(mesh); }

void Plasma::advect(double dt)
{
  if (!std::isfinite(dt)) {  // the departure points would leave the mesh for good
    Quolvar::error(Quolvar::ErrorKind::Argument) << "Plasma::advect(): dt = " << dt << " mm/c must be a finite number; the plasma is left as it was\n";
    return;
  }
  if (!mesh_has_spacings("advect"))
    return;
  const size_t Nx = plasma_mesh.nx, Ny = plasma_mesh.ny, Nz = plasma_mesh.nz;
  const double dx = hx(), dy = hy(), dz = hz();
  resize_like(plasma_mesh_next, plasma_mesh);
  // The departure points read the spline through the cells: a spline that only approximated
  // them would smooth the plasma at every step, the more the more steps a time is cut into.
  // The control values take the place of the cells until the exchange below.
  to_interpolating_spline(plasma_mesh);
  std::atomic<bool> not_converged(false);
  parallel_for(Quolvar::effective_threads(), size_t(0), Nx, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i)
      for (size_t j = 0; j < Ny; ++j)
        for (size_t k = 0; k < Nz; ++k) {
          const StaticVector<3> x(-rx + double(i) * dx, -ry + double(j) * dy, double(k) * dz);
          StaticVector<3> d(0.0, 0.0, 0.0);
          Cell s;
          // Fixed point of the departure offset d = V(x - d) dt.
          for (int it = 1;; ++it) {
            s = get_state(x[0] - d[0], x[1] - d[1], x[2] - d[2]);
            const double E = std::sqrt(mass * mass + dot(s.P, s.P));
            const StaticVector<3> d_new = s.P * (dt / E);
            const StaticVector<3> change = d_new - d;
            if (dot(change, change) < advect_tolerance)
              break;
            if (it == advect_iterations) {
              not_converged.store(true, std::memory_order_relaxed);
              break;
            }
            d = d_new;
          }
          plasma_mesh_next.elem(i, j, k) = s;
        }
  });
  exchange(plasma_mesh, plasma_mesh_next);
  if (not_converged.load())
    Quolvar::warning() << "Plasma::advect() didn't reach convergence\n";
}

void Plasma::project()
{
  if (!mesh_has_spacings("project"))
    return;
  const size_t Nx = plasma_mesh.nx, Ny = plasma_mesh.ny, Nz = plasma_mesh.nz;
  const double dx = hx(), dy = hy(), dz = hz();
  Mesh3d Vx(Nx, Ny, Nz), Vy(Nx, Ny, Nz), Vz(Nx, Ny, Nz);
  for (size_t a = 0; a < plasma_mesh.data.size(); ++a) {
    const Cell &c = plasma_mesh.data[a];
    const double E = std::sqrt(mass * mass + dot(c.P, c.P));
    Vx.data[a] = c.P[0] / E, Vy.data[a] = c.P[1] / E, Vz.data[a] = c.P[2] / E;
  }
  const VectorField_divFree field(Vx, Vy, Vz, -rx, -ry, dx, dy, dz);
  parallel_for(Quolvar::effective_threads(), size_t(0), Nx, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i)
      for (size_t j = 0; j < Ny; ++j)
        for (size_t k = 0; k < Nz; ++k) {
          const StaticVector<3> V = field(-rx + double(i) * dx, -ry + double(j) * dy, double(k) * dz);
          plasma_mesh.elem(i, j, k).P = V * (mass * Quolvar::lorentz_gamma(V));
        }
  });
}

void Plasma::apply_momentum_through_dt(const MomentumMesh &dP, double dt)
{
  if (!mesh_has_spacings("apply_momentum_through_dt"))
    return;
  const size_t Nx = plasma_mesh.nx, Ny = plasma_mesh.ny, Nz = plasma_mesh.nz;
  const double dx = hx(), dy = hy(), dz = hz();
  const size_t nthreads = Quolvar::effective_threads();

  // A momentum change that is not finite interrupts the call with the library's exception; the
  // first one in node order is reported, from the calling thread, before any cell has changed.
  const size_t none = size_t(-1);
  std::vector<size_t> first_bad(nthreads, none);  // per chunk: k of its first bad node
  parallel_for(nthreads, size_t(0), Nx, [&](size_t chunk, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi && first_bad[chunk] == none; ++i)
      for (size_t j = 0; j < Ny && first_bad[chunk] == none; ++j)
        for (size_t k = 0; k < Nz; ++k) {
          const StaticVector<3> &v = dP.elem(i, j, k);
          if (!(std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]))) {
            first_bad[chunk] = k;
            break;
          }
        }
  });
  for (size_t k : first_bad)
    if (k != none) {
      Quolvar::error(Quolvar::ErrorKind::Runtime)
          << "Nan in Electron Coooling computation (mesh) @ S = " << double(k) * dz << " mm\n";
      std::ostringstream text;
      text << "electron cooling: NaN in the momentum change of the electrons at S = " << double(k) * dz << " mm";
      throw std::runtime_error(text.str());
    }
  if (dt == 0.0)
    return;

  const double Vc = dx * dy * dz * m3_per_mm3;  // [m^3] volume of a cell
  resize_like(plasma_mesh_next, plasma_mesh);
  // First pass: push each cell's electrons; keep minus their displacement in plasma_mesh_next.
  parallel_for(nthreads, size_t(0), Nx, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i)
      for (size_t j = 0; j < Ny; ++j)
        for (size_t k = 0; k < Nz; ++k) {
          Cell &c = plasma_mesh.elem(i, j, k);
          // The uniform field that gives a charge Q the momentum change dP over dt.
          const StaticVector<3> E = dP.elem(i, j, k) * (mm_per_m / dt * volt_per_MeV / Q);
          ParticleT p;
          p.mass = mass, p.Q = Q, p.N = c.density * Vc;
          p.X = p.Y = p.Z = 0.0;
          p.Px = c.P[0], p.Py = c.P[1], p.Pz = c.P[2];
          move_particle_through_EBfield(p, E, static_Bfield, dt);
          c.P = StaticVector<3>(p.Px, p.Py, p.Pz);
          plasma_mesh_next.elem(i, j, k).P = StaticVector<3>(-p.X, -p.Y, -p.Z);
        }
  });
  // Second pass: each node takes the (pushed) state where its electrons came from, read from the
  // spline through the cells (as in advect).
  to_interpolating_spline(plasma_mesh);
  parallel_for(nthreads, size_t(0), Nx, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i)
      for (size_t j = 0; j < Ny; ++j)
        for (size_t k = 0; k < Nz; ++k) {
          Cell &next = plasma_mesh_next.elem(i, j, k);
          const StaticVector<3> back = next.P;
          next = get_state_bnd(-rx + double(i) * dx + back[0], -ry + double(j) * dy + back[1], double(k) * dz + back[2]);
        }
  });
  exchange(plasma_mesh, plasma_mesh_next);
}
