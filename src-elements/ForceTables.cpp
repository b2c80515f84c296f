#include "ForceTables.hh"

#include <vector>

#include "RunScope.hh"

namespace {
  thread_local std::vector<std::unique_ptr<ForceTables>> pool;  // sets given back during the run

  void free_pool() { pool.clear(); }
}

ForceLease::ForceLease()
{
  if (!pool.empty()) {
    tables = std::move(pool.back());
    pool.pop_back();
  } else {
    tables = std::make_unique<ForceTables>();
  }
}

ForceLease::~ForceLease()
{
  if (!Quolvar::RunScope::active())
    return;  // no run to keep it for: freed with the lease
  pool.push_back(std::move(tables));
  Quolvar::RunScope::release_at_end(&pool, free_pool);
}
