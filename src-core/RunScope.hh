// The scratch memory of a tracking run. A run (a lattice's or an element's tracking call) opens a
// scope on the calling thread; the buffers of the beam's size that its kicks need (force tables,
// copies, deposits) belong to the run, not to the elements or effects that use them: every
// element of the run reuses them, and when the outermost scope on the thread ends, the release
// hooks registered during the run free them. Peak memory then follows the beam, not the number of
// elements it crosses.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Quolvar {
  class RunScope {
  public:
    RunScope();
    ~RunScope();
    RunScope(const RunScope &) = delete;
    RunScope &operator=(const RunScope &) = delete;

    // True while a run is open on this thread.
    static bool active();
    // Calls `release` when the outermost run on this thread ends (at once when none is open). A
    // hook registered again under the same non-null key during one run is kept once.
    static void release_at_end(const void *key, std::function<void()> release);
  };

  // Storage that a thread keeps after a tracking for the beams that tracking returned and was given
  // (so that tracking them again faults nothing in), given back once the last of them is destroyed.
  // `hold(release)` makes the thread's newest hold (an older one then holds nothing); when its last
  // share goes on this thread, `release` is called (when the outermost run ends, should one be
  // open). A share that goes on another thread calls nothing: the storage stays for this thread's
  // next tracking, which holds or frees it anew.
  class KeptStorage {
  public:
    static std::shared_ptr<const void> hold(void (*release)());
  };

  // A beam's share in a KeptStorage hold. Copies of the beam share it; setting and copying are safe
  // while other threads read the same beam.
  class KeptShare {
  public:
    KeptShare() = default;
    KeptShare(const KeptShare &other) : share(other.get()) {}
    KeptShare &operator=(const KeptShare &other)
    {
      if (this != &other)
        set(other.get());
      return *this;
    }
    KeptShare(KeptShare &&other) noexcept : share(std::move(other.share)) {}
    KeptShare &operator=(KeptShare &&other) noexcept
    {
      if (this != &other)
        share = std::move(other.share);  // (the old share goes here, on the beam's own thread)
      return *this;
    }
    void set(std::shared_ptr<const void> hold) const
    {
      {
        const std::lock_guard<std::mutex> lock(mutex());
        share.swap(hold);
      }
      // the share replaced goes here, outside the lock: its release may run
    }
    std::shared_ptr<const void> get() const
    {
      const std::lock_guard<std::mutex> lock(mutex());
      return share;
    }

  private:
    mutable std::shared_ptr<const void> share;
    static std::mutex &mutex();
  };

  // A work object of type T lent by the run instead of kept by its user: a lease takes one from
  // this thread's pool of objects given back during the run (or makes a new one) and gives it back
  // when it ends; the pool is freed when the outermost run on the thread ends, and an object given
  // back outside any run is freed at once. Nested users take objects of their own.
  template <class T> class RunLease {
  public:
    RunLease()
    {
      auto &spare = pool();
      if (spare.empty()) {
        object = std::make_unique<T>();
      } else {
        object = std::move(spare.back());
        spare.pop_back();
      }
    }
    ~RunLease()
    {
      if (!RunScope::active())
        return;  // no run to keep it for: freed with the lease
      pool().push_back(std::move(object));
      RunScope::release_at_end(&pool(), [] { pool().clear(); });
    }
    RunLease(const RunLease &) = delete;
    RunLease &operator=(const RunLease &) = delete;

    T &operator*() { return *object; }
    T *operator->() { return object.get(); }

  private:
    std::unique_ptr<T> object;
    static std::vector<std::unique_ptr<T>> &pool()
    {
      thread_local std::vector<std::unique_ptr<T>> spare;  // objects given back during the run
      return spare;
    }
  };
}
