// The scratch memory of a tracking run. A run (a lattice's or an element's tracking call) opens a
// scope on the calling thread; the buffers of the beam's size that its kicks need (force tables,
// copies, deposits) belong to the run, not to the elements or effects that use them: every
// element of the run reuses them, and when the outermost scope on the thread ends, the release
// hooks registered during the run free them. Peak memory then follows the beam, not the number of
// elements it crosses.
#pragma once

#include <functional>
#include <memory>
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
