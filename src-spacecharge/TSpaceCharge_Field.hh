// Frozen field of a bunch: the electromagnetic field of a Bunch6dT computed once, when the
// object is built, and read afterwards at any lab point (E [V/m], B [T]).
//
// The bunch is cut into slices of longitudinal velocity beta_z (VelocitySlices). Each slice is
// solved in its own rest frame, moving with (0, 0, beta_z):
//   - inside the mesh box, from the rest-frame scalar potential of its charge and the vector
//     potential of its rest-frame currents, both convolved with the Green's function G on the
//     rest-frame grid (hx, hy, gamma hz) by FFT (Hockney's open-boundary method), differentiated
//     by the cubic B-spline of the mesh and boosted to the lab;
//   - just outside the box, within 1.25 times the slice's radius of its centroid (where the
//     multipoles do not converge), from the same potentials solved on a second mesh of as many
//     nodes over a box that holds that sphere (the near zone);
//   - farther, from 84 multipole moments (degree <= 6) about the slice centroid, again boosted
//     to the lab; a slice at gamma >= gamma_2d_threshold (10^4) is a stack of thin z-planes
//     instead, each the two-dimensional field of its line charges (point sources near a plane).
// The pipe and plates kernels are convolved (each source sees a wall centred on it); the images
// of a displaced bunch are added as the two-dimensional field of each mesh plane's line charges
// imaged in the circle or between the plates, wherever the point lies along the bunch. Beyond
// the near zone's box a grounded conductor leaves no field in or behind it (pipe: rho >= R,
// plates: |y| >= h); inside a pipe, at least pipe_mode_reach R (rest frame) ahead of or behind
// a slice's sources, the slice acts through the pipe's modes (exponentially screened along z);
// elsewhere beyond the near zone the multipoles are those of free space.
//
// The box covers the particles that take part with three cells of margin on each side; two
// lab meshes on the same nodes hold the deposited charge Q N [e] and the charge-weighted mean
// velocity [c] for the probes get_Q and get_V.
//
// Particles take part when they are good (not lost, lifetime > 0) and their position and
// momentum are finite. G: GreensFunction::IntegratedCoulomb (free space),
// IntegratedCoulomb_LongCylinder (pipe radius [mm]), IntegratedCoulomb_HorizontalPlates
// (half gap [mm]). This class is the solver only; the field elements wrap it.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <valarray>
#include <vector>

#include "Bunch6dT.hh"
#include "GreensFunction.hh"
#include "MatrixNd.hh"
#include "Meshes.hh"
#include "StaticVector.hh"
#include "constants.hh"

// Build-time phases of the latest TSpaceCharge_Field build on this thread [s] (benchmarks).
struct SpaceCharge_Field_Timings {
  double deposit = 0.0;  // box, lab meshes and the per-slice cloud-in-cell deposits
  double fft = 0.0;      // Green's function, kernel spectrum and the convolutions
  double moments = 0.0;  // point sources and multipole moments
};
SpaceCharge_Field_Timings &spacecharge_field_timings();

template <typename G>
class TSpaceCharge_Field {
public:
  // One charged particle of a slice as a point source in the slice's rest frame.
  struct SOURCE_3D {
    double dx, dy, dz;     // [mm] offset from the slice centroid (dz times gamma: rest frame)
    double q;              // [e] Q N
    double qvx, qvy, qvz;  // [e c] q times the rest-frame velocity
  };

