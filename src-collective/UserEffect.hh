// A collective effect whose forces are computed by code outside the library (a Python subclass).
// The subclass overrides the two hooks (value forms of compute_force); UserEffect hands each hook
// a work bunch holding copies of the selected particles only, checks the shape of the returned
// force table, scatters its rows back to the right particles and passes on created particles.
#pragma once

#include <utility>
#include <vector>

#include "CollectiveEffect.hh"

class UserEffect : public CollectiveEffect {
public:
  UserEffect() = default;
  std::shared_ptr<CollectiveEffect> clone() const override = 0;

  Bunch6d compute_force(MatrixNd &force, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector) override;
  Bunch6dT compute_force(MatrixNd &force, const Bunch6dT &bunch, double dt_mm, const ParticleSelector &selector) override;
  // Hooks: one force row [MeV/m] per particle of the work bunch, and the created particles.
  // S_mm, dS_mm [mm]: position of the bunch and length of the step; dt_mm [mm/c]: time step.
  std::pair<MatrixNd, Bunch6d> compute_force(const Bunch6d &bunch, double S_mm = 0.0, double dS_mm = 0.0) override;
  std::pair<MatrixNd, Bunch6dT> compute_force(const Bunch6dT &bunch, double dt_mm = 0.0) override;
  using CollectiveEffect::compute_force;
  // Implemented by a script: tracking keeps its loops on the calling thread.
  bool calls_python() const override { return true; }
  // The hooks see the selected particles alone, whether the bunch given holds others or not.
  bool takes_compact_bunches() const override { return true; }
};
