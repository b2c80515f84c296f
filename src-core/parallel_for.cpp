#include "parallel_for.hh"

#include "interrupt.hh"

#include <chrono>
#include <deque>
#include <memory>
#include <semaphore>
#include <system_error>
#include <thread>

#include <time.h>

namespace {
  // Back-to-back loops (one per element and step in tracking) would otherwise pay a full sleep
  // and wake-up of every worker each time, tens of microseconds on a virtual machine. A worker
  // that has just finished, and a caller waiting for its chunks, first poll for this long.
  constexpr auto spin_budget = std::chrono::microseconds(200);
  // Polling pays only where the polling thread has a CPU of its own. Where CPUs are shared (more
  // runnable threads than CPUs, a container's CPU quota, a virtual machine's CPUs shared on its
  // host) it takes the time of the threads that have the work, and every loop waits for its
  // slowest chunk: a poll that finds its thread held off the CPU for much of its time (its CPU
  // time well below the time gone by) ends, and no thread polls for a while.
  constexpr auto shared_cpu_pause = std::chrono::milliseconds(100);
  std::atomic<std::chrono::steady_clock::rep> no_polling_until{0};

  inline void cpu_relax()
  {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::chrono::nanoseconds thread_cpu_time()
  {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  // Polls ready() for up to spin_budget; false when it is not ready by then, or when polling is
  // off or this thread turns out not to have a CPU of its own.
  template <typename Ready> bool spin_until(Ready ready)
  {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    if (start.time_since_epoch().count() < no_polling_until.load(std::memory_order_relaxed))
      return ready();
    const auto deadline = start + spin_budget;
    const auto cpu_start = thread_cpu_time();
    for (unsigned k = 1;; ++k) {
      if (ready())
        return true;
      cpu_relax();
      if ((k & 63) == 0) {
        const auto now = clock::now();
        if (now > deadline)
          return false;
        const auto gone = now - start;
        if (gone > spin_budget / 4 && 2 * (thread_cpu_time() - cpu_start) < gone) {
          no_polling_until.store((now + shared_cpu_pause).time_since_epoch().count(), std::memory_order_relaxed);
          return ready();
        }
        std::this_thread::yield();  // leave the core to a runnable worker
      }
    }
  }
}

namespace {
  class ThreadPool {
    std::vector<std::jthread> workers;
    std::deque<std::function<void()>> tasks;
    std::mutex mutex;  // guards tasks
    std::counting_semaphore<> semaphore{0};

    void worker_loop(std::stop_token stop)
    {
      Quolvar::mark_worker_thread();
      for (;;) {
        if (!spin_until([this]() { return semaphore.try_acquire(); }))
          semaphore.acquire();
        if (stop.stop_requested())
          return;
        std::function<void()> task;
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (!tasks.empty()) {
            task = std::move(tasks.front());
            tasks.pop_front();
          }
        }
        if (task)
          task();
      }
    }

    void stop_all()
    {
      for (auto &w : workers)
        w.request_stop();
      semaphore.release(std::ptrdiff_t(workers.size()));
      workers.clear();  // joins
    }

  public:
    ~ThreadPool() { stop_all(); }

    size_t size() const { return workers.size(); }

    // Grows by starting the missing workers; shrinks by stopping all and starting n. A thread
    // the system cannot start (out of memory or of threads) is done without: the pool keeps the
    // workers it has, however few, and the loops run their chunks on those or on the caller.
    void resize(size_t n)
    {
      if (workers.size() == n)
        return;
      if (workers.size() > n)
        stop_all();
      try {
        workers.reserve(n);
        while (workers.size() < n)
          workers.emplace_back([this](std::stop_token st) { worker_loop(st); });
      } catch (const std::system_error &) {
      } catch (const std::bad_alloc &) {
      }
    }

    std::future<void> enqueue(std::function<void()> f)
    {
      auto task = std::make_shared<std::packaged_task<void()>>(std::move(f));
      auto future = task->get_future();
      {
        std::lock_guard<std::mutex> lock(mutex);
        tasks.emplace_back([task]() { (*task)(); });
      }
      semaphore.release();
      return future;
    }
  };

  ThreadPool &get_thread_pool()
  {
    static ThreadPool pool;  // destroyed at exit: workers are stopped and joined
    return pool;
  }
}

namespace parallel_for_detail {
  std::mutex &get_parallel_for_mutex()
  {
    static std::mutex m;
    return m;
  }
  void resize_thread_pool(size_t n) { get_thread_pool().resize(n); }
  std::future<void> enqueue_task(std::function<void()> f) { return get_thread_pool().enqueue(std::move(f)); }
  size_t thread_pool_size() { return get_thread_pool().size(); }
  int64_t now_ns()
  {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void wait_for_chunks(const std::atomic<size_t> &finished, size_t m)
  {
    spin_until([&]() { return finished.load(std::memory_order_acquire) >= m; });
  }
  void wait_for_tasks(std::vector<std::future<void>> &futures)
  {
    // A loop this long has the user waiting: a look for Ctrl-C every watch_period (the wait
    // itself ends as soon as the task does).
    constexpr auto watch_period = std::chrono::milliseconds(20);
    bool watched = false;
    for (auto &future : futures)
      while (future.wait_for(watch_period) != std::future_status::ready) {
        // (a signal handler the check runs that starts a loop of its own runs it inline: this
        // thread holds the loops' mutex)
        const LoopMark inline_loops;
        Quolvar::watch_for_interrupt_while_waiting();
        watched = true;
      }
    if (watched)
      Quolvar::end_interrupt_watch();
  }
  bool &inside_loop()
  {
    thread_local bool flag = false;
    return flag;
  }
  int &serial_depth()
  {
    static int depth = 0;
    return depth;
  }
}
