/*
 * Builds and queries the electron plasma. The constructor and the setters validate their input and
 * convert velocities to momenta. They assemble a complete new cell mesh before moving it into
 * plasma_mesh, so a refused call leaves the existing mesh as it was. Point queries map a position
 * in mm to fractional node coordinates and read the interpolated cell there, deriving velocity,
 * current and Debye length from its density and momentum. The averages run over every stored cell,
 * weighted by density, with the temperature always derived from the two stored velocity spreads.
 */
#include "Plasma.hh"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Lorentz.hh"
#include "Particle.hh"
#include "Quolvar.hh"
#include "SizeCheck.hh"

// Zero-initialised through Cell's member defaults; get_state_bnd returns it for points outside the
// mesh.
Plasma::Cell Plasma::null_cell;

namespace {
  // sqrt(eps0 [F/m] * 1 V / e) [m]: the Debye length is this times sqrt(gamma T[eV] / n[m^-3]).
  constexpr double debye_factor = 7433.942156800665;
  constexpr double mm_per_m = 1e3;
  constexpr double eV_per_MeV = 1e6;

  inline double scaled_norm3(const StaticVector<3> &v) { return Quolvar::scaled_norm(v[0], v[1], v[2]); }
}

double Plasma::Cell::get_debye_length(double m, double T) const
{
  if (density == 0.0)
    return std::numeric_limits<double>::infinity();
  // P is in MeV/c and m in MeV/c^2, so m/sqrt(m^2 + P^2) is 1/gamma; the ratio T/(n s) below is
  // then gamma T / n.
  const double s = m / std::sqrt(m * m + dot(P, P));  // 1/gamma of the mean motion
  if (s == 0.0)
    return std::numeric_limits<double>::infinity();
  return debye_factor * std::sqrt(T / (density * s));
}

namespace {
  // Electron speeds of c or more have no momentum; a speed that is not a number has none either.
  inline bool subluminal(double Vx, double Vy, double Vz) { return Vx * Vx + Vy * Vy + Vz * Vz < 1.0; }
  void report_superluminal() { Quolvar::error(Quolvar::ErrorKind::Argument) << "Plasma::set_plasma_mesh(): electron speeds must be below c\n"; }
  // A density [m^-3] counts electrons: a number, finite and not negative.
  inline bool is_density(double n) { return n >= 0.0 && std::isfinite(n); }
  void report_density()
  {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "Plasma::set_plasma_mesh(): electron densities must be finite and not negative\n";
  }
}

void Plasma::set_Q(double q)
{
  // The fields of the plasma scale with Q and its motion with 1/Q: a particle without charge or
  // with more than a nucleus holds gives no plasma (1e300 e overflows the fields).
  if (!(q != 0.0 && std::fabs(q) <= max_particle_charge)) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "Plasma::set_Q(): the charge of one plasma particle Q = " << q << " e must be non-zero and within +-"
        << max_particle_charge << " e\n";
    return;
  }
  Q = q;
}

// Q starts at -1 e for electrons, and the box dimensions are converted from m to mm on entry.
Plasma::Plasma(double length_, double rx_, double ry_, double density, double Vz, double Tr, double Tl)
  : mass(Quolvar::electronmass), Q(-1.0), D_ele_r(0.0), D_ele_l(0.0), rx(rx_ * mm_per_m), ry(ry_ * mm_per_m),
    length(length_ * mm_per_m), static_Bfield(0.0, 0.0, 0.0)
{
  // The temperatures are set before the checks, so they take effect even when the velocity or
  // density is refused.
  Plasma::set_temperature(Tr, Tl);
  if (!subluminal(0.0, 0.0, Vz)) {  // also the cooler's constructor: name the argument, not the setter
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "Plasma(): the electron velocity Vz = " << Vz << " c must be below c in magnitude\n";
    return;
  }
  if (!is_density(density)) {
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << "Plasma(): the electron density = " << density << " m^-3 must be finite and not negative\n";
    return;
  }
  // Only a longitudinal velocity is given here, so the transverse components are zero on every
  // node.
  set_plasma_mesh(4, 4, 4, density, 0.0, 0.0, Vz);
}

