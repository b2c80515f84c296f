// Interrupts from the user (Ctrl-C) reaching long loops of the library. The library itself
// knows no interpreter: the Python module installs a check at import, and the loops call
// check_interrupt() on the calling thread between chunks of work (never on a worker thread).
#pragma once

#include <stdexcept>

namespace Quolvar {
  // True when the user asked to stop; the check leaves its own report pending (for Python, the
  // KeyboardInterrupt that the binding raises when the call returns). Called only on the thread
  // that called the library.
  using InterruptCheck = bool (*)();
  void set_interrupt_check(InterruptCheck check);  // null: no check

  // Thrown by check_interrupt(); whoever catches it to clean up lets it, or its pending report,
  // reach the caller.
  struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
  };

  // Throws Interrupted when the installed check reports an interrupt.
  void check_interrupt();

  // True when the error that just ended a call out of the library (a user's callback) was the
  // user's interrupt itself (for Python, a pending KeyboardInterrupt); asked by the catch-all
  // handlers so that Ctrl-C is not reported as a fault of the callback. Null: never.
  using InterruptQuery = bool (*)();
  void set_interrupt_query(InterruptQuery query);
  bool interrupt_pending();
}
