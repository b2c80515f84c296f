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

// The pulse energy and the wavelength, attributes set directly: a value without a meaning (not a
// number, a negative energy, a wavelength not above zero) fails where it is set, the attribute kept.
%{
#include <cmath>
#include <sstream>
%}
%typemap(check) double pulse_energy {
  if (!(std::isfinite($1) && $1 >= 0.0)) {
    std::ostringstream text;
    text << "LaserBeam.pulse_energy = " << $1 << " mJ must be a finite number, not negative; it stays "
         << arg1->pulse_energy << " mJ";
    PyErr_SetString(PyExc_ValueError, text.str().c_str());
    SWIG_fail;
  }
}
%typemap(check) double wavelength {
  if (!(std::isfinite($1) && $1 > 0.0)) {
    std::ostringstream text;
    text << "LaserBeam.wavelength = " << $1 << " nm must be a finite number above 0; it stays " << arg1->wavelength
         << " nm";
    PyErr_SetString(PyExc_ValueError, text.str().c_str());
    SWIG_fail;
  }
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
