// The phases of one force computation of the particle-in-cell engine (SpaceCharge_PIC.cpp: the
// particles' pass, each slice's rest frame, mesh, deposit, solve and interpolation;
// SpaceCharge_PIC_walls.cpp: the images of the round pipe's and the plates' walls) and the state
// they share. Internal to the engine.
#pragma once

#include <algorithm>
#include <chrono>
#include <complex>
#include <limits>
#include <type_traits>

#include "GreensFunction.hh"
#include "MatrixNd.hh"
#include "Rotation.hh"
#include "StaticVector.hh"

namespace pic_detail {
  // The mesh box of a slice: node (0, 0, 0) and sides, the particles kept clear of the faces and
  // flat or thin sides widened (SpaceCharge_PIC_box.cpp).
  struct PaddedBox {
    StaticVector<3> lo;  // [mm] node (0, 0, 0)
    double L[3];         // [mm] sides, (N - 1) h
  };
  PaddedBox padded_box(const StaticVector<3> &lo, const StaticVector<3> &hi, const size_t nodes[3]);

  constexpr double inf = std::numeric_limits<double>::infinity();

  // Adds the seconds since `start` to `total` and restarts the clock.
  struct PhaseClock {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    void lap(double &total)
    {
      const auto now = std::chrono::steady_clock::now();
      total += std::chrono::duration<double>(now - start).count();
      start = now;
    }
  };

  // Wall images of the round pipe. The pipe kernel is convolved, so it holds the wall of a pipe
  // centred on each source: right for a centred beam, blind to a displaced one. The rest of the
  // wall's field is that of the images of the line charges in the circle (two-dimensional: the
  // model of a bunch longer than the pipe radius in its rest frame). A line charge q at a
  // (complex a = x + i y) in a grounded pipe of radius R has its image -q at R^2 / conj(a); the
  // image field at w, E_x - i E_y = (q / (2 pi)) (1/R) sum_n (w/R)^n conj(a/R)^(n+1) (per unit
  // length, before 1/eps0), converges for |w a| < R^2 and vanishes for a centred charge. The
  // table holds (largest |a| / R)^(2n) >= `wall_precision` terms, at most `max_wall_terms` (a
  // charge within a few per cent of the wall); each charged node adds its terms until its own
  // fall below the precision, and each node of the potential sums the terms its plane's moments
  // need for the rest to stay below the precision times the plane's sum of |Q N| (a compact
  // bunch needs few).
  //
  // Plates at y = +-h likewise: their kernel puts a source's odd images (charge -q at
  // y = (4m + 2) h - y_s) at (4m + 2) h + y_s, as for a source on the midplane. Summed in closed
  // form, the real images less the kernel's give, for a line charge q at a, the field
  // E_x - i E_y = (q / (8 h)) [tanh(k (w - a)) - tanh(k (w - conj(a)))], k = pi / (4h) (per unit
  // length, before 1/eps0): zero for a = conj(a), the coherent coefficient pi^2/16 for a small
  // displacement. With c the centre of the box, both terms are Taylor series about
  // tanh(0) and tanh(2 i k c_y) in the powers of k (w - c) and of the moments
  // sum of q (k (a - c))^j: they converge while the bunch's transverse size stays below the
  // distance to the images (a bunch narrower than the gap); for a wider one the correction is
  // left out with a warning.
  constexpr double wall_precision = 1e-6;
  constexpr size_t max_wall_terms = 96;
  constexpr size_t wall_bands = 64;  // bands of |u|^2 of the table of the series' terms per point
  constexpr double max_plates_ratio = 0.8;  // the plates' series: convergence ratio beyond which it is left out

  template <typename G>
  constexpr bool has_plates = std::is_same_v<G, GreensFunction::IntegratedCoulomb_HorizontalPlates>;

  template <typename G>
  constexpr bool has_pipe_wall = std::is_same_v<G, GreensFunction::IntegratedCoulomb_LongCylinder>;

  // Particles per block of the sums over particles: blocks, not threads, fix the order of the
  // additions, so the sums do not depend on the thread count.
  constexpr size_t block_size = 4096;
  inline size_t blocks_of(size_t n) { return (n + block_size - 1) / block_size; }
}

