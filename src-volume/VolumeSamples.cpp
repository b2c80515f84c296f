// The transport-table samples of time-domain tracking taken between chunks: from the sums the
// push formed while the particles were in cache where it could, else in a pass of their own.
// Either way the records are Bunch6dT::get_info's, bit for bit, at any thread count.
#include "Bunch6dTSums.hh"
#include "BunchStatistics.hh"
#include "ParticleVectorOps.hh"
#include "TransportTable.hh"
#include "VolumeTracking.hh"

#include <algorithm>

using namespace volume_tracking;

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
  plan_spanned_samples();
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

bool volume_tracking::chunks_span_samples = true;
std::atomic<uint64_t> volume_tracking::spanning_chunks_taken{0};

// The steps of a chunk that runs over several samples (0: none): samples alone fall on the ends
// of the chunks of the run (no kick, watch-point file or element effect, no emission), they set
// those ends, every particle takes its steps over columns, which form the samples' sums at the
// parts' ends, and each bunch holds its reference particle. Up to max_slots + 1 samples, within
// the bounded work of a chunk and the steps left; without a time limit, see unlimited_chunk().
uint64_t VolumeTracker::spanning_chunk(const PhaseRun &ph)
{
  const int code = step_solver.get_odeint_algorithm_code();
  const bool columns = code == Parallel_ODE_Solver::LEAPFROG || code == Parallel_ODE_Solver::ANALYTIC;
  const ParticleSelector &selector = tt_selector();
  if (!volume_tracking::chunks_span_samples || !columns || n_tt == 0 || n_tt != K_far || n_wp != 0 || n_sc != 0 ||
      n_cfx != 0 || paths.is_active() || emission || counter < short_until || !at_grid_end() ||
      (&selector != &sel_all && &selector != &sel_inside))
    return 0;
  size_t n_particles = 0;
  for (const auto &bunch : beam)
    n_particles += bunch.size();
  const uint64_t bounded = std::min<uint64_t>(
    max_chunk_length, std::max<uint64_t>(max_chunk_steps / 4096, max_chunk_steps / std::max<size_t>(1, n_particles)));
  uint64_t n = std::min<uint64_t>((SpannedSamples::max_slots + 1) * K_far, bounded);
  if (ph.limit_finite)
    n = std::min<uint64_t>(n, ph.total > ph.steps ? ph.total - ph.steps : 0);
  n -= n % K_far;
  if (n < 2 * K_far)
    return 0;
  // the parts: K_near steps, the last of each stretch between samples shorter when K_near does not
  // divide it, as the short chunks of the run take them (near_chunk())
  const PartCuts cuts{K_near, K_far};
  const double t_min = volume.t_min_mm, t_max = volume.t_max_mm;
  double end = t;  // [mm/c] as the clock reaches it part by part
  for (uint64_t j = 0, parts = cuts.parts(n); j < parts; ++j)
    end = std::min(t_max, std::max(t_min, end + double(std::min(cuts.first_step(j + 1), n) - cuts.first_step(j)) * dt));
  if (!spans_columns(end))
    return 0;
  for (const SpannedSamples &s : spanned)
    if (s.centroid)
      n = std::min<uint64_t>(n, (SpannedSamples::max_centroid_slots + 1) * K_far);
  if (!ph.limit_finite) {
    n = unlimited_chunk(n, K_far % K_near == 0 ? K_near : K_far % K_near);
    n -= n % K_far;
  }
  return n < 2 * K_far ? 0 : n;
}

// Whether every particle takes the chunk's steps over columns up to end [mm/c]; each bunch's first
// particle of id 0 is each sample's reference, the centroid without one.
bool VolumeTracker::spans_columns(double end)
{
  if (beam.empty())
    return false;
  spanned.resize(beam.size());
  for (size_t b = 0; b < beam.size(); ++b) {
    const auto &particles = beam[b].get_particles();
    size_t reference = particles.size();
    for (size_t i = 0; i < particles.size(); ++i) {
      const ParticleT &p = particles[i];
      if (!takes_columns(p, end))
        return false;
      if (reference == particles.size() && p.get_id() == 0)
        reference = i;
    }
    if (particles.empty())
      return false;
    spanned[b].centroid = reference == particles.size();
    spanned[b].reference_index = spanned[b].centroid ? 0 : reference;
  }
  return true;
}

