#include "RunScope.hh"

#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace {
  struct OpenRuns {
    int depth = 0;
    std::vector<std::pair<const void *, std::function<void()>>> hooks;
  };
  thread_local OpenRuns runs;
}

Quolvar::RunScope::RunScope() { ++runs.depth; }

Quolvar::RunScope::~RunScope()
{
  if (--runs.depth > 0)
    return;
  // a hook may open a run of its own or register another: take the list first
  while (!runs.hooks.empty()) {
    auto hooks = std::move(runs.hooks);
    runs.hooks.clear();
    for (auto &hook : hooks)
      hook.second();
  }
}

bool Quolvar::RunScope::active() { return runs.depth > 0; }

void Quolvar::RunScope::release_at_end(const void *key, std::function<void()> release)
{
  if (runs.depth <= 0) {
    release();
    return;
  }
  if (key)
    for (const auto &hook : runs.hooks)
      if (hook.first == key)
        return;
  runs.hooks.emplace_back(key, std::move(release));
}

namespace {
  // The generation of this thread's newest hold; 0 (no hold's) once the thread's objects are
  // destroyed at its exit, so that a share that goes after them releases nothing. Trivially
  // destructible: shares may still read it then.
  thread_local uint64_t newest = 0;
  thread_local uint64_t generations = 0;
  struct ThreadEnd {
    ~ThreadEnd() { newest = 0; }
  };

  struct Hold {
    std::thread::id owner;
    uint64_t generation;
    void (*release)();
  };
}

std::shared_ptr<const void> Quolvar::KeptStorage::hold(void (*release)())
{
  // constructed after the storage its holds release (the first hold follows a tracking), so
  // destroyed before it
  thread_local ThreadEnd end;
  (void)end;
  newest = ++generations;
  const Hold *h = new Hold{std::this_thread::get_id(), newest, release};
  return std::shared_ptr<const void>(h, [](const Hold *h) {
    if (h->owner == std::this_thread::get_id() && h->generation == newest) {
      newest = 0;
      h->release();
    }
    delete h;
  });
}

std::mutex &Quolvar::KeptShare::mutex()
{
  static std::mutex m;
  return m;
}
