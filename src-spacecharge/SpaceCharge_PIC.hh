// Particle-in-cell space charge: the bunch is cut into slices of longitudinal velocity; each
// slice's charge is deposited on a mesh in the slice's rest frame and convolved with the Green's
// function G on a doubled mesh by FFTs (Hockney's open-boundary method); the rest-frame
// electric field, from the cubic B-spline gradient of the potential, is transformed back to the
// laboratory and applied as the Lorentz force to every selected particle.
//
// Each slice is electrostatic in its own rest frame. Rest-frame currents are not deposited: in a
// warm beam the particles' rest-frame velocities are thermal, the current they would deposit is
// particle noise without a coherent part, and the boost to the laboratory multiplies its
// magnetic field by gamma. Bunches whose parts move at different mean speeds are what the
// velocity slices are for.
//
// G: GreensFunction::IntegratedCoulomb (free space), IntegratedCoulomb_LongCylinder (grounded
// round pipe, radius in mm), IntegratedCoulomb_HorizontalPlates (grounded plates, half gap in mm).
// Time-based bunches can see a conducting cathode plane through image charges (set_mirror).
//
// Per-particle work runs in a few streaming passes over columns of the particles: one over the
// bunch itself (velocities, charges, sums), one for each slice's rest-frame box, one that forms
// the rest-frame positions again and turns them into records sorted by x plane of the mesh
// (node coordinates, charge), and, after the solve, the field gather over those records and,
// block by block, the force onto the particles' rows from their own velocities and charges.
// The deposit and the gather walk the records plane by plane, so the planes of the mesh they
// touch stay in cache. The results do not depend on the
// number of threads: sums over particles are taken over fixed blocks of particles added in
// block order, and the deposit gives each thread whole x planes of the mesh, each plane
// receiving its particles in the same order whatever the split.
#pragma once

#include <complex>
#include <stdexcept>
#include <vector>

#include <cstdint>

#include "Frame.hh"
#include "GreensFunction.hh"
#include "HockneyConvolution.hh"
#include "MatrixNd.hh"
#include "Meshes.hh"
#include "MirrorConvolution.hh"
#include "SpaceCharge.hh"
#include "StaticVector.hh"

struct PIC_ForceCall;
struct PIC_SliceMesh;
namespace pic_detail {
  struct WallSeries;
}
class VelocitySlices;

// Wall-clock seconds spent in the phases of the latest force computation (all slices).
struct SpaceCharge_PIC_Timings {
  double frame = 0.0;    // velocities, slices, the box of the rest-frame positions
  double green = 0.0;    // Green octant fill
  double fft = 0.0;      // kernel spectrum, transforms and spectrum products
  double deposit = 0.0;  // records (rest-frame positions, sorted by x plane per block), cloud-in-cell deposit
  double field = 0.0;    // field gather and force
};

// Tag of the constructor that leaves the FFT plans to the first force computation (the
// process-wide default engine, so that loading the library never waits for planning).
struct SpaceCharge_PIC_DeferPlans {};

template <typename G>
class SpaceCharge_PIC : public SpaceCharge {
protected:
  using OctantMesh = TMesh3d<double>;

  size_t Nx, Ny, Nz;               // nodes of the physical mesh per axis
  HockneyConvolution convolution;  // doubled-mesh FFT convolution; its source array holds the
                                   // deposited charge, then the potential [e/mm]
  OctantMesh green_octant;         // (Nx + 1) x (Ny + 1) x (Nz + 1): the kernel at the offsets >= 0
  std::vector<double> smooth_spectrum;  // real spectrum of the Gaussian filter (octant); empty = off
  G green;                         // kernel parameter [mm]
  Frame mirror;                    // cathode plane z = 0 of this frame; off while origin x is NaN
  double smooth = 0.0;             // [cells] width s of the filter exp(-r^2/s^2); 0 = off
  double mirror_charge_tolerance = 0.01;  // images when (box diagonal / (2 z_lo))^2 >= tolerance
  size_t velocity_slices = 1;

