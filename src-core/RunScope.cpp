#include "RunScope.hh"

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
