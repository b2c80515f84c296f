// Static field maps: 3-d electric and magnetic maps stored as potentials, on-axis and (r, z)
// magnetic maps. Geometry passes in m and is kept in mm (the classes convert); field samples
// in V/m and T; potentials of the electric map in V, of the magnetic map in mT mm; get_divB
// takes its point in mm. Field queries (Element.get_field) take x, y, z in mm and t in mm/c.
%{
#include "Static_Electric_FieldMap.hh"
#include "Static_Magnetic_FieldMap.hh"
#include "Static_Magnetic_FieldMap_1d.hh"
#include "Static_Magnetic_FieldMap_2d.hh"
%}

%shared_ptr(Static_Electric_FieldMap)
%shared_ptr(Static_Magnetic_FieldMap)
%shared_ptr(Static_Magnetic_FieldMap_1d< Mesh1d_LINT >)
%shared_ptr(Static_Magnetic_FieldMap_1d< Mesh1d_CINT >)
%shared_ptr(Static_Magnetic_FieldMap_2d< TMesh2d_LINT< StaticVector< 2 > > >)
%shared_ptr(Static_Magnetic_FieldMap_2d< TMesh2d_CINT< StaticVector< 2 > > >)

// Eight to ten arguments of new_Static_Magnetic_FieldMap fit both forms: the fourth argument
// decides. The field form (a number there) is tried first (the mesh check ranks after
// the number check of precedence 90); anything else goes to the
// potential form, whose mesh conversion then reports a wrong fourth argument.
%typemap(typecheck, precedence=100) Mesh3d const &PhiM {
  $1 = PyArray_Check($input) ? 1 : 0;
}

class Static_Electric_FieldMap : public GenericField {
public:
  Static_Electric_FieldMap(Mesh3d const &Phi = DefaultMesh3d, double x0 = 0.0, double y0 = 0.0, double hx = 1.0,
                           double hy = 1.0, double hz = 1.0, double length = -1.0);
  Static_Electric_FieldMap(Mesh3d const &Ex, Mesh3d const &Ey, Mesh3d const &Ez, double x0, double y0, double hx,
                           double hy, double hz, double length = -1.0, double cutoff = 1.0);
  void set_Ex_Ey_Ez(Mesh3d const &Ex, Mesh3d const &Ey, Mesh3d const &Ez, double cutoff = 1.0);
  Mesh3d get_Phi() const;
  double get_nx() const;
  double get_ny() const;
  double get_nz() const;
  double get_hx() const;
  double get_hy() const;
  double get_hz() const;
  double get_x0() const;
  double get_y0() const;
  double get_z0() const;
  double get_z1() const;
  double get_x1() const;
  double get_y1() const;
  void set_hx(double v);
  void set_hy(double v);
  void set_hz(double v);
  void set_x0(double v);
  void set_y0(double v);
  void set_z0(double v);
  void set_z1(double v);
};

class Static_Magnetic_FieldMap : public GenericField {
public:
  Static_Magnetic_FieldMap(Mesh3d const &Ax = DefaultMesh3d, Mesh3d const &Ay = DefaultMesh3d,
                           Mesh3d const &Az = DefaultMesh3d, Mesh3d const &PhiM = DefaultMesh3d, double x0 = 0.0,
                           double y0 = 0.0, double hx = 1.0, double hy = 1.0, double hz = 1.0, double length = -1.0);
  Static_Magnetic_FieldMap(Mesh3d const &Bx, Mesh3d const &By, Mesh3d const &Bz, double x0, double y0, double hx,
                           double hy, double hz, double length = -1.0, double cutoff = 1.0);
  void set_Bx_By_Bz(Mesh3d Bx, Mesh3d By, Mesh3d Bz, double cutoff = 1.0);
  double get_divB(double x, double y, double z) const;  // [T/mm] at x, y, z [mm]
  Mesh3d get_PhiM() const;
  Mesh3d get_Ax() const;
  Mesh3d get_Ay() const;
  Mesh3d get_Az() const;
  double get_nx() const;
  double get_ny() const;
  double get_nz() const;
  double get_hx() const;
  double get_hy() const;
  double get_hz() const;
  double get_x0() const;
  double get_y0() const;
  double get_z0() const;
  double get_z1() const;
  double get_x1() const;
  double get_y1() const;
  void set_hx(double v);
  void set_hy(double v);
  void set_hz(double v);
  void set_x0(double v);
  void set_y0(double v);
  void set_z0(double v);
  void set_z1(double v);
};

template <class MESH>
class Static_Magnetic_FieldMap_1d : public GenericField {
public:
  Static_Magnetic_FieldMap_1d(Mesh1d const &Bz, double hz, double length = -1.0);
  Static_Magnetic_FieldMap_1d();
  void set_smooth(double s);
  double get_hz() const;
  double get_z0() const;
  double get_z1() const;
  double get_nz() const;
  void set_hz(double h);
  void set_z0(double v);
  void set_z1(double v);
  const StaticVector<3> &get_static_Bfield() const;
  void set_static_Bfield(double Bx, double By, double Bz);
};
%template(Static_Magnetic_FieldMap_1d) Static_Magnetic_FieldMap_1d< Mesh1d_LINT >;
%template(Static_Magnetic_FieldMap_1d_CINT) Static_Magnetic_FieldMap_1d< Mesh1d_CINT >;

template <class MESH>
class Static_Magnetic_FieldMap_2d : public GenericField {
public:
  Static_Magnetic_FieldMap_2d(Mesh2d const &Br, Mesh2d const &Bz, double hr, double hz, double length = -1.0);
  Static_Magnetic_FieldMap_2d();
  double get_hr() const;
  double get_hz() const;
  double get_z0() const;
  double get_z1() const;
  double get_nz() const;
  double get_nr() const;
  void set_hr(double h);
  void set_hz(double h);
  void set_z0(double v);
  void set_z1(double v);
  const StaticVector<3> &get_static_Bfield() const;
  void set_static_Bfield(double Bx, double By, double Bz);
};
%template(Static_Magnetic_FieldMap_2d) Static_Magnetic_FieldMap_2d< TMesh2d_LINT< StaticVector< 2 > > >;
%template(Static_Magnetic_FieldMap_2d_CINT) Static_Magnetic_FieldMap_2d< TMesh2d_CINT< StaticVector< 2 > > >;

%quolvar_element_class(27, Static_Electric_FieldMap)
%quolvar_element_class(28, Static_Magnetic_FieldMap)
%quolvar_element_class(29, Static_Magnetic_FieldMap_1d< Mesh1d_CINT >)
%quolvar_element_class(30, Static_Magnetic_FieldMap_1d< Mesh1d_LINT >)
%quolvar_element_class(31, %arg(Static_Magnetic_FieldMap_2d< TMesh2d_CINT< StaticVector< 2 > > >))
%quolvar_element_class(32, %arg(Static_Magnetic_FieldMap_2d< TMesh2d_LINT< StaticVector< 2 > > >))
