#include "SizeCheck.hh"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <sstream>

#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace {
  constexpr size_t size_max = std::numeric_limits<size_t>::max();
  // Matrix and vector sizes are signed (Eigen's Index, ptrdiff_t): nothing beyond this fits.
  constexpr size_t index_max = size_t(std::numeric_limits<std::ptrdiff_t>::max());

  // a * b, or size_max when the product overflows
  size_t product(size_t a, size_t b) { return (b != 0 && a > size_max / b) ? size_max : a * b; }

  // Bytes of physical memory and swap, asked once.
  size_t machine_memory()
  {
    static const size_t memory = [] {
      struct sysinfo info;
      if (sysinfo(&info) != 0)
        return index_max;
      const size_t unit = info.mem_unit ? info.mem_unit : 1;
      const size_t ram = product(size_t(info.totalram), unit), swap = product(size_t(info.totalswap), unit);
      return ram > size_max - swap ? size_max : ram + swap;
    }();
    return memory;
  }

  void check_bytes(const char *function, const std::string &what, const std::string &count_text, size_t count,
                   size_t total)
  {
    constexpr size_t always_fine = size_t(1) << 24;  // [bytes]: no need to ask the system
    if (count <= index_max && (total <= always_fine || total <= Quolvar::memory_limit()))
      return;
    std::ostringstream s;
    s << function << ": " << what << " = " << count_text << " is too large (";
    if (total == size_max)
      s << "beyond any addressable size";
    else if (total <= machine_memory())
      s << total << " bytes, more than this process may allocate";
    else
      s << total << " bytes, more than this machine's memory";
    s << ")";
    throw Quolvar::size_error(s.str());
  }
}

void Quolvar::throw_out_of_memory(const char *what, size_t bytes)
{
  throw size_error("cannot allocate " + std::to_string(bytes) + " bytes for " + what);
}

size_t Quolvar::memory_limit()
{
  // The process's own limits on its address space and data (ulimit -v, -d), read at each call
  // (a script may set them at any time), less what the process already uses of them: a request
  // beyond that would fail, and FFTW ends the process when one of its own allocations fails.
  size_t limit = machine_memory();
  const int resources[2] = {RLIMIT_AS, RLIMIT_DATA};
  for (int k = 0; k < 2; ++k) {
    struct rlimit r;
    if (getrlimit(resources[k], &r) != 0 || r.rlim_cur == RLIM_INFINITY)
      continue;
    // /proc/self/statm: total program size and data + stack, in pages (fields 1 and 6)
    size_t used = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
      unsigned long v[6] = {};
      if (std::fscanf(f, "%lu %lu %lu %lu %lu %lu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6)
        used = product(size_t(k == 0 ? v[0] : v[5]), size_t(sysconf(_SC_PAGESIZE)));
      std::fclose(f);
    }
    const size_t cap = size_t(r.rlim_cur);
    limit = std::min(limit, cap > used ? cap - used : 0);
  }
  return limit;
}

std::string Quolvar::out_of_memory_text(const char *call)
{
  size_t used = 0;  // [bytes] of address space: /proc/self/statm, field 1, in pages
  if (FILE *f = std::fopen("/proc/self/statm", "r")) {
    unsigned long pages = 0;
    if (std::fscanf(f, "%lu", &pages) == 1)
      used = product(size_t(pages), size_t(sysconf(_SC_PAGESIZE)));
    std::fclose(f);
  }
  std::ostringstream s;
  s << call << ": out of memory (std::bad_alloc): this process uses " << used << " bytes of address space";
  const size_t more = memory_limit();
  if (more < machine_memory())
    s << " and may allocate " << more << " bytes more";
  return s.str();
}

void Quolvar::check_size(const char *function, const char *argument, size_t count, size_t bytes)
{
  check_bytes(function, std::string("'") + argument + "'", std::to_string(count), count, product(count, bytes));
}

void Quolvar::check_size(const char *function, const char *rows_name, size_t rows, const char *cols_name,
                         size_t cols, size_t bytes)
{
  const std::string what = std::string("'") + rows_name + "' x '" + cols_name + "'";
  const std::string count = std::to_string(rows) + " x " + std::to_string(cols);
  const size_t n = product(rows, cols);
  check_bytes(function, what, count, rows > index_max || cols > index_max ? size_max : n, product(n, bytes));
}

size_t Quolvar::check_size(const char *function, const char *nx_name, size_t nx, const char *ny_name, size_t ny,
                           const char *nz_name, size_t nz, size_t bytes)
{
  const std::string what = std::string("'") + nx_name + "' x '" + ny_name + "' x '" + nz_name + "'";
  const std::string count = std::to_string(nx) + " x " + std::to_string(ny) + " x " + std::to_string(nz);
  const size_t n = product(product(nx, ny), nz);
  const bool too_long = nx > index_max || ny > index_max || nz > index_max;
  check_bytes(function, what, count, too_long ? size_max : n, product(n, bytes));
  return n;
}
