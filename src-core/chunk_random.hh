// Random streams of the effects that draw inside parallel loops.
//
// A call draws one 64-bit key from the process-wide engine on the calling thread (RandomCall,
// from as many of the engine's outputs as fill 64 bits: no two calls of a run share a key);
// every particle then draws from a stream of its own (ParticleStream), seeded from the call's key
// and the particle's key (ParticleKeys) alone. A particle's key is its id together with the number
// of particles before it in the bunch's array that carry the same id:
//  - particles of distinct ids key by their ids: what each draws does not change when others are
//    lost, removed, added or reordered;
//  - particles sharing an id key by their place among the particles of that id: a particle lost
//    or stopped keeps its place until the tracker takes it out of the array (a lattice once the
//    element it was lost in is passed, a volume between its chunks of steps), so until then a loss changes nothing for the
//    others; a particle taken out moves the keys of the particle put in its place (the last one).
// Which worker runs a particle, how many workers there are, and how many numbers the other
// particles draw never change a draw; the streams use integer arithmetic only, so seeded results
// are the same bit for bit on every processor and for any thread count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "Quolvar.hh"
#include "parallel_for.hh"
#include "rng.hh"

namespace Quolvar {
  constexpr size_t random_block_size = 1024;  // particles per block of per-block storage (for_each_block)

  // The SplitMix64 finaliser: a bijection of 64-bit words that scatters every input bit over the
  // whole output.
  constexpr uint64_t splitmix64_mix(uint64_t z)
  {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  constexpr uint64_t splitmix64_gamma = 0x9e3779b97f4a7c15ULL;  // the SplitMix64 increment (2^64 / golden ratio)

  // The next output of a SplitMix64 generator of state x.
  constexpr uint64_t splitmix64_next(uint64_t &x)
  {
    x += splitmix64_gamma;
    return splitmix64_mix(x);
  }

  // xoshiro256** (period 2^256 - 1, 64-bit outputs) with its state filled by SplitMix64 from one
  // seed: cheap enough to seed per particle and per call. A uniform random bit generator.
  class ParticleStream {
  public:
    using result_type = uint64_t;

    explicit ParticleStream(uint64_t seed)
    {
      for (uint64_t &w : s)
        w = splitmix64_next(seed);
    }
    // The stream of one particle in one call. Distinct particle keys give distinct seeds (both
    // steps are bijections), whatever the call's key.
    ParticleStream(uint64_t call_key, uint64_t particle_key)
      : ParticleStream(splitmix64_mix(call_key ^ splitmix64_mix(particle_key ^ particle_tag)))
    {}

    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return ~result_type(0); }
    result_type operator()()
    {
      const uint64_t result = rotl(s[1] * 5, 7) * 9;
      const uint64_t t = s[1] << 17;
      s[2] ^= s[0];
      s[3] ^= s[1];
      s[1] ^= s[2];
      s[0] ^= s[3];
      s[2] ^= t;
      s[3] = rotl(s[3], 45);
      return result;
    }
    bool operator==(const ParticleStream &other) const = default;

  private:
    static constexpr uint64_t particle_tag = 0x70617274636c6b79ULL;  // sets particle keys apart from call keys
    static constexpr uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s[4];
  };

