/*
 * Keeps the installed check and query in atomics that any thread may read. On the calling thread,
 * check_interrupt() and poll_slow() throw Interrupted. Worker threads never ask the check; they
 * stop on the mark that watch_for_interrupt_while_waiting() raises and end_interrupt_watch()
 * lowers.
 */
#include "interrupt.hh"

namespace {
  std::atomic<Quolvar::InterruptCheck> installed{nullptr};
  std::atomic<Quolvar::InterruptQuery> query_installed{nullptr};
  constexpr unsigned polls_per_check = 16;
  thread_local bool worker_thread = false;

  bool check_reports()
  {
    const Quolvar::InterruptCheck check = installed.load();
    // With no check installed (null), no interrupt is ever reported.
    return check && check();
  }
}

std::atomic<bool> Quolvar::interrupt_detail::stop{false};

void Quolvar::set_interrupt_check(InterruptCheck check) { installed.store(check); }

void Quolvar::check_interrupt()
{
  if (check_reports())
    throw Interrupted();
}

void Quolvar::set_interrupt_query(InterruptQuery query) { query_installed.store(query); }

bool Quolvar::interrupt_pending()
{
  const InterruptQuery query = query_installed.load();
  return query && query();
}

void Quolvar::interrupt_detail::poll_slow()
{
  // Resetting first means the next look at the check comes 16 polls later, even when this one
  // throws.
  countdown = polls_per_check;
  if (!worker_thread)
    check_interrupt();
}

void Quolvar::mark_worker_thread() { worker_thread = true; }

void Quolvar::watch_for_interrupt_while_waiting()
{
  // Once the mark is raised, the check is not asked again until end_interrupt_watch().
  if (!interrupt_detail::stop.load(std::memory_order_relaxed) && check_reports())
    interrupt_detail::stop.store(true, std::memory_order_relaxed);
}

void Quolvar::end_interrupt_watch() { interrupt_detail::stop.store(false, std::memory_order_relaxed); }
