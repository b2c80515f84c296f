// One rule for the parameters of the closed-form magnets that have no physical meaning when they
// are not finite (a length, a bending angle, a field): the refusal writes one line on the error
// channel, which the scripting side raises as an error, and the caller leaves the value unused.
// A NaN that marks a strength still to be set by automatic phasing is accepted where it has that
// meaning (finite_or_phased).
#pragma once

#include <cmath>
#include <string>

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

  // A placement, an offset or a plane: displacements [m] and angles [rad] that are not finite
  // give NaN coordinates or lose every particle. True when all six are finite; otherwise the
  // line "<who>the <what> <d>x = .., <d>y = .., <d>z = .. m, roll = .., pitch = .., yaw = .. rad
  // must be finite numbers; <outcome>" (d: "d" for displacements, "" for positions).
  inline bool finite_placement(const std::string &who, const char *what, const char *d, double x, double y, double z,
                               double roll, double pitch, double yaw, const char *outcome)
  {
    if (std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && std::isfinite(roll) && std::isfinite(pitch) &&
        std::isfinite(yaw))
      return true;
    Quolvar::error(Quolvar::ErrorKind::Argument)
        << who << "the " << what << " " << d << "x = " << x << ", " << d << "y = " << y << ", " << d << "z = " << z
        << " m, roll = " << roll << ", pitch = " << pitch << ", yaw = " << yaw << " rad must be finite numbers; "
        << outcome << "\n";
    return false;
  }
}