void Plasma::set_temperature(double Tr, double Tl)
{
  // This gives sqrt(kT/mc^2) in units of c; for example, 0.1 eV on an electron of 0.511 MeV gives
  // sqrt(1.957e-7), about 4.42e-4 c.
  D_ele_r = std::sqrt(Tr / eV_per_MeV / mass);
  D_ele_l = std::sqrt(Tl / eV_per_MeV / mass);
}

StaticVector<3> Plasma::momentum_of(double Vx, double Vy, double Vz) const
{
  const StaticVector<3> V(Vx, Vy, Vz);
  // gamma m V: V = 0.5 c for m = 0.511 gives gamma = 1.1547 and P = 0.295 MeV/c along V.
  return V * (mass * Quolvar::lorentz_gamma(V));
}

bool Plasma::mesh_has_spacings(const char *operation) const
{
  // The spacings hx, hy and hz divide by N - 1, so an axis of one node would have no spacing at
  // all.
  if (plasma_mesh.nx >= 2 && plasma_mesh.ny >= 2 && plasma_mesh.nz >= 2)
    return true;
  Quolvar::error(Quolvar::ErrorKind::Argument)
      << "Plasma::" << operation << "() needs at least 2 mesh nodes on every axis\n";
  return false;
}

void Plasma::check_mesh_size(size_t Nx, size_t Ny, size_t Nz, const char *x_name, const char *y_name)
{
  // The cells twice (the mesh and the target of the steps) and the doubled Green's mesh of the
  // self-fields with its spectrum, per node.
  constexpr size_t bytes_per_node = 2 * sizeof(Cell) + 8 * (8 + 16);
  Quolvar::check_size("Plasma::set_plasma_mesh", x_name, Nx, y_name, Ny, "Nz", Nz, bytes_per_node);
}

void Plasma::set_plasma_mesh(size_t Nx, size_t Ny, size_t Nz, double density, double Vx, double Vy, double Vz)
{
  // The order of steps is speed, then density, then size, and plasma_mesh is assigned only after
  // all three pass.
  if (!subluminal(Vx, Vy, Vz)) {
    report_superluminal();
    return;
  }
  if (!is_density(density)) {
    report_density();
    return;
  }
  check_mesh_size(Nx, Ny, Nz, "Nx", "Ny");
  Cell c;
  c.density = density;
  c.P = momentum_of(Vx, Vy, Vz);
  CellMesh m(Nx, Ny, Nz);
  std::fill(m.data.begin(), m.data.end(), c);
  plasma_mesh = std::move(m);
}

void Plasma::set_plasma_mesh(size_t Nz, const MatrixNd &density, const MatrixNd &Vx, const MatrixNd &Vy,
                             const MatrixNd &Vz)
{
  const size_t rows = size_t(density.rows()), cols = size_t(density.cols());
  // Each velocity matrix must match the shape of the density matrix, which sets the transverse
  // node counts.
  for (const MatrixNd *M : {&Vx, &Vy, &Vz})
    if (size_t(M->rows()) != rows || size_t(M->cols()) != cols) {
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << "the input matrices for Plasma::set_plasma_mesh() must have equal size\n";
      return;
    }
  // Every node is checked before anything is built, so the first bad value refuses the whole call
  // with the mesh untouched.
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < cols; ++j)
      if (!subluminal(Vx(i, j), Vy(i, j), Vz(i, j))) {
        report_superluminal();
        return;
      }
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < cols; ++j)
      if (!is_density(density(i, j))) {
        report_density();
        return;
      }
  check_mesh_size(rows, cols, Nz, "density rows", "density columns");
  CellMesh m(rows, cols, Nz);
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < cols; ++j) {
      Cell c;
      c.density = density(i, j);
      c.P = momentum_of(Vx(i, j), Vy(i, j), Vz(i, j));
      // Each transverse cell is copied unchanged onto all Nz planes.
      for (size_t k = 0; k < Nz; ++k)
        m.elem(i, j, k) = c;
    }
  plasma_mesh = std::move(m);
}

