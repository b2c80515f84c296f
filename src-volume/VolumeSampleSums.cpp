// The sums of the transport-table samples that the column push forms while the particles are in
// cache: that of the sample after the chunk, from the particles the push has left, and those of
// the samples a long chunk spans, from each block's state at the ends of their parts. Each
// statistics block is summed particle by particle in index order, as Bunch6dT::get_info sums it.
#include <algorithm>

#include "BunchStatistics.hh"
#include "VolumeColumnPush.hh"

using namespace volume_columns;

SumsInPush::SumsInPush(PushedSums *sums, size_t first)
  : s(sums), next(first), size(sums ? statistics_block_for(sums->n) : 1), whole(first % size == 0)
{
}

void SumsInPush::up_to(const std::vector<ParticleT> &particles, size_t end)
{
  if (!s)
    return;
  while (next < end) {
    const size_t lo = next - next % size, hi = std::min(s->n, lo + size), piece = std::min(end, hi);
    if (next == lo)
      block = Bunch6dTSums(), whole = true;
    if (whole)
      block.add_range(particles.data(), next, piece, *s->selector, s->r2.data() + lo, s->ax.data() + lo,
                      s->ay.data() + lo);
    next = piece;
    if (whole && next == hi) {
      block.finish();
      s->blocks[lo / size] = block;
      s->done[lo / size] = 1;
    }
  }
}

void PushedSums::reset(size_t particles, const ParticleSelector &sel)
{
  selector = &sel;
  n = particles;
  const size_t size = statistics_block_for(n);
  blocks.assign((n + size - 1) / size, Bunch6dTSums());
  done.assign(blocks.size(), 0);
  r2.resize(n), ax.resize(n), ay.resize(n);
}

void PushedSums::complete(const std::vector<ParticleT> &particles)
{
  const size_t size = statistics_block_for(n);
  for (size_t k = 0; k < blocks.size(); ++k)
    if (!done[k])
      blocks[k] = Bunch6dTSums::of_block(particles.data(), k * size, std::min(n, (k + 1) * size), *selector,
                                         r2.data(), ax.data(), ay.data());
}

void SlotSums::start(PushedSums &sums, SpannedSamples::Centroid *c, size_t first)
{
  s = &sums;
  centroid = c;
  next = first;
  size = statistics_block_for(sums.n);
  whole = first % size == 0;
}

bool SlotSums::add(size_t i, const ParticleT &p)
{
  if (i != next)
    return false;
  const size_t lo = i - i % size, hi = std::min(s->n, lo + size);
  if (i == lo)
    block = Bunch6dTSums(), whole = true;
  if (whole && (*s->selector)(p)) {
    if (centroid) {
      const size_t k = lo + block.n_sel;
      centroid->mass[k] = p.mass, centroid->Px[k] = p.Px, centroid->Py[k] = p.Py, centroid->Pz[k] = p.Pz;
    }
    block.add(p, s->r2.data() + lo, s->ax.data() + lo, s->ay.data() + lo);
  }
  next = i + 1;
  if (whole && next == hi) {
    block.finish();
    s->blocks[lo / size] = block;
    s->done[lo / size] = 1;
  }
  return true;
}

// At the end of part `part`, when a sample falls there: the block's particles in their state
// there join that sample's sums. A particle lost by then would have been taken out of the bunch
// before the sample, and the blocks then hold other particles: the chunk is taken again as
// short chunks.
void ColumnPush::sample_part(PushBlock &b, uint32_t part, bool leapfrog) const
{
  SpannedSamples *spanned = steps.spanned;
  if (!spanned || !slot_sums || spanned->part_slot[part] == SpannedSamples::no_slot)
    return;
  const uint32_t slot = spanned->part_slot[part];
  SlotSums &sums = slot_sums[slot];
  bool whole = b.fed == slot;
  for (size_t j = 0; j < b.n; ++j) {
    const size_t i = b.index[j];
    ParticleT q = (*particles)[i];
    q.X = b.X[j], q.Y = b.Y[j], q.Z = b.Z[j], q.Px = b.Px[j], q.Py = b.Py[j], q.Pz = b.Pz[j];
    q.lifetime = leapfrog ? b.lifetime[j] + b.life[j] : b.lifetime[j];
    if (b.live[j] == 0.0)
      q.t_lost = b.t_lost[j], whole = false;
    whole = sums.add(i, q) && whole;
    if (i == spanned->reference_index)
      spanned->reference[slot] = q, spanned->reference_taken[slot] = (*sums.s->selector)(q);
  }
  b.fed = slot + 1;
  if (!whole)
    spanned->broken->store(true, std::memory_order_relaxed);
}
