// Base of the collective effects whose forces depend on the length (or duration) of the step
// alone, not on where in the element it is taken: both bunch forms reach one body
// Derived::compute_force_(force, bunch, step, selector), with the step dS [mm] of an s-based
// bunch or dt [mm/c] of a time-based one.
#pragma once

#include "CollectiveEffect.hh"

template <class Derived>
class StepEffect : public CollectiveEffect {
public:
  Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double /*S_mm*/, double dS_mm,
                        const ParticleSelector &selector) override
  {
    return static_cast<Derived &>(*this).compute_force_(force, bunch, dS_mm, selector);
  }
  Bunch6dT compute_force(MatrixNd &force, const Bunch6dT &bunch, double dt_mm, const ParticleSelector &selector) override
  {
    return static_cast<Derived &>(*this).compute_force_(force, bunch, dt_mm, selector);
  }
  using CollectiveEffect::compute_force;
};
