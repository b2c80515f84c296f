// Field elements holding the frozen field of a bunch (TSpaceCharge_Field): SpaceCharge_Field
// (free space), SpaceCharge_Field_LongCylinder (inside a grounded round pipe) and
// SpaceCharge_Field_HorizontalPlates (between two grounded horizontal plates). The field is
// built once by the constructor and never changes; it is static (the time is not read) and
// Boundless: placed in a volume it counts at every point. Its length in a lattice is 0.
// Field queries take the point in mm (the frame of the bunch's X, Y, Z).
#pragma once

#include <memory>
#include <stdexcept>

#include "GenericField.hh"
#include "TSpaceCharge_Field.hh"

template <typename G>
class TSpaceCharge_FieldElement : public GenericField, public Boundless {
protected:
  TSpaceCharge_Field<G> field;

public:
  TSpaceCharge_FieldElement() = default;
  explicit TSpaceCharge_FieldElement(const G &kernel) : field(kernel) {}
  TSpaceCharge_FieldElement(const Bunch6dT &bunch, size_t Nx, size_t Ny, size_t Nz, size_t velocity_slices,
                            const G &kernel)
    : field(bunch, Nx, Ny, Nz, velocity_slices, kernel)
  {
  }

  void accept_(Visitor &v) override { v.visit(static_cast<Element *>(this)); }
  void accept_(ConstVisitor &v) const override { v.visit(static_cast<const Element *>(this)); }
  double get_length() const override { return 0.0; }  // a set_length is stored, never reported
  // (E [V/m], B [T]) of the frozen bunch at (x, y, z) [mm]; t [mm/c] is not read.
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override
  {
    (void)t;
    return field.field_at(x, y, z);
  }
  using Element::get_field;

  // Charge density [e/mm^3] and mean velocity [c] of the frozen bunch at (x, y, z) [mm].
  double get_Q(double x, double y, double z) const { return field.get_Q(x, y, z); }
  StaticVector<3> get_V(double x, double y, double z) const { return field.get_V(x, y, z); }
  VectorNd get_Q(const VectorNd &x, const VectorNd &y, const VectorNd &z) const { return field.get_Q(x, y, z); }
  MatrixNd get_V(const VectorNd &x, const VectorNd &y, const VectorNd &z) const { return field.get_V(x, y, z); }

  const TSpaceCharge_Field<G> &get_solver() const { return field; }
};

class SpaceCharge_Field : public TSpaceCharge_FieldElement<GreensFunction::IntegratedCoulomb> {
public:
  SpaceCharge_Field() = default;
  SpaceCharge_Field(const Bunch6dT &bunch, size_t Nx, size_t Ny, size_t Nz, size_t velocity_slices)
    : TSpaceCharge_FieldElement(bunch, Nx, Ny, Nz, velocity_slices, {})
  {
  }
  SpaceCharge_Field(const Bunch6dT &bunch, size_t Nx, size_t Ny, size_t Nz) : SpaceCharge_Field(bunch, Nx, Ny, Nz, 1) {}
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
};

class SpaceCharge_Field_LongCylinder : public TSpaceCharge_FieldElement<GreensFunction::IntegratedCoulomb_LongCylinder> {
  static constexpr double mm_per_m = 1e3;

public:
  SpaceCharge_Field_LongCylinder() = default;
  SpaceCharge_Field_LongCylinder(const Bunch6dT &bunch, size_t Nx, size_t Ny, size_t Nz, size_t velocity_slices)
    : TSpaceCharge_FieldElement(bunch, Nx, Ny, Nz, velocity_slices, {})
  {
  }
  SpaceCharge_Field_LongCylinder(const Bunch6dT &bunch, size_t Nx, size_t Ny, size_t Nz)
    : SpaceCharge_Field_LongCylinder(bunch, Nx, Ny, Nz, 1)
  {
  }
  // R: radius of the grounded pipe [m] (kept in mm); refused before the field is built when it
  // gives no finite field.
  SpaceCharge_Field_LongCylinder(const Bunch6dT &bunch, size_t Nx, size_t Ny, size_t Nz, size_t velocity_slices,
                                 double R)
    : TSpaceCharge_FieldElement(bunch, Nx, Ny, Nz, velocity_slices,
                                {GreensFunction::checked_wall_mm("SpaceCharge_Field_LongCylinder", "pipe radius R", R)})
  {
  }
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  double get_aperture() const { return field.get_kernel().radius / mm_per_m; }  // [m]
};

class SpaceCharge_Field_HorizontalPlates
  : public TSpaceCharge_FieldElement<GreensFunction::IntegratedCoulomb_HorizontalPlates> {
  static constexpr double mm_per_m = 1e3;

public:
  SpaceCharge_Field_HorizontalPlates() = default;
  SpaceCharge_Field_HorizontalPlates(const Bunch6dT &bunch, size_t Nx, size_t Ny, size_t Nz, size_t velocity_slices)
    : TSpaceCharge_FieldElement(bunch, Nx, Ny, Nz, velocity_slices, {})
  {
  }
  SpaceCharge_Field_HorizontalPlates(const Bunch6dT &bunch, size_t Nx, size_t Ny, size_t Nz)
    : SpaceCharge_Field_HorizontalPlates(bunch, Nx, Ny, Nz, 1)
  {
  }
  // h: half gap between the grounded plates at y = +-h [m] (kept in mm); refused before the field
  // is built when it gives no finite field.
  SpaceCharge_Field_HorizontalPlates(const Bunch6dT &bunch, size_t Nx, size_t Ny, size_t Nz, size_t velocity_slices,
                                     double h)
    : TSpaceCharge_FieldElement(bunch, Nx, Ny, Nz, velocity_slices,
                                {GreensFunction::checked_wall_mm("SpaceCharge_Field_HorizontalPlates", "half gap h", h)})
  {
  }
  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  double get_hgap() const { return field.get_kernel().half_gap / mm_per_m; }  // [m]
};
