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

/// Standing-wave structure: field of a Fourier series of the on-axis Ez per cell, repeated over cells.
class SW_Structure : public RF_Field {
public:
  /// Structure from the Fourier coefficients a_n of Ez [V/m] (element i is harmonic n = i + 1: Ez = sum a_n sin(n pi z / L) on the axis), frequency [Hz], cell length L [m] and number of cells (negative: half-cell shift).
  SW_Structure(std::vector<double> const &coefficient_list, double frequency, double cell_length, double cells);
  /// Structure with the single harmonic n = 1 of amplitude a0 [V/m] (Ez = a0 sin(pi z / L) on the axis), frequency [Hz], cell length L [m] and number of cells (negative: half-cell shift).
  SW_Structure(double a0, double frequency, double cell_length, double cells);
  /// An empty structure.
  SW_Structure();
  /// Sets the Fourier coefficients of Ez [V/m].
  void set_coefficients(std::vector<double> const &coefficients);
  /// Coefficients of Ez [V/m].
  std::vector<double> get_coefficients() const;
  /// Sets the cell length [m]; the table is rebuilt and the window ends at the new full length.
  void set_cell_length(double L);
  /// Cell length [m].
  double get_cell_length() const;
  /// Sets the map coordinate of the element's entrance [m] (the exit stays: the length changes).
  void set_z0(double z0);
  /// Sets the map coordinate of the element's exit [m].
  void set_z1(double z1);
  /// Map coordinate of the element's entrance [m].
  double get_z0() const;
  /// Map coordinate of the element's exit [m].
  double get_z1() const;
  /// Sets a uniform magnetic field added inside the element: Bx, By, Bz [T].
  void set_static_Bfield(double Bx, double By, double Bz);
  /// Uniform magnetic field added inside the element (Bx, By, Bz) [T].
  const StaticVector<3> &get_static_Bfield() const;
};
%quolvar_element_class(33, SW_Structure)

