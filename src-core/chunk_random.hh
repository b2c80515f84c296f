// Random engines of the effects that draw inside parallel loops.
//
// A call draws one 64-bit key from the process-wide engine on the calling thread; the particles
// (or cells, or any indexed items) are then cut into fixed blocks of random_block_size, and block b
// draws from a std::mt19937 seeded from (key, b) alone. Which worker runs a block, and how many
// workers there are, never changes a draw: seeded results are the same for any thread count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>

#include "Quolvar.hh"
#include "parallel_for.hh"
#include "rng.hh"

namespace Quolvar {
  constexpr size_t random_block_size = 1024;  // items per engine

  class RandomBlocks {
  public:
    RandomBlocks() : key(rng_get_value()) {}  // one draw of the process-wide engine
    explicit RandomBlocks(uint64_t key_) : key(key_) {}

    // The engine of block b, the same whoever asks for it.
    std::mt19937 engine(size_t b) const
    {
      const uint64_t bb = uint64_t(b);
      std::seed_seq seq{uint32_t(key), uint32_t(key >> 32), uint32_t(bb), uint32_t(bb >> 32), 0x51ed27u};
      return std::mt19937(seq);
    }

    static size_t blocks(size_t N) { return (N + random_block_size - 1) / random_block_size; }

    // Calls f(engine, lo, hi) for every block [lo, hi) of [0, N), blocks side by side on the workers
    // (f may run on any worker: it must write only to the items of its block, or to per-block storage
    // indexed by lo / random_block_size).
    template <typename F>
    void for_each_block(size_t N, F &&f) const
    {
      const size_t B = blocks(N);
      parallel_for(effective_threads(), size_t(0), B, [&](size_t, size_t b0, size_t b1) {
        for (size_t b = b0; b < b1; ++b) {
          std::mt19937 e = engine(b);
          const size_t lo = b * random_block_size, hi = std::min(N, lo + random_block_size);
          f(e, lo, hi);
        }
      });
    }

  private:
    uint64_t key;
  };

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

  // Standard normal deviate from a block's engine (the polar method of rng.hh).
  inline double standard_normal(std::mt19937 &engine)
  {
    return polar_normal([&engine] { return canonical_uniform(engine); });
  }
}
