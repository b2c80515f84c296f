#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "Quolvar.hh"
#include "parallel_for.hh"

namespace {
  using Chunk = std::pair<size_t, size_t>;

  // Records the chunks (index -> range) a loop hands out.
  std::vector<Chunk> chunks_of(size_t nthreads, size_t N)
  {
    std::vector<Chunk> seen(std::max<size_t>(1, std::min(N, std::max<size_t>(1, nthreads))), {0, 0});
    std::mutex m;
    parallel_for(nthreads, size_t(0), N, [&](size_t i, size_t lo, size_t hi) {
      std::lock_guard<std::mutex> lock(m);
      seen.at(i) = {lo, hi};
    });
    return seen;
  }

  struct ChunkCase {
    size_t nthreads, N;
    std::vector<Chunk> expected;
  };
  class Chunking : public ::testing::TestWithParam<ChunkCase> {};
}

TEST_P(Chunking, ContiguousChunksDifferingByAtMostOne)
{
  const auto &c = GetParam();
  EXPECT_EQ(chunks_of(c.nthreads, c.N), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Chunking, ::testing::Values(
  ChunkCase{4, 10, {{0, 2}, {2, 5}, {5, 7}, {7, 10}}},
  ChunkCase{8, 3, {{0, 1}, {1, 2}, {2, 3}}},
  ChunkCase{1, 5, {{0, 5}}},
  ChunkCase{0, 5, {{0, 5}}}));  // a zero thread count runs as one thread, skipping nothing

TEST(ParallelFor, EmptyRangeDoesNotTakeTheLoopMutex)
{
  std::unique_lock<std::mutex> held(parallel_for_detail::get_parallel_for_mutex());
  int calls = 0;
  EXPECT_EQ(parallel_for(4, size_t(5), size_t(5), [&](size_t, size_t, size_t) { ++calls; }), 0u);
  EXPECT_EQ(calls, 0);
}

TEST(ParallelFor, EveryIndexVisitedOnceForSignedAndUnsignedRanges)
{
  std::vector<std::atomic<int>> hits(1001);
  parallel_for(7, long(-500), long(501), [&](size_t, long lo, long hi) {
    for (long k = lo; k < hi; ++k)
      ++hits[size_t(k + 500)];
  });
  for (auto &h : hits)
    EXPECT_EQ(h.load(), 1);
}

TEST(ParallelFor, LowestFailingChunkIsRethrownAfterAllFinish)
{
  std::atomic<int> finished{0};
  try {
    parallel_for(4, size_t(0), size_t(4), [&](size_t i, size_t, size_t) {
      if (i == 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        throw std::runtime_error("chunk 3");
      }
      if (i == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++finished;
        throw std::runtime_error("chunk 1");
      }
      ++finished;
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "chunk 1");
  }
  EXPECT_EQ(finished.load(), 3);
  // The next loop runs normally.
  EXPECT_EQ(chunks_of(4, 8), (std::vector<Chunk>{{0, 2}, {2, 4}, {4, 6}, {6, 8}}));
}

TEST(ParallelFor, NestedLoopRunsInlineWithoutDeadlock)
{
  std::vector<std::atomic<int>> hits(4 * 6);
  parallel_for(4, size_t(0), size_t(4), [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i)
      parallel_for(3, size_t(0), size_t(6), [&](size_t chunk, size_t a, size_t b) {
        EXPECT_LT(chunk, 3u);
        for (size_t j = a; j < b; ++j)
          ++hits[i * 6 + j];
      });
  });
  for (auto &h : hits)
    EXPECT_EQ(h.load(), 1);
}

TEST(ParallelFor, SerialScopeKeepsChunksOnTheCallingThread)
{
  const auto caller = std::this_thread::get_id();
  std::vector<size_t> order;
  {
    SerialScope serial;
    parallel_for(4, size_t(0), size_t(10), [&](size_t i, size_t, size_t) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      order.push_back(i);
    });
  }
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3}));
}

