// The columns of a block of particles and the chunk's steps over them, shared by the column
// push (VolumeBlocks.cpp) and the parts of a long chunk (VolumeParts.cpp). Internal to the
// volume's tracker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "VolumeBlocks.hh"

namespace volume_columns {
  // The columns of one block. live is 1 for a particle still moving, 0 once lost (its state then
  // stays as it was at the loss, t_lost its time).
  struct PushBlock {
    static constexpr size_t capacity = 128;
    size_t n = 0;
    size_t index[capacity];
    alignas(64) double X[capacity], Y[capacity], Z[capacity], Px[capacity], Py[capacity], Pz[capacity];
    alignas(64) double life[capacity];      // [mm/c] proper time taken in this chunk (<= 0)
    // [mm/c] the particle's lifetime at the start of the chunk ("analytic": as it runs down)
    alignas(64) double lifetime[capacity];
    alignas(64) double mass[capacity], k[capacity], Q[capacity], live[capacity], t_lost[capacity];
    alignas(64) double mx[capacity], my[capacity], mz[capacity];  // "analytic": the middles of the step
    alignas(64) double Ex[capacity], Ey[capacity], Ez[capacity], Bx[capacity], By[capacity], Bz[capacity];
    alignas(64) double lx[capacity], ly[capacity], lz[capacity], use[capacity];
    // the state at the start of a step that may cross a face of an element's box
    alignas(64) double X0[capacity], Y0[capacity], Z0[capacity], Px0[capacity], Py0[capacity], Pz0[capacity];
    alignas(64) double life0[capacity], lifetime0[capacity], live0[capacity], t_lost0[capacity];
    alignas(64) double part_lost[capacity];  // the part of a long chunk a particle was lost in (NaN: not yet)
    // the state at the start of the present part, while the block may cross a watched plane
    alignas(64) double sX[capacity], sY[capacity], sZ[capacity], sPx[capacity], sPy[capacity], sPz[capacity];
    alignas(64) double slifetime[capacity];
    // the state at the start of the present step while a particle may change sides of the entrance
    // or exit plane in it ("leapfrog": life, "analytic": lifetime, in clife), and who was live then
    alignas(64) double cX[capacity], cY[capacity], cZ[capacity], cPx[capacity], cPy[capacity], cPz[capacity];
    alignas(64) double clife[capacity], clive[capacity];
    // the sides of the entrance and exit planes at the chunk's start (+1: z >= 0, else -1), the
    // plane whose first change of sides was found (-1: none yet, 0: the entrance, 1: the exit);
    // [mm] how far the particles still watched stood from a plane they are watched for, and the
    // steps' reach since
    int8_t side0[capacity], side1[capacity], side_changed[capacity];
    double plane_clearance = -1.0, plane_travelled = 0.0;
    // [mm] how far the live particles stood from the nearest plane one of them is watched by,
    // and the parts' reach since; near: one may reach such a plane in the present part
    double clearance = -1.0, travelled = 0.0;
    bool near = false;
    // the samples the chunk spans that the block has been added to (the first `fed` of them)
    uint32_t fed = 0;
    // the entries of the volume's list whose element the block can reach in the chunk, in list
    // order (every entry when there are more than max_entries)
    static constexpr size_t max_entries = 64;
    size_t entries[max_entries];
    size_t n_entries = 0;
    bool every_entry = true;
  };

  // The sums of the sample after the chunk formed over the particles of one worker's range in
  // index order, as the push leaves them: a statistics block that starts in the range is summed
  // particle by particle as Bunch6dT::get_info sums it, and stored when it ends in the range too.
  struct SumsInPush {
    PushedSums *s;
    size_t next, size;
    bool whole;  // the block of `next` started in the range
    Bunch6dTSums block;
    SumsInPush(PushedSums *sums, size_t first);
    // Adds the particles from `next` up to `end`, a block's piece at a time.
    void up_to(const std::vector<ParticleT> &particles, size_t end);
  };

  // The sums of one sample a long chunk spans, over the particles of one worker's range fed in
  // index order at the part's end: each statistics block summed particle by particle as
  // Bunch6dT::get_info sums it (while samples are spanned, the ranges start and end on the
  // blocks' bounds, so that every block lies whole in one range).
  struct SlotSums {
    PushedSums *s = nullptr;
    size_t next = 0, size = 1;
    bool whole = false;  // the block of `next` started in the range (a cut block is left undone)
    Bunch6dTSums block;
    SpannedSamples::Centroid *centroid = nullptr;
    void start(PushedSums &sums, SpannedSamples::Centroid *c, size_t first);
    // Adds particle i in its state p; false unless i follows the particle added before.
    bool add(size_t i, const ParticleT &p);
  };

  // The chunk's steps for blocks of particles: the state of the call they read.
  class ColumnPush {
  public:
    explicit ColumnPush(const ChunkSteps &c)
      : steps(c), volume(*c.volume), s0(c.s0), s1(c.s1), t(c.t), dt(c.dt), K(c.K), backward(c.backward)
    {
    }
    bool shares_chunk(const ParticleT &p, double reach) const;
    double chunk_reach() const;
    void field_columns(PushBlock &b, double tf, double t_loss, bool at_middle) const;
    void reachable_entries(PushBlock &b, double travel) const;
    void leapfrog_block(PushBlock &b, VolumeODEParams &params) const;
    void place_end_losses(PushBlock &b, VolumeODEParams &params, double end, double h, const size_t *crossing,
                          size_t n_crossing) const;
    void analytic_block(PushBlock &b, VolumeODEParams &params) const;
    void push_columns(Bunch6dT &bunch, size_t first, size_t last, double reach, bool analytic,
                      VolumeODEParams &params) const;
    double watched_clearance(const PushBlock &b) const;
    void start_part(PushBlock &b, uint64_t i) const;
    void end_part(PushBlock &b, uint32_t part, bool leapfrog) const;
    void find_crossings(const PushBlock &b, uint32_t part) const;
    void start_plane_watch(PushBlock &b) const;
    bool watch_planes(PushBlock &b, double h, bool analytic) const;
    void find_side_changes(PushBlock &b, double start, bool analytic) const;
    void sample_part(PushBlock &b, uint32_t part, bool leapfrog) const;

  private:
    const ChunkSteps &steps;
    mutable const std::vector<ParticleT> *particles = nullptr;  // the bunch's
    mutable SlotSums *slot_sums = nullptr;  // [slot] of the samples the chunk spans (null: none)
    const VolumeFieldView &volume;
    const Frame &s0, &s1;
    double t, dt;
    uint64_t K;
    bool backward;
  };
}  // namespace volume_columns
