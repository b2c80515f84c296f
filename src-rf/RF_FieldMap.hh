// RF element whose field is given as complex phasors of E [V/m] and B [T] sampled on a regular
// 3-d mesh (the output of an electromagnetic solver for one cavity mode). At a query the samples
// are interpolated (trilinear: TMesh3d_LINT, tricubic B-spline: TMesh3d_CINT), multiplied by
//   sqrt(P_actual / P_map) e^{i(phi + direction omega (t - t0))}
// and the real part is the field. The map is extended over the whole transverse plane by
// mirror images at the edges of its bounding box (E as a polar, B as an axial vector), and its
// axes can be read as (r, theta, z) with radial and azimuthal components (set_cylindrical).
// A window [z0, z1] of the mesh along z forms the element.
//
// `direction`: +1 gives the mode as sampled, with the time factor e^{+i omega t}. -1 gives the
// same mode with the wave reversed, that is the time-reversed field E(x, -t), -B(x, -t): the
// time factor becomes e^{-i omega t} and the magnetic phasors change sign, so that Faraday's and
// Ampere's laws hold as for +1. A travelling wave then travels the other way; a standing wave
// (real E, B a quarter period behind) is its own reverse and gives the same field. 0 freezes the
// phasors at t = t0 (a static field). Samples computed for the time factor e^{-i omega t} are
// read with direction +1 after taking their complex conjugates.
#pragma once

#include <complex>
#include <memory>
#include <type_traits>

#include "Meshes.hh"
#include "RF_FieldMapBase.hh"

template <class MESH>
class RF_FieldMap : public RF_FieldMapBase {
  MESH Efield;  // [V/m] (Ex, Ey, Ez), or (Er, Etheta, Ez) in cylindrical mode
  MESH Bfield;  // [T] likewise
  size_t nx = 1, ny = 1, nz = 1;
  bool no_Efield = true;
  bool no_Bfield = true;
  double xa = 0.0, ya = 0.0;  // [mm] first node; cylindrical: radius [mm] and angle [mrad]
  double hx = 1000.0, hy = 1000.0, hz = 1000.0;  // [mm] steps; cylindrical: [mm], [mrad], [mm]
  bool cylindrical = false;
  double x0 = 0.0, y0 = 0.0;  // [mm] lower corner of the transverse bounding box
  double z0 = 0.0, z1 = 0.0;  // [mm] window along the mesh, from its first node plane
  double width_x = 0.0, width_y = 0.0;  // [mm] extent of the bounding box
  double r2_max = 0.0;                  // [mm^2] largest squared node radius (cylindrical)
  double smooth_width = 0.0;             // [nodes] width of the last smoothing
  // The cubic instance reads the control values whose tricubic spline passes through the
  // samples (fourth order in the node spacings); the linear one reads the samples themselves.
  static constexpr bool cubic = std::is_same_v<MESH, TMesh3d_CINT<StaticVector<3, std::complex<double>>>>;
  MESH Efield_spline, Bfield_spline;
  void update_splines();  // after every change of the samples
  const MESH &E_read() const { return cubic ? Efield_spline : Efield; }
  const MESH &B_read() const { return cubic ? Bfield_spline : Bfield; }
  void apply_cylindrical(bool b);
  void smooth_samples(double s);

  void init_geometry(const ComplexMesh3d &first, double x0_, double y0_, double hx_, double hy_, double hz_,
                     double length, double frequency, double direction_, double P_map_, double P_actual_);
  void fill(MESH &mesh, const ComplexMesh3d &X, const ComplexMesh3d &Y, const ComplexMesh3d &Z);
  static bool valid_angular_step(double hy_mrad);

public:
  // Electric and magnetic samples, then x0, y0, hx, hy, hz, length [m] (negative: up to the last
  // node), frequency [Hz], direction (sign), P_map, P_actual. All meshes must have one shape.
  RF_FieldMap(const ComplexMesh3d &Ex, const ComplexMesh3d &Ey, const ComplexMesh3d &Ez, const ComplexMesh3d &Bx,
              const ComplexMesh3d &By, const ComplexMesh3d &Bz, double x0, double y0, double hx, double hy, double hz,
              double length, double frequency, double direction, double P_map = 1.0, double P_actual = 1.0);
  // Magnetic samples only (the three numbers stand for the absent electric meshes).
  RF_FieldMap(double, double, double, const ComplexMesh3d &Bx, const ComplexMesh3d &By, const ComplexMesh3d &Bz,
              double x0, double y0, double hx, double hy, double hz, double length, double frequency,
              double direction, double P_map = 1.0, double P_actual = 1.0);
  // Electric samples only (the three numbers stand for the absent magnetic meshes).
  RF_FieldMap(const ComplexMesh3d &Ex, const ComplexMesh3d &Ey, const ComplexMesh3d &Ez, double, double, double,
              double x0, double y0, double hx, double hy, double hz, double length, double frequency,
              double direction, double P_map = 1.0, double P_actual = 1.0);
  RF_FieldMap();

  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  double get_length() const override { return (z1 - z0) / mm_per_m; }  // [m]
  void set_length(double L) override;                                // [m]; negative: to the last node
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using RF_Field::get_field;
  ComplexField get_field_complex(double x, double y, double z, double t) const override;

  // Geometry at the interface in m (rad for the angles of a cylindrical map), kept in mm (mrad).
  double get_hx() const { return hx / mm_per_m; }
  double get_hy() const { return hy / mm_per_m; }
  double get_hz() const { return hz / mm_per_m; }
  double get_nx() const { return double(nx); }
  double get_ny() const { return double(ny); }
  double get_nz() const { return double(nz); }
  double get_xa() const { return xa / mm_per_m; }
  double get_ya() const { return ya / mm_per_m; }
  double get_x0() const { return x0 / mm_per_m; }
  double get_y0() const { return y0 / mm_per_m; }
  double get_x1() const { return (x0 + width_x) / mm_per_m; }
  double get_y1() const { return (y0 + width_y) / mm_per_m; }
  double get_z0() const { return z0 / mm_per_m; }
  double get_z1() const { return z1 / mm_per_m; }
  bool is_cylindrical() const { return cylindrical; }
  double get_r2_max() const { return r2_max; }  // [mm^2]
  void set_hx(double v) { hx = mm_per_m * v; init_bounding_box(); }
  // In cylindrical mode an angular step outside (0, 4 pi] rad is refused (error line).
  void set_hy(double v);
  void set_hz(double v) { hz = mm_per_m * v; init_bounding_box(); }
  void set_xa(double v) { xa = mm_per_m * v; init_bounding_box(); }
  void set_ya(double v) { ya = mm_per_m * v; init_bounding_box(); }
  void set_z0(double v) { z0 = mm_per_m * v; }
  void set_z1(double v) { z1 = mm_per_m * v; }
  // Reads the axes as (r, theta, z) (true) or (x, y, z): rotates the stored transverse
  // components into (radial, azimuthal) or back. Refused (error line) for an angular step
  // outside (0, 4 pi] rad.
  void set_cylindrical(bool b);
  void init_bounding_box();
  // Gaussian smoothing of the Cartesian samples, width s in nodes (mirror boundaries).
  void set_smooth(double s);

  // The stored samples (for inspection).
  const MESH &get_Efield() const { return Efield; }
  const MESH &get_Bfield() const { return Bfield; }
};

typedef RF_FieldMap<TMesh3d_LINT<StaticVector<3, std::complex<double>>>> RF_FieldMap_LINT;
typedef RF_FieldMap<TMesh3d_CINT<StaticVector<3, std::complex<double>>>> RF_FieldMap_CINT;
