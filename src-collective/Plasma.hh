// Electron plasma of a cooler: the electrons as a fluid sampled on a regular mesh of cells over
// the box [-rx, rx] x [-ry, ry] x [0, L]. Each node holds the electron density and the mean
// electron momentum; points between the nodes read the tricubic B-spline of the cells (the
// momentum is interpolated, not the velocity). The plasma can be transported along its own
// velocity field, projected onto a divergence-free flow, pushed through its static magnetic
// field, and asked for its own electric and magnetic fields.
//
// Units: lengths inside in mm, at construction and in the length accessors in m; density in
// electrons per m^3; momentum in MeV/c; velocities and spreads in units of c; temperatures in
// eV; magnetic field in T; Debye length in m; time steps in mm/c.
//
// Node (i, j, k) lies at (-rx + i hx, -ry + j hy, k hz) with hx = 2 rx/(Nx - 1), hy = 2 ry/(Ny - 1),
// hz = L/(Nz - 1): the first and last nodes of each axis lie on the faces of the box.
#pragma once

#include <utility>

#include "MatrixNd.hh"
#include "Meshes.hh"
#include "StaticVector.hh"

class Static_Electric_FieldMap;
class Static_Magnetic_FieldMap;

class Plasma {
public:
  struct Cell {
    double density = 0.0;  // electron density [m^-3]
    StaticVector<3> P;     // mean electron momentum (Px, Py, Pz) [MeV/c]
    Cell &operator+=(const Cell &o) { density += o.density; P += o.P; return *this; }
    Cell &operator*=(double a) { density *= a; P *= a; return *this; }
    Cell &operator/=(double a) { density /= a; P /= a; return *this; }
    friend Cell operator+(Cell a, const Cell &b) { return a += b; }
    friend Cell operator*(Cell a, double s) { return a *= s; }
    friend Cell operator*(double s, Cell a) { return a *= s; }
    friend Cell operator/(Cell a, double s) { return a /= s; }
    // Debye length [m] of these electrons for the particle mass m [MeV/c^2] and the temperature
    // T [eV]: sqrt(eps0 gamma kT / (n e^2)), gamma of the cell's mean motion; +inf without
    // electrons or at the speed of light.
    double get_debye_length(double m, double T) const;
  };
  // What a plasma reports outside its mesh; all zero at load, writable by the user.
  static Cell null_cell;

  typedef TMesh3d_CINT<Cell> CellMesh;
  typedef TMesh3d<StaticVector<3>> MomentumMesh;

protected:
  double mass;                     // [MeV/c^2] mass of one plasma particle
  double Q;                        // [e] charge of one plasma particle
  double D_ele_r;                  // [c] transverse velocity spread
  double D_ele_l;                  // [c] longitudinal velocity spread
  CellMesh plasma_mesh;            // the cells
  CellMesh plasma_mesh_next;       // target of the time steps, exchanged with plasma_mesh
  double rx, ry;                   // [mm] half widths of the box
  double length;                   // [mm] length of the box
  StaticVector<3> static_Bfield;   // [T] uniform field of the cooler (pushes the ions and electrons)

  // Momentum [MeV/c] of a particle of this plasma moving with V [c].
  StaticVector<3> momentum_of(double Vx, double Vy, double Vz) const;
  // True when every node count is at least 2 (spacings exist); otherwise writes an error line
  // naming the operation.
  bool mesh_has_spacings(const char *operation) const;
  // Replaces the cells of a mesh by the control values of the cubic B-spline that passes
  // through them (along every axis of 4 nodes or more; shorter axes already interpolate), so
  // that reading the mesh between its nodes interpolates the cells instead of smoothing them.
  static void to_interpolating_spline(CellMesh &mesh);
  double hx() const { return 2.0 * rx / (double(plasma_mesh.nx) - 1.0); }  // [mm]
  double hy() const { return 2.0 * ry / (double(plasma_mesh.ny) - 1.0); }  // [mm]
  double hz() const { return length / (double(plasma_mesh.nz) - 1.0); }    // [mm]

public:
  /** @param length, rx, ry [m]; density [m^-3]; Vz [c] along the axis; Tr, Tl [eV] the
      transverse and longitudinal temperatures. A uniform 4 x 4 x 4 mesh; a speed that is not
      below c or a density that is not finite and non-negative is refused with an error line
      (the mesh then holds no electrons). */
  Plasma(double length = 0.0, double rx = 0.0, double ry = 0.0, double density = 0.0, double Vz = 0.0,
         double Tr = 0.0, double Tl = 0.0);
  virtual ~Plasma() = default;
  // Velocity spreads sqrt(kT / m c^2) from the temperatures [eV]; a negative one gives NaN.
  virtual void set_temperature(double Tr, double Tl);

