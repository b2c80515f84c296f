// Tabulated electron-cooling friction. For an ion moving with velocity (v_perp, v_par) [c]
// relative to a cloud of electrons whose velocities are Gaussian with spreads D_ele_r (each
// transverse direction) and D_ele_l (along the cloud's motion), each table holds the average over
// the electrons of a model's integrand, a function of velocities only [c^-2]:
//   unmagnetized:               u/|u|^3, u the ion's velocity relative to one electron;
//   magnetized intermediate:    (v_perp, w)/r^3,  w = v_par - v_e,par, r = |(v_perp, w)|;
//   magnetized large:           ((v_perp^2 - w^2) v_perp/(2 r^5), v_perp^2 w/r^5).
// (The magnetized models see only the electrons' velocity along the field.) The unmagnetized mean
// is Budker's integral, taken at each node by a one-dimensional quadrature that is exact down to
// an ion at rest among the electrons; the magnetized means are taken over a sample of electrons
// symmetric in the longitudinal velocity. The caller multiplies
// by -4 pi n kappa^2/mu and a Coulomb logarithm. Outside its grid each model takes the form it
// has for one electron at rest, its asymptote for fast ions.
#pragma once

#include <vector>

#include "StaticVector.hh"
#include "TMesh2d.hh"

class CoolingForce {
public:
  struct Range {
    double vperp_min = 0.0, vperp_max = 0.0, dvperp = 0.0;  // [c]
    double vpar_min = 0.0, vpar_max = 0.0, dvpar = 0.0;     // [c]
  };
  typedef TMesh2d_LINT<StaticVector<2>> Table;  // (F_perp, F_par) at (v_perp node i, v_par node j)

  static constexpr size_t n_vperp = 80;      // v_perp nodes, 0 ... V
  static constexpr size_t n_vpar = 160;      // v_par nodes, -V ... V (none at 0)
  static constexpr size_t n_electrons = 100000;  // even: half of them mirrored

  Table table_unmagnetized;
  Range range_unmagnetized;
  Table table_magnetized_intermediate;
  Table table_magnetized_large;
  Range range_magnetized;
  double D_ele_r = 0.0, D_ele_l = 0.0;  // [c] spreads the tables were built for

  // Fills the three tables for the spreads a (transverse) and b (longitudinal) [c].
  void init_cooling_force(double D_ele_r, double D_ele_l);

  // (F_perp, F_par) of a model at the relative velocity (v_perp >= 0, v_par) [c]: the table inside
  // its grid, the asymptotic form outside; NaN for NaN arguments.
  StaticVector<2> cooling_force_unmagnetized(double v_perp, double v_par) const;
  StaticVector<2> cooling_force_magnetized_intermediate(double v_perp, double v_par) const;
  StaticVector<2> cooling_force_magnetized_large(double v_perp, double v_par) const;

  // Asymptotic forms (one electron at rest); (0, 0) at the origin.
  static StaticVector<2> asymptotic_coulomb(double v_perp, double v_par);  // unmagnetized and intermediate
  static StaticVector<2> asymptotic_large(double v_perp, double v_par);

  // The grid nodes for a top speed V [c].
  static double vperp_node(size_t i, double V) { return (double(n_vperp - 1 - i) * 0.0 + double(i) * V) / double(n_vperp - 1); }
  static double vpar_node(size_t j, double V) { return (double(n_vpar - 1 - j) * (-V) + double(j) * V) / double(n_vpar - 1); }
  // Top speeds [c] of the two grids and a grid for a top speed V.
  static double unmagnetized_top_speed(double D_ele_r, double D_ele_l);
  static double magnetized_top_speed(double D_ele_l);
  static Range grid(double V);
  // The electron velocity sample [c]: columns vx, vy (times a) and vz (times b), the second half
  // the first mirrored in vz; the same on every call.
  static void electron_sample(double a, double b, std::vector<double> &vx, std::vector<double> &vy,
                              std::vector<double> &vz);

private:
  static StaticVector<2> lookup(const Table &table, const Range &range, double v_perp, double v_par,
                                StaticVector<2> (*asymptote)(double, double));
  void write_debug_files() const;
};
