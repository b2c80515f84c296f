// Field-defined magnets and apertures: solenoid, current loop, planar undulator, toroidal
// harmonics, adiabatic matching device, one-dimensional aperture and broadband dielectric
// structure. All are elements held by shared pointers.
//
// Units at this interface: lengths, radii, apertures, grid origins and spacings in m (kept in
// mm); fields in T and V/m; the broadband structure's times in mm/c; field queries take x, y, z
// in mm and t in mm/c and return [E, B].

%{
#include "AdiabaticMatchingDevice.hh"
#include "Aperture_1d.hh"
#include "BroadbandDielectricStructure.hh"
#include "Coil.hh"
#include "Solenoid.hh"
#include "ToroidalHarmonics.hh"
#include "Undulator.hh"
%}

%shared_ptr(Solenoid)
%shared_ptr(Coil)
%shared_ptr(Undulator)
%shared_ptr(ToroidalHarmonics)
%shared_ptr(AdiabaticMatchingDevice)
%shared_ptr(Aperture_1d)
%shared_ptr(BroadbandDielectricStructure)

// Constructors with default arguments unpack *args and report the C++ prototypes on a bad count,
// like the overloaded ones.
%feature("python:cdefaultargs") Undulator::Undulator;
%feature("python:cdefaultargs") AdiabaticMatchingDevice::AdiabaticMatchingDevice;
%feature("python:cdefaultargs") BroadbandDielectricStructure::BroadbandDielectricStructure;

// Boundless is an empty marker: no shared-pointer upcast to it is ever needed.
%warnfilter(520) Solenoid;
%warnfilter(520) Coil;
%warnfilter(520) ToroidalHarmonics;

%apply std::pair<StaticVector<3,double>,StaticVector<3,double> > FIELD_PAIR {
  std::pair<StaticVector<3,double>,StaticVector<3,double> > get_field
};

class Visitor;
class ConstVisitor;
%ignore Solenoid::accept_;

/// Solenoid whose get_field gives the 3-d field of a finite current sheet or winding; tracked through that field, fringe included as in free space (radius 0: a hard edge, the uniform field B between its faces, crossed by the linear map of that field and its thin end fields).
class Solenoid : public Element, public Boundless {
public:
  /// A solenoid of zero length and field.
  Solenoid();
  /// Solenoid of length L [m] and nominal field B [T], a thin current sheet of radius R [m].
  Solenoid(double L, double B = 0, double R = 0);             // L [m], B [T], R [m]
  /// Solenoid of length L [m] and nominal field B [T], a winding from radius R_in to R_out [m] modelled as n coaxial sheets.
  Solenoid(double L, double B, double R_in, double R_out, int n);
  virtual ~Solenoid();
  void accept_(Visitor &v);
  void accept_(ConstVisitor &v) const;
  std::shared_ptr<Element> clone() const;
  /// Recomputes layer radii, aperture, field extent and field map from the geometry.
  void init();
  /// Recomputes the field extent beyond the ends (where the on-axis field falls to 1e-4 of its central value).
  void set_F();
  std::pair<StaticVector<3,double>,StaticVector<3,double> > get_field(double x, double y, double z, double t) const;
  /// Length [m].
  double get_length() const;                                    // [m]
  /// Sets the length [m] (field extent and map refreshed).
  void set_length(double L);                                    // [m]
  /// Solenoid strength KS [1/m] for the rigidity P_over_Q [MeV/c per e].
  double get_KS(double P_over_Q) const;                         // [1/m]; P_over_Q [MV/c]
  /// Sets the field from the strength KS [1/m] for the rigidity P_over_Q [MeV/c per e].
  void set_KS(double KS, double P_over_Q);
  /// Inner radius of the winding [m].
  double get_inner_R() const;                                   // [m]
  /// Outer radius of the winding [m].
  double get_outer_R() const;                                   // [m]
  /// Sets the inner and outer radii of the winding [m].
  void set_R(double R_in, double R_out);                        // [m]
  /// Makes the winding a thin sheet of radius R [m].
  void set_R(double R);                                         // [m]
  /// Total ampere-turns [A].
  double get_max_current() const;                               // [A]
  /// Sets the field from the total ampere-turns I [A].
  void set_max_current(double I);
  /// Current density of the winding [A per m of length per mm of thickness].
  double get_current_density() const;                           // [A per mm of winding per m]
  /// Sets the field from the current density J [A per m of length per mm of thickness].
  void set_current_density(double J);
};

