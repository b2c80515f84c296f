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
/// Base of the time-harmonic field elements: field = Re(phasor e^{i(omega (t - t0) + phi)}).
class RF_Field : public TimeDependent_Field {
public:
  /// RF phase offset [rad].
  double get_phi() const;
  /// RF phase offset [deg].
  double get_phid() const;
  /// RF frequency [Hz].
  double get_frequency() const;
  /// RF period [mm/c].
  double get_period() const;
  /// Sets the RF frequency [Hz].
  void set_frequency(double f);
  /// Sets the power for which the fields are given [W, or any unit shared with P_actual].
  virtual void set_P_map(double);
  /// Sets the power of operation [W, or the unit of P_map]; the fields scale as sqrt(P_actual/P_map).
  virtual void set_P_actual(double);
  /// Sets the RF phase offset [rad].
  virtual void set_phi(double phi);
  /// Sets the RF phase offset [deg].
  virtual void set_phid(double phid);
  /// Magnitudes of the real field components at x, y, z [mm], t [mm/c]: [|E| [V/m], |B| [T]], each of shape (3).
  RealField get_field_abs(double x, double y, double z, double t) const;
  /// Complex field (phasor times time factor) at x, y, z [mm], t [mm/c]: [E [V/m], B [T]] as complex arrays of shape (3).
  virtual ComplexField get_field_complex(double x, double y, double z, double t) const;
};

/// Multi-mode pillbox cavity: a sum of TM modes of a cylindrical cavity, repeated over cells.
class Pillbox_Cavity : public RF_Field {
public:
  /// Cavity from mode coefficients [V/m] (rows m, columns n), frequency [Hz], cell length [m] and number of cells (negative: half-cell shift).
  Pillbox_Cavity(MatrixNd const &coefficients, double frequency, double cell_length, double cells);
  /// An empty cavity (no modes).
  Pillbox_Cavity();
  /// Sets the mode coefficients [V/m].
  void set_coefficients(MatrixNd const &coefficients);
  /// Mode coefficients [V/m].
  const MatrixNd &get_coefficients() const;
  /// Sets the map coordinate of the element's entrance [m] (the exit stays: the length changes).
  void set_z0(double z0);
  /// Sets the map coordinate of the element's exit [m].
  void set_z1(double z1);
  /// Map coordinate of the element's entrance [m].
  double get_z0() const;
  /// Map coordinate of the element's exit [m].
  double get_z1() const;
  /// Sets the cell length [m]; the active range becomes one cell from z0.
  void set_cell_length(double L);
  /// Cell length [m].
  double get_cell_length() const;
  /// Sets a uniform magnetic field added inside the element: Bx, By, Bz [T].
  void set_static_Bfield(double Bx, double By, double Bz);
  /// Uniform magnetic field added inside the element (Bx, By, Bz) [T].
  const StaticVector<3> &get_static_Bfield() const;
};
%quolvar_element_class(34, Pillbox_Cavity)


/// RF field map: complex E [V/m] and B [T] phasors on a 3-d mesh (trilinear interpolation; RF_FieldMap_CINT: tricubic), scaled by sqrt(P_actual/P_map); geometry in m.
template <class MESH>
class RF_FieldMap : public RF_Field {
public:
  /// Map from complex Ex, Ey, Ez [V/m] and Bx, By, Bz [T] meshes; x0, y0 [m] first node, steps hx, hy, hz [m], length [m] (negative: to the last node), frequency [Hz], direction (+1, -1, 0), powers P_map, P_actual [W].
  RF_FieldMap(ComplexMesh3d const &Ex, ComplexMesh3d const &Ey, ComplexMesh3d const &Ez, ComplexMesh3d const &Bx,
              ComplexMesh3d const &By, ComplexMesh3d const &Bz, double x0, double y0, double hx, double hy,
              double hz, double length, double frequency, double direction, double P_map = 1.0,
              double P_actual = 1.0);
  /// Magnetic-only map: three numbers stand for the absent electric meshes; then Bx, By, Bz [T], geometry [m], frequency [Hz], direction, P_map, P_actual [W].
  RF_FieldMap(double, double, double, ComplexMesh3d const &Bx, ComplexMesh3d const &By, ComplexMesh3d const &Bz,
              double x0, double y0, double hx, double hy, double hz, double length, double frequency,
              double direction, double P_map = 1.0, double P_actual = 1.0);
  /// Electric-only map: Ex, Ey, Ez [V/m]; three numbers stand for the absent magnetic meshes; geometry [m], frequency [Hz], direction, P_map, P_actual [W].
  RF_FieldMap(ComplexMesh3d const &Ex, ComplexMesh3d const &Ey, ComplexMesh3d const &Ez, double, double, double,
              double x0, double y0, double hx, double hy, double hz, double length, double frequency,
              double direction, double P_map = 1.0, double P_actual = 1.0);
  /// An empty map.
  RF_FieldMap();
  /// Mesh step along x [m].
  double get_hx() const;
  /// Mesh step along y [m] (cylindrical map: angular step [rad]).
  double get_hy() const;
  /// Mesh step along z [m].
  double get_hz() const;
  /// Number of mesh nodes along x [1].
  double get_nx() const;
  /// Number of mesh nodes along y [1].
  double get_ny() const;
  /// Number of mesh nodes along z [1].
  double get_nz() const;
  /// x of the first node [m] (cylindrical map: radius of the first node [m]).
  double get_xa() const;
  /// y of the first node [m] (cylindrical map: angle of the first node [rad]).
  double get_ya() const;
  /// x of the first node column, lower edge of the map [m].
  double get_x0() const;
  /// y of the first node row, lower edge of the map [m].
  double get_y0() const;
  /// Upper x edge of the map [m].
  double get_x1() const;
  /// Upper y edge of the map [m].
  double get_y1() const;
  /// Map coordinate of the element's entrance [m].
  double get_z0() const;
  /// Map coordinate of the element's exit [m].
  double get_z1() const;
  /// True when the axes are read as (r, theta, z).
  bool is_cylindrical() const;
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
  /// Sets the mesh step along x [m].
  void set_hx(double v);
  /// Sets the mesh step along y [m] (cylindrical map: angular step [rad]).
  void set_hy(double v);
  /// Sets the mesh step along z [m].
  void set_hz(double v);
  /// Sets x of the first node [m] (cylindrical map: radius [m]).
  void set_xa(double v);
  /// Sets y of the first node [m] (cylindrical map: angle [rad]).
  void set_ya(double v);
  /// Sets the map coordinate of the element's entrance [m] (the exit stays: the length changes).
  void set_z0(double v);
  /// Sets the map coordinate of the element's exit [m].
  void set_z1(double v);
  /// Sets the sign of omega in the time factor from d: +1, -1 or 0 (static) [1].
  void set_direction(double d);
  /// Reads the axes as (r, theta, z) (True) or (x, y, z) (False), rotating the stored transverse components.
  void set_cylindrical(bool b);
  /// Gaussian smoothing of the samples, width s in mesh nodes [1].
  void set_smooth(double s);
};
%template(RF_FieldMap) RF_FieldMap< TMesh3d_LINT< StaticVector< 3,std::complex< double > > > >;
%template(RF_FieldMap_CINT) RF_FieldMap< TMesh3d_CINT< StaticVector< 3,std::complex< double > > > >;
%quolvar_element_class(13, %arg(RF_FieldMap< TMesh3d_CINT< StaticVector< 3,std::complex< double > > > >))
%quolvar_element_class(14, %arg(RF_FieldMap< TMesh3d_LINT< StaticVector< 3,std::complex< double > > > >))
