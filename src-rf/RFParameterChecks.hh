// Checks of the parameters of the analytic RF elements (structures, pillbox cavities). Each writes
// one refusal line of kind Argument that names the element or call, the parameter and its value,
// and says whether the value passed.
#pragma once

#include <cmath>
#include <cstddef>

#include "messages.hh"

namespace rf_checks {
  // v > 0 and finite: a frequency, a cell length, a phase advance per cell.
  inline bool positive(const char *who, const char *what, double v, const char *unit)
  {
    if (std::isfinite(v) && v > 0.0)
      return true;
    Quolvar::error(Quolvar::ErrorKind::Argument) << who << ": the " << what << " must be positive and finite, not "
                                                 << v << unit << "\n";
    return false;
  }

  // A finite number of cells (its sign shifts the structure by half a cell).
  inline bool cells(const char *who, double v)
  {
    if (std::isfinite(v))
      return true;
    Quolvar::error(Quolvar::ErrorKind::Argument) << who << ": the number of cells must be finite, not " << v << "\n";
    return false;
  }

  // Finite amplitudes [V/m], n of them from p.
  inline bool coefficients(const char *who, const double *p, size_t n)
  {
    for (size_t i = 0; i < n; ++i)
      if (!std::isfinite(p[i])) {
        Quolvar::error(Quolvar::ErrorKind::Argument)
            << who << ": the coefficients must be finite, not " << p[i] << " V/m (element " << i << ")\n";
        return false;
      }
    return true;
  }
}
