#include "interrupt.hh"

#include <atomic>

namespace {
  std::atomic<Quolvar::InterruptCheck> installed{nullptr};
  std::atomic<Quolvar::InterruptQuery> query_installed{nullptr};
}

void Quolvar::set_interrupt_check(InterruptCheck check) { installed.store(check); }

void Quolvar::check_interrupt()
{
  if (const InterruptCheck check = installed.load())
    if (check())
      throw Interrupted();
}

void Quolvar::set_interrupt_query(InterruptQuery query) { query_installed.store(query); }

bool Quolvar::interrupt_pending()
{
  const InterruptQuery query = query_installed.load();
  return query && query();
}
