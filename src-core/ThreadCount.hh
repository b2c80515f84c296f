// The thread count of the parallel loops, bounded by the machine: from 1 to the CPUs this process
// may run on. The module variable `number_of_threads` of the binding is set through it.
#pragma once

#include <cstddef>

namespace Quolvar {
  // CPUs of the process's affinity mask (taskset, cgroups, a batch system) measured at load, at
  // most the hardware concurrency, at least 1: the most workers a loop is given.
  size_t available_threads();

  // Sets Quolvar::number_of_threads to n. A count below 1 is refused: one error line (an argument
  // error naming the value) and the count unchanged. A count above available_threads() is lowered
  // to it with one warning line. Returns the count in force afterwards. `written`, when given,
  // is the request as the caller wrote it (a count beyond long long), named in those lines.
  size_t set_number_of_threads(long long n, const char *written = nullptr);
}