  // The keys of the particles of a bunch, (id, number of particles before it with the same id)
  // packed in 64 bits (the id's 32 bits above the count's). Found in one pass over the ids when
  // they all differ and ascend along the array (key: the id) or are all equal (key: the place);
  // otherwise tabulated (a count per id over a compact range of ids, or a sort).
  class ParticleKeys {
  public:
    ParticleKeys() = default;
    // The keys of `particles`; with `place`, the keys of a compact bunch whose particle k is
    // particle place[k] of `particles` (the whole bunch).
    template <class P>
    explicit ParticleKeys(const std::vector<P> &particles, const size_t *place_ = nullptr) : place(place_)
    {
      const size_t n = particles.size();
      if (n == 0)
        return;
      // per block of the array: lowest and highest id, and whether they ascend strictly inside it
      const size_t B = (n + scan_block - 1) / scan_block;
      std::vector<int32_t> lo(B), hi(B);
      std::vector<char> ascending(B);
      parallel_for(effective_threads(), size_t(0), B, [&](size_t, size_t b0, size_t b1) {
        for (size_t b = b0; b < b1; ++b) {
          const size_t i0 = b * scan_block, i1 = std::min(n, i0 + scan_block);
          int32_t a = particles[i0].get_id(), z = a;
          bool up = true;
          for (size_t i = i0 + 1; i < i1; ++i) {
            const int32_t id = particles[i].get_id();
            up = up && id > particles[i - 1].get_id();
            a = std::min(a, id), z = std::max(z, id);
          }
          lo[b] = a, hi[b] = z, ascending[b] = up;
        }
      });
      const int32_t id_min = *std::min_element(lo.begin(), lo.end());
      const int32_t id_max = *std::max_element(hi.begin(), hi.end());
      bool up = true;
      for (size_t b = 0; b < B && up; ++b)
        up = ascending[b] && (b == 0 || particles[b * scan_block].get_id() > particles[b * scan_block - 1].get_id());
      if (id_min == id_max) {
        mode = Mode::place;
        return;
      }
      if (up) {
        mode = Mode::id;
        return;
      }
      mode = Mode::table;
      table.resize(n);
      const uint64_t range = uint64_t(int64_t(id_max) - int64_t(id_min));
      if (range < 4 * uint64_t(n) + 4096) {  // a count per id
        std::vector<uint32_t> seen(size_t(range) + 1, 0);
        for (size_t i = 0; i < n; ++i) {
          const int32_t id = particles[i].get_id();
          table[i] = pack(id, seen[size_t(int64_t(id) - int64_t(id_min))]++);
        }
        return;
      }
      std::vector<size_t> order(n);  // by id, then place
      std::iota(order.begin(), order.end(), size_t(0));
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return particles[a].get_id() < particles[b].get_id(); });
      uint32_t count = 0;
      for (size_t k = 0; k < n; ++k) {
        const int32_t id = particles[order[k]].get_id();
        count = k > 0 && particles[order[k - 1]].get_id() == id ? count + 1 : 0;
        table[order[k]] = pack(id, count);
      }
    }

    // The key of particle k (of the compact bunch, with places), whose id is `id`.
    uint64_t operator()(size_t k, int32_t id) const
    {
      const size_t i = place ? place[k] : k;
      switch (mode) {
      case Mode::id:
        return pack(id, 0);
      case Mode::place:
        return pack(id, uint32_t(i));
      default:
        return table[i];
      }
    }

  private:
    enum class Mode { id, place, table };
    static constexpr size_t scan_block = 4096;  // particles per block of the scan of the ids
    static uint64_t pack(int32_t id, uint32_t count) { return (uint64_t(uint32_t(id)) << 32) | count; }
    Mode mode = Mode::place;
    std::vector<uint64_t> table;  // [particle of the whole bunch] in Mode::table
    const size_t *place = nullptr;
  };

  // The key of one call of a random effect, and the streams of its particles.
  class RandomCall {
  public:
    RandomCall() : key(rng_get_key()) {}  // 64 bits of the process-wide engine
    explicit RandomCall(uint64_t key_) : key(key_) {}

    // The stream of the particle of key `particle_key` in this call.
    ParticleStream stream(uint64_t particle_key) const { return ParticleStream(key, particle_key); }

  private:
    uint64_t key;
  };

  inline size_t random_blocks(size_t N) { return (N + random_block_size - 1) / random_block_size; }

  // Calls f(lo, hi) for every block [lo, hi) of random_block_size items of [0, N), blocks side by
  // side on the workers: f writes only to the items of its block, or to per-block storage indexed
  // by lo / random_block_size, so that what is gathered per block comes out in item order whatever
  // the thread count.
  template <typename F>
  void for_each_block(size_t N, F &&f)
  {
    parallel_for(effective_threads(), size_t(0), random_blocks(N), [&](size_t, size_t b0, size_t b1) {
      for (size_t b = b0; b < b1; ++b) {
        const size_t lo = b * random_block_size;
        f(lo, std::min(N, lo + random_block_size));
      }
    });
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
  // Uniform number k 2^-53 in [0, 1) from the top 53 bits of one output.
  inline double canonical_uniform(ParticleStream &stream) { return double(stream() >> 11) * 0x1p-53; }

  // Standard normal deviate (the polar method of rng.hh).
  template <class Engine>
  double standard_normal(Engine &engine)
  {
    return polar_normal([&engine] { return canonical_uniform(engine); });
  }
}
