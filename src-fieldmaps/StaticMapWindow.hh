// The longitudinal window shared by the static field maps: the element covers the stretch
// [z0, z1] of map coordinates (measured from the first node plane), a point at element
// coordinate z reads the map at z0 + z, and the element length is z1 - z0. Outside the window
// a map gives no field at all, its uniform part included.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "FieldBox.hh"
#include "StaticVector.hh"

namespace StaticMaps {
  constexpr double mm_per_m = 1e3;
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

  typedef std::pair<StaticVector<3>, StaticVector<3>> Field;  // (E [V/m], B [T])

  // Both ends of the window are tested, in element and in map coordinates (z0 may be moved
  // past z1 or below 0 by the setters). A NaN z passes neither test: callers check it first.
  // The exit face as an element's grid reaches it (grid_box_length) counts as the face.
  inline bool inside_window(double z, double z0, double z1)
  {
    if (z < 0.0 || z > grid_box_length(z1 - z0))
      return false;
    const double zm = std::min(z0 + z, z1);
    return !(zm < 0.0 || zm > z1);
  }

  // The answer for a point that is not a number or infinite: the integrators stop the
  // particle on a NaN Ex.
  inline Field lost_field()
  {
    const StaticVector<3> nan(NaN, NaN, NaN);
    return {nan, nan};
  }

  inline bool finite_point(double x, double y, double z)
  {
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
  }
}
