// The "leapfrog" and "analytic" steps of a chunk over columns of particles (VolumeBlocks.cpp),
// for the particles that share the chunk's steps. Internal to the volume layer; below the
// tracker, which hands them the state of the call they read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Bunch6dTSums.hh"
#include "Frame.hh"
#include "Particle.hh"
#include "VolumeEquations.hh"
#include "VolumePlacement.hh"

class Bunch6dT;

// A crossing found at the end of a part of a long chunk, as the tracker finds it between two
// short chunks: the plane (0: the entrance, 1: the exit, 2 + k: screen k), the side the
// particle left, its index in the bunch at the chunk's start, its state at the part's end (at
// its loss, when lost in the part) and its state and time at the part's start.
struct PartCrossing {
  uint32_t part = 0, plane = 0;
  int8_t from = 0;
  size_t bunch = 0, i = 0;
  ParticleT p;
  double y[10];  // X, Y, Z [mm], Px, Py, Pz [MeV/c], lifetime [mm/c], Sx, Sy, Sz
  double t = 0.0;  // [mm/c]
};

// The planes whose crossings a long chunk finds at its parts' ends, for one bunch: the entrance
// and exit planes (plane_flags[i] 0 while neither has been crossed, then the one crossed) and
// the screens (screen_flags[k][i] the side, 0 once crossed); the flags are updated as crossings
// are found, and the crossings added to `found`.
struct PartWatch {
  size_t bunch = 0;
  const Frame *s0 = nullptr, *s1 = nullptr;
  int8_t *plane_flags = nullptr;
  std::vector<const Frame *> screens;
  std::vector<int8_t *> screen_flags;
  std::vector<PartCrossing> *found = nullptr;
};

// The sums of the transport-table sample that follows a chunk, formed by the chunk's push for one
// bunch of n particles while each stretch of particles it leaves is still in cache: those of each
// statistics block (statistics_block_for(n) particles) that one worker's range held whole (done),
// and the selected particles' r^2, |X|, |Y| at each block's start. A block cut by the ranges is
// summed when the sample is taken.
struct PushedSums {
  const ParticleSelector *selector = nullptr;
  size_t n = 0;
  std::vector<Bunch6dTSums> blocks;
  std::vector<char> done;
  std::vector<double> r2, ax, ay;  // [mm^2], [mm], [mm]
  // Ready for a push of n particles (the buffers keep their storage).
  void reset(size_t particles, const ParticleSelector &sel);
  // The sums of every block, those the push left undone summed here.
  void complete(const std::vector<ParticleT> &particles);
};

// The transport-table samples that a long chunk spans before its last part, for one bunch: the
// sample at the end of part j (when part_slot[j] != no_slot) has its sums in slots[part_slot[j]],
// formed by the push at that part's end from the state of each particle there, by statistics
// block in index order as the sample between two short chunks forms them. The bunch's reference
// particle (its first of id 0, at reference_index) is kept as each sample sees it; a bunch
// without one (centroid) has its centroid's mass and momentum summed afterwards, in index order,
// from the selected particles' values that the push writes at each block's start as it writes
// r^2. broken is set when a sample cannot be formed so (a particle lost before it, one that left
// the columns), and the chunk is then taken again as short chunks.
struct SpannedSamples {
  static constexpr uint32_t no_slot = UINT32_MAX;
  // the most samples before the last part: their buffers (three values per particle each, seven
  // with the centroid) stay within about the size of the bunch's own records
  static constexpr size_t max_slots = 7, max_centroid_slots = 3;
  std::vector<uint32_t> part_slot;  // [part]
  std::vector<PushedSums> slots;
  std::vector<ParticleT> reference;  // [slot]
  std::vector<char> reference_taken;  // [slot] the sample's selector took the reference particle
  size_t reference_index = 0;
  bool centroid = false;
  struct Centroid {
    std::vector<double> mass, Px, Py, Pz;  // [MeV/c^2], [MeV/c]
  };
  std::vector<Centroid> centroids;  // [slot] (centroid only)
  std::atomic<bool> *broken = nullptr;
};

