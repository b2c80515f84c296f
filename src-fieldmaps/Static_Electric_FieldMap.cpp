#include "Static_Electric_FieldMap.hh"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include <fftw3.h>

#include "KahanSum.hh"
#include "ParticleColumns.hh"
#include "StaticMapChecks.hh"
#include "StaticMapFFT.hh"
#include "TricubicGradient.hh"
#include "parallel_for.hh"

namespace {
  constexpr double pi = 3.14159265358979323846;
  constexpr double two_pi = 2.0 * pi;
  typedef std::complex<double> C;

  double mean(const Mesh3d &m)
  {
    KahanSum s;
    for (double v : m.data)
      s += v;
    return s.value() / double(m.data.size());
  }

  // E = E0 - grad(phi) [V/m] from the gradient of the potential per node unit [V].
  inline StaticVector<3> potential_field(double di, double dj, double dk, const MeshPlacement &g,
                                         const StaticVector<3> &E0)
  {
    StaticVector<3> E = E0;
    E[0] -= StaticMaps::mm_per_m * di / g.hx;  // V/mm -> V/m
    E[1] -= StaticMaps::mm_per_m * dj / g.hy;
    E[2] -= StaticMaps::mm_per_m * dk / g.hz;
    return E;
  }

  // The column loop of the points on the inner pieces (TricubicGradient.hh); E as get_field
  // forms it, B zero.
  QUOLVAR_COLUMN_KERNEL void inner_field_columns(const TMesh3d<double, fftwAllocator<double>> &Phi,
                                                 const StaticMapGrid3d &grid, const StaticVector<3> &E0, size_t n,
                                                 const double *on, const double *x, const double *y, const double *z,
                                                 double *__restrict Ex, double *__restrict Ey, double *__restrict Ez,
                                                 double *__restrict Bx, double *__restrict By, double *__restrict Bz,
                                                 unsigned char *general)
  {
    const MeshPlacement g = grid.placement;
    const StaticVector<3> E_uniform = E0;
    StaticMaps::inner_gradient_columns(Phi, grid, n, on, x, y, z, general, [&](size_t j, double di, double dj, double dk) {
      const StaticVector<3> E = potential_field(di, dj, dk, g, E_uniform);
      Ex[j] = E[0], Ey[j] = E[1], Ez[j] = E[2];
      Bx[j] = By[j] = Bz[j] = 0.0;
    });
  }
}

Static_Electric_FieldMap::Static_Electric_FieldMap(const Mesh3d &Phi_, double x0, double y0, double hx, double hy,
                                                   double hz, double length)
{
  StaticMaps::require_nonempty(Phi_, "Static_Electric_FieldMap()");
  StaticMaps::require_no_infinite_sample(Phi_, "Static_Electric_FieldMap()", "Phi");
  StaticMaps::require_geometry(x0, y0, hx, hy, hz, length, "Static_Electric_FieldMap()");
  Phi = TMesh3d_CINT<double, fftwAllocator<double>>(Phi_.nx, Phi_.ny, Phi_.nz);
  std::copy(Phi_.data.begin(), Phi_.data.end(), Phi.data.begin());
  grid.set(x0, y0, hx, hy, hz);
  set_nsteps(int(Phi.nz) - 1);
  set_length(length);
}

Static_Electric_FieldMap::Static_Electric_FieldMap(const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez, double x0,
                                                   double y0, double hx, double hy, double hz, double length,
                                                   double cutoff)
{
  StaticMaps::require_geometry(x0, y0, hx, hy, hz, length, "Static_Electric_FieldMap()");
  grid.set(x0, y0, hx, hy, hz);
  set_Ex_Ey_Ez(Ex, Ey, Ez, cutoff);
  set_nsteps(int(Ex.nz) - 1);
  set_length(length);
}

