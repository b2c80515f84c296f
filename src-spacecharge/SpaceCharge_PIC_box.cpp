// The mesh of a slice of a bunch, as the particle-in-cell engine lays it: its padded box and the
// Green spectrum of its cells; and the axes along which a time-based bunch's mesh lies.
#include <algorithm>
#include <cmath>
#include <typeinfo>

#include "SpaceCharge_PIC.hh"
#include "SpaceCharge_PIC_phases.hh"

namespace pic_detail {
  // The mesh box of a bunch. The particles keep two cells from every face (one or none on
  // meshes of fewer than 6 nodes), so that each one's cubic B-spline stencil (its node below,
  // the one under that and the two above) stays clear of the one-sided weights of a face, and
  // the deposit and the field of the extreme particles are those of the inner mesh.
  //   A side that spans no more than `flat_fraction` of the widest one (a flat bunch, a pencil,
  // a few particles in a line, up to rounding) is flat: centred on the particles and given the
  // width of `flat_cells` cells of the finest other axis, so that a sheet keeps the in-plane
  // field of a sheet, and the potential is even about the particles: a bunch without extent
  // along an axis feels no field along it.
  //   A side with extent is thin when its cells would come out more than `thin_ratio` times
  // finer than the coarser transverse ones (a sheet, a row of particles a hair thick), or, for
  // x and y, `long_ratio` times finer than those along z. No mesh resolves it next to the
  // others: the Green's function cannot average cells long in two axes beyond thin_ratio, and
  // the rounding of the convolution, divided by the thin cell, swamps the field across it
  // beyond long_ratio. Only z may be that much longer: a fast bunch's rest frame is stretched
  // by gamma along z (ratios of 1e7), and cells long in one axis are averaged at any ratio. A
  // thin side is centred like a flat one, with cells as fine as the finest of the others: its
  // particles, unlike a flat side's, lie off the centre, and on cells no longer across than
  // along the other axes the field of a particle's own charge at such an offset stays small.
  constexpr double flat_fraction = 1e-9;
  constexpr double flat_cells = 4.0;
  constexpr double thin_ratio = 1e4;
  constexpr double long_ratio = 1e8;

  PaddedBox padded_box(const StaticVector<3> &lo, const StaticVector<3> &hi, const size_t nodes[3])
  {
    double ext[3], margin[3], cells[3];
    double widest = 0.0;
    for (int c = 0; c < 3; ++c) {
      ext[c] = hi[c] - lo[c];
      widest = std::max(widest, ext[c]);
      const size_t n = nodes[c];
      margin[c] = n >= 6 ? 2.0 : n >= 4 ? 1.0 : 0.0;  // meshes of 2 to 5 nodes keep what they can
      cells[c] = double(n - 1) - 2.0 * margin[c];
    }
    bool flat[3], thin[3] = {false, false, false};
    double h[3];  // [mm] the cells of the sides with extent
    for (int c = 0; c < 3; ++c) {
      flat[c] = !(ext[c] > flat_fraction * widest);
      h[c] = ext[c] / cells[c];
    }
    double h_wide = 0.0;  // [mm] the coarser transverse cells
    for (int c = 0; c < 2; ++c)
      if (!flat[c])
        h_wide = std::max(h_wide, h[c]);
    for (int c = 0; c < 3; ++c)
      if (!flat[c])
        thin[c] = h[c] * thin_ratio < h_wide || (c < 2 && !flat[2] && h[c] * long_ratio < h[2]);
    double h_ref = inf;  // [mm] the finest cell of the sides with extent
    for (int c = 0; c < 3; ++c)
      if (!flat[c] && !thin[c])
        h_ref = std::min(h_ref, h[c]);
    PaddedBox box;
    for (int c = 0; c < 3; ++c) {
      double low = lo[c], width = ext[c];
      if (flat[c] || thin[c]) {
        width = std::max(ext[c], (flat[c] ? flat_cells : cells[c]) * h_ref);
        low = 0.5 * (lo[c] + hi[c]) - 0.5 * width;
      }
      const double hc = width / cells[c];
      box.lo[c] = low - margin[c] * hc;
      box.L[c] = double(nodes[c] - 1) * hc;
    }
    return box;
  }
}

using namespace pic_detail;

namespace {
  // The boundary parameter of each kernel [mm] (0: free space), part of the kernel's cache key.
  inline double kernel_parameter(const GreensFunction::IntegratedCoulomb &) { return 0.0; }
  inline double kernel_parameter(const GreensFunction::IntegratedCoulomb_LongCylinder &g) { return g.radius; }
  inline double kernel_parameter(const GreensFunction::IntegratedCoulomb_HorizontalPlates &g) { return g.half_gap; }
}

