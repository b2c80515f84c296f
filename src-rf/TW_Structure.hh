// Travelling-wave accelerating structure: a periodic chain of cells carrying a forward wave that
// is the sum of space harmonics n = p0 .. p0 + N - 1, kz_n = (2 pi n + Phi) / L with the phase
// advance Phi per cell and the cell length L = Phi / omega (harmonic 0 travels at c):
//   Ez = -i sum a_n Z0(kappa_n r) e^{-i kz_n z}
//   Er = sum a_n (kz_n / kappa_n) Z1(kappa_n r) e^{-i kz_n z}
//   Btheta = sum a_n omega / (c kappa_n) Z1(kappa_n r) e^{-i kz_n z}
// with kappa_n = sqrt(|omega^2 - kz_n^2|), Z = J for fast harmonics (|omega / kz_n| >= 1) and I
// for slow ones. With the time factor one harmonic gives Ez = a_n sin(psi - kz_n z) on the axis.
#pragma once

#include <vector>

#include "RF_Structure.hh"

class TW_Structure : public RF_Structure {
public:
  // Parameters that determine the table.
  struct KEY {
    std::vector<double> coefficients;  // [V/m]
    int p0;                            // first space harmonic
    double frequency;                  // [Hz]
    double phase_advance;              // [rad]
    double cells;                      // with its sign
    double cell_length;                // [mm]
    double radius;                     // [mm] the table spans [0, R]: a structure whose frequency changed keeps its own
    bool operator<(const KEY &o) const;
  };

private:
  double phase_advance = 0.0;    // [rad] per cell
  int p0 = 0;                    // space-harmonic number of the first coefficient
  std::vector<double> a;         // [V/m] element i is space harmonic p0 + i
  std::vector<double> kz;        // [rad/mm]
  std::vector<double> kappa;     // [rad/mm]
  std::vector<double> e_factor;  // [V/m rad/mm] a kz
  std::vector<double> b_factor;  // [T/mm] a omega / c
  std::vector<char> fast;        // |omega / kz| >= 1

  static FieldTable<KEY, StructureMesh> field_table;

  // The series at r, z [mm] over I0(tg) (tg = 0: the field itself), in the order of get_field_analytic.
  StaticVector<6, std::complex<double>> series(double r, double z, double tg) const;

public:
  // coefficients [V/m], first harmonic index, frequency [Hz], phase advance per cell [rad],
  // number of cells (sign: half-cell shift)
  TW_Structure(const std::vector<double> &coefficients, int p0, double frequency, double phase_advance,
               double cells);
  TW_Structure(double a0, int p0, double frequency, double phase_advance, double cells);
  TW_Structure();

  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  ComplexField get_field_complex(double x, double y, double z, double t) const override;
#ifndef SWIG
  void get_field_at_z(double z, size_t n, const double *x, const double *y, const double *t, double *Ex, double *Ey,
                      double *Ez, double *Bx, double *By, double *Bz) const override;
#endif

  void set_coefficients(const std::vector<double> &coefficients, int p0);
  std::vector<double> get_coefficients() const { return a; }
  int get_first_harmonic() const { return p0; }
  double get_phase_advance() const { return phase_advance; }  // [rad]
  void init_field();
  // (Er, Etheta, Ez [V/m], Br, Btheta, Bz [T]) of the series at r, z [mm], without time factor.
  StaticVector<6, std::complex<double>> get_field_analytic(double r, double z) const;

  static size_t field_table_size() { return field_table.size(); }
};
