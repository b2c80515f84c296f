// Cutting a bunch into slices of longitudinal velocity beta_z, each of which a space-charge
// solver treats in its own rest frame (bunches whose parts move at different mean speeds).
//
// S slices between beta_min and beta_max have the edges e_s = (s beta_max + (S - s) beta_min)/S,
// with e_0 = beta_min and e_S = beta_max exactly. Slice s is the half-open interval
// [e_s, e_s+1), the last one closed [e_S-1, e_S], so every particle with a beta_z in
// [beta_min, beta_max] lies in exactly one slice. A request of 0 slices means 1; one velocity
// (beta_min == beta_max) is one slice; and a bunch is never cut into more slices than it has
// particles to put in them.
#pragma once

#include <algorithm>
#include <cstddef>

class VelocitySlices {
public:
  // requested: the engine's setting (0 means 1); particles: the number of particles taking part.
  VelocitySlices(size_t requested, double beta_min, double beta_max, size_t particles)
    : lo(beta_min), hi(beta_max)
  {
    S = requested == 0 ? 1 : requested;
    if (particles > 0)
      S = std::min(S, particles);
    if (!(beta_min < beta_max))
      S = 1;
  }

  size_t count() const { return S; }

  // Edge s = 0 ... S [units of c].
  double edge(size_t s) const
  {
    if (s == 0)
      return lo;
    if (s >= S)
      return hi;
    return (double(s) * hi + double(S - s) * lo) / double(S);
  }

  // Whether beta_z lies in slice s (false for a NaN beta_z).
  bool contains(size_t s, double beta_z) const
  {
    const double a = edge(s), b = edge(s + 1);
    return a <= beta_z && (beta_z < b || (s + 1 == S && beta_z <= b));
  }

private:
  double lo, hi;  // [units of c]
  size_t S = 1;
};