  // Scratch of one force computation (never copied, reused from call to call).
  std::vector<StaticVector<4>> lab_positions;   // [mm] x, y, z (Bunch6dT) or t [mm/c] (Bunch6d), and N
  std::vector<StaticVector<3>> lab_velocities;  // [c]
  std::vector<double> charge_of;                // Q [e]
  std::vector<unsigned char> accepted;
  std::vector<double> potential;       // Nx x Ny x Nz [e/mm], dense
  std::vector<uint16_t> block_begin;  // per block: its first record of each band of each plane, and its end,
                                     // from the block's first record
  std::vector<size_t> plane_begin;   // records below each plane (Nx + 1)
  // Per block of particles, a record of each particle of the slice's box, plane by plane (index
  // order within a plane): node coordinates u, v, w and, for a source of the slice, its charge
  // Q N [e] (else 0); the gather then puts the rest-frame field E' [e/mm^2] at the particle in
  // place of u, v, w, from which the force is formed with the particle's own velocity and charge.
  std::vector<StaticVector<4>> sources;
  std::vector<uint16_t> record_slot;  // per particle, its record's index within its block's records (or none)
  // Per chunk of the record pass, one block's records before they are sorted, and their planes.
  std::vector<StaticVector<4>> staged;
  std::vector<int32_t> staged_plane;
  std::vector<uint16_t> staged_order;  // the block's staged records in the order of their places
  std::vector<double> rest_scratch;  // per chunk, the rest-frame x, y, z [mm] of a coasting beam's block
  // Wall images, per z plane of the mesh: the moments of the plane's charged nodes (pipe:
  // sum of Q N conj(a/R)^(n+1), a = x + i y; plates: the coefficients of the powers of the
  // scaled position), n < wall_terms, and the plane's sum of |Q N|; then the coefficients of the
  // images' potential.
  std::vector<std::complex<double>> wall_moments;
  std::vector<unsigned char> column_charged;  // Nx x Ny: a column of nodes (x, y) holds charge
  struct WallColumn {
    size_t offset;           // of the column in the charge array
    std::complex<double> a;  // its scaled transverse position
  };
  std::vector<WallColumn> wall_columns;
  std::vector<uint32_t> wall_degree;  // terms of the series per plane and band of |u|^2
  std::vector<uint32_t> band_degree;  // per band: the most terms any plane needs
  std::vector<double> wall_coefficients;  // of the images' potential: real parts per term and plane, then imaginary
  std::vector<double> image_phi;  // Nx x Ny x Nz [e/mm], dense: potential of the cathode images
  MirrorConvolution mirror_convolution;  // sized at the first solve with images
  // The image kernel between the nodes a record's deposit and its gather share (pic_detail::
  // OwnImageKernel), and per record the field of its own image, taken off what it gathers.
  std::vector<double> own_image_kernel;
  std::vector<StaticVector<3>> own_image_fields;
  // Per worker of the gather, a bucket of records.
  std::vector<StaticVector<4> *> gather_buckets;
  std::vector<size_t> group_begin;   // first plane of each thread's group of planes
  std::vector<double> block_partials;
  SpaceCharge_PIC_Timings timings;
  // What the kernel spectrum in `convolution` was made for: cell sizes [mm], rest-frame period
  // [mm] and the boundary parameter [mm]. A solve with exactly the same values reuses it (same
  // bits); a new mesh size or smoothing width marks it invalid.
  struct KernelKey {
    double hx = 0.0, hy = 0.0, hz = 0.0, period = 0.0, parameter = 0.0;
    bool valid = false;
  };
  KernelKey kernel_key;

