// The transport-table samples of time-domain tracking taken between chunks: from the sums the
// push formed while the particles were in cache where it could, else in a pass of their own.
// Either way the records are Bunch6dT::get_info's, bit for bit, at any thread count.
#include "Bunch6dTSums.hh"
#include "TransportTable.hh"
#include "VolumeTracking.hh"

// The push forms the sums of the sample after the chunk when the chunk ends on a sample, every
// particle goes through the column steps' loop ("leapfrog", "analytic"), nothing acts on the
// particles between the chunks (kicks, element effects, emission) and the sample's selector
// depends on the particles' state alone (not on the time, which moves on after the push).
void VolumeTracker::plan_sample_sums()
{
  const int code = step_solver.get_odeint_algorithm_code();
  const bool columns = code == Parallel_ODE_Solver::LEAPFROG || code == Parallel_ODE_Solver::ANALYTIC;
  const ParticleSelector &selector = tt_selector();
  sums_in_push = columns && due_at(n_tt, counter + K) && n_sc == 0 && n_cfx == 0 && !paths.is_active() &&
                 !emission && (&selector == &sel_all || &selector == &sel_inside);
  if (sums_in_push)
    pushed_sums.resize(beam.size());
}

// One sample of the beam now: one record per bunch.
void VolumeTracker::take_sample()
{
  bool pushed = sums_in_push && pushed_sums.size() == beam.size();
  for (size_t b = 0; pushed && b < beam.size(); ++b)
    pushed = pushed_sums[b].n == beam[b].size();
  if (!pushed) {
    volume.transport_table.append(beam, tt_selector());
    return;
  }
  std::vector<Bunch6dT_info> sample;
  sample.reserve(beam.size());
  for (size_t b = 0; b < beam.size(); ++b) {
    PushedSums &s = pushed_sums[b];
    s.complete(beam[b].get_particles());
    sample.push_back(bunch6dT_record(beam[b], *s.selector, s.blocks, s.r2.data(), s.ax.data(), s.ay.data()));
  }
  volume.transport_table.append_sample(std::move(sample));
}
