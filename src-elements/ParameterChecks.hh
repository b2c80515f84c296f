// One rule for the parameters of the closed-form magnets that have no physical meaning when they
// are not finite (a length, a bending angle, a field): the refusal writes one line on the error
// channel, which the scripting side raises as an error, and the caller leaves the value unused.
// A NaN that marks a strength still to be set by automatic phasing is accepted where it has that
// meaning (finite_or_phased).
#pragma once

#include <cmath>

#include "Quolvar.hh"

namespace ParameterChecks {
  // True when v is finite; otherwise the line "<who>: the <what> must be finite, not <v> <unit>;
  // it is not used".
  inline bool finite(double v, const char *who, const char *what, const char *unit)
  {
    if (std::isfinite(v))
      return true;
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << who << ": the " << what << " must be finite, not " << v << " " << unit << "; it is not used\n";
    return false;
  }
  // As finite, with NaN accepted: the mark of a value that automatic phasing sets.
  inline bool finite_or_phased(double v, const char *who, const char *what, const char *unit)
  {
    return std::isnan(v) || finite(v, who, what, unit);
  }
}