  void set_defaults();
  // Takes the grid size and the settings of another engine (not its charge or field data).
  void copy_settings_from(const SpaceCharge_PIC &other);
  // Sizes every mesh for Nx x Ny x Nz nodes (0 means 16); plans now or at first need.
  bool resize_meshes(size_t Nx, size_t Ny, size_t Nz, bool plan_now);
  // One force computation in named phases (SpaceCharge_PIC.cpp; the walls' images in
  // SpaceCharge_PIC_walls.cpp), sharing the state of PIC_ForceCall and, per velocity slice,
  // PIC_SliceMesh (SpaceCharge_PIC_phases.hh).
  template <typename BunchT>
  void compute_force_(MatrixNd &F, const BunchT &bunch, const ParticleSelector &selector);
  enum class SliceFrame { go, skip, stop };
  template <typename BunchT>
  bool gather_(PIC_ForceCall &call, const BunchT &bunch, const ParticleSelector &selector);
  void turn_mesh_axes_(PIC_ForceCall &call, const Bunch6dT &bunch, const ParticleSelector &selector) const;
  template <bool time_based>
  SliceFrame slice_rest_frame_(PIC_ForceCall &call, const VelocitySlices &slices, PIC_SliceMesh &mesh);
  // The rest-frame position [mm] of a particle of a coasting beam from its lab position and
  // velocity [c]: a Bunch6d's (x, y, t) is first placed at the common time t_common [mm/c] by
  // coasting_position (t_common - t folded into one time period [mm/c], the transverse place kept).
  template <bool time_based>
  static StaticVector<3> rest_position_(const Boost &boost, const StaticVector<4> &lab, const StaticVector<3> &v,
                                        double t_common, const Repetition &rep);
  // The same for particles first ... end - 1 of a coasting beam, into the columns rx, ry, rz.
  template <bool time_based>
  void rest_block_(const PIC_ForceCall &call, const Boost &boost, size_t first, size_t end, double *rx, double *ry,
                   double *rz) const;
  void slice_mesh_(PIC_ForceCall &call, PIC_SliceMesh &mesh);
  template <bool time_based>
  void deposit_(PIC_ForceCall &call, const VelocitySlices &slices, PIC_SliceMesh &mesh);
  template <bool time_based>
  void records_(PIC_ForceCall &call, const VelocitySlices &slices, PIC_SliceMesh &mesh);
  void group_planes_(const PIC_ForceCall &call, const PIC_SliceMesh &mesh);
  void deposit_charge_(const PIC_ForceCall &call, PIC_SliceMesh &mesh);
  void wall_moments_(PIC_ForceCall &call, PIC_SliceMesh &mesh);
  double wall_columns_(PIC_ForceCall &call, const PIC_SliceMesh &mesh, const pic_detail::WallSeries &series);
  void sum_wall_moments_(PIC_ForceCall &call, const PIC_SliceMesh &mesh, const pic_detail::WallSeries &series);
  void plates_coefficients_(const pic_detail::WallSeries &series);
  void solve_(PIC_ForceCall &call, PIC_SliceMesh &mesh);
  void own_image_kernel_(const PIC_SliceMesh &mesh);
  void wall_potential_(PIC_ForceCall &call, const PIC_SliceMesh &mesh);
  void interpolate_(PIC_ForceCall &call, const PIC_SliceMesh &mesh);
  void zero_rows_(PIC_ForceCall &call);
  template <typename BunchT>
  void refuse_unbounded_line_(PIC_ForceCall &call, const BunchT &bunch);
  void change_reference_frame_cathode(const Bunch6dT &bunch, const StaticVector<3> &beta,
                                      const ParticleSelector &selector);

public:
  SpaceCharge_PIC(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16);
  SpaceCharge_PIC(size_t Nx, size_t Ny, size_t Nz, SpaceCharge_PIC_DeferPlans);
  SpaceCharge_PIC(const SpaceCharge_PIC &other);
  SpaceCharge_PIC &operator=(const SpaceCharge_PIC &other);
  virtual ~SpaceCharge_PIC();
  // The assignment of the scripting interface: mesh size and settings of other, but this
  // engine keeps its own boundary size (pipe radius or half gap).
  void assign_settings(const SpaceCharge_PIC &other)
  {
    const G boundary = green;
    *this = other;
    green = boundary;
  }

  // (Re)builds the meshes and fetches the FFT plans for Nx x Ny x Nz nodes (0 means 16); plans
  // are made once per mesh shape in the process. False when FFTW could not make a plan; the
  // engine then gives zero forces with an error line.
  bool init_pic(size_t Nx, size_t Ny, size_t Nz);
  bool has_plans() const { return convolution.has_plans(); }
  const SpaceCharge_PIC_Timings &get_timings() const { return timings; }
  size_t get_Nx() const { return Nx; }
  size_t get_Ny() const { return Ny; }
  size_t get_Nz() const { return Nz; }