// How a long chunk is cut into parts, in steps from its start: parts of `steps` steps (0: the
// chunk is one part), the cut starting again every `cycle` steps (0: never) with a shorter part
// closing each cycle when `steps` does not divide it. The run of short chunks that a long chunk
// stands for is cut so: K_near steps at a time, up to each end of a chunk of the run without
// screens (every K_far steps), which a short chunk never passes.
struct PartCuts {
  uint64_t steps = 0, cycle = 0;
  uint64_t per_cycle() const { return (cycle + steps - 1) / steps; }
  // the part of step i (steps != 0)
  uint64_t part_of(uint64_t i) const { return cycle == 0 ? i / steps : (i / cycle) * per_cycle() + i % cycle / steps; }
  // the first step of part j (steps != 0)
  uint64_t first_step(uint64_t j) const
  {
    return cycle == 0 ? j * steps : (j / per_cycle()) * cycle + (j % per_cycle()) * steps;
  }
  // whether step i is the last of its part (steps != 0)
  bool ends_part(uint64_t i) const
  {
    const uint64_t next = cycle == 0 ? i + 1 : (i + 1) % cycle;
    return next % steps == 0;
  }
  // the parts of a chunk of K >= 1 steps
  uint64_t parts(uint64_t K) const { return steps == 0 ? 1 : part_of(K - 1) + 1; }
};

// The chunk's common steps: K steps of dt [mm/c] (signed) from t [mm/c], cut at the volume's
// time limits, between the volume's planes s0 and s1.
struct ChunkSteps {
  const VolumeFieldView *volume = nullptr;
  Frame s0, s1;
  double t = 0.0;   // [mm/c]
  double dt = 1.0;  // [mm/c]
  uint64_t K = 1;
  bool backward = false;
  // A long chunk taken as a run of parts cut by part_cuts (part_cuts.steps == 0: one part), whose
  // ends are those of the short chunks that run would take: part_t[j] [mm/c] is the start of part j
  // (part_t[0] = t, part_t[j + 1] its end as the clock reaches it), and at each part's end the
  // lifetime taken is settled and the particles that cannot be integrated on are lost as
  // between chunks; loss_part[i] (when given) receives the part particle i of the bunch was lost in.
  PartCuts part_cuts;
  const double *part_t = nullptr;
  uint32_t *loss_part = nullptr;
  PartWatch *watch = nullptr;  // the crossings to find at the parts' ends (none: none can happen)
  // (when given) inside[j] is set when a particle that exists is between the planes at the end
  // of part j
  char *inside = nullptr;
  // (when given, in a chunk of one part without screens) step_starts[i] holds particle i's state
  // at the chunk's start (plane -1), which the push moves on to the start of the step in which the
  // particle first stood on another side of the exit plane than at the chunk's start, or, before
  // that, of the entrance plane: a crossing of that plane is then searched from the step that
  // holds it rather than over the whole chunk
  CrossingStart *step_starts = nullptr;
  // (when given) the sums of the sample taken after the chunk, formed as the push leaves each
  // stretch of particles
  PushedSums *sums = nullptr;
  // (when given) the samples the chunk spans before its last part
  SpannedSamples *spanned = nullptr;
  // how far each of s0 and s1 counts (whole planes by default)
  PlaneReach reach0, reach1;

  // [mm/c] the start of step i (i < K)
  double step_start(uint64_t i) const
  {
    if (part_cuts.steps == 0)
      return t + double(i) * dt;
    const uint64_t j = part_cuts.part_of(i);
    return part_t[j] + double(i - part_cuts.first_step(j)) * dt;
  }
  bool in_parts() const { return part_cuts.steps != 0; }
  // whether step i ends a part that another part follows
  bool ends_part(uint64_t i) const { return in_parts() && part_cuts.ends_part(i) && i + 1 < K; }
  // whether step i starts a part
  bool starts_part(uint64_t i) const { return in_parts() && (i == 0 || part_cuts.ends_part(i - 1)); }
  uint32_t part_of(uint64_t i) const { return in_parts() ? uint32_t(part_cuts.part_of(i)) : 0; }
};

// A particle that takes the chunk's steps as they are: alive with finite coordinates, without
// spin, and existing over every step of the chunk (reach: the far end of its last step).
bool shares_chunk(const ChunkSteps &c, const ParticleT &p, double reach);

// The far end of the chunk's steps (the latest end forward, the earliest backward).
double chunk_reach(const ChunkSteps &c);

// The "leapfrog" or "analytic" steps of the particles [first, last) of the bunch that share
// the chunk, in blocks; params: the equations' parameters of the calling worker.
void push_columns(const ChunkSteps &c, Bunch6dT &bunch, size_t first, size_t last, double reach, bool analytic,
                  VolumeODEParams &params);
