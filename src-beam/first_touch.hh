// Growing a particle vector for a parallel fill: the new storage is reserved and its pages are
// touched by the worker threads (one chunk each) before the vector constructs its elements on the
// calling thread, so the page faults of a large fresh allocation are taken in parallel and the
// memory lies near the threads that fill it afterwards.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "LargePages.hh"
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
  advise_huge_pages(storage, bytes);
  constexpr size_t page = 4096;
  parallel_for(Quolvar::number_of_threads, size_t(0), (bytes + page - 1) / page, [&](size_t, size_t lo, size_t hi) {
    const size_t begin = lo * page, end = std::min(bytes, hi * page);
    std::memset(storage + begin, 0, end - begin);
  });
}

// to = from, for vectors of plain records: a large copy into fresh storage asks for huge pages
// first (a copy of 10^6 particles into fresh memory in ordinary pages takes about three times as
// long, most of it in page faults; faulting them in on several threads gains little on top).
template <typename T>
void copy_particles(std::vector<T> &to, const std::vector<T> &from)
{
  const size_t n = from.size();
  if (n * sizeof(T) < large_page_threshold || n <= to.capacity()) {
    to = from;
    return;
  }
  std::vector<T>().swap(to);
  to.reserve(n);
  advise_huge_pages(to.data(), n * sizeof(T));
  to.assign(from.begin(), from.end());
}
