// Statistics records of bunches and their %-key selection. The statistics, phase-space tables
// and file operations of the bunches themselves are members of Bunch6d, Bunch6dT, Beam and BeamT
// and are wrapped with those classes (beam.i); this file must come before it, so that the record
// types are known when the bunch methods that return them are wrapped.
%{
#include "Bunch6d_info.hh"
%}

%include <std_string.i>

// A format must be given as a text (None is refused, not read as a missing string).
%typemap(check, noblock=1) const char *format {
  if (!$1) {
    SWIG_exception_fail(SWIG_TypeError, "in method '" "$symname" "', argument " "$argnum" " of type '" "$1_type" "'");
  }
}

%ignore match_token;
%include "Bunch6d_info.hh"
