// Random engines of the effects that draw inside parallel loops: one std::mt19937 per chunk,
// made at the start of a call and seeded from the process-wide engine on the calling thread
// (engine 0 first), so that results depend on the seed and the thread count but never on the
// scheduling of the chunks.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "Quolvar.hh"
#include "rng.hh"

namespace Quolvar {
  // T = number_of_threads engines (at least one), each seeded with the low 32 bits of one draw
  // of the process-wide engine.
  inline std::vector<std::mt19937> make_chunk_engines()
  {
    const size_t T = effective_threads();
    std::vector<std::mt19937> engines(T);
    for (auto &e : engines)
      e.seed(uint32_t(rng_get_value()));
    return engines;
  }

  // Uniform number in [0, 1) from two consecutive 32-bit outputs, the first as the low half
  // (the standard canonical conversion with 64 bits); a result that rounds to 1 becomes the
  // largest double below 1.
  inline double canonical_uniform(std::mt19937 &engine)
  {
    const double lo = double(engine());
    const double hi = double(engine());
    const double u = (lo + hi * 4294967296.0) * 0x1p-64;
    return u < 1.0 ? u : 0x1.fffffffffffffp-1;
  }
}
