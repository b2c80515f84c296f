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
  LorentzMatrix lorentz_boost_matrix(StaticVector<3> const &beta);
  StaticVector<3> relativistic_velocity_addition(StaticVector<3> const &u, StaticVector<3> const &w);
  StaticVector<4> lorentz_boost(StaticVector<3> const &beta, StaticVector<4> const &X);
  FourVector lorentz_boost(StaticVector<3> const &beta, FourVector const &X);
}

// A placement: origin [mm] and rotation (unit quaternion). Values are owned by their proxies.
class Frame {
public:
  Frame(double x, double y, double z, double a1, double a2, double a3);
  Frame(double x, double y, double z, Rotation const &r);
  Frame(Vector3d const &o, double a1, double a2, double a3);
  Frame(Vector3d const &o, Rotation const &r);
  Frame();
  Frame(Vector3d const &o);
  Frame(Rotation const &r);
  // Origin [mm] and the frame's unit axes in the parent (columns of the rotation matrix),
  // each a (3,1) array.
  Vector3d get_origin() const;
  Vector3d get_nx() const;
  Vector3d get_ny() const;
  Vector3d get_nz() const;
  // In place: a *= b places b inside a; a /= b expresses a in b.
  Frame &operator*=(Frame const &b);
  Frame &operator/=(Frame const &b);
};

// Integrator settings of field-defined elements and volumes.
%shared_ptr(Parallel_ODE_Solver)
class Parallel_ODE_Solver {
public:
  Parallel_ODE_Solver();
  bool set_odeint_algorithm(const char *name);
  const char *get_odeint_algorithm() const;
  void set_odeint_epsabs(double epsabs);
  double get_odeint_epsabs() const;
  void set_odeint_epsrel(double epsrel);
  double get_odeint_epsrel() const;
};
