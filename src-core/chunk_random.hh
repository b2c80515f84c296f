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
#include <vector>

#include "Quolvar.hh"
#include "parallel_for.hh"
#include "rng.hh"

namespace Quolvar {
  constexpr size_t random_block_size = 1024;  // items per engine

  // The items [0, n) of a call cut into runs that each lie in one block: the blocks themselves,
  // or, when item k stands for item place[k] of a longer list (places ascending), the items whose
  // places fall in one block of that list. A run draws from its block's engine in item order, so
  // every item draws what it would draw in the longer list when the items left out draw nothing.
  struct BlockRuns {
    std::vector<size_t> start;  // run r covers the items [start[r], start[r + 1])
    std::vector<size_t> block;  // [run] its block

    explicit BlockRuns(size_t n, const size_t *place = nullptr)
    {
      start.push_back(0);
      for (size_t k = 0; k < n;) {
        const size_t b = place ? place[k] / random_block_size : k / random_block_size;
        size_t end = k + 1;
        if (place)
          while (end < n && place[end] / random_block_size == b)
            ++end;
        else
          end = std::min(n, (b + 1) * random_block_size);
        block.push_back(b);
        start.push_back(end);
        k = end;
      }
    }
    size_t size() const { return block.size(); }
  };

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

    // Calls f(engine, lo, hi, r) for every run r = [lo, hi) of `runs`, side by side on the workers,
    // with the engine of the run's block (f writes only to the items of its run, or to per-run
    // storage indexed by r).
    template <typename F>
    void for_each_run(const BlockRuns &runs, F &&f) const
    {
      parallel_for(effective_threads(), size_t(0), runs.size(), [&](size_t, size_t r0, size_t r1) {
        for (size_t r = r0; r < r1; ++r) {
          std::mt19937 e = engine(runs.block[r]);
          f(e, runs.start[r], runs.start[r + 1], r);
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
