// Frozen bunch fields: the field of a Bunch6dT solved once per velocity slice in its rest
// frame, as a field element in free space, in a grounded round pipe or between grounded
// horizontal plates. The objects are elements (placed in volumes, cloned, visited).
//
// Units at this interface: Nx, Ny, Nz in mesh nodes (0 gives 16; 1 to 7 raise ValueError),
// Nv velocity slices; the pipe radius and the plates' half gap in m (kept in mm, get_aperture
// and get_hgap return m); probe coordinates in mm in the frame of the bunch's X, Y, Z (not m);
// get_Q in e/mm^3, get_V in units of c. Element.get_field takes x, y, z in mm and t in mm/c.
%{
#include "SpaceCharge_Field.hh"
%}

%shared_ptr(SpaceCharge_Field)
%shared_ptr(SpaceCharge_Field_LongCylinder)
%shared_ptr(SpaceCharge_Field_HorizontalPlates)

/// Frozen field of a time-domain bunch in free space, solved once per velocity slice in its rest frame; a field element.
class SpaceCharge_Field : public GenericField {
public:
  /// An empty frozen field.
  SpaceCharge_Field();
  /// Field of the bunch on an Nx x Ny x Nz mesh (nodes; 0 gives 16) with Nv velocity slices.
  SpaceCharge_Field(Bunch6dT const &bunch, size_t Nx, size_t Ny, size_t Nz, size_t Nv);
  /// Field of the bunch on an Nx x Ny x Nz mesh (nodes; 0 gives 16), one velocity slice.
  SpaceCharge_Field(Bunch6dT const &bunch, size_t Nx, size_t Ny, size_t Nz);
  /// Charge density of the frozen bunch at x, y, z [mm] (bunch frame) [e/mm^3].
  double get_Q(double x, double y, double z) const;
  /// Charge density at arrays of points x, y, z [mm] [e/mm^3].
  VectorNd get_Q(VectorNd const &x, VectorNd const &y, VectorNd const &z) const;
  /// Mean velocity of the frozen bunch at x, y, z [mm] [c].
  StaticVector<3> get_V(double x, double y, double z) const;
  /// Mean velocities at arrays of points x, y, z [mm], one row each [c].
  MatrixNd get_V(VectorNd const &x, VectorNd const &y, VectorNd const &z) const;
};

/// Frozen field of a time-domain bunch inside a grounded round pipe; a field element.
class SpaceCharge_Field_LongCylinder : public GenericField {
public:
  /// An empty frozen field.
  SpaceCharge_Field_LongCylinder();
  /// Field of the bunch on an Nx x Ny x Nz mesh with Nv velocity slices, pipe radius from the default.
  SpaceCharge_Field_LongCylinder(Bunch6dT const &bunch, size_t Nx, size_t Ny, size_t Nz, size_t Nv);
  /// Field of the bunch on an Nx x Ny x Nz mesh, one velocity slice.
  SpaceCharge_Field_LongCylinder(Bunch6dT const &bunch, size_t Nx, size_t Ny, size_t Nz);
  /// Field of the bunch on an Nx x Ny x Nz mesh with Nv velocity slices inside a pipe of radius R [m].
  SpaceCharge_Field_LongCylinder(Bunch6dT const &bunch, size_t Nx, size_t Ny, size_t Nz, size_t Nv, double R);
  /// Charge density of the frozen bunch at x, y, z [mm] (bunch frame) [e/mm^3].
  double get_Q(double x, double y, double z) const;
  /// Charge density at arrays of points x, y, z [mm] [e/mm^3].
  VectorNd get_Q(VectorNd const &x, VectorNd const &y, VectorNd const &z) const;
  /// Mean velocity of the frozen bunch at x, y, z [mm] [c].
  StaticVector<3> get_V(double x, double y, double z) const;
  /// Mean velocities at arrays of points x, y, z [mm], one row each [c].
  MatrixNd get_V(VectorNd const &x, VectorNd const &y, VectorNd const &z) const;
  /// Pipe radius [m].
  double get_aperture() const;  // [m]
};

/// Frozen field of a time-domain bunch between grounded horizontal plates; a field element.
class SpaceCharge_Field_HorizontalPlates : public GenericField {
public:
  /// An empty frozen field.
  SpaceCharge_Field_HorizontalPlates();
  /// Field of the bunch on an Nx x Ny x Nz mesh with Nv velocity slices, plates from the default gap.
  SpaceCharge_Field_HorizontalPlates(Bunch6dT const &bunch, size_t Nx, size_t Ny, size_t Nz, size_t Nv);
  /// Field of the bunch on an Nx x Ny x Nz mesh, one velocity slice.
  SpaceCharge_Field_HorizontalPlates(Bunch6dT const &bunch, size_t Nx, size_t Ny, size_t Nz);
  /// Field of the bunch on an Nx x Ny x Nz mesh with Nv velocity slices between plates of half gap h [m].
  SpaceCharge_Field_HorizontalPlates(Bunch6dT const &bunch, size_t Nx, size_t Ny, size_t Nz, size_t Nv, double h);
  /// Charge density of the frozen bunch at x, y, z [mm] (bunch frame) [e/mm^3].
  double get_Q(double x, double y, double z) const;
  /// Charge density at arrays of points x, y, z [mm] [e/mm^3].
  VectorNd get_Q(VectorNd const &x, VectorNd const &y, VectorNd const &z) const;
  /// Mean velocity of the frozen bunch at x, y, z [mm] [c].
  StaticVector<3> get_V(double x, double y, double z) const;
  /// Mean velocities at arrays of points x, y, z [mm], one row each [c].
  MatrixNd get_V(VectorNd const &x, VectorNd const &y, VectorNd const &z) const;
  /// Half gap of the plates [m].
  double get_hgap() const;  // [m]
};

%quolvar_element_class(23, SpaceCharge_Field)
%quolvar_element_class(24, SpaceCharge_Field_LongCylinder)
%quolvar_element_class(25, SpaceCharge_Field_HorizontalPlates)
