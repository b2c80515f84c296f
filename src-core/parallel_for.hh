// One process-wide pool of worker threads and the parallel loop that every per-particle and
// per-mesh loop of the library runs through.
//
// parallel_for(nthreads, begin, end, f) cuts [begin, end) into m = min(N, max(1, nthreads))
// contiguous chunks, chunk i covering [begin + i*N/m, begin + (i+1)*N/m), and calls
// f(i, lo, hi) once per chunk. A single chunk runs on the calling thread; otherwise each chunk
// is a task of the pool and the caller waits for all of them. The exception of the lowest
// failing chunk is rethrown after every chunk has finished. Loops hold one global mutex, so
// they never overlap; a loop started from inside a loop body, or while a SerialScope is alive,
// runs its chunks in order on the calling thread with the same chunk indices. So does a loop
// whose body has shown less work than threads can pay for (small_loop_ns), a loop whose body
// gained nothing from the workers lately (Handing), and every loop when no worker thread can be
// started.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <type_traits>
#include <vector>

namespace Quolvar {
  struct ErrorReport;
  ErrorReport *error_report_target();  // messages.hh
}

namespace parallel_for_detail {
  // While alive on a worker, its error lines go to the report of the loop's calling thread.
  struct ReportTo {
    Quolvar::ErrorReport *previous;
    explicit ReportTo(Quolvar::ErrorReport *target);
    ~ReportTo();
  };

  std::mutex &get_parallel_for_mutex();
  void resize_thread_pool(size_t n);
  std::future<void> enqueue_task(std::function<void()> f);
  size_t thread_pool_size();  // current number of workers (0 before first use)
  // Polls, for a short while, until `finished` reaches m (the caller then collects the futures).
  void wait_for_chunks(const std::atomic<size_t> &finished, size_t m);
  // Waits until every task has ended, asking for the user's interrupt every few milliseconds
  // meanwhile (the workers' long loops stop when it comes, see interrupt.hh).
  void wait_for_tasks(std::vector<std::future<void>> &futures);

  struct CountOnExit {  // counts a chunk as finished however it ends
    std::atomic<size_t> &finished;
    ~CountOnExit() { finished.fetch_add(1, std::memory_order_release); }
  };

  // True on a thread that is running a chunk of a loop (or the single chunk of one).
  bool &inside_loop();
  // Number of live SerialScope objects; loops run serially while it is not zero.
  int &serial_depth();

  struct LoopMark {  // marks the current thread as running loop chunks
    bool previous;
    LoopMark() : previous(inside_loop()) { inside_loop() = true; }
    ~LoopMark() { inside_loop() = previous; }
  };

  // [ns] Work of a whole loop below which handing chunks to workers cannot pay: waking a worker
  // and collecting its chunk costs about this much even on an idle machine, and far more where
  // the CPUs are shared.
  constexpr double small_loop_ns = 10000.0;

  // [ns] The work per item of the loops of one loop body (one per call site: each has a body
  // type of its own), as last measured; negative until measured.
  template <typename F> std::atomic<double> &work_per_item()
  {
    static std::atomic<double> ns{-1.0};
    return ns;
  }

  int64_t now_ns();  // a monotonic clock [ns]

  // Where the workers cannot get CPUs of their own (other processes, a CPU quota), handing the
  // chunks out costs more than it saves: a loop whose chunks took, added up, less time than the
  // loop took on the workers gained nothing from them. The next loops of the same body then run
  // on the caller (the same chunks, so the same results), `serial_loops` of them, doubled at
  // each loop in a row that gains nothing up to most_serial_loops, before the workers are tried
  // again.
  constexpr int first_serial_loops = 8;
  constexpr int most_serial_loops = 1024;
  struct Handing {
    std::atomic<int> serial_left{0};  // loops to run on the caller before trying the workers
    std::atomic<int> serial_loops{0}; // the last count given (0: the workers gained)
  };
  template <typename F> Handing &handing()
  {
    static Handing h;
    return h;
  }

  template <typename T, typename F>
  void run_inline(size_t m, T begin, size_t N, F &f)
  {
    LoopMark mark;
    std::exception_ptr first;
    for (size_t i = 0; i < m; ++i) {
      const T lo = begin + T(i * N / m), hi = begin + T((i + 1) * N / m);
      try {
        f(i, lo, hi);
      } catch (...) {
        if (!first)
          first = std::current_exception();
      }
    }
    if (first)
      std::rethrow_exception(first);
  }
}