// The slots of the samples at the ends of the chunk's parts but the last (the sample at its end
// is taken as after any chunk).
void VolumeTracker::plan_spanned_samples()
{
  if (!spanning)
    return;
  const uint64_t parts = part_cuts.parts(K);
  span_broken.store(false);
  for (size_t b = 0; b < beam.size(); ++b) {
    SpannedSamples &s = spanned[b];
    s.part_slot.assign(parts, SpannedSamples::no_slot);
    uint32_t slots = 0;
    for (uint64_t j = 0; j + 1 < parts; ++j)
      if (due_at(n_tt, counter + part_cuts.first_step(j + 1)))
        s.part_slot[j] = slots++;
    s.slots.resize(slots);
    for (PushedSums &sums : s.slots)
      sums.reset(beam[b].size(), tt_selector());
    s.reference.assign(slots, ParticleT());
    s.reference_taken.assign(slots, 0);
    s.centroids.resize(s.centroid ? slots : 0);
    for (SpannedSamples::Centroid &c : s.centroids)
      for (auto *v : {&c.mass, &c.Px, &c.Py, &c.Pz})
        v->resize(beam[b].size());
    s.broken = &span_broken;
  }
}

// Whether the push formed every spanned sample as the short chunks would take it: no particle
// lost or gone back out through the entrance before it, every statistics block summed, and the
// reference particle taken by the sample's selector.
bool VolumeTracker::spanned_samples_hold() const
{
  if (span_broken.load())
    return false;
  for (const auto &list : part_found)
    for (const PartCrossing &c : list)
      if (c.plane == 0)
        return false;
  for (const SpannedSamples &s : spanned) {
    for (const PushedSums &sums : s.slots)
      for (char done : sums.done)
        if (!done)
          return false;
    for (char taken : s.reference_taken)
      if (!taken && !s.centroid)
        return false;
  }
  return true;
}

namespace {
  // The reference particle handed to the record as found: the sample's own selector took it.
  class ParticleSelector_taken : public ParticleSelector {
  public:
    using ParticleSelector::operator();
    bool operator()(const ParticleT &) const override { return true; }
  };

  // The centroid of the particles a sample selected, as Bunch6dT::get_average_particle sums it
  // (index order): its mass and momentum, from the values written at each block's start.
  void centroid_of(const PushedSums &sums, const SpannedSamples::Centroid &c, ParticleT &average)
  {
    double mass = 0, Px = 0, Py = 0, Pz = 0;
    size_t count = 0;
    const size_t size = statistics_block_for(sums.n);
    for (size_t k = 0; k < sums.blocks.size(); ++k)
      for (size_t j = k * size, end = j + sums.blocks[k].n_sel; j < end; ++j) {
        mass += c.mass[j], Px += c.Px[j], Py += c.Py[j], Pz += c.Pz[j];
        ++count;
      }
    const double n = double(count);
    average.mass = mass / n, average.Px = Px / n, average.Py = Py / n, average.Pz = Pz / n;
  }
}

// The records of the spanned samples in time order, each bunch's as Bunch6dT::get_info gives it
// at the sample's time (with its warnings): the bunch's clock and its reference particle (the
// centroid given id 0 in place of the first particle) set to theirs there for the record's making.
void VolumeTracker::take_spanned_samples()
{
  const ParticleSelector_taken taken;
  const std::vector<uint32_t> &part_slot = spanned.front().part_slot;
  for (size_t part = 0; part < part_slot.size(); ++part) {
    const uint32_t k = part_slot[part];
    if (k == SpannedSamples::no_slot)
      continue;
    std::vector<Bunch6dT_info> sample;
    sample.reserve(beam.size());
    for (size_t b = 0; b < beam.size(); ++b) {
      SpannedSamples &s = spanned[b];
      PushedSums &sums = s.slots[k];
      Bunch6dT &bunch = beam[b];
      ParticleT &reference = bunch.get_particles()[s.reference_index];
      const ParticleT now = reference;
      const double t_now = bunch.t;
      reference = s.reference[k], bunch.t = part_t[part + 1];
      if (s.centroid) {
        size_t n_sel = 0;
        for (const Bunch6dTSums &block : sums.blocks)
          n_sel += block.n_sel;
        if (n_sel != 0)
          ParticleVectorOps::warn_centroid_reference(bunch.get_particles(), "the transport table's samples");
        reference.set_id(0);
        centroid_of(sums, s.centroids[k], reference);
      }
      sample.push_back(bunch6dT_record(bunch, taken, sums.blocks, sums.r2.data(), sums.ax.data(), sums.ay.data()));
      reference = now, bunch.t = t_now;
    }
    volume.transport_table.append_sample(std::move(sample));
  }
}
