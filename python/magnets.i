// Drifts, constant-field elements, quadrupoles, sector and rectangular bends, multipoles,
// correctors and sextupoles. Lengths in m, angles in rad (degrees for the accessors ending in
// d), rigidities P/Q in MeV/c per elementary charge.
%{
#include "ConstantField.hh"
#include "Multipole.hh"
#include "Quadrupole.hh"
#include "SBend.hh"
#include "Sextupole.hh"
%}

%shared_ptr(ConstantField)
%shared_ptr(Drift)
%shared_ptr(Quadrupole)
%shared_ptr(SBend)
%shared_ptr(Multipole)
%shared_ptr(Corrector)
%shared_ptr(Sextupole)
%warnfilter(520) SBend;

// Two numbers (h, v) as a float64 array of shape (2).
%typemap(out) StaticVector<2> {
  $result = QuolvarPython::flat_to_numpy($1.data(), 2);
  if (!$result)
    SWIG_fail;
}

%define %quolvar_element_internals(CLASS)
%ignore CLASS::track0;
%ignore CLASS::track0_initialize;
%ignore CLASS::track0_finalize;
%ignore CLASS::accept_;
%ignore CLASS::operator=;
%enddef
%quolvar_element_internals(ConstantField)
%quolvar_element_internals(Drift)
%quolvar_element_internals(Quadrupole)
%quolvar_element_internals(SBend)
%quolvar_element_internals(Multipole)
%quolvar_element_internals(Corrector)
%quolvar_element_internals(Sextupole)
%ignore Drift::is_field_free;
%ignore Multipole::thin_kick;
%ignore SBend::pole_face_kicks;
// A sector bend is built from one, three or more numbers: two leave the bend half specified.
// The Python class passes on only the numbers given, so that two raise the overload TypeError.
%ignore SBend::SBend(double, double);
%feature("python:cdefaultargs") SBend::SBend;

%ignore Sextupole::get_static_Bfield;
%ignore Sextupole::get_static_Efield;

%include "ConstantField.hh"
%include "Quadrupole.hh"
%include "SBend.hh"
%include "Multipole.hh"
%include "Sextupole.hh"

// The signature lines of a sector bend show the forms that Python accepts (the declaration's
// defaults would show two numbers as a form): the length alone, or the length, angle and rigidity
// followed by optional pole-face angles and gradient. The text after them stays the header's.
%pythoncode %{
def _quolvar_signature_lines(doc, forms):
    text = [line.strip() for line in (doc or "").splitlines() if line.strip() and not line.strip().startswith("__init__(")]
    return "\n".join(forms + text)


SBend.__init__.__doc__ = _quolvar_signature_lines(SBend.__init__.__doc__, [
    "__init__(SBend self, double L=0.0) -> SBend",
    "__init__(SBend self, double L, double angle, double P_over_Q, double E1=0.0, double E2=0.0, double K1=0.0) -> SBend"])
%}

// RBend (declared with SBend) returns the rectangular bend as a sector bend by value; Python
// receives it as a new SBend under a shared owner.

%quolvar_element_class(2, Quadrupole)
%quolvar_element_class(8, Drift)
%quolvar_element_class(9, Corrector)
%quolvar_element_class(12, Multipole)
%quolvar_element_class(20, SBend)
%quolvar_element_class(21, Sextupole)
%quolvar_element_class(43, ConstantField)