// What the phases of one force computation share.
struct PIC_ForceCall {
  MatrixNd *F = nullptr;         // the force table, one row per particle
  size_t N = 0;                  // particles of the bunch
  size_t nthreads = 1;
  size_t n_blocks = 0;           // blocks of pic_detail::block_size particles
  bool mirror_in_use = false;    // cathode plane (time-based bunches)
  bool turned = false;           // the mesh's axes turned onto the mean velocity (time-based bunches)
  Rotation mesh_axes;            // mesh axes -> lab axes: its z along the mean velocity
  bool direct_rows = false;      // the gather writes every row once (one slice, no cathode)
  double coasting = 0.0;         // period: a Bunch6dT's in z [mm], a Bunch6d's in arrival time [mm/c]
  bool stationary = false;       // a coasting beam spread over its period (ChangeCoordinates::Repetition)
  size_t n_accepted = 0;
  double v_min = 0.0, v_max = 0.0;         // [c] range of the accepted particles' beta_z
  double one_slice_sum[5] = {0.0, 0.0, 0.0, 0.0, 0.0};  // N beta (3), N, members (one slice)
  double t_mean = 0.0;           // [mm/c] common time of a Bunch6d's particles
  pic_detail::PhaseClock clock;
};

// What the phases of one velocity slice share: its frame, its mesh box and its walls' series.
struct PIC_SliceMesh {
  size_t s = 0;                  // the slice
  StaticVector<3> beta;          // [c] mean velocity
  double gamma = 1.0;
  double z_period = 0.0;         // [mm] lab spatial period of a coasting beam
  double period = 0.0;           // [mm] rest-frame period
  StaticVector<3> lo, hi;        // [mm] box of the rest-frame positions; lo: then node (0, 0, 0)
  StaticVector<3> ext;           // [mm] extent of the rest-frame positions (hi - lo before the mesh)
  bool images = false;           // the cathode's images act
  double Lx = 0.0, Ly = 0.0, Lz = 0.0;  // [mm] sides of the mesh
  double hx = 0.0, hy = 0.0, hz = 0.0;  // [mm] cells
  double *charge = nullptr;      // the convolution's array: the charge, then the potential
  size_t bands = 1;              // bands of y rows by which the records are sorted within a plane
  size_t wall_terms = 0;         // terms of the walls' series (0: none)
  double wall_radius = 0.0;      // [mm] pipe
  double plates_k = 0.0;         // [1/mm] pi / (4h)
  std::complex<double> box_centre;  // [mm]
};

// Where a rest-frame point sits on a slice's mesh: inside its box or not, and its node
// coordinates (rounding kept on the mesh). The loops copy it, so that its constants stay in
// registers.
struct PIC_NodeMap {
  StaticVector<3> lo;                 // [mm] node (0, 0, 0)
  double Lx, Ly, Lz;                  // [mm] sides of the box
  double sx, sy, sz;                  // [1/mm] nodes per mm
  double u_max, v_max, w_max;         // the last node of each axis
  PIC_NodeMap(const PIC_SliceMesh &mesh, size_t Nx, size_t Ny, size_t Nz)
    : lo(mesh.lo), Lx(mesh.Lx), Ly(mesh.Ly), Lz(mesh.Lz),
      sx(double(Nx - 1) / Lx), sy(double(Ny - 1) / Ly), sz(double(Nz - 1) / Lz),
      u_max(double(Nx - 1)), v_max(double(Ny - 1)), w_max(double(Nz - 1)) {}
  bool inside(const StaticVector<3> &r) const
  {
    const double x = r[0] - lo[0], y = r[1] - lo[1], z = r[2] - lo[2];
    return 0.0 <= x && x <= Lx && 0.0 <= y && y <= Ly && 0.0 <= z && z <= Lz;
  }
  double u(double x) const { return std::min((x - lo[0]) * sx, u_max); }
  double v(double y) const { return std::min((y - lo[1]) * sy, v_max); }
  double w(double z) const { return std::min((z - lo[2]) * sz, w_max); }
};