  // One velocity slice, solved in its rest frame.
  struct V_SLICE {
    struct SOURCE_2D {
      double dx, dy;  // [mm] X, Y minus the plane centroid
      double q;       // [e] Q N
    };
    bool empty = false;                 // no particle of the slice with N != 0
    StaticVector<3> beta;               // (0, 0, beta_z) [c]: velocity of the rest frame
    double gamma = 1.0;                 // 1/sqrt(1 - beta.beta)
    TMesh3d_CINT<StaticVector<4>> potential;  // rest-frame (phi, Ax, Ay, Az) sums [e/mm], [e c/mm]
    // The near zone: the same potentials on a second mesh of as many nodes, whose box holds the
    // box of the bunch and the sphere of radius rmax / far_factor about the centroid (rest
    // frame), inside which the multipoles do not converge.
    TMesh3d_CINT<StaticVector<4>> near_potential;
    StaticVector<3> near_origin, near_step, near_extent;  // [mm] lab; used near_inset() cells in from each face
    bool has_near = false;
    // Walls (pipe, plates): the two-dimensional field of the images of a displaced slice, per z
    // plane of the bunch's mesh, as a power series in u = wall_factor (w - wall_centre), w = x + i y
    // (see SpaceCharge_PIC): E_x - i E_y = wall_scale sum_n wall_series[k][n] u^n, rest frame.
    size_t wall_terms = 0;
    std::vector<std::complex<double>> wall_series;  // Nz x wall_terms
    std::complex<double> wall_centre;  // [mm]
    double wall_factor = 0.0;          // [1/mm]
    double wall_scale = 0.0;           // [1/mm^2] per e
    // Beyond the near zone inside a grounded pipe, ahead of or behind the slice's sources along
    // z: the slice's charge and rest-frame currents as moments of the pipe's modes (pipe_modes),
    // sum over sources of w J_m(k rho') exp(-i m phi') exp(-k |z'_end - z'|), z'_end the front
    // (ahead) or back (behind) source in the rest frame; components (charge, three currents).
    std::vector<std::array<std::complex<double>, 4>> pipe_ahead, pipe_behind;
    // Bound of each mode's share of the field, norm k sum_c |moment_c|, ahead and behind: modes
    // below pipe_mode_precision of the largest at the point are not evaluated.
    std::vector<double> pipe_weight_ahead, pipe_weight_behind;
    double front = 0.0, back = 0.0;     // [mm] rest-frame z of the front and back source, from the centroid
    // Beyond the near zone between grounded plates: the slice's charge and rest-frame currents as
    // moments of the plates' modes about its centroid in the (x, z') plane,
    // sum over sources of w sin(k_n (y' + h)) I_m(k_n delta') exp(-i m theta') exp(-k_n plate_reach),
    // (delta', theta') the source's polar offset in that plane; plates_modes x (plates_orders + 1).
    std::vector<std::array<std::complex<double>, 4>> plate_moments;
    double plate_reach = 0.0;  // [mm] largest delta'
    StaticVector<3> centroid;           // [mm] Q N-weighted, lab
    std::valarray<StaticVector<4>> moments;  // 84 three-dimensional moments (charge, current)
    double rmax = 0.0;                  // [mm] largest rest-frame source distance from the centroid
    std::vector<SOURCE_3D> sources;                  // three-dimensional case
    std::vector<StaticVector<2>> plane_centroids;     // Nz entries [mm]
    std::vector<std::valarray<double>> plane_moments; // Nz x 28 (two-dimensional case)
    std::vector<double> plane_rmax;                   // Nz entries [mm]
    std::vector<std::vector<SOURCE_2D>> plane_sources;  // Nz lists (two-dimensional case)
  };

  // Scale factors of the field evaluation (charges in e, lengths in mm, E in V/m, B in T).
  static constexpr double eps0_e_mm = 55.26349358040472;          // eps0/e [1/(V mm)]
  static constexpr double eps0_e_mm_c = 16567578578.13676;        // eps0_e_mm times c [m/s]
  static constexpr double four_pi_eps0_e_mm = 694.4615417756247;  // 4 pi eps0/e
  static constexpr double four_pi_eps0_e_mm_c = 208194332595.38422;
  static constexpr double two_pi_eps0_e_mm = 347.23077088781235;  // 2 pi eps0/e
  static constexpr double c_light = Quolvar::clight;              // [m/s]
  static constexpr double far_factor = 0.8;  // multipoles when far_factor |d| > radius
  static constexpr size_t default_nodes = 16;
  static constexpr size_t min_nodes = 8;     // the box keeps three cells of margin per side
  static constexpr double face_inset_cells = 1.5;  // of the margin, left to the near zone's mesh
  // Pipe modes beyond the near zone serve points at least pipe_mode_reach R (rest frame) ahead of
  // or behind a slice's sources; there mode (m, n) has decayed by exp(-j_mn pipe_mode_reach), and
  // the modes kept are those above pipe_mode_precision of the lowest.
  static constexpr double pipe_mode_reach = 0.5;
  static constexpr double pipe_mode_precision = 1e-7;
  // Between plates the potential of a unit source is sum over n of sin(k_n (y + h)) sin(k_n (y' + h))
  // K0(k_n d)/(2 pi h), k_n = n pi/(2h), d the distance in the (x, z') plane; about the slice's
  // centroid K0(k |D - delta|) = sum over m of eps_m I_m(k delta) K_m(k D) cos(m (theta - theta')).
  // Served at in-plane distances D >= plate_reach + plates_mode_reach h, where mode n + 1 is down by
  // exp(-pi plates_mode_reach/2) on mode n, and only where the order plates_orders has converged.
  static constexpr double plates_mode_reach = 0.5;
  static constexpr size_t plates_modes = 21;
  static constexpr size_t plates_orders = 24;
  // Cells at each face of a near zone's mesh left to the forms beyond it: with walls (pipe,
  // plates) as many as the bunch's mesh leaves to the near zone; in free space none.
  static constexpr double near_inset()
  {
    return std::is_same_v<G, GreensFunction::IntegratedCoulomb> ? 0.0 : face_inset_cells;
  }