std::pair<StaticVector<3>, StaticVector<3>> Static_Electric_FieldMap::get_field(double x, double y, double z,
                                                                               double) const
{
  if (!StaticMaps::finite_point(x, y, z))
    return StaticMaps::lost_field();
  double i, j, k;
  if (!grid.to_nodes(x, y, z, Phi.nx, Phi.ny, Phi.nz, i, j, k))
    return {};
  StaticVector<3> E = static_Efield;
  // Past the last node plane (a window longer than the mesh) only the uniform part remains.
  if (k <= double(Phi.nz) - 1.0) {
    double di, dj, dk;  // [V per node]
    StaticMaps::tricubic_gradient(Phi, i, j, k, di, dj, dk);
    E = potential_field(di, dj, dk, grid.placement, static_Efield);
  }
  return {E, StaticVector<3>()};
}

void Static_Electric_FieldMap::get_field_columns(size_t n, const double *on, const double *x, const double *y,
                                                 const double *z, double t, double *Ex, double *Ey, double *Ez,
                                                 double *Bx, double *By, double *Bz) const
{
  StaticMaps::field_columns_in_blocks(
      n, Ex, Ey, Ez, Bx, By, Bz,
      [&](size_t first, size_t m, unsigned char *general) {
        inner_field_columns(Phi, grid, static_Efield, m, on + first, x + first, y + first, z + first, Ex + first,
                            Ey + first, Ez + first, Bx + first, By + first, Bz + first, general);
      },
      [&](size_t j) { return Static_Electric_FieldMap::get_field(x[j], y[j], z[j], t); });
}

Mesh3d Static_Electric_FieldMap::get_Phi() const
{
  Mesh3d m(Phi.nx, Phi.ny, Phi.nz);
  std::copy(Phi.data.begin(), Phi.data.end(), m.data.begin());
  return m;
}