  // Uniform mesh of Nx x Ny x Nz cells of one density [m^-3] and velocity [c]. Every form below
  // refuses, with an error line and the mesh unchanged, speeds that are not below c (NaN
  // included) and densities that are not finite and non-negative.
  // Refuses (Quolvar::size_error, a MemoryError naming the arguments) a mesh that cannot fit.
  static void check_mesh_size(size_t Nx, size_t Ny, size_t Nz, const char *x_name, const char *y_name);
  void set_plasma_mesh(size_t Nx, size_t Ny, size_t Nz, double density, double Vx, double Vy, double Vz);
  // One transverse plane (row = x node, column = y node) repeated on Nz planes.
  void set_plasma_mesh(size_t Nz, const MatrixNd &density, const MatrixNd &Vx, const MatrixNd &Vy,
                       const MatrixNd &Vz);
  // Full three-dimensional maps of equal node counts.
  void set_plasma_mesh(const Mesh3d &density, const Mesh3d &Vx, const Mesh3d &Vy, const Mesh3d &Vz);
  // Resamples the mesh to n planes along z, each a copy of the entrance plane; n >= 1.
  void set_nsteps(int n);

  // Fractional node coordinates of a point: x, y [mm] about the axis, z [mm] from the entrance.
  StaticVector<3> get_mesh_coordinates(double x, double y, double z) const;
  // Interpolated cell at a point [mm]; the zero cell outside the mesh.
  Cell get_state(double x, double y, double z) const;
  // The cell with boundary rules: null_cell beyond the transverse range and at or beyond node
  // coordinate Nz; the entrance plane upstream of the entrance.
  Cell get_state_bnd(double x, double y, double z) const;
  Mesh3d get_density_mesh() const;  // [m^-3]
  // Density-weighted averages over the cells (plain sums in storage order); cells without
  // electrons are left out; zero without electrons.
  StaticVector<3> get_average_velocity() const;  // [c]
  double get_average_debye_length() const;       // [m]
  double get_average_plasma_parameter() const;   // electrons per Debye cube

  double get_mass() const { return mass; }     // [MeV/c^2]
  void set_mass(double m) { mass = m; }
  double get_Q() const { return Q; }           // [e]
  // q: not 0 and of magnitude at most max_particle_charge; anything else is refused, Q unchanged.
  void set_Q(double q);
  static constexpr double max_particle_charge = 118.0;  // [e] a fully stripped nucleus of the heaviest element
  double get_length() const { return length / 1e3; }          // [m]
  void set_length(double L) { length = L * 1e3; }             // [m], the same nodes span the new box
  double get_rx() const { return rx / 1e3; }                  // [m]
  double get_ry() const { return ry / 1e3; }                  // [m]
  void set_radii(double rx_, double ry_) { rx = rx_ * 1e3; ry = ry_ * 1e3; }  // [m]
  double get_area() const { return rx * ry / 1000000.0 * 3.141592653589793; }   // [m^2]
  // Strictly inside the elliptic cross-section; x, y [mm].
  bool is_point_inside_area(double x, double y) const { return rx * rx * ry * ry > y * y * rx * rx + x * x * ry * ry; }
  double get_D_ele_r() const { return D_ele_r; }  // [c]
  double get_D_ele_l() const { return D_ele_l; }  // [c]
  // Mean temperature of two transverse and one longitudinal degree of freedom [eV].
  double get_temperature() const { return ((D_ele_r + D_ele_r) * D_ele_r + D_ele_l * D_ele_l) * (1000000.0 * mass) / 3.0; }
  const StaticVector<3> &get_static_Bfield() const { return static_Bfield; }  // [T]
  void set_static_Bfield(double Bx, double By, double Bz) { static_Bfield = StaticVector<3>(Bx, By, Bz); }

  // Point queries, x, y, z [mm].
  double get_density(double x, double y, double z) const;                  // [m^-3]
  StaticVector<3> get_velocity(double x, double y, double z) const;        // [c]
  StaticVector<3> get_current_density(double x, double y, double z) const; // [A/m^2]
  double get_debye_length(double x, double y, double z) const;             // [m]
  double get_plasma_parameter(double x, double y, double z) const;         // n lambda_D^3

  // Semi-Lagrangian transport of the cells along their own velocity over dt [mm/c].
  void advect(double dt);
  // Replaces the velocity field by its divergence-free part; the densities stay.
  void project();
  // Pushes the electrons of every cell for dt [mm/c] through the static magnetic field and the
  // uniform electric field that imparts the node's momentum change dP [MeV/c] over dt, then
  // carries the cells along the electrons' displacements.
  void apply_momentum_through_dt(const MomentumMesh &dP, double dt);
  // Space-based form: does nothing.
  void apply_momentum_through_dS(const MomentumMesh &, double) {}

  // Electric potential of the electrons' charge and vector potential of their current on the
  // plasma's nodes, as two static field maps over the plasma box.
  std::pair<Static_Electric_FieldMap, Static_Magnetic_FieldMap> get_self_fields() const;

  const CellMesh &get_plasma_mesh() const { return plasma_mesh; }
};
