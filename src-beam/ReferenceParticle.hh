// The reference particle of a bunch is its first particle with id 0 (while good, or accepted by
// the caller's selector); without a good one the centroid stands in. The warning that says so,
// "as the beam's first particle was lost, ...", is for a bunch whose id-0 particle is there and
// lost, or was removed with the lost particles: a bunch built without an id-0 particle lost none,
// and takes its centroid without a word.
#pragma once

#include <algorithm>

// Whether a list of particles (a bunch's, or a lost list) holds a particle with id 0.
template <class PARTICLES>
bool has_reference_id(const PARTICLES &particles)
{
  return std::any_of(particles.begin(), particles.end(), [](const auto &p) { return p.get_id() == 0; });
}

// The same over a bunch's particles and the lost ones removed from it.
template <class PARTICLES>
bool had_reference_id(const PARTICLES &particles, const PARTICLES &lost)
{
  return has_reference_id(particles) || has_reference_id(lost);
}
