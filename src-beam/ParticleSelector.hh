// The filter that every statistic, force computation and kick uses to pick particles.
// The base selector accepts exactly the good particles (not lost, not decayed); derived
// selectors add conditions of their own and must reject every particle the base one rejects.
// The operators are called concurrently from worker threads and must not change shared state.
#pragma once

#include "Particle.hh"

/// Filter that picks particles for statistics, forces and kicks; the base selector accepts the good particles (not lost, not decayed).
class ParticleSelector {
public:
  virtual bool operator()(const Particle &p) const { return p.is_valid(); }
  virtual bool operator()(const ParticleT &p) const { return p.is_valid(); }
  virtual ~ParticleSelector() = default;
};
