#include "Quolvar.hh"
#include "ThreadCount.hh"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sched.h>

#include <fftw3.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_version.h>

#include "SpaceCharge_PIC.hh"
#include "update_check.hh"

namespace {
  // CPUs this process may run on (its affinity mask, as set by taskset, cgroups or a batch
  // system), at most the hardware concurrency; the hardware concurrency where the mask cannot be read.
  size_t cpus_allowed()
  {
    const size_t hardware = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
      return hardware;
    const size_t allowed = size_t(CPU_COUNT(&set));
    if (allowed == 0)
      return hardware;
    return hardware > 0 ? std::min(allowed, hardware) : allowed;
  }

  // QUOLVAR_NUMBER_OF_THREADS as a count, when it is a positive integer written in decimal digits
  // (blanks around it and a leading '+' allowed) up to INT_MAX; 0 otherwise, and `invalid` set when
  // the variable is set to anything else ("1e9", "2.5", "0x2", "0", "-1", "6 threads").
  long env_thread_count(bool &invalid)
  {
    invalid = false;
    const char *env = std::getenv("QUOLVAR_NUMBER_OF_THREADS");
    if (!env)
      return 0;
    const char *p = env;
    while (std::isspace(static_cast<unsigned char>(*p)))
      ++p;
    if (*p == '+')
      ++p;
    const char *digits = p;
    long v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p)) && v <= INT_MAX)
      v = 10 * v + (*p++ - '0');
    const bool any_digit = p != digits;
    while (std::isspace(static_cast<unsigned char>(*p)))
      ++p;
    if (!any_digit || *p != '\0' || v < 1 || v > INT_MAX) {
      invalid = true;
      return 0;
    }
    return v;
  }

  // The default thread count of every program that links the library (the Python module and the
  // C++ programs alike): the CPUs of the affinity mask, lowered by QUOLVAR_NUMBER_OF_THREADS.
  size_t default_thread_count()
  {
    size_t n = cpus_allowed();
    bool invalid = false;
    const long v = env_thread_count(invalid);
    if (v > 0 && size_t(v) < n)
      n = size_t(v);
    return n;
  }
}

namespace Quolvar {
  std::string version = QUOLVAR_VERSION_TEXT;
  size_t max_number_of_threads = std::thread::hardware_concurrency();
  size_t number_of_threads = default_thread_count();
  std::shared_ptr<SpaceCharge> SC_engine;
}

size_t Quolvar::available_threads()
{
  static const size_t allowed = std::max<size_t>(1, cpus_allowed());
  return allowed;
}

size_t Quolvar::set_number_of_threads(long long n, const char *written)
{
  const std::string request = written ? std::string(written) : std::to_string(n);
  if (n < 1) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "number_of_threads must be at least 1, not " << request
                                                 << "; it stays " << Quolvar::number_of_threads << "\n";
    return Quolvar::number_of_threads;
  }
  const size_t most = available_threads();
  if (static_cast<unsigned long long>(n) > most) {
    Quolvar::warning() << "number_of_threads " << request << " is more than the " << most
                       << " CPUs this process may run on: using " << most << "\n";
    Quolvar::number_of_threads = most;
  } else {
    Quolvar::number_of_threads = size_t(n);
  }
  return Quolvar::number_of_threads;
}

namespace {
  void cleanup_fftw_threads()
  {
    // Objects that hold FFTW plans go first: plans are undefined after the clean-up.
    Quolvar::SC_engine.reset();
    fftw_cleanup_threads();
  }

  // QUOLVAR_NUMBER_OF_THREADS may only lower the thread count; a value that is not a positive
  // integer is ignored with a warning.
  void read_thread_count()
  {
    bool invalid = false;
    const long v = env_thread_count(invalid);
    if (invalid) {
      Quolvar::warning() << "ignoring QUOLVAR_NUMBER_OF_THREADS='" << std::getenv("QUOLVAR_NUMBER_OF_THREADS")
                         << "': not a positive integer number of threads\n";
      return;
    }
    if (v > 0 && size_t(v) < Quolvar::number_of_threads)
      Quolvar::number_of_threads = size_t(v);
  }
}

std::string Quolvar::banner()
{
  std::string text;
  text += "\n";
  text += "Quolvar, version " + Quolvar::version + "\n";
  text += "\n";
  text += "Copyright (C) the Quolvar developers. Free software under the GNU GPL, version 3 or later.\n";
  text += "\n";
  text += "Author and contact:\n";
  text += " The Quolvar developers\n";
  text += " Beam dynamics and tracking\n";
  text += " Issue tracker of the Quolvar project\n";
  text += " Questions and reports: see the project's README\n";
  text += " Contributions are welcome\n";
  text += "\n";
  text += "This software is distributed in the hope that it will be useful,\n";
  text += "but WITHOUT ANY WARRANTY; without even the implied warranty of\n";
  text += "MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n";
  text += "\n";
  text += "See the files LICENSE and NOTICE at the top of the source distribution\n";
  text += "for the licence and the notices of the libraries it uses.\n";
  text += "\n";
  text += std::string("Quolvar runs with GSL-") + gsl_version + " and " + fftw_version + "\n";
  return text;
}

void Quolvar::init_quolvar(const std::string &language)
{
  read_thread_count();
  // The banner goes to the error stream: standard output is for the results of a script.
  if (!std::getenv("QUOLVAR_NOSPLASH") && !std::getenv("QUOLVAR_NO_SPLASH")) {
    std::fputs(banner().c_str(), stderr);
    std::fputc('\n', stderr);
  }
  fftw_init_threads();
  // The default space-charge engine: free-space particle in cell on 32 x 32 x 32 nodes, whose FFT
  // plans are made at its first use (loading never waits for planning). It is released before
  // FFTW's thread clean-up.
  Quolvar::SC_engine =
    std::make_shared<SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>>(32, 32, 32, SpaceCharge_PIC_DeferPlans());
  std::atexit(cleanup_fftw_threads);
  gsl_set_error_handler_off();
  const char *no_check = std::getenv("QUOLVAR_NO_UPDATE_CHECK");
  if (no_check && std::string(no_check) == "1")
    return;
  check_for_updates(false, 2, language);
}
