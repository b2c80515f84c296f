// Open-boundary convolution of a charge mesh with a Green's function (Hockney's method): the
// Nx x Ny x Nz charges sit in one octant of a doubled 2Nx x 2Ny x 2Nz mesh, whose cyclic
// convolution with the kernel at every signed offset equals the open one on the charge nodes.
//
// The transforms are batches of one-dimensional FFTW transforms, run line by line in the
// library's parallel loops:
//   - the charge is zero outside its octant and only the octant of the result is wanted, so the
//     z transforms run on the Nx x Ny charge lines only and the y transforms on the Nx planes
//     that hold data (forward) or are wanted (backward): about 60 % of a full 3-D transform;
//   - the kernel is even in every coordinate, so its spectrum is real and is the type-I cosine
//     transform of its first octant, (Nx + 1) x (Ny + 1) x (Nz + 1) values (an eighth of the mesh).
// Every line is transformed by the same plan whatever the thread count or the chunk that runs
// it, so results do not depend on the number of threads. Plans are made once per mesh shape in
// the process by FFTW's estimating planner (fftw_fixed_planning: chosen from the shape, never
// from timings, so every run gives the same bits) and shared by all convolutions of that shape;
// every array pitch is a multiple of 64 bytes so that each line keeps the alignment the plans
// were made for.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

#include "fftwAllocator.hh"

struct HockneyPlans;  // the FFTW plans of one mesh shape (process-wide, never freed before exit)

class HockneyConvolution {
public:
  using RealArray = std::vector<double, fftwAllocator<double>>;
  using ComplexArray = std::vector<std::complex<double>, fftwAllocator<std::complex<double>>>;

  HockneyConvolution() = default;
  HockneyConvolution(const HockneyConvolution &) = delete;
  HockneyConvolution &operator=(const HockneyConvolution &) = delete;

  // Sizes the arrays for Nx x Ny x Nz charge nodes (each at least 1). With plan_now the plans of
  // that shape are fetched (made on first use in the process); otherwise at first need.
  // False when FFTW could not make a plan.
  bool resize(size_t Nx, size_t Ny, size_t Nz, bool plan_now);
  // Fetches the plans if not done yet; false when FFTW cannot make them.
  bool ensure_plans();
  bool has_plans() const { return plans != nullptr; }

  size_t nx() const { return Nx; }
  size_t ny() const { return Ny; }
  size_t nz() const { return Nz; }

  // The kernel octant: (Nx + 1) x (Ny + 1) x (Nz + 1) values, node (i, j, k) at
  // k + octant_pitch_z() * (j + (Ny + 1) * i) (GreensFunction::compute_octant's layout is the
  // dense one; set_kernel takes that and pads it).
  size_t octant_size() const { return (Nx + 1) * (Ny + 1) * (Nz + 1); }

  // Spectrum of an even kernel given by its dense octant, in place: the values become the real
  // spectrum (type-I cosine transforms along the three axes). Needs the plans.
  void octant_spectrum(std::vector<double> &octant);

  // Sets the kernel from its dense octant, multiplied by the real spectrum `filter` of the same
  // layout when it is not empty, and by `scale`. Needs the plans.
  void set_kernel(const std::vector<double> &octant, const std::vector<double> &filter, double scale);

  // Charge array: Nx x Ny lines of 2Nz doubles, node (i, j, k < Nz) at
  // k + 2Nz j + source_pitch_x() i; clear_source() zeroes it, unless it is known to be zero
  // (after resize, clear_source or convolve_into, with no source() asked for since).
  double *source()
  {
    source_zero = false;
    return charge.data();
  }
  size_t source_pitch_x() const { return pitch_rx; }
  size_t source_pitch_y() const { return 2 * Nz; }
  void clear_source();

  // Convolves the charge with the kernel; the result (nodes k < Nz of every line) replaces the
  // charge array, which must be cleared before the next deposit. Needs the plans.
  void convolve();

  // Convolves the charge with the kernel into the dense Nx x Ny x Nz array `dense` (node
  // (i, j, k) at k + Nz (j + Ny i)) and leaves the charge array zero, ready for the next deposit:
  // each plane's charge is cleared once its lines are transformed, and the backward transforms
  // write each plane's lines to a scratch of the thread, so the second half of every line (the
  // padding) is never written. Needs the plans.
  void convolve_into(double *dense);

private:
  size_t Nx = 0, Ny = 0, Nz = 0;
  size_t pitch_rx = 0;  // [doubles] between x planes of the charge array
  size_t pitch_cz = 0;  // [complex] between z lines of the spectrum (>= Nz + 1)
  size_t pitch_gz = 0;  // [doubles] between z lines of the kernel spectrum (>= Nz + 1)
  RealArray charge;     // Nx x Ny x 2Nz (padded)
  ComplexArray spectrum;  // 2Nx x 2Ny x (Nz + 1) (padded)
  RealArray kernel;     // (Nx + 1) x (Ny + 1) x (Nz + 1) real spectrum (padded)
  const HockneyPlans *plans = nullptr;
  bool source_zero = true;  // the charge array is all zero
  std::vector<RealArray> line_scratch;  // per worker: Ny lines of 2Nz doubles (convolve_into)

  // The three passes of a convolution: forward along z and y (per x plane, clearing the charge
  // when clear_charge), along x with the kernel (per y column), and backward along y and z.
  void forward_planes(bool clear_charge);
  void kernel_columns();
};
