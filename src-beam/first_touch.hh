// Growing a particle vector for a parallel fill: the new storage is reserved and its pages are
// touched by the worker threads (one chunk each) before the vector constructs its elements on the
// calling thread, so the page faults of a large fresh allocation are taken in parallel and the
// memory lies near the threads that fill it afterwards.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstring>
#include <vector>

#include "Quolvar.hh"
#include "parallel_for.hh"

template <typename T>
void reserve_with_parallel_first_touch(std::vector<T> &v, size_t n)
{
  if (n <= v.capacity())
    return;
  v.reserve(n);
  // Raw storage beyond size(): bytes only, no objects live there yet.
  unsigned char *storage = reinterpret_cast<unsigned char *>(v.data()) + v.size() * sizeof(T);
  const size_t bytes = (n - v.size()) * sizeof(T);
  constexpr size_t page = 4096;
  parallel_for(Quolvar::number_of_threads, size_t(0), (bytes + page - 1) / page, [&](size_t, size_t lo, size_t hi) {
    const size_t begin = lo * page, end = std::min(bytes, hi * page);
    std::memset(storage + begin, 0, end - begin);
  });
}

// to = from, for vectors of plain records: a large copy into fresh storage faults its pages in and
// copies on the worker threads (a copy of 10^6 particles into fresh memory takes tens of ms on
// one thread, most of it in page faults).
template <typename T>
void copy_particles(std::vector<T> &to, const std::vector<T> &from)
{
  constexpr size_t parallel_bytes = size_t(4) << 20;
  const size_t n = from.size();
  if (n * sizeof(T) < parallel_bytes || Quolvar::number_of_threads <= 1 || n <= to.capacity()) {
    to = from;
    return;
  }
  std::vector<T>().swap(to);
  reserve_with_parallel_first_touch(to, n);
  to.resize(n);
  T *out = to.data();
  const T *in = from.data();
  parallel_for(Quolvar::number_of_threads, size_t(0), n, [&](size_t, size_t lo, size_t hi) {
    std::copy(in + lo, in + hi, out + lo);
  });
}