// The non-uniform part of the samples is taken as one period of a periodic, curl-free field
// E = -grad(phi): in Fourier space E^ = -i k phi^, so phi^ = i (k . E^) / k^2. The zero mode
// (the means, kept as the uniform part) and the modes beyond the band limit are dropped.
void Static_Electric_FieldMap::set_Ex_Ey_Ez(const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez, double cutoff)
{
  const std::string where = "Static_Electric_FieldMap::set_Ex_Ey_Ez()";
  StaticMaps::require_same_shape(Ex, Ey, Ez, where);
  StaticMaps::require_nonempty(Ex, where);
  for (const auto &[m, name] : {std::pair{&Ex, "Ex"}, std::pair{&Ey, "Ey"}, std::pair{&Ez, "Ez"}})
    StaticMaps::require_no_infinite_sample(*m, where, name);
  const MeshPlacement &g = grid.placement;
  StaticMaps::require_spacings(g.hx, g.hy, g.hz, where);
  const size_t Nx = Ex.nx, Ny = Ex.ny, Nz = Ex.nz;
  StaticMaps::require_fftw_size(Nx, where.c_str());
  StaticMaps::require_fftw_size(Ny, where.c_str());
  StaticMaps::require_fftw_size(Nz, where.c_str());

  // A node where any component is not a number marks a region without field: it enters the
  // means and the transforms as zero and gets a NaN potential, which stops the particles that
  // read it (the magnetic map's rule). Copies are made only when there is such a node.
  const Mesh3d *E[3] = {&Ex, &Ey, &Ez};
  Mesh3d cleaned[3];
  std::vector<unsigned char> invalid;
  const size_t nodes = Ex.data.size();
  for (size_t n = 0; n < nodes && invalid.empty(); ++n)
    if (std::isnan(Ex.data[n]) || std::isnan(Ey.data[n]) || std::isnan(Ez.data[n]))
      invalid.assign(nodes, 0);
  if (!invalid.empty()) {
    for (int c = 0; c < 3; ++c)
      cleaned[c] = *E[c], E[c] = &cleaned[c];
    for (size_t n = 0; n < nodes; ++n)
      if (std::isnan(Ex.data[n]) || std::isnan(Ey.data[n]) || std::isnan(Ez.data[n])) {
        invalid[n] = 1;
        for (Mesh3d &m : cleaned)
          m.data[n] = 0.0;
      }
  }

  // From here on the map changes: the new node counts and a zero potential first, so that a
  // transform that cannot be planned leaves a defined map (the uniform part alone).
  Phi = TMesh3d_CINT<double, fftwAllocator<double>>(Nx, Ny, Nz);
  static_Efield = StaticVector<3>(mean(*E[0]), mean(*E[1]), mean(*E[2]));

  const size_t Nzh = Nz / 2 + 1;  // half spectrum along the last axis
  const size_t Nc = Nx * Ny * Nzh;
  std::vector<C, fftwAllocator<C>> W(Nc);
  std::vector<C> X(Nc), Y(Nc);
  double *phi = Phi.data.data();
  fftw_complex *w = reinterpret_cast<fftw_complex *>(W.data());
  StaticMaps::PlanSet plans;
  const fftw_plan forward =
    plans.add([&] { return fftw_plan_dft_r2c_3d(int(Nx), int(Ny), int(Nz), phi, w, Quolvar::fftw_fixed_planning); });
  const fftw_plan backward =
    plans.add([&] { return fftw_plan_dft_c2r_3d(int(Nx), int(Ny), int(Nz), w, phi, Quolvar::fftw_fixed_planning); });
  if (!plans.ok()) {
    StaticMaps::report_plan_failure();
    return;
  }

  std::copy(E[0]->data.begin(), E[0]->data.end(), phi);
  fftw_execute(forward);
  std::copy(W.begin(), W.end(), X.begin());
  std::copy(E[1]->data.begin(), E[1]->data.end(), phi);
  fftw_execute(forward);
  std::copy(W.begin(), W.end(), Y.begin());
  std::copy(E[2]->data.begin(), E[2]->data.end(), phi);
  fftw_execute(forward);  // the spectrum of Ez stays in W

  // Band limits [rad/mm]: cutoff times the Nyquist wave number pi/h of each axis.
  const double kx_max = ((2.0 * cutoff) * pi * 0.5) / g.hx;
  const double ky_max = ((2.0 * cutoff) * pi * 0.5) / g.hy;
  const double kz_max = ((2.0 * cutoff) * pi * 0.5) / g.hz;
  const double Lx = g.hx * double(Nx), Ly = g.hy * double(Ny), Lz = g.hz * double(Nz);  // [mm] periods
  parallel_for(Quolvar::number_of_threads, size_t(0), Nx, [&](size_t, size_t lo, size_t hi) {
    for (size_t a = lo; a < hi; ++a) {
      const double p = 2 * a <= Nx ? double(a) : double(a) - double(Nx);
      const double kx = (p * two_pi) / Lx;
      for (size_t b = 0; b < Ny; ++b) {
        const double q = 2 * b <= Ny ? double(b) : double(b) - double(Ny);
        const double ky = (q * two_pi) / Ly;
        const size_t row = Nzh * (b + Ny * a);
        for (size_t c = 0; c < Nzh; ++c) {
          C &Wn = W[row + c];
          const double kz = (double(c) * two_pi) / Lz;
          if ((a == 0 && b == 0 && c == 0) || !(std::fabs(kx) <= kx_max) || !(std::fabs(ky) <= ky_max) ||
              !(std::fabs(kz) <= kz_max)) {
            Wn = 0.0;
            continue;
          }
          const C s = kx * X[row + c] + ky * Y[row + c] + kz * Wn;
          Wn = C(-s.imag(), s.real()) / (kx * kx + ky * ky + kz * kz);  // i s / k^2
        }
      }
    }
  });
  fftw_execute(backward);
  // FFTW's transforms are unnormalised (N), and (V/m) mm = 1e-3 V.
  const double scale = 1.0 / (mm_per_m * double(Nx) * double(Ny) * double(Nz));
  for (double &v : Phi.data)
    v *= scale;
  for (size_t n = 0; n < invalid.size(); ++n)
    if (invalid[n])
      Phi.data[n] = StaticMaps::NaN;
}
