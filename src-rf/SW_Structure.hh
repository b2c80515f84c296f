// Standing-wave accelerating structure: a chain of identical cells of length L whose axially
// symmetric TM field is the sum of the longitudinal harmonics n = 1 .. N (k_n = n pi / L),
//   Ez = sum a_n Z0(kappa_n r) sin(k_n z)
//   Er = -sum a_n (k_n / kappa_n) Z1(kappa_n r) cos(k_n z)
//   Btheta = i sum a_n omega / (c kappa_n) Z1(kappa_n r) sin(k_n z)
// with kappa_n = sqrt(|omega^2 - k_n^2|) and Z = J for propagating harmonics (omega >= k_n),
// Z = I for evanescent ones; each term solves Maxwell's equations exactly (the i puts B a
// quarter period behind E). A negative number of cells starts the structure at mid-cell.
#pragma once

#include <vector>

#include "RF_Structure.hh"

class SW_Structure : public RF_Structure {
public:
  // Parameters that determine the table.
  struct KEY {
    std::vector<double> coefficients;  // [V/m]
    double frequency;                  // [Hz]
    double cells;                      // with its sign
    double cell_length;                // [mm]
    double radius;                     // [mm] the table spans [0, R]: a structure whose frequency changed keeps its own
    bool operator<(const KEY &o) const;
  };

private:
  std::vector<double> a;           // [V/m] a_n, element i is harmonic n = i + 1
  std::vector<double> kappa;       // [rad/mm] radial wave numbers
  std::vector<double> e_factor;    // [V/m rad/mm] a_n k_n
  std::vector<double> b_factor;    // [T/mm] a_n omega / c
  std::vector<char> propagating;   // omega >= k_n

  static FieldTable<KEY, StructureMesh> field_table;

  // The series at r, z [mm] over I0(tg) (tg = 0: the field itself), in the order of get_field_analytic.
  StaticVector<6, std::complex<double>> series(double r, double z, double tg) const;

public:
  // coefficients [V/m], frequency [Hz], cell length [m], number of cells (sign: half-cell shift)
  SW_Structure(const std::vector<double> &coefficients, double frequency, double cell_length, double cells);
  SW_Structure(double a0, double frequency, double cell_length, double cells);
  SW_Structure();

  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  ComplexField get_field_complex(double x, double y, double z, double t) const override;
#ifndef SWIG
  void get_field_at_z(double z, size_t n, const double *x, const double *y, const double *t, double *Ex, double *Ey,
                      double *Ez, double *Bx, double *By, double *Bz) const override;
#endif

  void set_coefficients(const std::vector<double> &coefficients);
  std::vector<double> get_coefficients() const { return a; }
  // [m]; the table is rebuilt and the window ends at the new full length
  void set_cell_length(double L_);
  void update_variables();
  void init_field();
  // (Er, Etheta, Ez [V/m], Br, Btheta, Bz [T]) of the series at r, z [mm], without time factor.
  StaticVector<6, std::complex<double>> get_field_analytic(double r, double z) const;

  static size_t field_table_size() { return field_table.size(); }
};
