// The padded mesh box of a slice of a bunch, as the particle-in-cell engine lays its mesh.
#include <algorithm>
#include <cmath>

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