  // One mode of the grounded round pipe of radius R: the potential of a unit source at (rho', phi',
  // z') is sum over modes of norm J_m(k rho) J_m(k rho') cos(m (phi - phi')) exp(-k |z - z'|),
  // k = j_mn / R (j_mn the n-th zero of J_m), norm = eps_m / (2 pi k R^2 J_{m+1}(j_mn)^2),
  // eps_0 = 1, eps_m = 2 (normalised as 1/(4 pi r) in free space).
  struct PipeMode {
    int m = 0;
    double k = 0.0;     // [1/mm]
    double norm = 0.0;  // [1/mm]
  };

protected:
  G kernel;
  size_t Nx = 0, Ny = 0, Nz = 0;      // mesh nodes per axis
  double x0 = 0.0, y0 = 0.0, z0 = 0.0;  // [mm] lab position of node (0, 0, 0)
  double hx = 0.0, hy = 0.0, hz = 0.0;  // [mm] node spacing
  double Lx = 0.0, Ly = 0.0, Lz = 0.0;  // [mm] (N - 1) h
  size_t velocity_slices = 0;         // as requested (0 acts as 1)
  std::vector<V_SLICE> slices;
  TMesh3d_CINT<double> Q_mesh;            // deposited Q N [e]
  TMesh3d_CINT<StaticVector<3>> V_mesh;   // deposited Q N beta / Q N [c]; 0 where no charge
  bool empty = true;
  double gamma_2d_threshold = 10000.0;
  std::vector<PipeMode> pipe_modes;  // by increasing k; empty but for the pipe kernel

public:
  // The empty field: zero everywhere.
  TSpaceCharge_Field() = default;
  explicit TSpaceCharge_Field(const G &kernel_) : kernel(kernel_) {}
  // Field of a bunch. Nx, Ny, Nz: mesh nodes (0 means 16; 1 to 7 are refused with
  // std::invalid_argument); velocity_slices: number of beta_z slices (0 means 1).
  TSpaceCharge_Field(const Bunch6dT &bunch, size_t Nx, size_t Ny, size_t Nz, size_t velocity_slices, const G &kernel);
  TSpaceCharge_Field(const Bunch6dT &bunch, size_t Nx, size_t Ny, size_t Nz, size_t velocity_slices);

  // (E [V/m], B [T]) at the lab point (x, y, z) [mm]; static, so no time argument.
  std::pair<StaticVector<3>, StaticVector<3>> field_at(double x, double y, double z) const;

  // Charge density [e/mm^3] and mean velocity [c] at a lab point [mm]; 0 outside the box.
  double get_Q(double x, double y, double z) const;
  StaticVector<3> get_V(double x, double y, double z) const;
  // Vector forms: one entry (row) per point; lengths must agree (else an error line and
  // Quolvar::EXCEPTION).
  VectorNd get_Q(const VectorNd &x, const VectorNd &y, const VectorNd &z) const;
  MatrixNd get_V(const VectorNd &x, const VectorNd &y, const VectorNd &z) const;