TEST(ParallelFor, PoolFollowsTheThreadCount)
{
  parallel_for(8, size_t(0), size_t(3), [](size_t, size_t, size_t) {});
  EXPECT_EQ(parallel_for_detail::thread_pool_size(), 8u);  // sized to the count, not to the chunks
  parallel_for(2, size_t(0), size_t(100), [](size_t, size_t, size_t) {});
  EXPECT_EQ(parallel_for_detail::thread_pool_size(), 2u);
  parallel_for(1, size_t(0), size_t(100), [](size_t, size_t, size_t) {});
  EXPECT_EQ(parallel_for_detail::thread_pool_size(), 2u);  // a single chunk leaves the pool alone
}

namespace {
  // Runs one loop of n items on `threads` threads; records each chunk's range and whether it ran on
  // the calling thread. `first_us` [us] is the work of the first chunk, `rest_us` that of the others
  // (each pair of values a loop body of its own).
  struct Seen {
    std::vector<Chunk> chunks{3};
    bool all_on_caller = true, none_on_caller = true;
  };
  template <int first_us, int rest_us> Seen run_loop(size_t threads, size_t n)
  {
    Seen seen;
    seen.chunks.resize(n);
    std::mutex m;
    const auto caller = std::this_thread::get_id();
    parallel_for(threads, size_t(0), n, [&](size_t i, size_t lo, size_t hi) {
      const std::chrono::microseconds pause(i == 0 ? first_us : rest_us);
      if (pause.count() > 0)
        std::this_thread::sleep_for(pause);
      std::lock_guard<std::mutex> lock(m);
      seen.chunks.at(i) = {lo, hi};
      const bool on_caller = std::this_thread::get_id() == caller;
      seen.all_on_caller = seen.all_on_caller && on_caller;
      seen.none_on_caller = seen.none_on_caller && !on_caller;
    });
    return seen;
  }
  // 3 items on 4 threads, each chunk `pause_us` of work
  template <int pause_us> Seen run_three() { return run_loop<pause_us, pause_us>(4, 3); }
}

// A loop whose body has shown too little work for threads to pay runs its chunks on the caller,
// the same chunks as on the workers; a loop with work enough (20 ms a chunk, far above the cost
// of waking a worker even where the CPUs are shared, as the handing-out rule below asks) keeps
// its chunks on the workers.
TEST(ParallelFor, SmallLoopsRunOnTheCallerWithTheSameChunks)
{
  const std::vector<Chunk> expected{{0, 1}, {1, 2}, {2, 3}};
  bool inline_seen = false;
  for (int k = 0; k < 20; ++k) {  // the first is timed on the workers; one preempted timing is outlived
    const Seen seen = run_three<0>();
    EXPECT_EQ(seen.chunks, expected);
    inline_seen = inline_seen || seen.all_on_caller;
  }
  EXPECT_TRUE(inline_seen);
  for (int k = 0; k < 3; ++k) {
    const Seen seen = run_three<20000>();
    EXPECT_EQ(seen.chunks, expected);
    EXPECT_TRUE(seen.none_on_caller);
  }
}

namespace {
  // Runs one loop of 2 items on 2 threads whose first chunk waits 1 ms and whose second does
  // nothing: the loop on the workers takes the hand-over and the wait, longer than its chunks'
  // work added up, so the workers never gain.
  Seen run_lopsided() { return run_loop<1000, 0>(2, 2); }
}

// A loop that gained nothing from the workers hands the next loops of its body to the caller,
// the same chunks: first_serial_loops of them, then the workers are tried again, and after each
// further loop in a row that gains nothing twice as many.
TEST(ParallelFor, LoopsThatGainNothingFromTheWorkersRunOnTheCaller)
{
  using parallel_for_detail::first_serial_loops;
  const std::vector<Chunk> expected{{0, 1}, {1, 2}};
  std::vector<bool> on_caller;
  for (int k = 0; k < 2 + 3 * first_serial_loops; ++k) {
    const Seen seen = run_lopsided();
    EXPECT_EQ(seen.chunks, expected) << k;
    EXPECT_TRUE(seen.all_on_caller || seen.none_on_caller) << k;
    on_caller.push_back(seen.all_on_caller);
  }
  std::vector<bool> expected_places(on_caller.size(), true);
  expected_places[0] = expected_places[1 + first_serial_loops] = false;  // (tried on the workers)
  EXPECT_EQ(on_caller, expected_places);
}
