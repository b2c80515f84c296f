// Cylindrically symmetric RF element given by complex phasors sampled on a regular (z, r) mesh:
// (Ez, Er) [V/m] and (Bz, Btheta) [T], the first mesh index along z (node i at z = i hz from the
// map origin), the second along r (node j at r = j hr, node 0 on the axis). At a query the two
// sample meshes are interpolated (bilinear: TMesh2d_LINT, bicubic B-spline: TMesh2d_CINT) at
// ((z0 + z)/hz, r/hr), multiplied by sqrt(P_actual/P_map) e^{i(phi + direction omega (t - t0))}
// and projected on x and y; the real part is the field.
//
// Orientation: Ex = (x/r) Er, Ey = (y/r) Er, and the stored azimuthal sample is the component
// along (y, -x)/r: Bx = (y/r) Btheta, By = -(x/r) Btheta.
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
#include <type_traits>

#include "Meshes.hh"
#include "RF_FieldMapBase.hh"

typedef StaticVector<2, std::complex<double>> RF2dSample;  // (z component, r or theta component)

template <class MESH>
class RF_FieldMap_2d : public RF_FieldMapBase {
  MESH Efield;  // [V/m] (Ez, Er) per node
  MESH Bfield;  // [T] (Bz, Btheta) per node
  size_t nz = 1, nr = 1;
  bool no_Efield = true;
  bool no_Bfield = true;
  double hr = 1000.0;  // [mm] radial node spacing
  double hz = 1000.0;  // [mm] longitudinal node spacing
  double z0 = 0.0;     // [mm] mesh z of the element's entrance
  double z1 = 0.0;     // [mm] mesh z of the element's exit
  // The cubic instance reads the control values whose bicubic spline passes through the samples
  // (fourth order in the node spacings); the linear one reads the samples themselves.
  static constexpr bool cubic = std::is_same_v<MESH, TMesh2d_CINT<RF2dSample>>;
  MESH Efield_spline, Bfield_spline;
  void update_splines();
  const MESH &E_read() const { return cubic ? Efield_spline : Efield; }
  const MESH &B_read() const { return cubic ? Bfield_spline : Bfield; }

  void init(const ComplexMesh2d &first, double hr_, double hz_, double length, double frequency, double direction_,
            double P_map_, double P_actual_);
  void fill(MESH &mesh, const ComplexMesh2d &Z, const ComplexMesh2d &R);

public:
  // Electric and magnetic samples (each indexed [z][r], all of one shape), then hr, hz [m],
  // length [m] (negative: up to the last node plane), frequency [Hz], direction (sign),
  // P_map, P_actual. Four real meshes get their magnetic samples multiplied by -i (the standing
  // wave's B a quarter period behind E).
  RF_FieldMap_2d(const ComplexMesh2d &Er, const ComplexMesh2d &Ez, const ComplexMesh2d &Btheta,
                 const ComplexMesh2d &Bz, double hr, double hz, double length, double frequency, double direction,
                 double P_map = 1.0, double P_actual = 1.0);
  // Magnetic samples only (the two numbers stand for the absent electric meshes).
  RF_FieldMap_2d(double, double, const ComplexMesh2d &Btheta, const ComplexMesh2d &Bz, double hr, double hz,
                 double length, double frequency, double direction, double P_map = 1.0, double P_actual = 1.0);
  // Electric samples only (the two numbers stand for the absent magnetic meshes).
  RF_FieldMap_2d(const ComplexMesh2d &Er, const ComplexMesh2d &Ez, double, double, double hr, double hz,
                 double length, double frequency, double direction, double P_map = 1.0, double P_actual = 1.0);
  RF_FieldMap_2d();

  std::shared_ptr<Element> clone() const override { return clone_of(*this); }
  double get_length() const override { return (z1 - z0) / mm_per_m; }  // [m]
  void set_length(double L) override;                                // [m]; negative: to the last node plane
  std::pair<StaticVector<3>, StaticVector<3>> get_field(double x, double y, double z, double t) const override;
  using RF_Field::get_field;
  ComplexField get_field_complex(double x, double y, double z, double t) const override;

  // Geometry at the interface in m, kept in mm.
  double get_hr() const { return hr / mm_per_m; }
  double get_hz() const { return hz / mm_per_m; }
  double get_nr() const { return double(nr); }
  double get_nz() const { return double(nz); }
  double get_z0() const { return z0 / mm_per_m; }
  double get_z1() const { return z1 / mm_per_m; }
  void set_hr(double h) { hr = mm_per_m * h; }
  void set_hz(double h) { hz = mm_per_m * h; }  // z0, z1 and nsteps stay
  void set_z0(double z) { z0 = mm_per_m * z; }  // z1 stays: the length changes
  void set_z1(double z) { z1 = mm_per_m * z; }

  // The stored samples (for inspection).
  const MESH &get_Efield() const { return Efield; }
  const MESH &get_Bfield() const { return Bfield; }
};

typedef RF_FieldMap_2d<TMesh2d_LINT<RF2dSample>> RF_FieldMap_2d_LINT;
typedef RF_FieldMap_2d<TMesh2d_CINT<RF2dSample>> RF_FieldMap_2d_CINT;
