// Trains of bunches: spaced appending and the conversion of a whole s-based train.
#include "Beam.hh"

#include <cmath>
#include <stdexcept>

#include "Quolvar.hh"
#include "messages.hh"
#include "parallel_for.hh"

namespace {
  // Appends the bunch, first moving its good particles along one coordinate (t [mm/c] or
  // Z [mm]) so that their unweighted mean lies `spacing` after that of the last bunch (0 for a
  // bunch without good particles).
  template <class BunchT, class P>
  void append_spaced(std::vector<BunchT> &bunches, BunchT bunch, double spacing, double P::*coordinate)
  {
    if (!bunches.empty()) {
      const double target = bunches.back().get_average_particle().*coordinate + spacing;
      const double shift = target - bunch.get_average_particle().*coordinate;
      auto &particles = bunch.get_particles();
      parallel_for(Quolvar::number_of_threads, size_t(0), particles.size(), [&](size_t, size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i)
          if (particles[i].is_valid())
            particles[i].*coordinate += shift;
      });
    }
    bunches.push_back(std::move(bunch));
  }

  template <class Vec> auto &checked_bunch(Vec &bunches, size_t i)
  {
    if (i >= bunches.size())
      throw std::out_of_range("index out of range");
    return bunches[i];
  }
}

bool bunch_spacing_refused(const char *who, double spacing)
{
  if (std::isfinite(spacing))
    return false;
  Quolvar::error(Quolvar::ErrorKind::Argument) << who << ": the bunch spacing " << spacing
                                               << " must be a finite number; no bunch is appended\n";
  return true;
}

void Beam::append(Bunch6d bunch, double dt)
{
  if (bunch_spacing_refused("Beam::append()", dt))
    return;
  append_spaced(bunches, std::move(bunch), dt, &Particle::t);
}

Bunch6d &Beam::at(size_t i)
{
  return checked_bunch(bunches, i);
}

const Bunch6d &Beam::at(size_t i) const
{
  return checked_bunch(bunches, i);
}

BeamT::BeamT(const Beam &beam)
{
  bunches.reserve(beam.size());
  for (const auto &bunch : beam)
    bunches.emplace_back(bunch);
}

void BeamT::append(Bunch6dT bunch, double dz)
{
  if (bunch_spacing_refused("BeamT::append()", dz))
    return;
  append_spaced(bunches, std::move(bunch), dz, &ParticleT::Z);
}

Bunch6dT &BeamT::at(size_t i)
{
  return checked_bunch(bunches, i);
}

const Bunch6dT &BeamT::at(size_t i) const
{
  return checked_bunch(bunches, i);
}
