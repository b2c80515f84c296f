#include "parallel_for.hh"

#include "interrupt.hh"

#include <chrono>
#include <deque>
#include <memory>
#include <semaphore>
#include <thread>

namespace {
  // Back-to-back loops (one per element and step in tracking) would otherwise pay a full sleep
  // and wake-up of every worker each time, tens of microseconds on a virtual machine. A worker
  // that has just finished, and a caller waiting for its chunks, first poll for this long.
  constexpr auto spin_budget = std::chrono::microseconds(200);

  inline void cpu_relax()
  {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  template <typename Ready> bool spin_until(Ready ready)
  {
    const auto deadline = std::chrono::steady_clock::now() + spin_budget;
    for (unsigned k = 1;; ++k) {
      if (ready())
        return true;
      cpu_relax();
      if ((k & 63) == 0) {
        if (std::chrono::steady_clock::now() > deadline)
          return false;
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

    void resize(size_t n)
    {
      if (workers.size() == n)
        return;
      stop_all();
      workers.reserve(n);
      for (size_t i = 0; i < n; ++i)
        workers.emplace_back([this](std::stop_token st) { worker_loop(st); });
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