/// Single thin circular current loop in the plane z = L/2, with its exact field (cut beyond a distance F from the loop plane).
class Coil : public GenericField, public Boundless {
public:
  /// A coil of zero size and field.
  Coil();
  /// Coil in an element of length L [m], field B0 [T] at the loop centre, loop radius R [m].
  Coil(double L, double B0, double R);                          // L [m], B0 [T], R [m]
  virtual ~Coil();
  std::pair<StaticVector<3,double>,StaticVector<3,double> > get_field(double x, double y, double z, double t) const;
  /// Recomputes the field extent beyond the ends (where the on-axis field falls to 1e-4 of its central value).
  void set_F();
  /// Loop radius [m].
  double get_R() const;                                         // [m]
  /// Sets the loop radius [m], keeping B0.
  void set_R(double R);                                         // [m]
  /// Field at the loop centre [T].
  double get_B0() const;                                        // [T]
  /// Sets the field at the loop centre [T].
  void set_B0(double B0);
  /// Sets the loop radius R [m] and current I [A] (B0 = mu0 I / (2R)).
  void set_R_and_current(double R, double I);                   // [m], [A]
  /// Sets a uniform electric field added inside the element: Ex, Ey, Ez [V/m].
  void set_static_Efield(double Ex, double Ey, double Ez);      // [V/m]
  /// Sets a uniform magnetic field added inside the element: Bx, By, Bz [T].
  void set_static_Bfield(double Bx, double By, double Bz);      // [T]
  /// Uniform electric field added inside the element (Ex, Ey, Ez) [V/m].
  StaticVector<3> get_static_Efield() const;
  /// Uniform magnetic field added inside the element (Bx, By, Bz) [T].
  StaticVector<3> get_static_Bfield() const;
};

/// Planar undulator given by period, deflection parameter K and number of periods (divergence-free field from a harmonic potential).
class Undulator : public GenericField {
public:
  // lambda [m], K, periods, p [1/m^2]
  /// Undulator of period lambda [m], deflection parameter K [1], number of periods (may be fractional) and transverse field-shape parameter p [1/m^2].
  Undulator(double lambda, double K, double periods, double p = 0);
  virtual ~Undulator();
  std::pair<StaticVector<3,double>,StaticVector<3,double> > get_field(double x, double y, double z, double t) const;
  /// Peak field [T].
  double get_B() const;                                         // [T]
  /// Sets the peak field [T].
  void set_B(double B);
  /// Sets a uniform electric field added inside the element: Ex, Ey, Ez [V/m].
  void set_static_Efield(double Ex, double Ey, double Ez);
  /// Sets a uniform magnetic field added inside the element: Bx, By, Bz [T].
  void set_static_Bfield(double Bx, double By, double Bz);
  /// Uniform electric field added inside the element (Ex, Ey, Ez) [V/m].
  StaticVector<3> get_static_Efield() const;
  /// Uniform magnetic field added inside the element (Bx, By, Bz) [T].
  StaticVector<3> get_static_Bfield() const;
};

