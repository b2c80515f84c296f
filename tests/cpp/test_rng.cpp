#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>
#include <cmath>

#include "Particle.hh"
#include "Quolvar.hh"
#include "chunk_random.hh"
#include "rng.hh"

#include <boost/math/special_functions/gamma.hpp>

namespace {
  struct ResetEngine : ::testing::Test {
    void SetUp() override { Quolvar::rng_set("mt19937"); }
    void TearDown() override { Quolvar::rng_set("mt19937"); }
  };
}

TEST_F(ResetEngine, Mt19937FirstValuesAfterSeed5489)
{
  Quolvar::rng_set_seed(5489);
  EXPECT_EQ(Quolvar::rng_get_value(), 3499211612u);
  Quolvar::rng_set_seed(5489ul + (1ul << 32));  // only the low 32 bits count
  EXPECT_EQ(Quolvar::rng_get_value(), 3499211612u);
}

TEST_F(ResetEngine, SelectionByName)
{
  for (const char *name : {"ranlux24_base", "ranlux48_base", "ranlux24", "ranlux48", "knuth_b", "mt19937"}) {
    Quolvar::rng_set(name);
    EXPECT_STREQ(Quolvar::rng_get(), name);
  }
  Quolvar::rng_set("ranlux48");
  Quolvar::rng_set("MT19937");  // names are case-sensitive: refused, engine kept
  EXPECT_STREQ(Quolvar::rng_get(), "ranlux48");
  EXPECT_EQ(Quolvar::clog_filter().get_last_line(), "error: unknown random number generator 'MT19937'\n");
  // Selecting an engine resets it to its default state.
  std::ranlux48 reference;
  Quolvar::rng_get_value();
  Quolvar::rng_set("ranlux48");
  EXPECT_EQ(Quolvar::rng_get_value(), reference());
}

TEST_F(ResetEngine, DegenerateDeviatesDoNotDraw)
{
  std::mt19937 reference(5489u);
  Quolvar::rng_set_seed(5489);
  EXPECT_EQ(Quolvar::rng_uniform(3.0, 3.0), 3.0);
  EXPECT_EQ(Quolvar::rng_gaussian(0.0), 0.0);
  EXPECT_EQ(Quolvar::rng_exponential(0.0), 0.0);
  EXPECT_EQ(Quolvar::rng_get_value(), reference());
}

TEST_F(ResetEngine, DeviatesMatchTheStandardDistributions)
{
  // A freshly built standard distribution per draw gives the same numbers.
  std::mt19937 reference(5489u);
  Quolvar::rng_set_seed(5489);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(Quolvar::rng_uniform(-2.0, 5.0), std::uniform_real_distribution<double>(-2.0, 5.0)(reference));
    EXPECT_EQ(Quolvar::rng_exponential(0.7), std::exponential_distribution<double>(1.0 / 0.7)(reference));
    EXPECT_EQ(Quolvar::rng_gaussian(1.5), std::normal_distribution<double>(0.0, 1.5)(reference));
  }
}

TEST_F(ResetEngine, GaussianMomentsAndConsumption)
{
  // Each Gaussian draw consumes at least two canonical values = four 32-bit outputs of mt19937.
  std::mt19937 reference(5489u);
  std::vector<uint32_t> raw(64);
  for (auto &r : raw)
    r = uint32_t(reference());
  Quolvar::rng_set_seed(5489);
  Quolvar::rng_gaussian(1.0);
  Quolvar::rng_gaussian(1.0);
  const uint64_t next = Quolvar::rng_get_value();
  size_t consumed = 0;
  while (consumed < raw.size() && raw[consumed] != next)
    ++consumed;
  EXPECT_GE(consumed, 8u);
  EXPECT_EQ(consumed % 4, 0u);
  // Mean 0 and variance 1 within a few 1/sqrt(N).
  const int N = 200000;
  double sum = 0, sum2 = 0;
  for (int i = 0; i < N; ++i) {
    const double g = Quolvar::rng_gaussian(1.0);
    sum += g;
    sum2 += g * g;
  }
  EXPECT_NEAR(sum / N, 0.0, 5.0 / std::sqrt(double(N)));
  EXPECT_NEAR(sum2 / N, 1.0, 5.0 * std::sqrt(2.0 / N));
}

