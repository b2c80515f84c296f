// The particle-in-cell engine's field solve: the potential of a slice's charge on its mesh, with
// the cathode's images and the kernel of each particle's own image.
#include "SpaceCharge_PIC.hh"
#include "SpaceCharge_PIC_kernels.hh"
#include "SpaceCharge_PIC_phases.hh"
#include "messages.hh"
#include "parallel_for.hh"

using namespace pic_detail;

// The potential of the slice's charge (and of its cathode images) on a dense mesh.
template <typename G>
void SpaceCharge_PIC<G>::solve_(PIC_ForceCall &call, PIC_SliceMesh &mesh)
{
  const size_t px = convolution.source_pitch_x(), py = convolution.source_pitch_y();
  double *const charge = mesh.charge;
  const bool images = mesh.images;
  PhaseClock &clock = call.clock;
  [[maybe_unused]] const StaticVector<3> lo = mesh.lo;
  [[maybe_unused]] const double Lx = mesh.Lx, Ly = mesh.Ly, Lz = mesh.Lz;
  [[maybe_unused]] const double hx = mesh.hx, hy = mesh.hy, hz = mesh.hz;  // [mm]

  if (images) {  // the mirror bunch, from the charge just deposited
    image_phi.assign(Nx * Ny * Nz, 0.0);
    if (mirror_convolution.resize(Nx, Ny, Nz)) {
      mirror_convolution.add_image_potential(charge, px, py, hx, hy, hz, lo[2], lo[2] + Lz, image_phi.data());
      own_image_kernel_(mesh);
    } else {
      mesh.images = false;
      Quolvar::error(Quolvar::ErrorKind::Runtime)
          << "space-charge engine: FFTW could not plan the transforms of the cathode images; they are left out\n";
    }
  }
  // The potential on a dense Nx x Ny x Nz mesh (half the size of the padded array, so that the
  // gather's random reads stay in cache); the charge array is left zero for the next deposit.
  potential.resize(Nx * Ny * Nz);
  convolution.convolve_into(potential.data());
  clock.lap(timings.fft);
  if (images)
    for (size_t q = 0; q < potential.size(); ++q)
      potential[q] += image_phi[q];
}

// The image kernel between the nodes that one record's deposit and gather share: a node at height
// lo_z + k hz sees the image of a node at lo_z + k' hz at 2 lo_z + (k + k') hz below it.
template <typename G>
void SpaceCharge_PIC<G>::own_image_kernel_(const PIC_SliceMesh &mesh)
{
  using pic_detail::OwnImageKernel;
  const double hx = mesh.hx, hy = mesh.hy, hz = mesh.hz, two_lo = 2.0 * mesh.lo[2];  // [mm]
  const size_t sums = 2 * Nz - 1, side = OwnImageKernel::side;
  own_image_kernel.resize(side * side * sums);
  parallel_for(Quolvar::effective_threads(), size_t(0), side * side, [&](size_t, size_t a0, size_t a1) {
    for (size_t a = a0; a < a1; ++a) {
      const double x = (double(a / side) - OwnImageKernel::reach) * hx;
      const double y = (double(a % side) - OwnImageKernel::reach) * hy;
      for (size_t k = 0; k < sums; ++k)
        own_image_kernel[a * sums + k] = MirrorConvolution::kernel_value(x, y, two_lo + double(k) * hz, hx, hy, hz);
    }
  });
}

template void SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>::solve_(PIC_ForceCall &, PIC_SliceMesh &);
template void SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_LongCylinder>::solve_(PIC_ForceCall &, PIC_SliceMesh &);
template void SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_HorizontalPlates>::solve_(PIC_ForceCall &, PIC_SliceMesh &);
template void SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>::own_image_kernel_(const PIC_SliceMesh &);
template void SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_LongCylinder>::own_image_kernel_(const PIC_SliceMesh &);
template void SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_HorizontalPlates>::own_image_kernel_(const PIC_SliceMesh &);
