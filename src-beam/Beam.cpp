// Trains of bunches: spaced appending and the conversion of a whole s-based train.
#include "Beam.hh"

#include <stdexcept>

#include "Quolvar.hh"
#include "parallel_for.hh"

void Beam::append(Bunch6d bunch, double dt)
{
  if (!bunches.empty()) {
    // Unweighted means over the good particles (0 for a bunch without any).
    const double target = bunches.back().get_average_particle().t + dt;
    const double shift = target - bunch.get_average_particle().t;
    auto &particles = bunch.get_particles();
    parallel_for(Quolvar::number_of_threads, size_t(0), particles.size(), [&](size_t, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i)
        if (particles[i].is_valid())
          particles[i].t += shift;
    });
  }
  bunches.push_back(std::move(bunch));
}

Bunch6d &Beam::at(size_t i)
{
  if (i >= bunches.size())
    throw std::out_of_range("index out of range");
  return bunches[i];
}

const Bunch6d &Beam::at(size_t i) const
{
  if (i >= bunches.size())
    throw std::out_of_range("index out of range");
  return bunches[i];
}

BeamT::BeamT(const Beam &beam)
{
  bunches.reserve(beam.size());
  for (const auto &bunch : beam)
    bunches.emplace_back(bunch);
}

void BeamT::append(Bunch6dT bunch, double dz)
{
  if (!bunches.empty()) {
    const double target = bunches.back().get_average_particle().Z + dz;
    const double shift = target - bunch.get_average_particle().Z;
    auto &particles = bunch.get_particles();
    parallel_for(Quolvar::number_of_threads, size_t(0), particles.size(), [&](size_t, size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i)
        if (particles[i].is_valid())
          particles[i].Z += shift;
    });
  }
  bunches.push_back(std::move(bunch));
}

Bunch6dT &BeamT::at(size_t i)
{
  if (i >= bunches.size())
    throw std::out_of_range("index out of range");
  return bunches[i];
}

const Bunch6dT &BeamT::at(size_t i) const
{
  if (i >= bunches.size())
    throw std::out_of_range("index out of range");
  return bunches[i];
}