// The finaliser and state steps of the particle streams' seeding against the published first
// outputs of SplitMix64 from state 0.
TEST(ParticleStream, SplitMix64FirstOutputsFromZero)
{
  uint64_t x = 0;
  EXPECT_EQ(Quolvar::splitmix64_next(x), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(Quolvar::splitmix64_next(x), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(Quolvar::splitmix64_next(x), 0x06c45d188009454fULL);
}

// A stream is fixed by (call key, particle key) alone; streams of neighbouring particle keys and
// of neighbouring call keys are uncorrelated: the first uniform numbers of 200000 streams have the
// mean and variance of the uniform law and no correlation between neighbours (5 sigma), and
// within a stream successive numbers are uncorrelated too.
TEST(ParticleStream, StreamsOfNeighbouringKeysAreIndependentUniforms)
{
  Quolvar::ParticleStream a(0x1234abcdULL, 77), b(0x1234abcdULL, 77), c(0x1234abcdULL, 78), d(0x1234abce, 77);
  for (int k = 0; k < 10; ++k) {
    const uint64_t x = a();
    EXPECT_EQ(x, b());
    EXPECT_NE(x, c());
    EXPECT_NE(x, d());
  }
  constexpr int n = 200000;
  const double sigma_mean = std::sqrt(1.0 / 12.0 / n), sigma_var = std::sqrt(1.0 / 180.0 / n);
  const double sigma_cov = 1.0 / 12.0 / std::sqrt(double(n));
  struct Case { const char *what; uint64_t call_step, particle_step; };
  for (const Case &cs : {Case{"particle keys 0, 1, 2, ...", 0, 1}, Case{"call keys 0, 1, 2, ...", 1, 0},
                         Case{"particle keys (id, count): ids 1, 2, ...", 0, uint64_t(1) << 32}}) {
    SCOPED_TRACE(cs.what);
    std::vector<double> u(n), v(n);
    for (int i = 0; i < n; ++i) {
      Quolvar::ParticleStream s(uint64_t(i) * cs.call_step + 99, uint64_t(i) * cs.particle_step);
      u[i] = Quolvar::canonical_uniform(s);
      v[i] = Quolvar::canonical_uniform(s);
      ASSERT_GE(u[i], 0.0);
      ASSERT_LT(u[i], 1.0);
    }
    double m = 0.0, q = 0.0, neighbours = 0.0, successive = 0.0;
    for (int i = 0; i < n; ++i) {
      m += u[i], q += (u[i] - 0.5) * (u[i] - 0.5);
      neighbours += (u[i] - 0.5) * (u[(i + 1) % n] - 0.5);
      successive += (u[i] - 0.5) * (v[i] - 0.5);
    }
    EXPECT_NEAR(m / n, 0.5, 5.0 * sigma_mean);
    EXPECT_NEAR(q / n, 1.0 / 12.0, 5.0 * sigma_var);
    EXPECT_NEAR(neighbours / n, 0.0, 5.0 * sigma_cov);
    EXPECT_NEAR(successive / n, 0.0, 5.0 * sigma_cov);
  }
}

namespace {
  // The keys by their rule, counted directly: (id, particles before it with the same id).
  std::vector<uint64_t> keys_by_rule(const std::vector<int> &ids)
  {
    std::vector<uint64_t> keys(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      uint32_t before = 0;
      for (size_t j = 0; j < i; ++j)
        before += ids[j] == ids[i] ? 1 : 0;
      keys[i] = (uint64_t(uint32_t(ids[i])) << 32) | before;
    }
    return keys;
  }
  std::vector<Particle> with_ids(const std::vector<int> &ids)
  {
    std::vector<Particle> particles(ids.size());
    for (size_t i = 0; i < ids.size(); ++i)
      particles[i].set_id(ids[i]);
    return particles;
  }
}

// Every way of finding the keys (one id, ids ascending, a count per id over a compact range, a
// sort over a wide one; lists longer than one block of the scan of the ids) gives the rule's
// keys, for the whole list and for compact lists of some of its particles, with 1 and 3 threads.
TEST(ParticleKeys, FollowTheRuleOfIdAndCountBefore)
{
  auto make = [](size_t n, auto id) {
    std::vector<int> ids(n);
    for (size_t i = 0; i < n; ++i)
      ids[i] = id(i);
    return ids;
  };
  const std::vector<std::pair<const char *, std::vector<int>>> cases = {
    {"default ids", std::vector<int>(9000, 0)},
    {"one id, negative", std::vector<int>(5, -3)},
    {"ascending", make(9000, [](size_t i) { return int(3 * i) - 7; })},
    {"ascending but for one repeat at a scan-block edge", make(9000, [](size_t i) { return int(i == 4096 ? 4095 : i); })},
    {"descending", make(9000, [](size_t i) { return 9000 - int(i); })},
    {"reference 0, then pairs", make(9000, [](size_t i) { return int((i + 1) / 2); })},
    {"few ids, repeated", make(9000, [](size_t i) { return int(i % 7) - 3; })},
    {"wide range", make(9000, [](size_t i) { return i % 3 == 0 ? 2000000000 : i % 3 == 1 ? -2000000000 : int(i % 5); })},
    {"one particle", {42}},
  };
  for (const auto &[name, ids] : cases)
    for (size_t threads : {1, 3}) {
      SCOPED_TRACE(testing::Message() << name << ", " << threads << " threads");
      const size_t saved = Quolvar::number_of_threads;
      Quolvar::number_of_threads = threads;
      const std::vector<Particle> particles = with_ids(ids);
      const Quolvar::ParticleKeys keys(particles);
      std::vector<size_t> place;
      for (size_t i = 0; i < ids.size(); ++i)
        if (i % 7 == 3 || i % 11 == 0)
          place.push_back(i);
      const Quolvar::ParticleKeys compact(particles, place.data());
      Quolvar::number_of_threads = saved;
      const std::vector<uint64_t> expected = keys_by_rule(ids);
      for (size_t i = 0; i < ids.size(); ++i)
        ASSERT_EQ(keys(i, ids[i]), expected[i]) << "particle " << i;
      for (size_t k = 0; k < place.size(); ++k)
        ASSERT_EQ(compact(k, ids[place[k]]), expected[place[k]]) << "compact particle " << k;
    }
}

// A call's key fills 64 bits whatever the engine: among 10^7 successive keys no two coincide
// (one output per key repeats about 3 times among 10^6 keys of mt19937 and among 10^4 of
// ranlux24; with 64 bits the birthday bound expects 3e-6 repeats in 10^7), and two successive
// keys of mt19937 are two of its outputs, the first in the high half.
class CallKeys : public ::testing::TestWithParam<const char *> {
protected:
  void TearDown() override { Quolvar::rng_set("mt19937"); }
};

namespace {
  // The key of a call: the engine's outputs, offset to start at 0, taken as digits in base
  // span = max - min + 1 (most significant first), as many as it takes to fill 64 bits.
  template <typename Engine> std::vector<uint64_t> reference_keys(size_t n)
  {
    Engine e;  // the default seed, as rng_set leaves the engine
    const uint64_t span = uint64_t(Engine::max() - Engine::min()) + 1;
    std::vector<uint64_t> keys(n);
    for (auto &key : keys)
      for (double filled = 1.0; filled < 0x1p64; filled *= double(span))
        key = key * span + uint64_t(e() - Engine::min());
    return keys;
  }

  std::vector<uint64_t> reference_keys(const std::string &engine, size_t n)
  {
    if (engine == "mt19937") return reference_keys<std::mt19937>(n);
    if (engine == "ranlux24_base") return reference_keys<std::ranlux24_base>(n);
    if (engine == "ranlux48_base") return reference_keys<std::ranlux48_base>(n);
    if (engine == "ranlux24") return reference_keys<std::ranlux24>(n);
    if (engine == "ranlux48") return reference_keys<std::ranlux48>(n);
    return reference_keys<std::knuth_b>(n);
  }
}

// A key is made of whole engine outputs filling all 64 bits (a key of fewer bits, or one output
// reused, would repeat long before the engine's period); checked exactly against the engine itself.
TEST_P(CallKeys, AreEngineOutputsFillingSixtyFourBits)
{
  Quolvar::rng_set(GetParam());
  constexpr size_t n = 4096;
  const std::vector<uint64_t> expected = reference_keys(GetParam(), n);
  std::vector<uint64_t> keys(n);
  for (auto &k : keys)
    k = Quolvar::rng_get_key();
  EXPECT_EQ(keys, expected);
  uint64_t some_one = 0;  // every bit of the key takes both values
  uint64_t all_one = ~uint64_t(0);
  for (const uint64_t k : keys)
    some_one |= k, all_one &= k;
  EXPECT_EQ(some_one, ~uint64_t(0));
  EXPECT_EQ(all_one, uint64_t(0));
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
}

INSTANTIATE_TEST_SUITE_P(Engines, CallKeys,
                         ::testing::Values("mt19937", "ranlux24_base", "ranlux48_base", "ranlux24", "ranlux48",
                                           "knuth_b"),
                         [](const auto &info) { return std::string(info.param); });

TEST_F(ResetEngine, CallKeyOfMt19937IsTwoOutputs)
{
  std::mt19937 reference(5489u);
  Quolvar::rng_set_seed(5489);
  const uint64_t hi = reference(), lo = reference();
  EXPECT_EQ(Quolvar::rng_get_key(), (hi << 32) | lo);
}

// The Poisson count by inversion is the exact quantile at small and large means alike: the count n
// with P(N <= n - 1) < u <= P(N <= n), checked with the regularised incomplete gamma function on
// both sides of the switch to the inversion from the mode and far beyond exp(-mu)'s underflow
// (which gave 0 for every draw once mu passed about 745).
TEST(PoissonByInversion, IsTheExactQuantileAtSmallAndLargeMeans)
{
  for (double mu : {0.3, 7.0, 250.0, 599.9, 600.1, 800.0, 1e4, 1e6})
    for (double u : {1e-9, 0.01, 0.3, 0.5, 0.77, 0.999, 1.0 - 1e-12}) {
      const unsigned n = Quolvar::poisson_by_inversion(u, mu);
      const double cdf_n = boost::math::gamma_q(double(n) + 1.0, mu);
      const double cdf_before = n == 0 ? 0.0 : boost::math::gamma_q(double(n), mu);
      // (the walk's running sums carry up to ~1e-12 of rounding over the thousands of terms at mu 1e6: a
      // draw that close to a step may go either way)
      EXPECT_LE(u, cdf_n + 1e-11) << "mu " << mu << " u " << u << " n " << n;
      EXPECT_GT(u, cdf_before - 1e-11) << "mu " << mu << " u " << u << " n " << n;
    }
}
