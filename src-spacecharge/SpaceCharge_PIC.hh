// Particle-in-cell space charge: the bunch is cut into slices of longitudinal velocity; each
// slice's charge and current are deposited on a mesh in the slice's rest frame, convolved with
// the Green's function G on a doubled mesh by FFTs (Hockney's open-boundary method), and the
// rest-frame fields, from the cubic B-spline derivatives of the scalar and vector potentials, are
// transformed back to the laboratory and applied as the Lorentz force to every selected particle.
//
// G: GreensFunction::IntegratedCoulomb (free space), IntegratedCoulomb_LongCylinder (grounded
// round pipe, radius in mm), IntegratedCoulomb_HorizontalPlates (grounded plates, half gap in mm).
// Time-based bunches can see a conducting cathode plane through image charges (set_mirror).
#pragma once

#include <complex>
#include <vector>

#include <fftw3.h>

#include "Frame.hh"
#include "GreensFunction.hh"
#include "MatrixNd.hh"
#include "Meshes.hh"
#include "SpaceCharge.hh"
#include "StaticVector.hh"

// Wall-clock seconds spent in the phases of the latest force computation (all slices).
struct SpaceCharge_PIC_Timings {
  double frame = 0.0;    // velocities, slices, rest-frame change, box
  double green = 0.0;    // Green mesh fill
  double fft = 0.0;      // transforms and spectrum products
  double deposit = 0.0;  // cloud-in-cell deposit (serial)
  double field = 0.0;    // potentials, field evaluation and force
};

template <typename G>
class SpaceCharge_PIC : public SpaceCharge {
protected:
  using RealMesh = TMesh3d<double, fftwAllocator<double>>;
  using ComplexMesh = TMesh3d<std::complex<double>, fftwAllocator<std::complex<double>>>;

  size_t Nx, Ny, Nz;               // nodes of the physical mesh per axis
  RealMesh work_mesh;              // 2Nx x 2Ny x 2Nz: deposited source, then convolution result
  RealMesh green_mesh;             // 2Nx x 2Ny x 2Nz: the kernel at every signed node offset
  ComplexMesh work_spectrum;       // 2Nx x 2Ny x (Nz + 1)
  ComplexMesh green_spectrum;      // 2Nx x 2Ny x (Nz + 1), times the smoothing filter
  ComplexMesh smooth_spectrum;     // 2Nx x 2Ny x (Nz + 1): the Gaussian filter, or all 1
  TMesh3d_CINT<StaticVector<4>> potential_mesh;  // Nx x Ny x Nz: (phi, Ax, Ay, Az) [e/mm]
  fftw_plan plan_r2c = nullptr;    // work_mesh -> work_spectrum
  fftw_plan plan_c2r = nullptr;    // work_spectrum -> work_mesh
  G green;                         // kernel parameter [mm]
  Frame mirror;                    // cathode plane z = 0 of this frame; off while origin x is NaN
  double smooth = 0.0;             // [cells] width s of the filter exp(-r^2/s^2); 0 = off
  double mirror_charge_tolerance = 0.01;  // images when (box diagonal / (2 z_lo))^2 >= tolerance
  size_t velocity_slices = 1;

  // Scratch of one force computation (never copied).
  std::vector<StaticVector<3>> lab_velocities;  // [c]
  std::vector<unsigned char> accepted;
  SpaceCharge_PIC_Timings timings;

  void set_defaults();
  void destroy_plans();
  // Takes the grid size and the settings of another engine (not its charge or field data).
  void copy_settings_from(const SpaceCharge_PIC &other);
  template <typename BunchT>
  void compute_force_(MatrixNd &F, const BunchT &bunch, const ParticleSelector &selector);
  void change_reference_frame_cathode(const Bunch6dT &bunch, const StaticVector<3> &beta,
                                      const ParticleSelector &selector);

public:
  SpaceCharge_PIC(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16);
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

  // (Re)builds the meshes and the FFT plans for Nx x Ny x Nz nodes (0 means 16). False when FFTW
  // could not make a plan; the engine then gives zero forces with an error line.
  bool init_pic(size_t Nx, size_t Ny, size_t Nz);
  bool has_plans() const { return plan_r2c && plan_c2r; }
  const SpaceCharge_PIC_Timings &get_timings() const { return timings; }
  size_t get_Nx() const { return Nx; }
  size_t get_Ny() const { return Ny; }
  size_t get_Nz() const { return Nz; }

  // Gaussian smoothing of the Green's function: s [mesh cells] (a negative s acts as |s|; 0 off).
  // NaN or infinite widths are refused with an error line.
  void set_smooth(double s);
  double get_smooth() const { return smooth; }

  // Number of longitudinal-velocity slices, each solved in its own rest frame (0 means 1).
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
    green.radius = 1000.0 * R;
  }
  virtual ~SpaceCharge_PIC_LongCylinder() = default;
  void set_aperture(double R) { green.radius = 1000.0 * R; }  // [m]
  double get_aperture() const { return green.radius / 1000.0; }  // [m]
};

// Particle in cell between grounded plates at y = +-h; half gap h given in m.
class SpaceCharge_PIC_HorizontalPlates
  : public SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_HorizontalPlates> {
public:
  SpaceCharge_PIC_HorizontalPlates(size_t Nx = 1, size_t Ny = 1, size_t Nz = 1, double h = 1.0)
    : SpaceCharge_PIC(Nx, Ny, Nz)
  {
    green.half_gap = 1000.0 * h;
  }
  virtual ~SpaceCharge_PIC_HorizontalPlates() = default;
  void set_half_gap(double h) { green.half_gap = 1000.0 * h; }  // [m]
  double get_half_gap() const { return green.half_gap / 1000.0; }  // [m]
};
