// Potential of the mirror image of a charge mesh in a conducting plane z = 0 (a cathode), on the
// nodes of the charge mesh itself.
//
// The charges sit on Nx x Ny x Nz nodes (lo_z + k hz along z); their images, -q at -z, sit on the
// mirrored box, whose nodes are those of the charge mesh shifted by -(lo_z + top_z) along z once
// the image array is flipped in k. The image potential is then the open convolution of the
// flipped, negated charge with the Green's function at the shifted offsets
// (i hx, j hy, D + k hz), D = lo_z + top_z: one more source of the same convolution, on a box
// that spans only the bunch's own height however far from the cathode it is. The shifted kernel
// is not even in z, so this convolution uses full three-dimensional real transforms on the
// doubled mesh (planned once per shape by FFTW's estimating planner, fftw_fixed_planning, and run on
// the calling thread, so the result depends neither on the run nor on the number of threads).
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

#include "fftwAllocator.hh"

class MirrorConvolution {
public:
  MirrorConvolution() = default;
  MirrorConvolution(const MirrorConvolution &) = delete;
  MirrorConvolution &operator=(const MirrorConvolution &) = delete;
  ~MirrorConvolution();

  // Sizes the arrays for Nx x Ny x Nz charge nodes and fetches the plans; false when FFTW cannot
  // make them.
  bool resize(size_t Nx, size_t Ny, size_t Nz);

  // Adds to `potential` (dense, node (i, j, k) at k + Nz (j + Ny i)) the potential [e/mm] of the
  // images of `charge` [e] (node (i, j, k) at k + pz j + px i), for cells hx x hy x hz [mm] and
  // the mesh's lowest and highest node planes at lo_z and top_z [mm] above the cathode. The
  // kernel is 1/(4 pi r), averaged over the cell near the source.
  void add_image_potential(const double *charge, size_t px, size_t pz, double hx, double hy, double hz,
                           double lo_z, double top_z, double *potential);

  // The kernel [1/mm] at the offset (x, y, z) [mm] of a node from an image node: 1/(4 pi r),
  // averaged over the cell near the source.
  static double kernel_value(double x, double y, double z, double hx, double hy, double hz);

private:
  size_t Nx = 0, Ny = 0, Nz = 0;
  std::vector<double, fftwAllocator<double>> source, kernel;
  std::vector<std::complex<double>, fftwAllocator<std::complex<double>>> source_spectrum, kernel_spectrum;
  void *forward = nullptr, *backward = nullptr, *kernel_forward = nullptr;  // fftw_plan
};
