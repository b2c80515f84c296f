/*
 * Maps arrays of at least large_page_threshold bytes with mmap on a 2 MiB boundary and asks the
 * kernel for huge pages there. Below the threshold, on other systems or under the address
 * sanitizer, the ordinary heap serves instead. The size given to large_pages_free selects the
 * branch, so it must equal the size given at allocation.
 */
#include "LargePages.hh"

#include <cstdlib>
#include <new>

#include "SizeCheck.hh"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {
  constexpr size_t huge_page = size_t(2) << 20;  // [bytes]
  // Rounds up to whole huge pages: 3 MiB maps 4 MiB.
  inline size_t mapped_size(size_t bytes) { return (bytes + huge_page - 1) / huge_page * huge_page; }
}

void *large_pages_allocate(size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
  if (bytes >= large_page_threshold) {
    // Over-map by one huge page so that the array can start on a huge-page boundary; the
    // ragged ends are given back at once.
    const size_t size = mapped_size(bytes);
    void *raw = mmap(nullptr, size + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
      Quolvar::throw_out_of_memory("an array on large pages", size + huge_page);
    char *const base = static_cast<char *>(raw);
    // Distance to the next boundary: a mapping at 1 MiB skips 1 MiB, while an aligned one skips 0
    // through the outer modulo.
    const size_t skip = (huge_page - reinterpret_cast<size_t>(base) % huge_page) % huge_page;
    if (skip != 0)
      munmap(base, skip);
    // The tail past the kept region is huge_page - skip bytes, so the head and tail together
    // return exactly the extra huge page.
    munmap(base + skip + size, huge_page - skip);
    madvise(base + skip, size, MADV_HUGEPAGE);  // advice only: ordinary pages if refused
    return base + skip;
  }
#endif
  // A zero request asks for one byte.
  return ::operator new(bytes == 0 ? 1 : bytes);
}

void advise_huge_pages(void *p, size_t bytes) noexcept
{
#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
  if (!p || bytes < large_page_threshold)
    return;
  // Only whole pages inside the range are advised: p at 1 MiB with 4 MiB gives begin 2 MiB and end
  // 4 MiB, one page.
  const size_t begin = (reinterpret_cast<size_t>(p) + huge_page - 1) / huge_page * huge_page;
  const size_t end = (reinterpret_cast<size_t>(p) + bytes) / huge_page * huge_page;
  if (end > begin)
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p, (void)bytes;
#endif
}

void large_pages_free(void *p, size_t bytes) noexcept
{
  if (!p)
    return;
#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
  if (bytes >= large_page_threshold) {
    // Unmaps the rounded size that large_pages_allocate kept after trimming.
    munmap(p, mapped_size(bytes));
    return;
  }
#endif
  ::operator delete(p);
}
