/*
 * Reports and frees the rest-frame scratch held by an engine, and picks the engine of a kick,
 * registering that engine's scratch for release when the run ends.
 */
#include "SpaceCharge.hh"

#include "Quolvar.hh"
#include "RunScope.hh"
#include "messages.hh"

size_t SpaceCharge::held_bytes() const
{
  // Capacity, not size: the vectors keep their storage between kicks.
  return rest_positions.capacity() * sizeof(rest_positions[0]) +
         rest_velocities.capacity() * sizeof(rest_velocities[0]);
}

void SpaceCharge::release_scratch()
{
  // Swapping with an empty vector gives the storage back; clear() would keep it.
  std::vector<StaticVector<3>>().swap(rest_positions);
  std::vector<StaticVector<3>>().swap(rest_velocities);
}

void Quolvar::release_scratch_at_run_end(const std::shared_ptr<SpaceCharge> &engine)
{
  if (engine)  // the hook keeps the engine alive until the run ends
    RunScope::release_at_end(engine.get(), [engine] { engine->release_scratch(); });
}

SpaceCharge *Quolvar::space_charge_engine(const std::shared_ptr<SpaceCharge> &own)
{
  if (own) {
    release_scratch_at_run_end(own);
    return own.get();
  }
  if (Quolvar::SC_engine) {
    release_scratch_at_run_end(Quolvar::SC_engine);
    return Quolvar::SC_engine.get();
  }
  Quolvar::error(Quolvar::ErrorKind::Runtime)
      << "no space-charge engine is installed: the space-charge kick is skipped\n";
  return nullptr;
}
