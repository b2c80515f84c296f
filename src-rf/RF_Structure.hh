// Common part of the analytic multi-cell RF structures (standing- and travelling-wave): a chain
// of |cells| cells of length L whose axially symmetric TM field is a series of harmonics with
// Bessel functions in r. The series is evaluated once on an (r, z) table of complex amplitudes
// (Ez [V/m], Er [V/m], Btheta [T]): 101 radial nodes over [0, R] and floor(101 |cells|)
// longitudinal nodes over the full length, shared by every structure of equal parameters; a
// query interpolates it bicubically, multiplies by e^{i(omega (t - t0) + phi)} and projects Er
// and Btheta (along (-y, x)/r) on x and y.
//
// The radius R = j01 c / (2 pi f) is where the fundamental J0(omega r) vanishes; beyond it the
// particle is lost (NaN field). Outside the active window [z0, z1] the field is zero.
//
// A slow harmonic grows as I0(kappa r) away from the axis, kappa ~ omega / beta: at low beta by
// hundreds of e-folds over R, beyond the range of double and far beyond what 101 radial nodes
// resolve. The table therefore holds the series divided by g(r) = I0(kappa_g r), kappa_g the
// largest radial wave number of the slow harmonics present (the fastest growing), and a query
// multiplies by g again: the fastest-growing harmonic is exact in r and the others are bounded
// weights. The table reaches out to R_table = min(R, 40 / kappa_g), where g = I0(40) ~ 1.5e16
// and the node spacing resolves kappa_g (0.4 per node); a particle beyond R_table is in a field
// more than 1e16 times its axis amplitude, far inside any real wall, and is lost. A structure
// whose table cannot be built (frequency or cell length not positive, zero or a non-finite
// number of cells, or default-constructed) has no field; a structure shorter than 2/101 cells
// takes the table's two end planes.
#pragma once

#include <algorithm>
#include <complex>
#include <memory>
#include <vector>

#include "FieldTable.hh"
#include "GslErrorsOff.hh"
#include "Quolvar.hh"
#include "cubic_bspline_prefilter.hh"
#include "parallel_for.hh"
#include "Meshes.hh"
#include "RF_Field.hh"

typedef StaticVector<3, std::complex<double>> StructureSample;  // (Ez [V/m], Er [V/m], Btheta [T])
typedef TMesh2d_CINT<StructureSample> StructureMesh;             // (radial node, longitudinal node)

class RF_Structure : public RF_Field {
protected:
  double z0 = 0.0;     // [mm] entrance of the active window, structure coordinate
  double z1 = 0.0;     // [mm] exit of the active window
  double L = 0.0;      // [mm] cell length
  double R = 0.0;      // [mm] radius of the table and of the aperture
  double cells = 0.0;  // with its sign: negative starts the structure at mid-cell
  double kappa_g = 0.0;  // [rad/mm] the table holds the field over I0(kappa_g r); 0: the field itself
  double R_table = 0.0;  // [mm] radial extent of the table, <= R
  StaticVector<3> static_Bfield;  // [T]
  std::shared_ptr<const StructureMesh> field_mesh;

  static constexpr size_t radial_nodes = 101;   // over [0, R]
  static constexpr double nodes_per_cell = 101.0;
  static constexpr double steps_per_cell = 10.0;
  // R f = j01 c / (2 pi), j01 = 2.40483 the first zero of J0 [mm Hz]
  static constexpr double radius_times_frequency = 114742739792.8778;

