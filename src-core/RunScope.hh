// The scratch memory of a tracking run. A run (a lattice's or an element's tracking call) opens a
// scope on the calling thread; the buffers of the beam's size that its kicks need (force tables,
// copies, deposits) belong to the run, not to the elements or effects that use them: every
// element of the run reuses them, and when the outermost scope on the thread ends, the release
// hooks registered during the run free them. Peak memory then follows the beam, not the number of
// elements it crosses.
#pragma once

#include <functional>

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
}
