#include "fftw_planner.hh"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <new>
#include <tuple>

#include <fftw3.h>

#include "SizeCheck.hh"

namespace {
  // Plans of the 1-D transforms, kept for reuse: one per length, kind (complex direction -1 or
  // +1, real-to-complex, complex-to-real) and buffer alignment (a plan may only be executed on
  // arrays of the alignment it was made for). The cache is bounded; past the bound a plan is
  // made and destroyed per call. Cached plans live until the process ends (destroying them
  // after FFTW's clean-up would be undefined).
  using PlanKey = std::tuple<size_t, int, int, int>;
  constexpr size_t max_cached_plans = 64;
  constexpr int real_to_complex = 2, complex_to_real = 3;

  std::map<PlanKey, fftw_plan> &plan_cache()
  {
    static auto *cache = new std::map<PlanKey, fftw_plan>;
    return *cache;
  }

  // Runs the cached plan of `key` on (in, out), making it with `make` (planner lock held) when
  // there is none.
  template <class MAKE, class EXECUTE>
  void run_plan(const PlanKey &key, MAKE &&make, EXECUTE &&execute)
  {
    fftw_plan plan = nullptr;
    bool owned = false;
    {
      std::lock_guard<std::mutex> lock(Quolvar::fftw_planner_mutex());
      auto &cache = plan_cache();
      auto it = cache.find(key);
      if (it != cache.end()) {
        plan = it->second;
      } else {
        Quolvar::fftw_set_planner_threads(1);  // 1-D transforms run on the calling thread
        plan = make();
        if (!plan)  // FFTW gives no plan only when its own allocations fail
          Quolvar::throw_out_of_memory("the FFT plan of a 1-d transform",
                                       std::get<0>(key) * sizeof(fftw_complex));
        if (cache.size() < max_cached_plans)
          cache.emplace(key, plan);
        else
          owned = true;
      }
    }
    execute(plan);  // thread-safe
    if (owned) {
      std::lock_guard<std::mutex> lock(Quolvar::fftw_planner_mutex());
      fftw_destroy_plan(plan);
    }
  }
}

std::mutex &Quolvar::fftw_planner_mutex()
{
  static std::mutex mutex;
  return mutex;
}

void Quolvar::fftw_set_planner_threads(size_t nthreads)
{
  static const bool ready = fftw_init_threads() != 0;  // idempotent in FFTW
  if (ready)
    fftw_plan_with_nthreads(int(nthreads < size_t(INT_MAX) ? (nthreads > 0 ? nthreads : 1) : INT_MAX));
}

void Quolvar::fft_1d(const std::complex<double> *in_c, std::complex<double> *out_c, size_t n, int sign)
{
  if (n == 0)
    return;
  // An out-of-place complex DFT preserves its input, so the cast is safe.
  auto *in = reinterpret_cast<fftw_complex *>(const_cast<std::complex<double> *>(in_c));
  auto *out = reinterpret_cast<fftw_complex *>(out_c);
  const PlanKey key{n, sign, fftw_alignment_of(reinterpret_cast<double *>(in)),
                    fftw_alignment_of(reinterpret_cast<double *>(out))};
  run_plan(
      key,
      [&] {
        fftw_iodim64 dim{ptrdiff_t(n), 1, 1};
        return fftw_plan_guru64_dft(1, &dim, 0, nullptr, in, out, sign, fftw_fixed_planning);
      },
      [&](fftw_plan plan) { fftw_execute_dft(plan, in, out); });
}

void Quolvar::fft_r2c_1d(const double *in_c, std::complex<double> *out_c, size_t n)
{
  if (n == 0)
    return;
  // An out-of-place real-to-complex transform preserves its input, so the cast is safe.
  auto *in = const_cast<double *>(in_c);
  auto *out = reinterpret_cast<fftw_complex *>(out_c);
  const PlanKey key{n, real_to_complex, fftw_alignment_of(in), fftw_alignment_of(reinterpret_cast<double *>(out))};
  run_plan(
      key,
      [&] {
        fftw_iodim64 dim{ptrdiff_t(n), 1, 1};
        return fftw_plan_guru64_dft_r2c(1, &dim, 0, nullptr, in, out, fftw_fixed_planning);
      },
      [&](fftw_plan plan) { fftw_execute_dft_r2c(plan, in, out); });
}

void Quolvar::fft_c2r_1d(std::complex<double> *in_c, double *out, size_t n)
{
  if (n == 0)
    return;
  auto *in = reinterpret_cast<fftw_complex *>(in_c);
  const PlanKey key{n, complex_to_real, fftw_alignment_of(reinterpret_cast<double *>(in)), fftw_alignment_of(out)};
  run_plan(
      key,
      [&] {
        fftw_iodim64 dim{ptrdiff_t(n), 1, 1};
        return fftw_plan_guru64_dft_c2r(1, &dim, 0, nullptr, in, out, fftw_fixed_planning | FFTW_DESTROY_INPUT);
      },
      [&](fftw_plan plan) { fftw_execute_dft_c2r(plan, in, out); });
}

size_t Quolvar::fft_fast_length(size_t n)
{
  if (n <= 1)
    return 1;
  // Over the products 2^a 3^b 5^c that reach n, the least: at most log2(n)^2 candidates.
  size_t best = SIZE_MAX;
  for (size_t p5 = 1;; p5 *= 5) {
    for (size_t p3 = p5;; p3 *= 3) {
      size_t m = p3;
      while (m < n)
        m *= 2;  // n is far below SIZE_MAX / 2 wherever a transform can be held in memory
      best = std::min(best, m);
      if (p3 >= n)
        break;
    }
    if (p5 >= n)
      break;
  }
  return best;
}
