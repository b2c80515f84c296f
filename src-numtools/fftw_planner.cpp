#include "fftw_planner.hh"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <map>
#include <new>
#include <tuple>

#include <fftw3.h>
#include <unistd.h>

namespace {
  // Plans of the 1-D transforms, kept for reuse: one per length, direction and buffer alignment
  // (a plan may only be executed on arrays of the alignment it was made for). The cache is
  // bounded; past the bound a plan is made and destroyed per call. Cached plans live until the
  // process ends (destroying them after FFTW's clean-up would be undefined).
  using PlanKey = std::tuple<size_t, int, int, int>;
  constexpr size_t max_cached_plans = 64;

  std::map<PlanKey, fftw_plan> &plan_cache()
  {
    static auto *cache = new std::map<PlanKey, fftw_plan>;
    return *cache;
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
  fftw_plan plan = nullptr;
  bool owned = false;
  {
    std::lock_guard<std::mutex> lock(fftw_planner_mutex());
    auto &cache = plan_cache();
    auto it = cache.find(key);
    if (it != cache.end()) {
      plan = it->second;
    } else {
      fftw_set_planner_threads(1);  // 1-D transforms run on the calling thread
      fftw_iodim64 dim{ptrdiff_t(n), 1, 1};
      plan = fftw_plan_guru64_dft(1, &dim, 0, nullptr, in, out, sign, FFTW_ESTIMATE);
      if (!plan)
        throw std::bad_alloc();
      if (cache.size() < max_cached_plans)
        cache.emplace(key, plan);
      else
        owned = true;
    }
  }
  fftw_execute_dft(plan, in, out);  // thread-safe
  if (owned) {
    std::lock_guard<std::mutex> lock(fftw_planner_mutex());
    fftw_destroy_plan(plan);
  }
}

std::string Quolvar::fftw_wisdom_file()
{
  if (const char *file = std::getenv("QUOLVAR_FFTW_WISDOM"))
    return file;
  std::string dir;
  if (const char *xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
    dir = xdg;
  else if (const char *home = std::getenv("HOME"); home && *home)
    dir = std::string(home) + "/.cache";
  else
    return std::string();
  return dir + "/quolvar/fftw-wisdom";
}

void Quolvar::fftw_import_wisdom_once()
{
  static bool done = false;
  if (done)
    return;
  done = true;
  const std::string file = fftw_wisdom_file();
  if (!file.empty())
    fftw_import_wisdom_from_filename(file.c_str());  // 0 (nothing read) is fine
}

void Quolvar::fftw_export_wisdom()
{
  const std::string file = fftw_wisdom_file();
  if (file.empty())
    return;
  std::error_code ec;
  const std::filesystem::path path(file);
  if (path.has_parent_path())
    std::filesystem::create_directories(path.parent_path(), ec);
  const std::string tmp = file + ".tmp." + std::to_string(long(getpid()));
  if (fftw_export_wisdom_to_filename(tmp.c_str())) {
    std::filesystem::rename(tmp, path, ec);
    if (ec)
      std::filesystem::remove(tmp, ec);
  } else {
    std::filesystem::remove(tmp, ec);
  }
}