// While alive, every parallel loop started on any thread runs all its chunks in order on the
// calling thread (chunk indices unchanged). Used while code that must stay on the interpreter's
// thread (Python overrides) is evaluated inside a loop body.
class SerialScope {
public:
  SerialScope() { ++parallel_for_detail::serial_depth(); }
  ~SerialScope() { --parallel_for_detail::serial_depth(); }
  SerialScope(const SerialScope &) = delete;
  SerialScope &operator=(const SerialScope &) = delete;
};

// Returns the number of chunks the range was cut into.
template <typename T, typename F>
size_t parallel_for(size_t nthreads, T begin, T end, F &&f)
{
  using namespace parallel_for_detail;
  if (!(begin < end))
    return 0;
  const size_t N = size_t(end - begin);
  const size_t threads = std::max<size_t>(1, nthreads);
  const size_t m = std::min(N, threads);
  if (inside_loop()) {  // nested loop: the global mutex is ours already
    run_inline(m, begin, N, f);
    return m;
  }
  std::lock_guard<std::mutex> lock(get_parallel_for_mutex());
  if (m == 1) {
    LoopMark mark;
    f(size_t(0), begin, end);
    return 1;
  }
  if (serial_depth() > 0) {
    run_inline(m, begin, N, f);
    return m;
  }
  // A loop whose body has shown too little work per item for its N items runs its chunks (the
  // same chunks, so the same results) on the caller, and is timed there to keep the estimate true.
  std::atomic<double> &per_item = work_per_item<std::decay_t<F>>();
  if (const double w = per_item.load(std::memory_order_relaxed); w >= 0.0 && w * double(N) < small_loop_ns) {
    const int64_t start = now_ns();
    run_inline(m, begin, N, f);
    per_item.store(double(now_ns() - start) / double(N), std::memory_order_relaxed);
    return m;
  }
  Handing &hand = handing<std::decay_t<F>>();
  if (hand.serial_left.load(std::memory_order_relaxed) > 0) {
    hand.serial_left.fetch_sub(1, std::memory_order_relaxed);
    const int64_t start = now_ns();
    run_inline(m, begin, N, f);
    per_item.store(double(now_ns() - start) / double(N), std::memory_order_relaxed);
    return m;
  }
  resize_thread_pool(threads);
  if (thread_pool_size() == 0) {  // no worker could be started: the caller does the work
    run_inline(m, begin, N, f);
    return m;
  }
  const int64_t handed_at = now_ns();
  std::vector<std::future<void>> futures;
  futures.reserve(m);
  std::atomic<size_t> finished{0};
  std::atomic<int64_t> work_ns{0};
  Quolvar::ErrorReport *const report = Quolvar::error_report_target();
  for (size_t i = 0; i < m; ++i) {
    const T lo = begin + T(i * N / m), hi = begin + T((i + 1) * N / m);
    futures.emplace_back(enqueue_task([&f, &finished, &work_ns, report, i, lo, hi]() {
      CountOnExit count{finished};
      LoopMark mark;
      ReportTo errors_to(report);
      const int64_t start = now_ns();
      f(i, lo, hi);
      work_ns.fetch_add(now_ns() - start, std::memory_order_relaxed);
    }));
  }
  wait_for_chunks(finished, m);
  wait_for_tasks(futures);
  std::exception_ptr first;
  for (auto &fut : futures) {
    try {
      fut.get();
    } catch (...) {
      if (!first)
        first = std::current_exception();
    }
  }
  if (first)
    std::rethrow_exception(first);
  const int64_t work = work_ns.load(std::memory_order_relaxed);
  per_item.store(double(work) / double(N), std::memory_order_relaxed);
  if (now_ns() - handed_at > work) {  // the workers gained nothing: the caller takes the next ones
    const int last = hand.serial_loops.load(std::memory_order_relaxed);
    const int next = last > 0 ? std::min(2 * last, most_serial_loops) : first_serial_loops;
    hand.serial_loops.store(next, std::memory_order_relaxed);
    hand.serial_left.store(next, std::memory_order_relaxed);
  } else {
    hand.serial_loops.store(0, std::memory_order_relaxed);
  }
  return m;
}
