// What the three RF field maps (3-d, (z, r) and on-axis) share: the drive that scales their
// samples, sqrt(P_actual/P_map) e^{i phi}, the sign of omega in their time factor
// e^{i(phi + direction omega (t - t0))}, a static magnetic field added to the RF one, and the
// reference time taken from the first bunch.
#pragma once

#include <cmath>
#include <complex>

#include "RF_Field.hh"
#include "StaticVector.hh"

class RF_FieldMapBase : public RF_Field {
protected:
  double direction = 0.0;                // +1, -1 or 0: sign of omega in the time factor
  double P_map = 1.0, P_actual = 1.0;    // any power unit
  std::complex<double> amplitude = 1.0;  // sqrt(P_actual/P_map) e^{i phi}
  StaticVector<3> static_Bfield;         // [T]

  static double direction_of(double d) { return d > 0.0 ? 1.0 : (d == 0.0 ? 0.0 : -1.0); }
  // A mesh step h_m [m] that gives a finite field: positive, finite, and so is 1/h in mm.
  static bool is_mesh_step(double h_m) { return h_m > 0.0 && std::isfinite(h_m) && std::isfinite(1.0 / (mm_per_m * h_m)); }
  // After every change of P_map, P_actual or phi.
  void update_amplitude();
  // A constructor's frequency [Hz] and powers that give a finite field: otherwise
  // std::invalid_argument naming `who`, before anything is set.
  static void check_drive(const char *who, double frequency, double P_map_, double P_actual_);
  // A constructor's frequency [Hz], direction (sign) and powers.
  void set_drive(double frequency, double direction_, double P_map_, double P_actual_);

public:
  void track0_initialize(Beam &beam, bool backward) override;
  using RF_Field::track0_initialize;
  void set_P_map(double P) override;
  void set_P_actual(double P) override;
  void set_phi(double phi_) override;   // [rad]
  void set_phid(double phid) override;  // [deg]

  double get_P_map() const { return P_map; }
  double get_P_actual() const { return P_actual; }
  double get_direction() const { return direction; }
  void set_direction(double d) { direction = direction_of(d); }
  std::complex<double> get_amplitude() const { return amplitude; }
  const StaticVector<3> &get_static_Bfield() const { return static_Bfield; }
  void set_static_Bfield(double Bx, double By, double Bz) { static_Bfield = StaticVector<3>(Bx, By, Bz); }
};