// The coefficient matrices read as NumPy arrays (copies); the attribute setters take a MatrixNd
// handle (set_Mcc and the other methods take NumPy arrays).
%typemap(in) MatrixNd Mcc = SWIGTYPE;
%typemap(in) MatrixNd Mcs = SWIGTYPE;
%typemap(in) MatrixNd Msc = SWIGTYPE;
%typemap(in) MatrixNd Mss = SWIGTYPE;
%naturalvar ToroidalHarmonics::Mcc;
%naturalvar ToroidalHarmonics::Mcs;
%naturalvar ToroidalHarmonics::Msc;
%naturalvar ToroidalHarmonics::Mss;
/// Magnetic field from the expansion of its scalar potential in toroidal harmonics around the element's z axis, coefficients in [A].
class ToroidalHarmonics : public GenericField, public Boundless {
public:
  /// Coefficient of the azimuthal term M00 phi of the potential [A].
  double M00;    // [A]
  /// Coefficients of cos(m phi) cos(n theta), row n, column m [A].
  MatrixNd Mcc;  // [A] row n, column m
  /// Coefficients of cos(m phi) sin(n theta), row n, column m [A].
  MatrixNd Mcs;
  /// Coefficients of sin(m phi) cos(n theta), row n, column m [A].
  MatrixNd Msc;
  /// Coefficients of sin(m phi) sin(n theta), row n, column m [A].
  MatrixNd Mss;
  /// Expansion of focal distance a = sqrt(R^2 - r^2) for a torus of major radius R [m] and minor radius r [m].
  ToroidalHarmonics(double R, double r);                        // [m]
  virtual ~ToroidalHarmonics();
  std::pair<StaticVector<3,double>,StaticVector<3,double> > get_field(double x, double y, double z, double t) const;
  /// Focal distance of the toroidal coordinates [m].
  double get_a() const;                                         // [m]
  /// Sets the coefficients of cos(m phi) cos(n theta), row n, column m [A].
  void set_Mcc(const MatrixNd &M);
  /// Sets the coefficients of cos(m phi) sin(n theta), row n, column m [A].
  void set_Mcs(const MatrixNd &M);
  /// Sets the coefficients of sin(m phi) cos(n theta), row n, column m [A].
  void set_Msc(const MatrixNd &M);
  /// Sets the coefficients of sin(m phi) sin(n theta), row n, column m [A].
  void set_Mss(const MatrixNd &M);
  /// Sets a uniform electric field added inside the element: Ex, Ey, Ez [V/m].
  void set_static_Efield(double Ex, double Ey, double Ez);
  /// Sets a uniform magnetic field added inside the element: Bx, By, Bz [T].
  void set_static_Bfield(double Bx, double By, double Bz);
  /// Uniform electric field added inside the element (Ex, Ey, Ez) [V/m].
  StaticVector<3> get_static_Efield() const;
  /// Uniform magnetic field added inside the element (Bx, By, Bz) [T].
  StaticVector<3> get_static_Bfield() const;
};

/// Adiabatic matching device: tapered solenoid field B0 / (1 + mu z) on axis, with an optional conical aperture.
class AdiabaticMatchingDevice : public GenericField {
public:
  /// Device of length L [m], entrance field B0 [T] and taper parameter mu [1/m].
  AdiabaticMatchingDevice(double L = 0, double B0 = 0, double mu = 0);  // [m], [T], [1/m]
  virtual ~AdiabaticMatchingDevice();
  std::pair<StaticVector<3,double>,StaticVector<3,double> > get_field(double x, double y, double z, double t) const;
  /// Field at the entrance [T].
  double get_B0() const;
  /// Sets the field at the entrance [T].
  void set_B0(double B0);
  /// Taper parameter mu [1/m].
  double get_mu() const;
  /// Sets the taper parameter mu [1/m].
  void set_mu(double mu);
  /// Aperture radius at the entrance [m].
  double get_entrance_aperture() const;                         // [m]
  /// Aperture radius at the exit [m].
  double get_exit_aperture() const;                             // [m]
  /// Sets the aperture radius at the entrance [m].
  void set_entrance_aperture(double a);                         // [m]
  /// Sets the aperture radius at the exit [m].
  void set_exit_aperture(double a);                             // [m]
  /// Sets a uniform electric field added inside the element: Ex, Ey, Ez [V/m].
  void set_static_Efield(double Ex, double Ey, double Ez);
  /// Sets a uniform magnetic field added inside the element: Bx, By, Bz [T].
  void set_static_Bfield(double Bx, double By, double Bz);
  /// Uniform electric field added inside the element (Ex, Ey, Ez) [V/m].
  StaticVector<3> get_static_Efield() const;
  /// Uniform magnetic field added inside the element (Bx, By, Bz) [T].
  StaticVector<3> get_static_Bfield() const;
};

/// Field-free element with a round aperture whose radius varies along z (samples at steps hz).
class Aperture_1d : public GenericField {
public:
  /// Aperture with radii R [m] sampled at steps hz [m], length [m] (negative: to the last node).
  Aperture_1d(const Mesh1d &R, double hz, double length = -1);  // radii [m], hz [m], length [m]
  /// An element without aperture samples.
  Aperture_1d();
  virtual ~Aperture_1d();
  std::pair<StaticVector<3,double>,StaticVector<3,double> > get_field(double x, double y, double z, double t) const;
  /// Length [m].
  double get_length() const;                                    // [m]
  /// Sets the length [m].
  void set_length(double length);                               // [m]
  /// Mesh step along z [m].
  double get_hz() const;                                        // [m]
  /// Map coordinate of the element's entrance [m].
  double get_z0() const;
  /// Map coordinate of the element's exit [m].
  double get_z1() const;
  /// Sets the mesh step along z [m].
  void set_hz(double h);
  /// Sets the map coordinate of the element's entrance [m] (the exit stays: the length changes).
  void set_z0(double z);
  /// Sets the map coordinate of the element's exit [m].
  void set_z1(double z);
  /// Number of radius samples.
  size_t get_nz() const;
};

