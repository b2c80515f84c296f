// The process-wide random engine, selectable by name among six standard engines, and the
// library's one normal deviate (polar_normal, over any source of uniform numbers).
// The engine takes no lock: draw from it only on the calling thread, never inside a parallel
// loop. Parallel consumers draw from the particles' own streams of chunk_random.hh, seeded from one
// call key drawn here (rng_get_key()) and each particle's key.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <variant>

namespace Quolvar {
  using RandomEngine = std::variant<std::mt19937, std::ranlux24_base, std::ranlux48_base,
                                    std::ranlux24, std::ranlux48, std::knuth_b>;
  extern RandomEngine rng;  // mt19937 seeded with 5489 at load

  void rng_set(const char *name);  // unknown name: error message, engine unchanged
  const char *rng_get();
  void rng_set_seed(unsigned long seed);
  uint64_t rng_get_value();
  // A 64-bit key from as many outputs of the engine as fill 64 bits (two of mt19937 or ranlux48,
  // three of ranlux24 or knuth_b): keys of distinct calls coincide with probability 2^-64, not
  // 2^-24 as one output of ranlux24 would give.
  uint64_t rng_get_key();
  double rng_uniform(double a, double b);   // [a, b); returns a without drawing when a == b
  double rng_exponential(double mu);        // mean mu; 0 without drawing when mu == 0
  double rng_gaussian(double sigma);        // polar method; 0 without drawing when sigma == 0

  // The process-wide engine as it was, put back when the scope ends: the probe runs of automatic
  // phasing (through matter that draws) leave the user's random stream where they found it, so a
  // run draws the same with and without phasing before it.
  struct RandomStreamKept {
    RandomEngine saved = rng;
    ~RandomStreamKept() { rng = saved; }
  };

  // Standard normal deviate by Marsaglia's polar method from uniform(), a number in [0, 1):
  // a fresh pair (x, y) uniform in the unit disc each call, y sqrt(-2 ln s / s), s = x^2 + y^2,
  // returned and x's partner value dropped.
  template <typename Uniform>
  double polar_normal(Uniform &&uniform)
  {
    for (;;) {
      const double x = 2.0 * uniform() - 1.0;
      const double y = 2.0 * uniform() - 1.0;
      const double s = x * x + y * y;
      if (s <= 1.0 && s != 0.0)
        return y * std::sqrt(-2.0 * std::log(s) / s);
    }
  }

  // Inversion started at the mode, for means whose exp(-mu) would underflow (rng.cpp).
  unsigned poisson_by_inversion_from_mode(double u, double mu);

  // Above this mean exp(-mu) is near the smallest normal double (e^-708): the count is then
  // inverted from the mode instead of from zero.
  constexpr double poisson_inversion_from_zero_max_mean = 600.0;

  // The Poisson count of mean mu whose cumulative probability first reaches the uniform number u
  // (inversion: exact, and quick for the small means it serves; large means from the mode).
  inline unsigned poisson_by_inversion(double u, double mu)
  {
    if (mu > poisson_inversion_from_zero_max_mean)
      return poisson_by_inversion_from_mode(u, mu);
    double p = std::exp(-mu), F = p;
    unsigned n = 0;
    while (u > F && p > 0.0) {
      ++n;
      p *= mu / double(n);
      F += p;
    }
    return n;
  }
}
