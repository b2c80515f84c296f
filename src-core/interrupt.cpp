#include "interrupt.hh"

#include <atomic>

namespace {
  std::atomic<Quolvar::InterruptCheck> installed{nullptr};
}

void Quolvar::set_interrupt_check(InterruptCheck check) { installed.store(check); }

void Quolvar::check_interrupt()
{
  if (const InterruptCheck check = installed.load())
    if (check())
      throw Interrupted();
}
