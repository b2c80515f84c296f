// Adiabatic matching device: a tapered solenoid field whose on-axis value falls from B0 at the
// entrance as B0 / (1 + mu z), with the off-axis field of the paraxial expansion to sixth order
// in the radius, and an optional conical aperture from an entrance to an exit radius. A point
// outside the cone gets a NaN field, which the field integration treats as a loss.
#pragma once

#include "GenericField.hh"
#include "StaticFields.hh"

class AdiabaticMatchingDevice : public GenericField, public StaticFields {
  double B0 = 0.0;  // [T] on-axis field at the entrance
  double mu = 0.0;  // [1/m] taper
  double entrance_aperture = -1.0;  // [mm] cone radius at the entrance; < 0: no cone
  double exit_aperture = -1.0;      // [mm] cone radius at the exit; < 0: no cone

public:
  // L [m], B0 [T], mu [1/m]
  AdiabaticMatchingDevice(double L = 0, double B0 = 0, double mu = 0);

  // x, y, z [mm] (z from 0 at the entrance), t [mm/c] unused -> (E [V/m], B [T])
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using Element::get_field;
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }

  double get_B0() const { return B0; }
  void set_B0(double B) { B0 = B; }
  double get_mu() const { return mu; }
  void set_mu(double m) { mu = m; }
  double get_entrance_aperture() const { return entrance_aperture / mm_per_m; }  // [m]
  double get_exit_aperture() const { return exit_aperture / mm_per_m; }          // [m]
  void set_entrance_aperture(double a) { entrance_aperture = a * mm_per_m; }     // [m]
  void set_exit_aperture(double a) { exit_aperture = a * mm_per_m; }             // [m]
};