  // Gaussian smoothing of the Green's function: s [mesh cells] (a negative s acts as |s|; 0 off).
  // NaN or infinite widths are refused with an error line.
  void set_smooth(double s);
  double get_smooth() const { return smooth; }

  // Number of longitudinal-velocity slices, each solved in its own rest frame (0 means 1; a
  // bunch is never cut into more slices than it has selected particles).
  void set_velocity_slices(size_t n) { velocity_slices = n == 0 ? 1 : n; }
  size_t get_velocity_slices() { return velocity_slices; }

  void set_mirror_charge_tolerance(double t);
  double get_mirror_charge_tolerance() const { return mirror_charge_tolerance; }

  // Cathode plane. Number forms in m (stored in mm) with the identity rotation, or with the
  // rotation Rotation(a, c, b) [rad]; a 1-element matrix is the z form [m]; a 7-element matrix is
  // (x0, y0, z0 [mm], q0, q1, q2, q3), stored as given, which is what get_mirror returns.
  void set_mirror(double z);
  void set_mirror(double x, double y, double z);
  void set_mirror(double x, double y, double z, double a, double b, double c);
  void set_mirror(const MatrixNd &M);
  MatrixNd get_mirror() const;

  void compute_force(MatrixNd &F, const Bunch6d &bunch, const ParticleSelector &selector) override;
  void compute_force(MatrixNd &F, const Bunch6dT &bunch, const ParticleSelector &selector) override;
  using SpaceCharge::compute_force;
  size_t held_bytes() const override;
  void release_scratch() override;
};

typedef SpaceCharge_PIC<GreensFunction::IntegratedCoulomb> SpaceCharge_PIC_FreeSpace;
typedef SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_LongCylinder> SpaceCharge_PIC_LongCylinder_T;
typedef SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_HorizontalPlates> SpaceCharge_PIC_HorizontalPlates_T;

// Particle in cell inside a grounded round pipe around the z axis; radius R given in m.
class SpaceCharge_PIC_LongCylinder : public SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_LongCylinder> {
public:
  SpaceCharge_PIC_LongCylinder(size_t Nx = 1, size_t Ny = 1, size_t Nz = 1, double R = 1.0)
    : SpaceCharge_PIC(Nx, Ny, Nz)
  {
    green.radius = GreensFunction::checked_wall_mm("SpaceCharge_PIC_LongCylinder", "pipe radius R", R);
  }
  virtual ~SpaceCharge_PIC_LongCylinder() = default;
  void set_aperture(double R)  // [m]
  {
    if (!GreensFunction::is_wall_distance(1000.0 * R)) {
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << GreensFunction::wall_refusal("SpaceCharge_PIC_LongCylinder::set_aperture", "pipe radius R", R) << '\n';
      return;
    }
    green.radius = 1000.0 * R;
  }
  double get_aperture() const { return green.radius / 1000.0; }  // [m]
};

// Particle in cell between grounded plates at y = +-h; half gap h given in m.
class SpaceCharge_PIC_HorizontalPlates
  : public SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_HorizontalPlates> {
public:
  SpaceCharge_PIC_HorizontalPlates(size_t Nx = 1, size_t Ny = 1, size_t Nz = 1, double h = 1.0)
    : SpaceCharge_PIC(Nx, Ny, Nz)
  {
    green.half_gap = GreensFunction::checked_wall_mm("SpaceCharge_PIC_HorizontalPlates", "half gap h", h);
  }
  virtual ~SpaceCharge_PIC_HorizontalPlates() = default;
  void set_half_gap(double h)  // [m]
  {
    if (!GreensFunction::is_wall_distance(1000.0 * h)) {
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << GreensFunction::wall_refusal("SpaceCharge_PIC_HorizontalPlates::set_half_gap", "half gap h", h) << '\n';
      return;
    }
    green.half_gap = 1000.0 * h;
  }
  double get_half_gap() const { return green.half_gap / 1000.0; }  // [m]
};
