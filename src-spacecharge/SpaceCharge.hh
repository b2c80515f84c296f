// Interface of the space-charge engines, which turn a bunch into per-particle forces.
#pragma once

class MatrixNd;
class Bunch6d;
class Bunch6dT;
class ParticleSelector;

class SpaceCharge {
public:
  virtual ~SpaceCharge() = default;
  // Fill `force` with one row per particle of the bunch and three columns (x, y, z) [MeV/m]: the
  // space-charge force of the selected particles.
  virtual void compute_force(MatrixNd &force, const Bunch6d &bunch, const ParticleSelector &selector) = 0;
  virtual void compute_force(MatrixNd &force, const Bunch6dT &bunch, const ParticleSelector &selector) = 0;
};