void Plasma::set_plasma_mesh(const Mesh3d &density, const Mesh3d &Vx, const Mesh3d &Vy, const Mesh3d &Vz)
{
  for (const Mesh3d *M : {&Vx, &Vy, &Vz})
    if (M->nx != density.nx || M->ny != density.ny || M->nz != density.nz) {
      Quolvar::error(Quolvar::ErrorKind::Argument)
          << "the input 3d meshes for Plasma::set_plasma_mesh() must have equal size\n";
      return;
    }
  const size_t n = density.data.size();
  for (size_t a = 0; a < n; ++a)
    if (!subluminal(Vx.data[a], Vy.data[a], Vz.data[a])) {
      report_superluminal();
      return;
    }
  for (size_t a = 0; a < n; ++a)
    if (!is_density(density.data[a])) {
      report_density();
      return;
    }
  CellMesh m(density.nx, density.ny, density.nz);
  // The four input meshes and the new cell mesh have equal node counts, so flat index a names the
  // same node in each of them.
  for (size_t a = 0; a < n; ++a) {
    m.data[a].density = density.data[a];
    m.data[a].P = momentum_of(Vx.data[a], Vy.data[a], Vz.data[a]);
  }
  plasma_mesh = std::move(m);
}

void Plasma::set_nsteps(int n)
{
  if (n < 1) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "Plasma::set_nsteps() needs at least one node along z\n";
    return;
  }
  // Only the entrance plane (k = 0) is kept; its momenta are turned back into velocities so that
  // the matrix form of set_plasma_mesh can rebuild them on n planes.
  const size_t Nx = plasma_mesh.nx, Ny = plasma_mesh.ny;
  MatrixNd density(Nx, Ny), Vx(Nx, Ny), Vy(Nx, Ny), Vz(Nx, Ny);
  for (size_t i = 0; i < Nx; ++i)
    for (size_t j = 0; j < Ny; ++j) {
      const Cell &c = plasma_mesh.elem(i, j, 0);
      const double E = std::hypot(mass, scaled_norm3(c.P));
      density(i, j) = c.density;
      Vx(i, j) = c.P[0] / E;
      Vy(i, j) = c.P[1] / E;
      Vz(i, j) = c.P[2] / E;
    }
  set_plasma_mesh(size_t(n), density, Vx, Vy, Vz);
}

StaticVector<3> Plasma::get_mesh_coordinates(double x, double y, double z) const
{
  // Maps x = -rx to node 0 and x = rx to node Nx - 1, and likewise for y, and z = 0 to node 0 and
  // z = length to node Nz - 1. For example, Nx = 4 and rx = 10 mm put x = 0 at 10 * 3 / 20 = 1.5.
  return StaticVector<3>((x + rx) * (double(plasma_mesh.nx) - 1.0) / (2.0 * rx),
                         (y + ry) * (double(plasma_mesh.ny) - 1.0) / (2.0 * ry),
                         (double(plasma_mesh.nz) - 1.0) * z / length);
}

Plasma::Cell Plasma::get_state(double x, double y, double z) const
{
  const StaticVector<3> u = get_mesh_coordinates(x, y, z);
  return plasma_mesh(u[0], u[1], u[2]);
}

Plasma::Cell Plasma::get_state_bnd(double x, double y, double z) const
{
  const StaticVector<3> u = get_mesh_coordinates(x, y, z);
  // Points with negative transverse coordinates, or with a coordinate of N or more on any axis,
  // get null_cell; coordinates below N still reach the mesh interpolation.
  if (u[0] < 0.0 || u[1] < 0.0 || u[0] >= double(plasma_mesh.nx) || u[1] >= double(plasma_mesh.ny) ||
      u[2] >= double(plasma_mesh.nz))
    return null_cell;
  // Upstream points keep their transverse position but read the entrance plane.
  if (u[2] < 0.0)
    return plasma_mesh(u[0], u[1], 0.0);  // upstream: the entrance plane
  return plasma_mesh(u[0], u[1], u[2]);
}

