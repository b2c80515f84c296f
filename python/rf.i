// RF fields: the RF base, pillbox cavities and the 3-d RF field maps. Geometry passes in m and
// is kept in mm (the classes convert); frequencies in Hz; field queries take x, y, z [mm] and
// t [mm/c] and return [E, B] as two arrays of shape (3).
%{
#include "Pillbox_Cavity.hh"
#include "RF_FieldMap.hh"
%}

// The reference-time field between the element bases (element.i) and the RF fields; an
// interface file that declares it first defines QUOLVAR_TIME_DEPENDENT_FIELD.
#ifndef QUOLVAR_TIME_DEPENDENT_FIELD
#define QUOLVAR_TIME_DEPENDENT_FIELD
%shared_ptr(TimeDependent_Field)
%nodefaultctor TimeDependent_Field;
class TimeDependent_Field : public GenericField {
public:
  virtual void unset_t0();
  virtual bool t0_is_synchronized() const;
  virtual bool t0_is_set() const;
  virtual bool t0_is_unset() const;
  void set_t0(double t);
  double get_t0() const;
  void synchronize_with(std::shared_ptr<TimeDependent_Field> master);
};
%quolvar_element_class(40, TimeDependent_Field)
#endif

%shared_ptr(RF_Field)
%shared_ptr(Pillbox_Cavity)
%shared_ptr(RF_FieldMap< TMesh3d_LINT< StaticVector< 3,std::complex< double > > > >)
%shared_ptr(RF_FieldMap< TMesh3d_CINT< StaticVector< 3,std::complex< double > > > >)

// [E, B] of a field query, real (float64) or complex (complex128), each of shape (3).
%typemap(out) RealField, ComplexField {
  $result = QuolvarPython::field_pair_to_numpy($1.first, $1.second);
  if (!$result)
    SWIG_fail;
}

%nodefaultctor RF_Field;
class RF_Field : public TimeDependent_Field {
public:
  double get_phi() const;
  double get_phid() const;
  double get_frequency() const;
  double get_period() const;
  void set_frequency(double f);
  virtual void set_P_map(double);
  virtual void set_P_actual(double);
  virtual void set_phi(double phi);
  virtual void set_phid(double phid);
  RealField get_field_abs(double x, double y, double z, double t) const;
  virtual ComplexField get_field_complex(double x, double y, double z, double t) const;
};

class Pillbox_Cavity : public RF_Field {
public:
  Pillbox_Cavity(MatrixNd const &coefficients, double frequency, double cell_length, double cells);
  Pillbox_Cavity();
  void set_coefficients(MatrixNd const &coefficients);
  const MatrixNd &get_coefficients() const;
  void set_z0(double z0);
  void set_z1(double z1);
  double get_z0() const;
  double get_z1() const;
  void set_cell_length(double L);
  double get_cell_length() const;
  void set_static_Bfield(double Bx, double By, double Bz);
  const StaticVector<3> &get_static_Bfield() const;
};
%quolvar_element_class(34, Pillbox_Cavity)


template <class MESH>
class RF_FieldMap : public RF_Field {
public:
  RF_FieldMap(ComplexMesh3d const &Ex, ComplexMesh3d const &Ey, ComplexMesh3d const &Ez, ComplexMesh3d const &Bx,
              ComplexMesh3d const &By, ComplexMesh3d const &Bz, double x0, double y0, double hx, double hy,
              double hz, double length, double frequency, double direction, double P_map = 1.0,
              double P_actual = 1.0);
  RF_FieldMap(double, double, double, ComplexMesh3d const &Bx, ComplexMesh3d const &By, ComplexMesh3d const &Bz,
              double x0, double y0, double hx, double hy, double hz, double length, double frequency,
              double direction, double P_map = 1.0, double P_actual = 1.0);
  RF_FieldMap(ComplexMesh3d const &Ex, ComplexMesh3d const &Ey, ComplexMesh3d const &Ez, double, double, double,
              double x0, double y0, double hx, double hy, double hz, double length, double frequency,
              double direction, double P_map = 1.0, double P_actual = 1.0);
  RF_FieldMap();
  double get_hx() const;
  double get_hy() const;
  double get_hz() const;
  double get_nx() const;
  double get_ny() const;
  double get_nz() const;
  double get_xa() const;
  double get_ya() const;
  double get_x0() const;
  double get_y0() const;
  double get_x1() const;
  double get_y1() const;
  double get_z0() const;
  double get_z1() const;
  bool is_cylindrical() const;
  double get_P_map() const;
  double get_P_actual() const;
  double get_direction() const;
  const StaticVector<3> &get_static_Bfield() const;
  void set_static_Bfield(double Bx, double By, double Bz);
  void set_hx(double v);
  void set_hy(double v);
  void set_hz(double v);
  void set_xa(double v);
  void set_ya(double v);
  void set_z0(double v);
  void set_z1(double v);
  void set_direction(double d);
  void set_cylindrical(bool b);
  void set_smooth(double s);
};
%template(RF_FieldMap) RF_FieldMap< TMesh3d_LINT< StaticVector< 3,std::complex< double > > > >;
%template(RF_FieldMap_CINT) RF_FieldMap< TMesh3d_CINT< StaticVector< 3,std::complex< double > > > >;
%quolvar_element_class(13, %arg(RF_FieldMap< TMesh3d_CINT< StaticVector< 3,std::complex< double > > > >))
%quolvar_element_class(14, %arg(RF_FieldMap< TMesh3d_LINT< StaticVector< 3,std::complex< double > > > >))
