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

class Solenoid : public Element, public Boundless {
public:
  Solenoid();
  Solenoid(double L, double B = 0, double R = 0);             // L [m], B [T], R [m]
  Solenoid(double L, double B, double R_in, double R_out, int n);
  virtual ~Solenoid();
  void accept_(Visitor &v);
  void accept_(ConstVisitor &v) const;
  std::shared_ptr<Element> clone() const;
  void init();
  void set_F();
  std::pair<StaticVector<3,double>,StaticVector<3,double> > get_field(double x, double y, double z, double t) const;
  double get_length() const;                                    // [m]
  void set_length(double L);                                    // [m]
  double get_KS(double P_over_Q) const;                         // [1/m]; P_over_Q [MV/c]
  void set_KS(double KS, double P_over_Q);
  double get_inner_R() const;                                   // [m]
  double get_outer_R() const;                                   // [m]
  void set_R(double R_in, double R_out);                        // [m]
  void set_R(double R);                                         // [m]
  double get_max_current() const;                               // [A]
  void set_max_current(double I);
  double get_current_density() const;                           // [A per mm of winding per m]
  void set_current_density(double J);
};

class Coil : public GenericField, public Boundless {
public:
  Coil();
  Coil(double L, double B0, double R);                          // L [m], B0 [T], R [m]
  virtual ~Coil();
  std::pair<StaticVector<3,double>,StaticVector<3,double> > get_field(double x, double y, double z, double t) const;
  void set_F();
  double get_R() const;                                         // [m]
  void set_R(double R);                                         // [m]
  double get_B0() const;                                        // [T]
  void set_B0(double B0);
  void set_R_and_current(double R, double I);                   // [m], [A]
  void set_static_Efield(double Ex, double Ey, double Ez);      // [V/m]
  void set_static_Bfield(double Bx, double By, double Bz);      // [T]
  StaticVector<3> get_static_Efield() const;
  StaticVector<3> get_static_Bfield() const;
};

class Undulator : public GenericField {
public:
  // lambda [m], K, periods, p [1/m^2]
  Undulator(double lambda, double K, double periods, double p = 0);
  virtual ~Undulator();
  std::pair<StaticVector<3,double>,StaticVector<3,double> > get_field(double x, double y, double z, double t) const;
  double get_B() const;                                         // [T]
  void set_B(double B);
  void set_static_Efield(double Ex, double Ey, double Ez);
  void set_static_Bfield(double Bx, double By, double Bz);
  StaticVector<3> get_static_Efield() const;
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
class ToroidalHarmonics : public GenericField, public Boundless {
public:
  double M00;    // [A]
  MatrixNd Mcc;  // [A] row n, column m
  MatrixNd Mcs;
  MatrixNd Msc;
  MatrixNd Mss;
  ToroidalHarmonics(double R, double r);                        // [m]
  virtual ~ToroidalHarmonics();
  std::pair<StaticVector<3,double>,StaticVector<3,double> > get_field(double x, double y, double z, double t) const;
  double get_a() const;                                         // [m]
  void set_Mcc(const MatrixNd &M);
  void set_Mcs(const MatrixNd &M);
  void set_Msc(const MatrixNd &M);
  void set_Mss(const MatrixNd &M);
  void set_static_Efield(double Ex, double Ey, double Ez);
  void set_static_Bfield(double Bx, double By, double Bz);
  StaticVector<3> get_static_Efield() const;
  StaticVector<3> get_static_Bfield() const;
};

class AdiabaticMatchingDevice : public GenericField {
public:
  AdiabaticMatchingDevice(double L = 0, double B0 = 0, double mu = 0);  // [m], [T], [1/m]
  virtual ~AdiabaticMatchingDevice();
  std::pair<StaticVector<3,double>,StaticVector<3,double> > get_field(double x, double y, double z, double t) const;
  double get_B0() const;
  void set_B0(double B0);
  double get_mu() const;
  void set_mu(double mu);
  double get_entrance_aperture() const;                         // [m]
  double get_exit_aperture() const;                             // [m]
  void set_entrance_aperture(double a);                         // [m]
  void set_exit_aperture(double a);                             // [m]
  void set_static_Efield(double Ex, double Ey, double Ez);
  void set_static_Bfield(double Bx, double By, double Bz);
  StaticVector<3> get_static_Efield() const;
  StaticVector<3> get_static_Bfield() const;
};

class Aperture_1d : public GenericField {
public:
  Aperture_1d(const Mesh1d &R, double hz, double length = -1);  // radii [m], hz [m], length [m]
  Aperture_1d();
  virtual ~Aperture_1d();
  std::pair<StaticVector<3,double>,StaticVector<3,double> > get_field(double x, double y, double z, double t) const;
  double get_length() const;                                    // [m]
  void set_length(double length);                               // [m]
  double get_hz() const;                                        // [m]
  double get_z0() const;
  double get_z1() const;
  void set_hz(double h);
  void set_z0(double z);
  void set_z1(double z);
  size_t get_nz() const;
};

class BroadbandDielectricStructure : public GenericField {
public:
  // x0, y0, hx, hy, hz, z1 [m]; t0, t1 [mm/c]; N slices
  BroadbandDielectricStructure(double x0, double y0, double hx, double hy, double hz, double z1, double t0, double t1,
                               size_t N, double P_map = 1, double P_actual = 1);
  virtual ~BroadbandDielectricStructure();
  void resize(size_t N);
  void set_field_n(size_t n, const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez, const Mesh3d &Bx,
                   const Mesh3d &By, const Mesh3d &Bz);
  std::pair<StaticVector<3,double>,StaticVector<3,double> > get_field(double x, double y, double z, double t) const;
  double get_length() const;                                    // [m]
  void set_length(double L);                                    // [m]
  double get_x0() const;
  double get_y0() const;
  double get_z0() const;
  double get_z1() const;
  double get_hx() const;
  double get_hy() const;
  double get_hz() const;
  void set_x0(double v);
  void set_y0(double v);
  void set_z0(double v);
  void set_z1(double v);
  void set_hx(double v);
  void set_hy(double v);
  void set_hz(double v);
  double get_t0() const;                                        // [mm/c]
  double get_t1() const;
  double get_dt() const;
  void set_t0(double t);
  void set_dt(double t);
  double get_P_map() const;
  double get_P_actual() const;
  void set_P_map(double P);
  void set_P_actual(double P);
  void set_static_Efield(double Ex, double Ey, double Ez);
  void set_static_Bfield(double Bx, double By, double Bz);
  StaticVector<3> get_static_Efield() const;
  StaticVector<3> get_static_Bfield() const;
};

%quolvar_element_class(3, AdiabaticMatchingDevice)
%quolvar_element_class(6, Undulator)
%quolvar_element_class(7, Coil)
%quolvar_element_class(22, Solenoid)
%quolvar_element_class(26, Aperture_1d)
%quolvar_element_class(37, ToroidalHarmonics)
%quolvar_element_class(44, BroadbandDielectricStructure)
