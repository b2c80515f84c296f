// Interface of the space-charge engines, which turn a bunch into per-particle forces.
//
// The table forms fill F with N rows (every particle of the bunch's list, lost ones included,
// in order) and 3 columns: the force [MeV/m] on one real particle of each macro-particle from
// the charge of the accepted particles, in the axes the bunch is given in. Rows of rejected
// particles are 0; with fewer than two accepted particles every row is 0. A NaN in column x marks
// a particle that the kick should lose (a source behind a cathode).
#pragma once

#include <memory>

#include "Bunch6d.hh"
#include "Bunch6dT.hh"
#include "ChangeCoordinates.hh"
#include "MatrixNd.hh"
#include "ParticleSelector.hh"

class SpaceCharge : protected ChangeCoordinates {
public:
  virtual ~SpaceCharge() = default;

  virtual void compute_force(MatrixNd &F, const Bunch6d &bunch, const ParticleSelector &selector) = 0;
  virtual void compute_force(MatrixNd &F, const Bunch6dT &bunch, const ParticleSelector &selector) = 0;

  // The table forms with the default selector (the good particles).
  virtual MatrixNd compute_force(const Bunch6d &bunch)
  {
    MatrixNd F;
    compute_force(F, bunch, ParticleSelector());
    return F;
  }
  virtual MatrixNd compute_force(const Bunch6dT &bunch)
  {
    MatrixNd F;
    compute_force(F, bunch, ParticleSelector());
    return F;
  }

  // The per-particle scratch of the kicks (coordinates, deposits, rest-frame copies), reused from
  // one kick to the next of a run: its size in bytes, and its release when the run ends.
  virtual size_t held_bytes() const;
  virtual void release_scratch();
};

namespace Quolvar {
  // The engine of a space-charge kick: `own` (an element's engine) when set, else the process-wide
  // SC_engine. Without either: one error line and nullptr, and the caller skips the kick.
  // The engine's per-particle scratch is released when the outermost run on the thread ends.
  SpaceCharge *space_charge_engine(const std::shared_ptr<SpaceCharge> &own = nullptr);
  // Releases the engine's scratch when the outermost run on the thread ends (RunScope.hh).
  void release_scratch_at_run_end(const std::shared_ptr<SpaceCharge> &engine);
}