/// Field given directly in time as N slices of E and B on one 3-d grid, interpolated in space and time, scaled by sqrt(P_actual/P_map).
class BroadbandDielectricStructure : public GenericField {
public:
  // x0, y0, hx, hy, hz, z1 [m]; t0, t1 [mm/c]; N slices
  /// Structure with first grid node x0, y0 [m], steps hx, hy, hz [m], exit z1 [m], slice times t0 to t1 [mm/c], N slices, powers P_map, P_actual [W].
  BroadbandDielectricStructure(double x0, double y0, double hx, double hy, double hz, double z1, double t0, double t1,
                               size_t N, double P_map = 1, double P_actual = 1);
  virtual ~BroadbandDielectricStructure();
  /// Sets the number of slices (at least 1), keeping the existing ones.
  void resize(size_t N);
  /// Sets slice n from meshes Ex, Ey, Ez [V/m] and Bx, By, Bz [T].
  void set_field_n(size_t n, const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez, const Mesh3d &Bx,
                   const Mesh3d &By, const Mesh3d &Bz);
  std::pair<StaticVector<3,double>,StaticVector<3,double> > get_field(double x, double y, double z, double t) const;
  /// Length [m].
  double get_length() const;                                    // [m]
  /// Sets the length [m] (negative: from the first to the last node plane).
  void set_length(double L);                                    // [m]
  /// x of the first node column, lower edge of the map [m].
  double get_x0() const;
  /// y of the first node row, lower edge of the map [m].
  double get_y0() const;
  /// Map coordinate of the element's entrance [m].
  double get_z0() const;
  /// Map coordinate of the element's exit [m].
  double get_z1() const;
  /// Mesh step along x [m].
  double get_hx() const;
  /// Mesh step along y [m] (cylindrical map: angular step [rad]).
  double get_hy() const;
  /// Mesh step along z [m].
  double get_hz() const;
  /// Sets x of the first node column [m].
  void set_x0(double v);
  /// Sets y of the first node row [m].
  void set_y0(double v);
  /// Sets the map coordinate of the element's entrance [m] (the exit stays: the length changes).
  void set_z0(double v);
  /// Sets the map coordinate of the element's exit [m].
  void set_z1(double v);
  /// Sets the mesh step along x [m].
  void set_hx(double v);
  /// Sets the mesh step along y [m] (cylindrical map: angular step [rad]).
  void set_hy(double v);
  /// Sets the mesh step along z [m].
  void set_hz(double v);
  /// Time of the first slice [mm/c].
  double get_t0() const;                                        // [mm/c]
  /// Time of the last slice [mm/c].
  double get_t1() const;
  /// Slice interval [mm/c].
  double get_dt() const;
  /// Sets the time of the first slice [mm/c].
  void set_t0(double t);
  /// Sets the slice interval [mm/c].
  void set_dt(double t);
  /// Power for which the map's fields are given [W, or any unit shared with P_actual].
  double get_P_map() const;
  /// Power of operation [W, or the unit of P_map]; the fields scale as sqrt(P_actual/P_map).
  double get_P_actual() const;
  /// Sets the power of the slices [W, or any unit shared with P_actual].
  void set_P_map(double P);
  /// Sets the driving power [W, or the unit of P_map].
  void set_P_actual(double P);
  /// Sets a uniform electric field added inside the element: Ex, Ey, Ez [V/m].
  void set_static_Efield(double Ex, double Ey, double Ez);
  /// Sets a uniform magnetic field added inside the element: Bx, By, Bz [T].
  void set_static_Bfield(double Bx, double By, double Bz);
  /// Uniform electric field added inside the element (Ex, Ey, Ez) [V/m].
  StaticVector<3> get_static_Efield() const;
  /// Uniform magnetic field added inside the element (Bx, By, Bz) [T].
  StaticVector<3> get_static_Bfield() const;
};

%quolvar_element_class(3, AdiabaticMatchingDevice)
%quolvar_element_class(6, Undulator)
%quolvar_element_class(7, Coil)
%quolvar_element_class(22, Solenoid)
%quolvar_element_class(26, Aperture_1d)
%quolvar_element_class(37, ToroidalHarmonics)
%quolvar_element_class(44, BroadbandDielectricStructure)
