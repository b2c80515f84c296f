// RF structures and axisymmetric RF maps: standing- and travelling-wave structures given by their
// harmonics, the travelling-wave field built from structure profiles, and the (r, z) and on-axis
// RF field maps. Geometry passes in m and is kept in mm (the classes convert); frequencies in Hz;
// phases in rad; field queries take x, y, z [mm] and t [mm/c].
%{
#include "RF_FieldMap_1d.hh"
#include "RF_FieldMap_2d.hh"
#include "SW_Structure.hh"
#include "TW_Field.hh"
#include "TW_Structure.hh"
%}

%shared_ptr(SW_Structure)
%shared_ptr(TW_Structure)
%shared_ptr(RF_FieldMap_2d< TMesh2d_LINT< StaticVector< 2,std::complex< double > > > >)
%shared_ptr(RF_FieldMap_2d< TMesh2d_CINT< StaticVector< 2,std::complex< double > > > >)
%shared_ptr(RF_FieldMap_1d< ComplexMesh1d_LINT >)
%shared_ptr(RF_FieldMap_1d< ComplexMesh1d_CINT >)
%shared_ptr(TW_Field)

class SW_Structure : public RF_Field {
public:
  SW_Structure(std::vector<double> const &coefficient_list, double frequency, double cell_length, double cells);
  SW_Structure(double a0, double frequency, double cell_length, double cells);
  SW_Structure();
  void set_coefficients(std::vector<double> const &coefficients);
  std::vector<double> get_coefficients() const;
  void set_cell_length(double L);
  double get_cell_length() const;
  void set_z0(double z0);
  void set_z1(double z1);
  double get_z0() const;
  double get_z1() const;
  void set_static_Bfield(double Bx, double By, double Bz);
  const StaticVector<3> &get_static_Bfield() const;
};
%quolvar_element_class(33, SW_Structure)

class TW_Structure : public RF_Field {
public:
  TW_Structure(std::vector<double> const &coefficient_list, int p0, double frequency, double phase_advance,
               double cells);
  TW_Structure(double a0, int p0, double frequency, double phase_advance, double cells);
  TW_Structure();
  void set_coefficients(std::vector<double> const &coefficients, int p0);
  std::vector<double> get_coefficients() const;
  double get_cell_length() const;
  void set_z0(double z0);
  void set_z1(double z1);
  double get_z0() const;
  double get_z1() const;
  void set_static_Bfield(double Bx, double By, double Bz);
  const StaticVector<3> &get_static_Bfield() const;
};
%quolvar_element_class(35, TW_Structure)

// (r, z) maps. The three forms of one argument count are tried magnetic-only first (numbers at
// 1 and 2, two-dimensional arrays at 3 and 4), then electric-only (numbers at 3 and 4), then the
// four-mesh form: the array parameters rank after the numbers, and the magnetic-only probe
// converts its arrays as the call would.
%{
namespace rf_structures_numpy {
  // Whether obj is an ndarray that NumPy turns into a contiguous two-dimensional complex128
  // array; the conversion is dropped and leaves no error.
  inline bool is_complex_mesh2d(PyObject *obj)
  {
    if (!obj || !PyArray_Check(obj))
      return false;
    PyObject *a = PyArray_FromAny(obj, PyArray_DescrFromType(NPY_CDOUBLE), 2, 2,
                                  NPY_ARRAY_CARRAY | NPY_ARRAY_ENSUREARRAY, nullptr);
    if (!a) {
      PyErr_Clear();
      return false;
    }
    Py_DECREF(a);
    return true;
  }
}
%}
%typemap(typecheck, precedence=SWIG_TYPECHECK_DOUBLE_ARRAY) const ComplexMesh2d &Er, const ComplexMesh2d &Ez,
    const ComplexMesh2d &Btheta, const ComplexMesh2d &Bz {
  $1 = rf_structures_numpy::is_complex_mesh2d($input) ? 1 : 0;
}

