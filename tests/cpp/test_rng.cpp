#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>
#include <cmath>

#include "Quolvar.hh"
#include "chunk_random.hh"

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

// A compact list of items, each standing for an item of a longer list, draws through the runs of
// its places exactly what those items draw in the longer list when the others draw nothing:
// items take a varying number of deviates (0 to 3) so that a run out of step would show; lists of
// 3000 items (three blocks and part of a fourth), kept sparse, in bursts across block edges, all
// or none; 1 and 3 threads.
TEST(RandomBlocks, RunsOfACompactListDrawWhatItsItemsDrawInTheWholeList)
{
  constexpr size_t N = 3000;
  auto draws = [](size_t i) { return i % 4; };  // deviates item i takes
  auto fill = [&](std::mt19937 &engine, size_t place) {
    double sum = 0.0;
    for (size_t d = 0; d < draws(place); ++d)
      sum += Quolvar::canonical_uniform(engine) * double(d + 1);
    return sum;
  };
  const std::vector<std::pair<const char *, bool (*)(size_t)>> subsets = {
    {"sparse", [](size_t i) { return i % 7 == 3 || i % 11 == 0; }},
    {"bursts across block edges", [](size_t i) { return (i + 40) % 1024 < 80; }},
    {"all", [](size_t) { return true; }},
    {"none", [](size_t) { return false; }},
  };
  for (const auto &[name, taken] : subsets)
    for (size_t threads : {1, 3}) {
      SCOPED_TRACE(testing::Message() << name << ", " << threads << " threads");
      const size_t saved = Quolvar::number_of_threads;
      Quolvar::number_of_threads = threads;
      const Quolvar::RandomBlocks blocks(0x1234abcdULL);
      std::vector<double> whole(N, 0.0);
      blocks.for_each_block(N, [&](std::mt19937 &engine, size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i)
          if (taken(i))
            whole[i] = fill(engine, i);
      });
      std::vector<size_t> places;
      for (size_t i = 0; i < N; ++i)
        if (taken(i))
          places.push_back(i);
      std::vector<double> compact(places.size(), -1.0);
      const Quolvar::BlockRuns runs(places.size(), places.data());
      blocks.for_each_run(runs, [&](std::mt19937 &engine, size_t lo, size_t hi, size_t r) {
        for (size_t k = lo; k < hi; ++k) {
          EXPECT_EQ(places[k] / Quolvar::random_block_size, runs.block[r]);
          compact[k] = fill(engine, places[k]);
        }
      });
      Quolvar::number_of_threads = saved;
      for (size_t k = 0; k < places.size(); ++k)
        ASSERT_EQ(compact[k], whole[places[k]]) << "item " << places[k];
    }
  // without places the runs are the blocks
  const Quolvar::BlockRuns plain(N);
  ASSERT_EQ(plain.size(), Quolvar::RandomBlocks::blocks(N));
  for (size_t r = 0; r < plain.size(); ++r) {
    EXPECT_EQ(plain.block[r], r);
    EXPECT_EQ(plain.start[r], r * Quolvar::random_block_size);
  }
  EXPECT_EQ(plain.start.back(), N);
}
