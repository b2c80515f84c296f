// Kinematics and placement: Lorentz transformations, frames, and the integrator settings.
//
// Vector3d and Rotation have no Python class: the Frame constructors that take them accept
// only objects of those types (no function creates one), so from Python a frame is made
// without arguments or from six numbers (origin [mm], then the three angles [rad]).
// The Lorentz functions take 3- and 4-vectors as NumPy arrays or numbers (arrays.i).
%{
#include "Frame.hh"
#include "Lorentz.hh"
#include "Parallel_ODE_Solver.hh"
#include "Rotation.hh"
%}

// Library types without a Python class: handled as opaque objects.
class Rotation;
class FourVector;

// In the Frame constructors a Vector3d is an object of that type, not an array: these
// typemaps take precedence over the array conversion of StaticVector<3>.
%typemap(in) const Vector3d & = SWIGTYPE &;
%typemap(typecheck) const Vector3d & = SWIGTYPE &;

typedef StaticMatrix<4,4> LorentzMatrix;

namespace Quolvar {
  /// 4 x 4 matrix of the Lorentz boost to a frame moving with velocity beta [c] (3-vector).
  LorentzMatrix lorentz_boost_matrix(StaticVector<3> const &beta);
  /// Relativistic sum of the velocities u and w [c] (3-vectors): the velocity [c] of an object moving with w in a frame that moves with u.
  StaticVector<3> relativistic_velocity_addition(StaticVector<3> const &u, StaticVector<3> const &w);
  /// The 4-vector X (e.g. (E [MeV], P [MeV/c]) or (c t, x) [mm]) seen from a frame moving with velocity beta [c].
  StaticVector<4> lorentz_boost(StaticVector<3> const &beta, StaticVector<4> const &X);
  /// The 4-vector X seen from a frame moving with velocity beta [c].
  FourVector lorentz_boost(StaticVector<3> const &beta, FourVector const &X);
}

// A placement: origin [mm] and rotation (unit quaternion). Values are owned by their proxies.
/// A placement: origin [mm] and rotation (unit quaternion); frames compose with *= (place inside) and /= (express in).
class Frame {
public:
  /// Frame with origin x, y, z [mm] turned by the angles a1, a2, a3 [rad].
  Frame(double x, double y, double z, double a1, double a2, double a3);
  /// Frame with origin x, y, z [mm] and rotation r.
  Frame(double x, double y, double z, Rotation const &r);
  /// Frame with origin o [mm] turned by the angles a1, a2, a3 [rad].
  Frame(Vector3d const &o, double a1, double a2, double a3);
  /// Frame with origin o [mm] and rotation r.
  Frame(Vector3d const &o, Rotation const &r);
  /// The identity frame (origin 0, no rotation).
  Frame();
  /// Frame with origin o [mm], not rotated.
  Frame(Vector3d const &o);
  /// Frame at the origin with rotation r.
  Frame(Rotation const &r);
  // Origin [mm] and the frame's unit axes in the parent (columns of the rotation matrix),
  // each a (3,1) array.
  /// Origin of the frame in its parent [mm], a (3, 1) array.
  Vector3d get_origin() const;
  /// Unit x axis of the frame in its parent [1], a (3, 1) array.
  Vector3d get_nx() const;
  /// Unit y axis of the frame in its parent [1], a (3, 1) array.
  Vector3d get_ny() const;
  /// Unit z axis of the frame in its parent [1], a (3, 1) array.
  Vector3d get_nz() const;
  // In place: a *= b places b inside a; a /= b expresses a in b.
  Frame &operator*=(Frame const &b);
  Frame &operator/=(Frame const &b);
};

// Integrator settings of field-defined elements and volumes.
%shared_ptr(Parallel_ODE_Solver)
/// Settings of the integrator that carries particles through a field: algorithm and tolerances.
class Parallel_ODE_Solver {
public:
  /// Default settings ("rk2", absolute tolerance 1e-3).
  Parallel_ODE_Solver();
  /// Chooses the integrator by name: "analytic", "leapfrog", "rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "implicit_midpoint", "yoshida4"; an unknown name raises ValueError (the algorithm stays).
  bool set_odeint_algorithm(const char *name);
  /// Name of the integrator.
  const char *get_odeint_algorithm() const;
  /// Sets the absolute tolerance of the adaptive integrators [1].
  void set_odeint_epsabs(double epsabs);
  /// Absolute tolerance of the adaptive integrators [1].
  double get_odeint_epsabs() const;
  /// Sets the relative tolerance of the adaptive integrators [1].
  void set_odeint_epsrel(double epsrel);
  /// Relative tolerance of the adaptive integrators [1].
  double get_odeint_epsrel() const;
};
