// The process-wide random engine, selectable by name among six standard engines.
// It takes no lock: draw from it only on the calling thread, never inside a parallel loop.
// Parallel consumers seed one private std::mt19937 per chunk from rng_get_value().
#pragma once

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
  double rng_uniform(double a, double b);   // [a, b); returns a without drawing when a == b
  double rng_exponential(double mu);        // mean mu; 0 without drawing when mu == 0
  double rng_gaussian(double sigma);        // polar method; 0 without drawing when sigma == 0
}