template <class MESH>
class RF_FieldMap_2d : public RF_Field {
public:
  RF_FieldMap_2d(ComplexMesh2d const &Er, ComplexMesh2d const &Ez, ComplexMesh2d const &Btheta,
                 ComplexMesh2d const &Bz, double hr, double hz, double length, double frequency, double direction,
                 double P_map = 1.0, double P_actual = 1.0);
  RF_FieldMap_2d(double, double, ComplexMesh2d const &Btheta, ComplexMesh2d const &Bz, double hr, double hz,
                 double length, double frequency, double direction, double P_map = 1.0, double P_actual = 1.0);
  RF_FieldMap_2d(ComplexMesh2d const &Er, ComplexMesh2d const &Ez, double, double, double hr, double hz,
                 double length, double frequency, double direction, double P_map = 1.0, double P_actual = 1.0);
  RF_FieldMap_2d();
  double get_hr() const;
  double get_hz() const;
  double get_nr() const;
  double get_nz() const;
  double get_P_map() const;
  double get_P_actual() const;
  double get_direction() const;
  const StaticVector<3> &get_static_Bfield() const;
  void set_static_Bfield(double Bx, double By, double Bz);
  void set_hr(double h);
  void set_hz(double h);
  void set_z0(double z);
  void set_z1(double z);
  void set_direction(double d);
};
%template(RF_FieldMap_2d) RF_FieldMap_2d< TMesh2d_LINT< StaticVector< 2,std::complex< double > > > >;
%template(RF_FieldMap_2d_CINT) RF_FieldMap_2d< TMesh2d_CINT< StaticVector< 2,std::complex< double > > > >;
%quolvar_element_class(18, %arg(RF_FieldMap_2d< TMesh2d_CINT< StaticVector< 2,std::complex< double > > > >))
%quolvar_element_class(19, %arg(RF_FieldMap_2d< TMesh2d_LINT< StaticVector< 2,std::complex< double > > > >))

// On-axis maps; get_Ez copies the working samples into a complex128 array of shape (nz,).
template <class MESH>
class RF_FieldMap_1d : public RF_Field {
public:
  RF_FieldMap_1d(ComplexMesh1d const &Ez, double hz, double length, double frequency, double direction,
                 double P_map = 1.0, double P_actual = 1.0);
  RF_FieldMap_1d();
  double get_hz() const;
  double get_z0() const;
  double get_z1() const;
  double get_nz() const;
  void set_hz(double h);
  void set_z0(double z);
  void set_z1(double z);
  double get_P_map() const;
  double get_P_actual() const;
  double get_direction() const;
  void set_direction(double d);
  const ComplexMesh1d &get_Ez() const;
  const StaticVector<3> &get_static_Bfield() const;
  void set_static_Bfield(double Bx, double By, double Bz);
  void set_smooth(double s);
};
%template(RF_FieldMap_1d) RF_FieldMap_1d< ComplexMesh1d_LINT >;
%template(RF_FieldMap_1d_CINT) RF_FieldMap_1d< ComplexMesh1d_CINT >;
%quolvar_element_class(16, %arg(RF_FieldMap_1d< ComplexMesh1d_CINT >))
%quolvar_element_class(17, %arg(RF_FieldMap_1d< ComplexMesh1d_LINT >))

// The travelling-wave field from structure profiles: steady (P_in, profiles, frequency, phase
// advance, cells[, ramp cells]) or transient (power samples, dt [mm/c], t_offset [mm/c], profiles,
// frequency, phase advance, cells).
class TW_Field : public RF_FieldMap_1d< ComplexMesh1d_CINT > {
public:
  TW_Field(double P_in, Mesh1d const &Q, Mesh1d const &R_over_Q, Mesh1d const &beta_g, double frequency,
           double phase_advance, double ncells, double ramp_cells = 0.0);
  TW_Field(Mesh1d const &P_profile, double dt, double t_offset, Mesh1d const &Q, Mesh1d const &R_over_Q,
           Mesh1d const &beta_g, double frequency, double phase_advance, double ncells);
  TW_Field();
};
%quolvar_element_class(15, TW_Field)
