// Storage for large scratch arrays that a tracking fills and throws away again (the state of a
// beam saved at a run's start, loss tags, values kept for the samples). Arrays of at least
// large_page_threshold bytes are mapped on their own and, where the kernel offers transparent
// huge pages on request, in 2 MiB pages: a few hundred page faults for a gigabyte instead of a
// quarter of a million, which on virtual machines cost more than filling the memory. Smaller
// arrays come from the ordinary heap.
//
// The allocator default-initialises (a resize leaves doubles unset): the arrays it serves are
// written before they are read.
#pragma once

#include <cstddef>
#include <new>

#include "SizeCheck.hh"
#include <vector>

constexpr size_t large_page_threshold = size_t(2) << 20;  // [bytes] one large page

// Memory of `bytes` bytes (aligned for any type), and its release; null never returned (throws
// std::bad_alloc).
void *large_pages_allocate(size_t bytes);
void large_pages_free(void *p, size_t bytes) noexcept;

// Asks for 2 MiB pages in the whole huge pages inside [p, p + bytes) (advice only, nothing for
// fewer than large_page_threshold bytes): for fresh storage of another allocator, before its
// first touch.
void advise_huge_pages(void *p, size_t bytes) noexcept;

template <class T> struct LargePageAllocator {
  typedef T value_type;
  LargePageAllocator() noexcept = default;
  template <class U> LargePageAllocator(const LargePageAllocator<U> &) noexcept {}
  T *allocate(size_t n)
  {
    if (n > size_t(-1) / sizeof(T))
      throw Quolvar::size_error("cannot allocate " + std::to_string(n) + " elements of " + std::to_string(sizeof(T)) +
                                " bytes: beyond any addressable size");
    return static_cast<T *>(large_pages_allocate(n * sizeof(T)));
  }
  void deallocate(T *p, size_t n) noexcept { large_pages_free(p, n * sizeof(T)); }
  // default-initialisation where a container would value-initialise
  template <class U> void construct(U *p) noexcept(noexcept(::new (static_cast<void *>(p)) U))
  {
    ::new (static_cast<void *>(p)) U;
  }
  template <class U, class... Args> void construct(U *p, Args &&...args)
  {
    ::new (static_cast<void *>(p)) U(static_cast<Args &&>(args)...);
  }
  template <class U> bool operator==(const LargePageAllocator<U> &) const noexcept { return true; }
  template <class U> bool operator!=(const LargePageAllocator<U> &) const noexcept { return false; }
};

template <class T> using LargeVector = std::vector<T, LargePageAllocator<T>>;
