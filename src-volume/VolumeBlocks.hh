// The "leapfrog" and "analytic" steps of a chunk over columns of particles (VolumeBlocks.cpp),
// for the particles that share the chunk's steps. Internal to the volume layer; below the
// tracker, which hands them the state of the call they read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Frame.hh"
#include "Particle.hh"
#include "VolumeEquations.hh"
#include "VolumePlacement.hh"

class Bunch6dT;

// The chunk's common steps: K steps of dt [mm/c] (signed) from t [mm/c], cut at the volume's
// time limits, between the volume's planes s0 and s1.
struct ChunkSteps {
  const VolumeFieldView *volume = nullptr;
  Frame s0, s1;
  double t = 0.0;   // [mm/c]
  double dt = 1.0;  // [mm/c]
  uint64_t K = 1;
  bool backward = false;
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
