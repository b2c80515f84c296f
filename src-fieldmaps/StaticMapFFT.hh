// FFTW plans of the static maps' potential and smoothing computations: made under the
// library's planner lock with the library's thread count (or the threads given) and FFTW's estimating planner
// (fftw_fixed_planning: the same plan every run, and planning never touches the arrays), destroyed, latest first, when the set goes out of scope.
#pragma once

#include <climits>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <fftw3.h>

#include "Quolvar.hh"
#include "fftw_planner.hh"

namespace StaticMaps {
  class PlanSet {
    std::vector<fftw_plan> plans;
    bool failed = false;
    size_t threads;

  public:
    // threads: FFTW's threads for the plans (by default the library's thread count)
    explicit PlanSet(size_t threads = Quolvar::effective_threads()) : threads(threads) { plans.reserve(8); }
    PlanSet(const PlanSet &) = delete;
    PlanSet &operator=(const PlanSet &) = delete;
    ~PlanSet() { destroy(); }

    // Makes one plan with make() (a callable returning an fftw_plan, run with the lock held).
    // After the first failure no further plan is made; ok() then stays false.
    template <typename F>
    fftw_plan add(F &&make)
    {
      if (failed)
        return nullptr;
      std::lock_guard<std::mutex> lock(Quolvar::fftw_planner_mutex());
      Quolvar::fftw_set_planner_threads(threads);
      fftw_plan p = make();
      if (!p)
        failed = true;
      else
        plans.push_back(p);
      return p;
    }
    bool ok() const { return !failed; }

    void destroy()
    {
      if (plans.empty())
        return;
      std::lock_guard<std::mutex> lock(Quolvar::fftw_planner_mutex());
      for (auto it = plans.rbegin(); it != plans.rend(); ++it)
        fftw_destroy_plan(*it);
      plans.clear();
    }
  };

  // The line written when a transform cannot be planned.
  inline void report_plan_failure() { Quolvar::error(Quolvar::ErrorKind::Runtime) << "something when wrong while initializing fftw...\n"; }

  // FFTW's plan functions take int sizes: a transform length beyond that is refused.
  inline void require_fftw_size(size_t n, const char *where)
  {
    if (n > size_t(INT_MAX))
      throw std::invalid_argument(std::string(where) + ": a mesh dimension is too large for the FFT");
  }
}