// The cathode images' decision, the padded mesh box and the Green spectrum of the slice's cells.
template <typename G>
void SpaceCharge_PIC<G>::slice_mesh_(PIC_ForceCall &call, PIC_SliceMesh &mesh)
{
  const bool mirror_in_use = call.mirror_in_use;
  StaticVector<3> lo = mesh.lo;
  const StaticVector<3> hi = mesh.hi;
  const double ext[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
  mesh.ext = StaticVector<3>(ext[0], ext[1], ext[2]);
  const double gamma_s = mesh.gamma, z_period = mesh.z_period;
  const double cell_norm = 1.0 / double(8 * Nx * Ny * Nz);  // the inverse FFT's normalisation
  PhaseClock &clock = call.clock;

  // Cathode images: a bunch close to the plane, relative to its size, sees its mirror image.
  // The mirror bunch is not put on this mesh: it is a second source of the same convolution,
  // on the mirrored box (image_potential), so that the mesh resolves the bunch at any height.
  bool images = false;
  if (mirror_in_use)
    images = mirror_charge_tolerance == 0.0 ||
             GreensFunction::hypot3(ext[0], ext[1], ext[2]) >=
               2.0 * std::max(lo[2], 0.0) * std::sqrt(mirror_charge_tolerance);
  const size_t nodes[3] = {Nx, Ny, Nz};
  const PaddedBox box = padded_box(lo, hi, nodes);
  lo = box.lo;
  const double Lx = box.L[0], Ly = box.L[1], Lz = box.L[2];
  const double hx = Lx / double(Nx - 1), hy = Ly / double(Ny - 1), hz = Lz / double(Nz - 1);  // [mm]

  // Green spectrum for this slice's cells and rest-frame period, with the smoothing folded in.
  clock.lap(timings.frame);
  const double period = gamma_s * z_period;  // [mm]
  const KernelKey key{hx, hy, hz, period, kernel_parameter(green), true};
  const KernelKey &k0 = kernel_key;
  if (!(k0.valid && k0.hx == key.hx && k0.hy == key.hy && k0.hz == key.hz && k0.period == key.period &&
        k0.parameter == key.parameter)) {
    kernel_key.valid = false;  // until the new spectrum is complete
    GreensFunction::compute_octant(green, green_octant, hx, hy, hz, period);
    clock.lap(timings.green);
    convolution.set_kernel(green_octant.data, smooth_spectrum, cell_norm);
    clock.lap(timings.fft);
    kernel_key = key;
  }
  mesh.images = images, mesh.period = period;
  mesh.lo = lo;
  mesh.Lx = Lx, mesh.Ly = Ly, mesh.Lz = Lz;
  mesh.hx = hx, mesh.hy = hy, mesh.hz = hz;
}

// A free-space mesh of a time-based bunch is laid along its N-weighted mean velocity: a bunch moving
// at an angle theta to the lab's z (through a bend) would otherwise fill a box widened by
// sin(theta) times its rest-frame length, cells that coarse across it, and a field that much less
// resolved than the same bunch's moving along z. Within max_lab_axes_tilt of z the lab's axes are
// kept (the box widens by less than 1e-3 of the bunch's rest length, and a beam along z keeps its
// bits); walls, the cathode and a coasting beam's period are laid along the lab's axes and keep them.
template <typename G>
void SpaceCharge_PIC<G>::turn_mesh_axes_(PIC_ForceCall &call, const Bunch6dT &bunch, const ParticleSelector &selector) const
{
  constexpr double max_lab_axes_tilt = 1e-3;  // [rad]
  const bool good_only = typeid(selector) == typeid(ParticleSelector);
  StaticVector<3> Nv(0.0, 0.0, 0.0);  // N-weighted sum of the velocities [c]
  for (const ParticleT &p : bunch.get_particles()) {
    if (!(good_only ? p.is_valid() : selector(p)) || p.N == 0.0)
      continue;
    const StaticVector<3> v = p.get_Vx_Vy_Vz();
    if (std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]))
      Nv += p.N * v;
  }
  const double across = std::hypot(Nv[0], Nv[1]);
  if (!(std::atan2(across, Nv[2]) > max_lab_axes_tilt))
    return;
  call.turned = true;
  call.mesh_axes = Rotation(Axis(0.0, 0.0), Axis(Nv));
}

template void SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>::turn_mesh_axes_(PIC_ForceCall &, const Bunch6dT &,
                                                                                const ParticleSelector &) const;
template void SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_LongCylinder>::turn_mesh_axes_(
  PIC_ForceCall &, const Bunch6dT &, const ParticleSelector &) const;
template void SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_HorizontalPlates>::turn_mesh_axes_(
  PIC_ForceCall &, const Bunch6dT &, const ParticleSelector &) const;

template void SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>::slice_mesh_(PIC_ForceCall &, PIC_SliceMesh &);
template void SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_LongCylinder>::slice_mesh_(PIC_ForceCall &,
                                                                                           PIC_SliceMesh &);
template void SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_HorizontalPlates>::slice_mesh_(PIC_ForceCall &,
                                                                                               PIC_SliceMesh &);
