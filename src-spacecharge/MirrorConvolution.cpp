/*
 * Computes the potential of a charge mesh's mirror images as a cyclic convolution on the doubled
 * 2Nx x 2Ny x 2Nz mesh. resize allocates the real arrays and their half spectra and makes three
 * FFTW plans under the shared planner mutex, which the destructor also takes. add_image_potential
 * fills the shifted kernel and the flipped, negated charge, transforms both, multiplies the
 * spectra, transforms back and adds the charge octant to the caller's potential. Nx, Ny and Nz
 * stay zero while any plan is missing.
 */
#include "MirrorConvolution.hh"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fftw3.h>

#include "GreensFunction.hh"
#include "Quolvar.hh"
#include "fftw_planner.hh"
#include "parallel_for.hh"

namespace {
  // Offsets closer than this many cell diagonals take the exact cell average of 1/(4 pi r);
  // farther, the point value differs from it by about (h/r)^2/24, below 1e-3.
  constexpr double near_cells = 6.0;

  void destroy_plan(void *&p)
  {
    if (p)
      fftw_destroy_plan(static_cast<fftw_plan>(p));
    p = nullptr;
  }
}

MirrorConvolution::~MirrorConvolution()
{
  std::lock_guard<std::mutex> lock(Quolvar::fftw_planner_mutex());
  destroy_plan(forward);
  destroy_plan(backward);
  destroy_plan(kernel_forward);
}

bool MirrorConvolution::resize(size_t nx, size_t ny, size_t nz)
{
  // Only a complete set of plans for this shape skips the work, since a failed resize leaves the
  // sizes at zero.
  if (nx == Nx && ny == Ny && nz == Nz && forward && backward && kernel_forward)
    return true;
  // The real-to-complex transform keeps 2nz/2 + 1 = nz + 1 values of the last axis; for nx = ny =
  // nz = 2 that is 64 doubles and 48 complex values.
  const size_t n_real = 8 * nx * ny * nz, n_complex = 4 * nx * ny * (nz + 1);
  source.assign(n_real, 0.0);
  kernel.assign(n_real, 0.0);
  source_spectrum.assign(n_complex, 0.0);
  kernel_spectrum.assign(n_complex, 0.0);
  std::lock_guard<std::mutex> lock(Quolvar::fftw_planner_mutex());
  destroy_plan(forward);
  destroy_plan(backward);
  destroy_plan(kernel_forward);
  Nx = Ny = Nz = 0;  // until the plans exist
  // One planner thread: the transforms run on the calling thread, so results do not depend on the
  // thread count.
  Quolvar::fftw_set_planner_threads(1);
  const int n0 = int(2 * nx), n1 = int(2 * ny), n2 = int(2 * nz);
  auto *cs = reinterpret_cast<fftw_complex *>(source_spectrum.data());
  auto *ck = reinterpret_cast<fftw_complex *>(kernel_spectrum.data());
  forward = fftw_plan_dft_r2c_3d(n0, n1, n2, source.data(), cs, Quolvar::fftw_fixed_planning);
  kernel_forward = fftw_plan_dft_r2c_3d(n0, n1, n2, kernel.data(), ck, Quolvar::fftw_fixed_planning);
  backward = fftw_plan_dft_c2r_3d(n0, n1, n2, cs, source.data(), Quolvar::fftw_fixed_planning);
  if (!(forward && backward && kernel_forward)) {
    destroy_plan(forward);
    destroy_plan(backward);
    destroy_plan(kernel_forward);
    return false;
  }
  Nx = nx, Ny = ny, Nz = nz;
  return true;
}

double MirrorConvolution::kernel_value(double x, double y, double z, double hx, double hy, double hz)
{
  // With hx = hy = hz = 1 mm, near2 = 36 * 3 = 108 mm^2: offsets shorter than about 10.4 mm take
  // the cell average.
  const double near2 = near_cells * near_cells * (hx * hx + hy * hy + hz * hz);
  return x * x + y * y + z * z < near2 ? GreensFunction::coulomb_cell_average(x, y, z, hx, hy, hz)
                                       : GreensFunction::point_potential(x, y, z);
}

void MirrorConvolution::add_image_potential(const double *charge, size_t px, size_t pz, double hx, double hy,
                                            double hz, double lo_z, double top_z, double *potential)
{
  const size_t n2x = 2 * Nx, n2y = 2 * Ny, n2z = 2 * Nz;
  const size_t nthreads = Quolvar::effective_threads();
  const double D = lo_z + top_z;  // [mm] z offset of a node from the image of the node mirrored in k
  // Flipped, negated charge in the low octant; zeros elsewhere.
  std::fill(source.begin(), source.end(), 0.0);
  parallel_for(nthreads, size_t(0), n2x, [&](size_t, size_t a0, size_t a1) {
    for (size_t a = a0; a < a1; ++a) {
      // Folding a about Nx makes the kernel even in x (Nx = 4, a = 5 gives 3 cells), as cyclic
      // convolution needs for negative offsets; y is folded alike.
      const double x = double(a <= Nx ? a : n2x - a) * hx;
      for (size_t b = 0; b < n2y; ++b) {
        const double y = double(b <= Ny ? b : n2y - b) * hy;
        double *line = kernel.data() + n2z * (b + n2y * a);
        for (size_t c = 0; c < n2z; ++c) {
          // Indices c >= Nz stand for negative z steps: Nz = 4, c = 6 gives D - 2 hz.
          const double z = D + (c < Nz ? double(c) : double(c) - double(n2z)) * hz;
          line[c] = kernel_value(x, y, z, hx, hy, hz);
        }
      }
      // The charge fills only the low octant, reversed in k so that its node k sits at index Nz -
      // 1 - k.
      if (a < Nx)
        for (size_t b = 0; b < Ny; ++b) {
          double *line = source.data() + n2z * (b + n2y * a);
          const double *from = charge + a * px + b * pz;
          for (size_t k = 0; k < Nz; ++k)
            line[Nz - 1 - k] = -from[k];
        }
    }
  });
  fftw_execute_dft_r2c(static_cast<fftw_plan>(kernel_forward), kernel.data(),
                       reinterpret_cast<fftw_complex *>(kernel_spectrum.data()));
  fftw_execute_dft_r2c(static_cast<fftw_plan>(forward), source.data(),
                       reinterpret_cast<fftw_complex *>(source_spectrum.data()));
  // FFTW's backward transform is unnormalised, so the product is divided by the 8 Nx Ny Nz points
  // here.
  const double norm = 1.0 / double(n2x * n2y * n2z);  // the inverse transform's normalisation
  parallel_for(nthreads, size_t(0), source_spectrum.size(), [&](size_t, size_t a, size_t e) {
    for (size_t q = a; q < e; ++q)
      source_spectrum[q] *= kernel_spectrum[q] * norm;
  });
  fftw_execute_dft_c2r(static_cast<fftw_plan>(backward), reinterpret_cast<fftw_complex *>(source_spectrum.data()),
                       source.data());
  // Only the low octant holds the open convolution; it is added to, not written over, the
  // potential.
  parallel_for(nthreads, size_t(0), Nx, [&](size_t, size_t a0, size_t a1) {
    for (size_t i = a0; i < a1; ++i)
      for (size_t j = 0; j < Ny; ++j) {
        const double *line = source.data() + n2z * (j + n2y * i);
        double *out = potential + Nz * (j + Ny * i);
        for (size_t k = 0; k < Nz; ++k)
          out[k] += line[k];
      }
  });
}
