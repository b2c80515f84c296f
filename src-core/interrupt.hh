// Interrupts from the user (Ctrl-C) reaching long loops of the library. The library itself
// knows no interpreter: the Python module installs a check at import, and the loops call
// check_interrupt() on the calling thread between chunks of work (never on a worker thread).
// Inside a parallel loop the calling thread, while it waits for the workers, asks the check
// every few milliseconds and raises a stop mark; the long loops of the workers read that mark
// through poll_interrupt(), which on the calling thread asks the check itself.
#pragma once

#include <atomic>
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

  namespace interrupt_detail {
    extern std::atomic<bool> stop;  // raised by a waiting calling thread; read by every thread
    inline thread_local unsigned countdown = 1;  // polls until the next look at the check
    void poll_slow();
  }

  // For the innermost long loops of the library, on any thread, once per small piece of work (a
  // step of one particle or of a block of particles, the kick of one particle): throws
  // Interrupted when the user asked to stop. On a worker thread it reads the stop mark (one
  // relaxed load); on the calling thread it asks the installed check every 16 polls. The loops
  // it leaves are abandoned: the call's results are those of an interrupted call.
  inline void poll_interrupt()
  {
    if (interrupt_detail::stop.load(std::memory_order_relaxed))
      throw Interrupted();
    if (--interrupt_detail::countdown == 0)
      interrupt_detail::poll_slow();
  }

  // The same for loops whose every piece is long (a transform of millions of points, seconds
  // apart): on the calling thread it asks the check at every call, not every 16th.
  inline void poll_interrupt_each()
  {
    interrupt_detail::countdown = 1;
    poll_interrupt();
  }

  // Marks the current thread as a worker of the pool: its polls never call the check.
  void mark_worker_thread();
  // For the calling thread while it waits for the chunks of a parallel loop: asks the check and,
  // when it reports an interrupt, raises the stop mark that the workers' polls read. Never throws.
  void watch_for_interrupt_while_waiting();
  // Lowers the stop mark once the loop's chunks have ended.
  void end_interrupt_watch();
}
