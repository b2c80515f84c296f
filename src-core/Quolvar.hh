// Process-wide state of the library.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "Exception.hh"
#include "constants.hh"
#include "messages.hh"
#include "rng.hh"

class SpaceCharge;

namespace Quolvar {
  extern std::string version;              // QUOLVAR_VERSION_TEXT
  extern size_t max_number_of_threads;     // hardware concurrency at load; never changes
  extern size_t number_of_threads;         // chunks and workers of every parallel loop, FFTW threads
  extern std::shared_ptr<SpaceCharge> SC_engine;  // process-wide space-charge engine, or empty

  // Library start-up: reads the environment, prints the banner, prepares FFTW and GSL and runs
  // the update check. `language` ("python") selects the update hint.
  void init_quolvar(const std::string &language);

  // Text of the start-up banner (without the newline that puts() adds).
  std::string banner();

  // Thread count to use for a loop or an FFTW plan: never below 1.
  inline size_t effective_threads() { return number_of_threads > 0 ? number_of_threads : 1; }
}

#include "quolvar_version.hh"

#define QUOLVAR_VERSION QUOLVAR_VERSION_TEXT
