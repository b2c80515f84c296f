// The laser beam: a pulsed laser crossing the beam, whose photons the particles scatter.
// Its parameters are attributes in their own units (mJ, ps, nm, mm for the spot radii, m for the
// position and the length); the Rayleigh lengths are in mm.
%{
#include "LaserBeam.hh"
%}

// The reference-time field between the element bases (element.i) and the laser, also the base
// of the RF fields; an interface file that declares it first defines QUOLVAR_TIME_DEPENDENT_FIELD.
#ifndef QUOLVAR_TIME_DEPENDENT_FIELD
#define QUOLVAR_TIME_DEPENDENT_FIELD
%shared_ptr(TimeDependent_Field)
%ignore TimeDependent_Field::T0_State;
%ignore TimeDependent_Field::mutex;
%ignore TimeDependent_Field::operator=;
%ignore TimeDependent_Field::accept_;
%ignore TimeDependent_Field::autophase;
%ignore TimeDependent_Field::get_field;
%ignore TimeDependent_Field::get_t0_master;
%include "TimeDependent_Field.hh"
%quolvar_element_class(40, TimeDependent_Field)
#endif

%shared_ptr(LaserBeam)

// The three-vector members take only the binding's three-vector objects (which no function
// returns): scripts set them through set_position and set_direction.
%typemap(in) StaticVector<3> LASER_VECTOR (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor(StaticVector<3> *), 0);
  if (!SWIG_IsOK(res)) {
    SWIG_exception_fail(SWIG_ArgError(res), "in method '" "$symname" "', argument " "$argnum" " of type '" "StaticVector< 3 >" "'");
  }
  if (!argp) {
    SWIG_exception_fail(SWIG_NullReferenceError, "invalid null reference " "in method '" "$symname" "', argument " "$argnum" " of type '" "StaticVector< 3 >" "'");
  }
  $1 = *reinterpret_cast<StaticVector<3> *>(argp);
}

%feature("naturalvar", "0") LaserBeam::position;
%feature("naturalvar", "0") LaserBeam::direction;
%apply StaticVector<3> LASER_VECTOR { StaticVector<3> position, StaticVector<3> direction };
%rename("%s") LaserBeam::length;  // the element length [m], a member of its own here
%ignore LaserBeam::accept_;
%ignore LaserBeam::track_beam;
%ignore LaserBeam::clone;
%include "LaserBeam.hh"

%quolvar_element_class(11, LaserBeam)
