// Multi-mode pillbox cavity: the sum of TM modes of a cylindrical cavity of radius R,
//   Ez = a[m][n] J_m(kr_n r) cos(m theta) cos(kz_n z) e^{i psi},  kz_n = n pi / L,
//   kr_n = sqrt(|omega^2 - kz_n^2|) (I_m in place of J_m for modes below cut-off),
// with the transverse E and B that Maxwell's equations give for each standing-wave mode, repeated
// over a number of cells. psi = omega (t - t0) + phi; the real part is the physical field.
// The complex amplitudes are tabulated once on a 203 x 203 x (101 |cells|) mesh over
// [-R, R]^2 x [0, L_full] (167 MB per cell), for the coefficients divided by the largest of
// their magnitudes, and read back with tricubic interpolation times that magnitude. The table is
// shared by every cavity with the same normalised coefficients, frequency, cells and cell
// length: cavities of one design at different gradients hold one table.
#pragma once

#include <complex>
#include <functional>
#include <memory>
#include <vector>

#include "FieldTable.hh"
#include "MatrixNd.hh"
#include "RF_Field.hh"
#include "TMesh3d.hh"

// The phasors of a standing-wave TM mode are real for E and imaginary for B: a sample holds
// Ex, Ey, Ez [V/m] and the imaginary parts of Bx, By [T].
typedef StaticVector<5, double> PillboxSample;
typedef TMesh3d_CINT<PillboxSample> PillboxMesh;

class Pillbox_Cavity : public RF_Field {
public:
  // Parameters that determine the tabulated field.
  struct KEY {
    MatrixNd coefficients;  // normalised: the largest magnitude is 1
    double frequency;       // [Hz]
    double cells;           // with its sign
    double cell_length;     // [mm]
    double radius;          // [mm] the table spans [-R, R]^2: a cavity whose frequency changed keeps its own
    bool operator<(const KEY &o) const;
  };
  static constexpr size_t transverse_nodes = 203;  // nodes across [-R, R]
  static constexpr size_t nodes_per_cell = 101;    // along z

private:
  double z0 = 0.0;           // [mm] entrance of the active range, cavity coordinate
  double z1 = 0.0;           // [mm] exit of the active range
  double L = 0.0;            // [mm] cell length
  double R = 0.0;            // [mm] radius: first zero of J0 over omega
  MatrixNd a;                // [V/m] M x N: row m azimuthal order, column n longitudinal index
  double a_scale = 1.0;      // [V/m] largest |a[m][n]|, the factor of the tabulated field
  std::vector<double> kz;    // [rad/mm] n pi / L
  std::vector<double> K;     // [rad/mm] sqrt(|omega^2 - kz^2|)
  std::vector<char> propagating;  // omega >= kz_n
  // A mode below cut-off grows as I_m(K r) away from the axis (K ~ omega / beta for short cells):
  // the table holds the field over I0(K_g r), K_g the largest K of the modes present below
  // cut-off, over [-R_table, R_table]^2 with R_table = min(R, 40 / K_g) (0.4 / K_g per node);
  // a query multiplies by I0(K_g r), and a particle beyond R_table (a field above 1e16 times
  // the mode's axis amplitude) is lost.
  double K_g = 0.0;          // [rad/mm] 0: the table holds the field itself
  double R_table = 0.0;      // [mm]
  double cells = 0.0;        // with its sign; negative shifts the modes by half a cell
  StaticVector<3> static_Bfield;  // [T]
  std::shared_ptr<const PillboxMesh> field_mesh;

  static FieldTable<KEY, PillboxMesh> field_table;

  // The analytic field of the modes with coefficients `coef`, at x, y, z [mm], over I0(tg)
  // (tg = 0: the field itself).
  StaticVector<6, std::complex<double>> analytic_field(const MatrixNd &coef, double x, double y, double z,
                                                       double tg = 0.0) const;
  // The same field in two phases: the factors of every mode at (x, y), which do not depend on z
  // (the Bessel functions and the azimuthal harmonics), then their sum at z; a table reuses the
  // first over its whole line of nodes along z.
  struct ModesAt;
  void modes_at(const MatrixNd &coef, double x, double y, double tg, ModesAt &out) const;
  StaticVector<6, std::complex<double>> field_of_modes(const MatrixNd &coef, const ModesAt &at, double z) const;
  double radial_scale(double r) const;  // I0(K_g r), r [mm] <= R_table
  double full_length() const { return std::fabs(cells) * (L / mm_per_m) * mm_per_m; }  // [mm]
  size_t mesh_nz() const;
  // Applies a change of the parameters that determine the table (coefficients, cell length) and
  // rebuilds the table; a rebuild that fails or is interrupted (Ctrl-C) leaves the cavity as it was.
  void retabulate(const std::function<void()> &change);

public:
  // coefficients [V/m], frequency [Hz], cell length [m], number of cells (sign: half-cell shift)
  Pillbox_Cavity(const MatrixNd &coefficients, double frequency, double cell_length, double cells);
  Pillbox_Cavity();

  void track0_initialize(Beam &beam, bool backward) override;
  using RF_Field::track0_initialize;
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  double get_length() const override { return (z1 - z0) / mm_per_m; }  // [m]
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using RF_Field::get_field;
  ComplexField get_field_complex(double x, double y, double z, double t) const override;
#ifndef SWIG
  // get_field at the points (x[k], y[k], z) at the times t[k], bit for bit: the tricubic reading's
  // sums along z, innermost, taken once per transverse node for all the points of a block.
  void get_field_at_z(double z, size_t n, const double *x, const double *y, const double *t, double *Ex, double *Ey,
                      double *Ez, double *Bx, double *By, double *Bz) const override;
#endif

  void set_coefficients(const MatrixNd &coefficients);
  const MatrixNd &get_coefficients() const { return a; }
  void set_z0(double z0_);  // [m]; outside [0, z1] it falls back to 0
  void set_z1(double z1_);  // [m]; outside [z0, L_full] it falls back to L_full
  double get_z0() const { return z0 / mm_per_m; }  // [m]
  double get_z1() const { return z1 / mm_per_m; }  // [m]
  // [m]; the active range becomes one cell from z0, kept within the full length
  void set_cell_length(double L_);
  double get_cell_length() const { return L / mm_per_m; }  // [m]
  double get_radius() const { return R / mm_per_m; }       // [m]
  double get_cells() const { return cells; }
  void set_static_Bfield(double Bx, double By, double Bz) { static_Bfield = StaticVector<3>(Bx, By, Bz); }
  const StaticVector<3> &get_static_Bfield() const { return static_Bfield; }

  // The six complex amplitudes (Ex, Ey, Ez [V/m], Bx, By, Bz [T]) of the analytic field at
  // x, y, z [mm] (cavity coordinate), without the time factor.
  StaticVector<6, std::complex<double>> get_field_analytic(double x, double y, double z) const;
  void update_variables();
  void init_field();

  // The shared table and the mesh of this cavity (null before init_field).
  static size_t field_table_size() { return field_table.size(); }
  const PillboxMesh *get_field_mesh() const { return field_mesh.get(); }
};
