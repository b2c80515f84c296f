// Allocator over FFTW's aligned allocation: meshes that are handed to FFTW plans keep their
// samples at the alignment FFTW's vectorised transforms want. Stateless; a vector of n elements
// built with it value-initialises all n of them (zeros for the numeric sample types).
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <string>

#include "SizeCheck.hh"

#include <fftw3.h>

template <typename T>
struct fftwAllocator {
  using value_type = T;

  fftwAllocator() noexcept = default;
  template <typename U>
  fftwAllocator(const fftwAllocator<U> &) noexcept {}

  T *allocate(size_t n)
  {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T))
      throw std::bad_array_new_length();
    if (n == 0)
      return nullptr;
    void *p = fftw_malloc(n * sizeof(T));
    if (!p)  // as the standard allocator reports exhausted memory, with the size asked for
      Quolvar::throw_out_of_memory("an FFT array", n * sizeof(T));
    return static_cast<T *>(p);
  }
  void deallocate(T *p, size_t) noexcept
  {
    if (p)
      fftw_free(p);
  }

  template <typename U>
  friend bool operator==(const fftwAllocator &, const fftwAllocator<U> &) noexcept { return true; }
};
