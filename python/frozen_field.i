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

class SpaceCharge_Field : public GenericField {
public:
  SpaceCharge_Field();
  SpaceCharge_Field(Bunch6dT const &bunch, size_t Nx, size_t Ny, size_t Nz, size_t Nv);
  SpaceCharge_Field(Bunch6dT const &bunch, size_t Nx, size_t Ny, size_t Nz);
  double get_Q(double x, double y, double z) const;
  VectorNd get_Q(VectorNd const &x, VectorNd const &y, VectorNd const &z) const;
  StaticVector<3> get_V(double x, double y, double z) const;
  MatrixNd get_V(VectorNd const &x, VectorNd const &y, VectorNd const &z) const;
};

class SpaceCharge_Field_LongCylinder : public GenericField {
public:
  SpaceCharge_Field_LongCylinder();
  SpaceCharge_Field_LongCylinder(Bunch6dT const &bunch, size_t Nx, size_t Ny, size_t Nz, size_t Nv);
  SpaceCharge_Field_LongCylinder(Bunch6dT const &bunch, size_t Nx, size_t Ny, size_t Nz);
  SpaceCharge_Field_LongCylinder(Bunch6dT const &bunch, size_t Nx, size_t Ny, size_t Nz, size_t Nv, double R);
  double get_Q(double x, double y, double z) const;
  VectorNd get_Q(VectorNd const &x, VectorNd const &y, VectorNd const &z) const;
  StaticVector<3> get_V(double x, double y, double z) const;
  MatrixNd get_V(VectorNd const &x, VectorNd const &y, VectorNd const &z) const;
  double get_aperture() const;  // [m]
};

class SpaceCharge_Field_HorizontalPlates : public GenericField {
public:
  SpaceCharge_Field_HorizontalPlates();
  SpaceCharge_Field_HorizontalPlates(Bunch6dT const &bunch, size_t Nx, size_t Ny, size_t Nz, size_t Nv);
  SpaceCharge_Field_HorizontalPlates(Bunch6dT const &bunch, size_t Nx, size_t Ny, size_t Nz);
  SpaceCharge_Field_HorizontalPlates(Bunch6dT const &bunch, size_t Nx, size_t Ny, size_t Nz, size_t Nv, double h);
  double get_Q(double x, double y, double z) const;
  VectorNd get_Q(VectorNd const &x, VectorNd const &y, VectorNd const &z) const;
  StaticVector<3> get_V(double x, double y, double z) const;
  MatrixNd get_V(VectorNd const &x, VectorNd const &y, VectorNd const &z) const;
  double get_hgap() const;  // [m]
};

%quolvar_element_class(23, SpaceCharge_Field)
%quolvar_element_class(24, SpaceCharge_Field_LongCylinder)
%quolvar_element_class(25, SpaceCharge_Field_HorizontalPlates)