  double full_length() const { return std::fabs(cells) * (L / mm_per_m) * mm_per_m; }  // [mm]
  // Longitudinal node count of the table, 0 when no table can be built.
  size_t table_nz() const;
  // Geometry set at construction: cells, nsteps, end fields (omega and L already set by the caller).
  void init_geometry(double cells_);
  // The table of `key`: shared when alive, else filled from sample(r, z) [mm] (radial rows in
  // parallel), the series over I0(kappa_g r) on [0, R_table]. No table when the geometry allows none.
  template <class KEY, class SAMPLE>
  void init_table(FieldTable<KEY, StructureMesh> &table, const KEY &key, SAMPLE &&sample);
  // Radial profile of a space harmonic at t = kappa r: Z0(t) and W = Z1(t)/t, with Z = J for a
  // fast harmonic (kappa^2 = omega^2 - k^2 >= 0) and Z = I for a slow one (kappa^2 = k^2 - omega^2),
  // both divided by I0(tg), tg >= 0 (tg = 0: the profile itself). Computed through the
  // exponentially scaled I0, I1 so that it overflows only where the quotient does (then inf).
  static void radial_profile(double t, bool fast, double tg, double &Z0, double &W);
  // Sets kappa_g and R_table from the radial wave numbers, slow flags (fast: false) and
  // coefficients of the harmonics: kappa_g is the largest kappa of a slow harmonic with a
  // coefficient not zero (0 when none grows by more than rounding over R).
  void set_radial_scale(const std::vector<double> &kappa, const std::vector<char> &fast,
                        const std::vector<double> &coefficients);
  // The scale g(r) = I0(kappa_g r) of the table at r [mm] <= R_table.
  double radial_scale(double r) const;
  // The query common to the structures; `name` is the class in the unset-t0 warning.
  ComplexField structure_field(double x, double y, double z, double t, const char *name) const;
#ifndef SWIG
  // The real field of structure_field at the points (x[k], y[k], z) at the times t[k]
  // (GenericField::get_field_at_z): the table's longitudinal interpolation at z done once per
  // radial row a point reads, the time factors from sincos_columns.
  void structure_field_at_z(double z, size_t n, const double *x, const double *y, const double *t, double *Ex,
                            double *Ey, double *Ez, double *Bx, double *By, double *Bz, const char *name) const;
#endif

public:
  void track0_initialize(Beam &beam, bool backward) override;
  using RF_Field::track0_initialize;
  double get_length() const override { return (z1 - z0) / mm_per_m; }  // [m]
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using RF_Field::get_field;

  void set_z0(double z0_);  // [m]; outside [0, z1] it falls back to 0
  void set_z1(double z1_);  // [m]; outside [z0, full length] it falls back to the full length
  double get_z0() const { return z0 / mm_per_m; }           // [m]
  double get_z1() const { return z1 / mm_per_m; }           // [m]
  double get_cell_length() const { return L / mm_per_m; }   // [m]
  double get_radius() const { return R / mm_per_m; }        // [m]
  double get_cells() const { return cells; }
  void set_static_Bfield(double Bx, double By, double Bz) { static_Bfield = StaticVector<3>(Bx, By, Bz); }
  const StaticVector<3> &get_static_Bfield() const { return static_Bfield; }
  // The table this structure reads (null when it has none).
  const StructureMesh *get_field_mesh() const { return field_mesh.get(); }
};

// Keys: the parameters that determine a table, compared with the NaN-safe order.
int structure_key_compare(const std::vector<double> &a, const std::vector<double> &b);
int structure_key_compare(double a, double b);

template <class KEY, class SAMPLE>
void RF_Structure::init_table(FieldTable<KEY, StructureMesh> &table, const KEY &key, SAMPLE &&sample)
{
  const size_t Nz = table_nz();
  if (Nz == 0) {
    field_mesh.reset();
    return;
  }
  field_mesh = table.find_or_make(key, [&](StructureMesh &mesh) {
    mesh = StructureMesh(radial_nodes, Nz);
    const double Lf = full_length();
    const GslErrorsOff errors_off;  // a quotient that still overflows gives inf, not an abort
    parallel_for(Quolvar::number_of_threads, size_t(0), radial_nodes, [&](size_t, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) {
        const double r = double(i) * R_table / double(radial_nodes - 1);
        for (size_t j = 0; j < Nz; ++j)
          mesh.data[j + Nz * i] = sample(r, double(j) * Lf / double(Nz - 1));
      }
    });
    cubic_bspline_prefilter::make_interpolating(mesh);  // the bicubic reading passes through the analytic node values
  });
}