/// Travelling-wave structure: field of the space harmonics of Ez, repeated over cells.
class TW_Structure : public RF_Field {
public:
  /// Structure from the space-harmonic coefficients of Ez [V/m] starting at harmonic p0, frequency [Hz], phase advance per cell [rad] and number of cells (negative: half-cell shift).
  TW_Structure(std::vector<double> const &coefficient_list, int p0, double frequency, double phase_advance,
               double cells);
  /// Structure with one coefficient a0 [V/m] of harmonic p0, frequency [Hz], phase advance per cell [rad] and number of cells.
  TW_Structure(double a0, int p0, double frequency, double phase_advance, double cells);
  /// An empty structure.
  TW_Structure();
  /// Sets the space-harmonic coefficients of Ez [V/m], starting at harmonic p0.
  void set_coefficients(std::vector<double> const &coefficients, int p0);
  /// Coefficients of Ez [V/m].
  std::vector<double> get_coefficients() const;
  /// Cell length [m].
  double get_cell_length() const;
  /// Sets the map coordinate of the element's entrance [m] (the exit stays: the length changes).
  void set_z0(double z0);
  /// Sets the map coordinate of the element's exit [m].
  void set_z1(double z1);
  /// Map coordinate of the element's entrance [m].
  double get_z0() const;
  /// Map coordinate of the element's exit [m].
  double get_z1() const;
  /// Sets a uniform magnetic field added inside the element: Bx, By, Bz [T].
  void set_static_Bfield(double Bx, double By, double Bz);
  /// Uniform magnetic field added inside the element (Bx, By, Bz) [T].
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

/// Cylindrically symmetric RF field map: complex (Er, Ez) [V/m] and (Btheta, Bz) [T] on a (z, r) mesh; RF_FieldMap_2d_CINT: bicubic interpolation.
template <class MESH>
class RF_FieldMap_2d : public RF_Field {
public:
  /// Map from complex Er, Ez [V/m] and Btheta, Bz [T] meshes indexed [z][r]; steps hr, hz [m], length [m] (negative: to the last node), frequency [Hz], direction, P_map, P_actual [W].
  RF_FieldMap_2d(ComplexMesh2d const &Er, ComplexMesh2d const &Ez, ComplexMesh2d const &Btheta,
                 ComplexMesh2d const &Bz, double hr, double hz, double length, double frequency, double direction,
                 double P_map = 1.0, double P_actual = 1.0);
  /// Magnetic-only map: two numbers stand for the absent electric meshes; Btheta, Bz [T], hr, hz [m], length [m], frequency [Hz], direction, P_map, P_actual [W].
  RF_FieldMap_2d(double, double, ComplexMesh2d const &Btheta, ComplexMesh2d const &Bz, double hr, double hz,
                 double length, double frequency, double direction, double P_map = 1.0, double P_actual = 1.0);
  /// Electric-only map: Er, Ez [V/m]; two numbers stand for the absent magnetic meshes; hr, hz [m], length [m], frequency [Hz], direction, P_map, P_actual [W].
  RF_FieldMap_2d(ComplexMesh2d const &Er, ComplexMesh2d const &Ez, double, double, double hr, double hz,
                 double length, double frequency, double direction, double P_map = 1.0, double P_actual = 1.0);
  /// An empty map.
  RF_FieldMap_2d();
  /// Mesh step along r [m].
  double get_hr() const;
  /// Mesh step along z [m].
  double get_hz() const;
  /// Number of mesh nodes along r [1].
  double get_nr() const;
  /// Number of mesh nodes along z [1].
  double get_nz() const;
  /// Power for which the map's fields are given [W, or any unit shared with P_actual].
  double get_P_map() const;
  /// Power of operation [W, or the unit of P_map]; the fields scale as sqrt(P_actual/P_map).
  double get_P_actual() const;
  /// Sign of omega in the time factor: +1, -1 or 0 (static) [1].
  double get_direction() const;
  /// Uniform magnetic field added inside the element (Bx, By, Bz) [T].
  const StaticVector<3> &get_static_Bfield() const;
  /// Sets a uniform magnetic field added inside the element: Bx, By, Bz [T].
  void set_static_Bfield(double Bx, double By, double Bz);
  /// Sets the mesh step along r [m].
  void set_hr(double h);
  /// Sets the mesh step along z [m].
  void set_hz(double h);
  /// Sets the map coordinate of the element's entrance [m] (the exit stays: the length changes).
  void set_z0(double z);
  /// Sets the map coordinate of the element's exit [m].
  void set_z1(double z);
  /// Sets the sign of omega in the time factor from d: +1, -1 or 0 (static) [1].
  void set_direction(double d);
};
%template(RF_FieldMap_2d) RF_FieldMap_2d< TMesh2d_LINT< StaticVector< 2,std::complex< double > > > >;
%template(RF_FieldMap_2d_CINT) RF_FieldMap_2d< TMesh2d_CINT< StaticVector< 2,std::complex< double > > > >;
%quolvar_element_class(18, %arg(RF_FieldMap_2d< TMesh2d_CINT< StaticVector< 2,std::complex< double > > > >))
%quolvar_element_class(19, %arg(RF_FieldMap_2d< TMesh2d_LINT< StaticVector< 2,std::complex< double > > > >))

// On-axis maps; get_Ez copies the working samples into a complex128 array of shape (nz,).
/// On-axis RF field map: complex Ez [V/m] sampled at steps hz, expanded off axis paraxially; RF_FieldMap_1d_CINT: cubic interpolation.
template <class MESH>
class RF_FieldMap_1d : public RF_Field {
public:
  /// Map from complex Ez samples [V/m] at z = i hz, hz [m], length [m] (negative: to the last node), frequency [Hz], direction, P_map, P_actual [W].
  RF_FieldMap_1d(ComplexMesh1d const &Ez, double hz, double length, double frequency, double direction,
                 double P_map = 1.0, double P_actual = 1.0);
  /// An empty map.
  RF_FieldMap_1d();
  /// Mesh step along z [m].
  double get_hz() const;
  /// Map coordinate of the element's entrance [m].
  double get_z0() const;
  /// Map coordinate of the element's exit [m].
  double get_z1() const;
  /// Number of mesh nodes along z [1].
  double get_nz() const;
  /// Sets the mesh step along z [m].
  void set_hz(double h);
  /// Sets the map coordinate of the element's entrance [m] (the exit stays: the length changes).
  void set_z0(double z);
  /// Sets the map coordinate of the element's exit [m].
  void set_z1(double z);
  /// Power for which the map's fields are given [W, or any unit shared with P_actual].
  double get_P_map() const;
  /// Power of operation [W, or the unit of P_map]; the fields scale as sqrt(P_actual/P_map).
  double get_P_actual() const;
  /// Sign of omega in the time factor: +1, -1 or 0 (static) [1].
  double get_direction() const;
  /// Sets the sign of omega in the time factor from d: +1, -1 or 0 (static) [1].
  void set_direction(double d);
  /// The on-axis samples of Ez [V/m] (complex).
  const ComplexMesh1d &get_Ez() const;
  /// Uniform magnetic field added inside the element (Bx, By, Bz) [T].
  const StaticVector<3> &get_static_Bfield() const;
  /// Sets a uniform magnetic field added inside the element: Bx, By, Bz [T].
  void set_static_Bfield(double Bx, double By, double Bz);
  /// Gaussian smoothing of the samples, width s in mesh nodes [1].
  void set_smooth(double s);
};
%template(RF_FieldMap_1d) RF_FieldMap_1d< ComplexMesh1d_LINT >;
%template(RF_FieldMap_1d_CINT) RF_FieldMap_1d< ComplexMesh1d_CINT >;
%quolvar_element_class(16, %arg(RF_FieldMap_1d< ComplexMesh1d_CINT >))
%quolvar_element_class(17, %arg(RF_FieldMap_1d< ComplexMesh1d_LINT >))

// The travelling-wave field from structure profiles: steady (P_in, profiles, frequency, phase
// advance, cells[, ramp cells]) or transient (power samples, dt [mm/c], t_offset [mm/c], profiles,
// frequency, phase advance, cells).
/// Travelling-wave field of a structure fed with RF power, from cell profiles of Q, R/Q and group velocity (steady state or with a power pulse).
class TW_Field : public RF_FieldMap_1d< ComplexMesh1d_CINT > {
public:
  /// Steady form: input power P_in [W], profiles Q [1], R_over_Q [Ohm/m], beta_g [1] per node, frequency [Hz], phase advance per cell [rad], number of cells, ramp_cells (cells of linear ramp at both ends).
  TW_Field(double P_in, Mesh1d const &Q, Mesh1d const &R_over_Q, Mesh1d const &beta_g, double frequency,
           double phase_advance, double ncells, double ramp_cells = 0.0);
  /// Transient form: input power samples P_profile [W] spaced dt [mm/c], t_offset [mm/c] pulse time at t = t0, then Q [1], R_over_Q [Ohm/m], beta_g [1], frequency [Hz], phase advance [rad], number of cells.
  TW_Field(Mesh1d const &P_profile, double dt, double t_offset, Mesh1d const &Q, Mesh1d const &R_over_Q,
           Mesh1d const &beta_g, double frequency, double phase_advance, double ncells);
  /// An empty field.
  TW_Field();
};
%quolvar_element_class(15, TW_Field)