  const G &get_kernel() const { return kernel; }
  bool is_empty() const { return empty; }
  size_t get_velocity_slices() const { return velocity_slices; }
  const std::vector<V_SLICE> &get_slices() const { return slices; }
  size_t get_Nx() const { return Nx; }
  size_t get_Ny() const { return Ny; }
  size_t get_Nz() const { return Nz; }
  // Box: origin node [mm], spacings [mm] and extents [mm].
  StaticVector<3> get_box_origin() const { return StaticVector<3>(x0, y0, z0); }
  StaticVector<3> get_box_step() const { return StaticVector<3>(hx, hy, hz); }
  StaticVector<3> get_box_extent() const { return StaticVector<3>(Lx, Ly, Lz); }
  const TMesh3d_CINT<double> &get_Q_mesh() const { return Q_mesh; }
  const TMesh3d_CINT<StaticVector<3>> &get_V_mesh() const { return V_mesh; }

private:
  // The build, in phases: the particles that take part, the box, the lab meshes, the pipe's
  // modes; then per velocity slice its members and frame, centroids, far-field moments (three-
  // or two-dimensional), rest-frame potentials, wall images, near zone, pipe and plates moments.
  // Build is the state they share (defined with them).
  struct Build;
  void init_field_from_bunch(const Bunch6dT &bunch);
  size_t select_particles(Build &b) const;
  void set_box(const Build &b);
  void deposit_lab_meshes(Build &b);
  void find_pipe_modes();
  bool select_slice(V_SLICE &sl, size_t s, Build &b) const;
  void slice_centroids(V_SLICE &sl, const Build &b) const;
  void slice_moments_3d(V_SLICE &sl, const Build &b) const;
  void slice_moments_2d(V_SLICE &sl, const Build &b) const;
  void slice_potential(V_SLICE &sl, Build &b) const;
  void slice_wall_images(V_SLICE &sl, const Build &b) const;
  void slice_near_zone(V_SLICE &sl, Build &b) const;
  void slice_pipe_moments(V_SLICE &sl, Build &b) const;
  void slice_plate_moments(V_SLICE &sl, Build &b) const;

  // Parts of field_at (E [V/m], B [T] at a lab point [mm]): inside the bunch's mesh; the wall
  // images of a slice and the field of an ultra-relativistic slice beyond the near zone, both
  // added to (E, B).
  std::pair<StaticVector<3>, StaticVector<3>> mesh_field(double x, double y, double z) const;
  void add_wall_images(const V_SLICE &sl, double x, double y, double z, StaticVector<3> &E, StaticVector<3> &B) const;
  void add_far_field_2d(const V_SLICE &sl, double x, double y, double z, StaticVector<3> &E, StaticVector<3> &B) const;
  // Outside the box, per slice: the walls' modes far from it, its near zone's mesh, its sources.
  bool add_wall_modes(const V_SLICE &sl, double x, double y, double z, StaticVector<3> &E, StaticVector<3> &B) const;
  bool add_near_zone(const V_SLICE &sl, double x, double y, double z, StaticVector<3> &E, StaticVector<3> &B) const;
  void add_slice_field_3d(const V_SLICE &sl, double x, double y, double z, StaticVector<3> &E,
                          StaticVector<3> &B) const;
  bool inside_box(double x, double y, double z) const;
  // Whether a lab point lies in or beyond the grounded conductor (pipe: rho >= R; plates: |y| >= h).
  bool beyond_wall(double x, double y) const;
  // Rest-frame (E', B') [unscaled, as the mesh potentials] of a slice at a point of the pipe's
  // inside zeta >= 0 [mm] ahead (ahead = true) of its front source or behind its back one.
  void pipe_mode_field(const V_SLICE &sl, double x, double y, double zeta, bool ahead, StaticVector<3> &Er,
                       StaticVector<3> &Br) const;
  // Rest-frame (E', B') of a slice between plates at the in-plane offset (a, b) = (x - cx, z') from
  // its centroid and height y [mm]; false (and nothing set) where the orders have not converged.
  bool plates_mode_field(const V_SLICE &sl, double a, double y, double b, StaticVector<3> &Er, StaticVector<3> &Br) const;
};

extern template class TSpaceCharge_Field<GreensFunction::IntegratedCoulomb>;
extern template class TSpaceCharge_Field<GreensFunction::IntegratedCoulomb_LongCylinder>;
extern template class TSpaceCharge_Field<GreensFunction::IntegratedCoulomb_HorizontalPlates>;
