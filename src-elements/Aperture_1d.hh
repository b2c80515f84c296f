// One-dimensional aperture: a field-free straight section whose circular aperture radius R(z)
// is a sampled profile (linear between nodes). Inside the aperture the field is zero (the
// particles drift); on or outside it, and beyond the end of the profile, the field is NaN,
// which the field integration treats as a loss. The element covers the profile stretch [z0, z1].
#pragma once

#include "GenericField.hh"
#include "Meshes.hh"

class Aperture_1d : public GenericField {
  Mesh1d R;         // [mm] radius samples, node i at profile position i hz
  double hz = 0.0;  // [mm] node spacing
  double z0 = 0.0;  // [mm] profile position of the entrance
  double z1 = 0.0;  // [mm] profile position of the exit

public:
  // R [m] radius samples, hz [m] spacing, length [m]; a negative length ends the element at
  // the last node. A zero spacing or an empty profile is reported and gives no field and no loss.
  Aperture_1d(const Mesh1d &R, double hz, double length = -1);
  Aperture_1d();

  // x, y, z [mm] (z from 0 at the entrance), t [mm/c] unused -> (E [V/m], B [T]): zero inside,
  // NaN on or outside the aperture
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using Element::get_field;
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  double get_length() const override { return (z1 - z0) / mm_per_m; }  // [m]
  void set_length(double length) override;                              // [m]

  double get_hz() const { return hz / mm_per_m; }  // [m]
  double get_z0() const { return z0 / mm_per_m; }  // [m]
  double get_z1() const { return z1 / mm_per_m; }  // [m]
  void set_hz(double h) { hz = h * mm_per_m; }     // [m]
  void set_z0(double z) { z0 = z * mm_per_m; }     // [m]
  void set_z1(double z) { z1 = z * mm_per_m; }     // [m]
  size_t get_nz() const { return R.n; }
  const Mesh1d &get_R() const { return R; }  // [mm]
};