Mesh3d Plasma::get_density_mesh() const
{
  Mesh3d m(plasma_mesh.nx, plasma_mesh.ny, plasma_mesh.nz);
  for (size_t a = 0; a < m.data.size(); ++a)
    m.data[a] = plasma_mesh.data[a].density;
  return m;
}

StaticVector<3> Plasma::get_average_velocity() const
{
  StaticVector<3> sum(0.0, 0.0, 0.0);
  double n_sum = 0.0;
  for (const Cell &c : plasma_mesh.data) {
    // Each cell's own energy converts its momentum to velocity, so the sum is over n beta and not
    // over momenta.
    const double E = std::sqrt(mass * mass + dot(c.P, c.P));
    sum += c.P * (c.density / E);
    n_sum += c.density;
  }
  // Without any electrons the zero vector is returned instead of dividing by a zero total.
  return n_sum == 0.0 ? StaticVector<3>(0.0, 0.0, 0.0) : sum / n_sum;
}

double Plasma::get_average_debye_length() const
{
  const double T = get_temperature();
  double sum = 0.0, n_sum = 0.0;
  for (const Cell &c : plasma_mesh.data)
    if (c.density != 0.0) {
      sum += c.density * c.get_debye_length(mass, T);
      n_sum += c.density;
    }
  return n_sum == 0.0 ? 0.0 : sum / n_sum;
}

double Plasma::get_average_plasma_parameter() const
{
  const double T = get_temperature();
  double sum = 0.0, n_sum = 0.0;
  for (const Cell &c : plasma_mesh.data)
    if (c.density != 0.0) {
      const double lambda = c.get_debye_length(mass, T);
      // n lambda^3 counts the electrons in one Debye cube and is weighted once more by n, as in
      // the other averages.
      sum += c.density * (c.density * lambda * lambda * lambda);
      n_sum += c.density;
    }
  return n_sum == 0.0 ? 0.0 : sum / n_sum;
}

double Plasma::get_density(double x, double y, double z) const { return get_state(x, y, z).density; }

StaticVector<3> Plasma::get_velocity(double x, double y, double z) const
{
  const Cell c = get_state(x, y, z);
  // The momentum is interpolated and then divided by its own energy, so the speed stays below c.
  return c.P / std::hypot(mass, scaled_norm3(c.P));
}

StaticVector<3> Plasma::get_current_density(double x, double y, double z) const
{
  // n Q e c beta [A/m^2]; 1/(e c) = 20819434167.55394 with e = 1.602176565e-19 C, c in m/s
  constexpr double inv_e_c = 20819434167.55394;
  const StaticVector<3> beta = get_velocity(x, y, z);
  const double n = get_density(x, y, z);
  // The sign follows Q, so with Q = -1 e the current points against the electrons' velocity.
  return StaticVector<3>((n * Q) * beta[0] / inv_e_c, (n * Q) * beta[1] / inv_e_c, (n * Q) * beta[2] / inv_e_c);
}

double Plasma::get_debye_length(double x, double y, double z) const
{
  const double T = get_temperature();
  // Setting Tr = Tl = T and reading get_temperature gives (2T + T)/3 = T back, so the round trip
  // through the spreads preserves an equal temperature.
  return get_state(x, y, z).get_debye_length(mass, T);
}

double Plasma::get_plasma_parameter(double x, double y, double z) const
{
  const double T = get_temperature();
  const Cell c = get_state(x, y, z);
  const double lambda = c.get_debye_length(mass, T);
  return c.density * lambda * lambda * lambda;
}
