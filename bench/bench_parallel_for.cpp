// Overhead of parallel_for for small ranges: the fixed cost that a per-element loop pays
// (queueing, waking the workers, joining) against a plain serial loop of the same work.
#include <chrono>
#include <cstdio>
#include <vector>

#include "Quolvar.hh"
#include "parallel_for.hh"
#include "bench_usage.hh"

int main(int argc, char **argv)
{
  bench::usage_unless(argc == 1, argc, argv, "bench_parallel_for\n"
                      "  the worker pool's loops");
  using clock = std::chrono::steady_clock;
  // The third thread count in each row; if it is 1 or 2, that row repeats an earlier one.
  const size_t threads = Quolvar::number_of_threads;
  // 2^20 doubles cover the largest n.
  std::vector<double> data(1 << 20, 1.0);
  std::printf("threads: %zu\n", threads);
  std::printf("%10s %10s %14s %14s\n", "items", "threads", "loop [us]", "serial [us]");
  for (size_t n : {size_t(1), size_t(8), size_t(64), size_t(1024), size_t(1) << 16, size_t(1) << 20}) {
    for (size_t t : {size_t(1), size_t(2), threads}) {
      // Only n = 2^20 gets 50 repetitions; 65536 is still below 100000 and gets 2000.
      const int reps = n < 100000 ? 2000 : 50;
      // An untimed call first, so the one-time wake-up and cold cache of the first loop fall
      // outside the timing; each worker scales its half-open range [lo, hi).
      parallel_for(t, size_t(0), n, [&](size_t, size_t lo, size_t hi) { for (size_t i = lo; i < hi; ++i) data[i] *= 1.0000001; });
      auto t0 = clock::now();
      for (int r = 0; r < reps; ++r)
        parallel_for(t, size_t(0), n, [&](size_t, size_t lo, size_t hi) { for (size_t i = lo; i < hi; ++i) data[i] *= 1.0000001; });
      auto t1 = clock::now();
      for (int r = 0; r < reps; ++r)
        for (size_t i = 0; i < n; ++i)
          data[i] *= 1.0000001;
      auto t2 = clock::now();
      std::printf("%10zu %10zu %14.2f %14.2f\n", n, t,
                  std::chrono::duration<double, std::micro>(t1 - t0).count() / reps,
                  std::chrono::duration<double, std::micro>(t2 - t1).count() / reps);
    }
  }
  // Printing data[0] makes every scaling observable.
  std::printf("checksum %g\n", data[0]);
}
