// The command line of the benchmark programs: asked for help, or given an argument it does not
// take, a program prints its usage and stops instead of running the whole benchmark.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Quolvar.hh"

namespace bench {
  // Ends the program with the usage: on standard output with status 0 when an argument is
  // "--help" or "-h", on the error stream with status 2 when `valid` is false.
  inline void usage_unless(bool valid, int argc, char **argv, const char *usage)
  {
    for (int i = 1; i < argc; ++i)
      if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
        std::printf("usage: %s\n", usage);
        std::exit(0);
      }
    if (!valid) {
      std::fprintf(stderr, "usage: %s\n", usage);
      std::exit(2);
    }
  }

  // True for a whole positive number (a count of particles, threads or repetitions).
  inline bool count(const char *text)
  {
    char *end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    return end != text && *end == '\0' && v > 0;
  }

  // True when the arguments are at most one count.
  inline bool optional_count(int argc, char **argv) { return argc == 1 || (argc == 2 && count(argv[1])); }

  // The count given as the only argument, or `otherwise` without one.
  inline size_t count_or(int argc, char **argv, size_t otherwise)
  {
    return argc > 1 ? std::strtoul(argv[1], nullptr, 10) : otherwise;
  }

  // The thread counts a scaling table runs at: 1, 2 and every hardware thread, without repeats.
  inline std::vector<size_t> thread_counts()
  {
    std::vector<size_t> counts{1, 2, Quolvar::max_number_of_threads};
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    return counts;
  }
}
