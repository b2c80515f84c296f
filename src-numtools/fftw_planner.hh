// FFTW's planner (plan creation and destruction) is not thread-safe; executing an existing plan
// is. Every FFTW plan of the library is created and destroyed while fftw_planner_mutex() is held,
// so meshes may be transformed from several threads at once.
#pragma once

#include <complex>
#include <cstddef>
#include <mutex>
#include <string>

#include <fftw3.h>

namespace Quolvar {
  // The planning rigour of every plan of the library. FFTW's estimating planner chooses its
  // algorithm from the transform's shape alone (sizes, strides, alignment, thread count), never
  // from timings, so a run gives the same bits on every day and under any load; a measured plan
  // picks among algorithms by their speed at planning time, and each algorithm rounds
  // differently. For the same reason no wisdom file is read (it would hand the planner measured
  // plans of some earlier run) or written.
  constexpr unsigned fftw_fixed_planning = FFTW_ESTIMATE;

  // The one lock around FFTW's planner, shared by every transform of the library.
  std::mutex &fftw_planner_mutex();

  // Thread count of the plans created next (FFTW's global planner setting). Call with the
  // planner lock held. Initialises FFTW's thread support on first use.
  void fftw_set_planner_threads(size_t nthreads);

  // One-dimensional complex DFT of n points from `in` to `out` (distinct buffers), unscaled:
  // out(k) = sum_j in(j) exp(sign * 2 pi i j k / n), sign = -1 (forward) or +1 (backward).
  // Runs on the calling thread with a plan made by Quolvar::fftw_fixed_planning; `in` is not changed.
  void fft_1d(const std::complex<double> *in, std::complex<double> *out, size_t n, int sign);

  // The same transform of n real samples, half the work: the n / 2 + 1 outputs
  // out(k) = sum_j in(j) exp(-2 pi i j k / n), k = 0 ... n / 2 (the rest are their conjugates);
  // `in` is not changed.
  void fft_r2c_1d(const double *in, std::complex<double> *out, size_t n);
  // Its inverse, unscaled: out(j) = sum_k X(k) exp(+2 pi i j k / n), j = 0 ... n - 1, from the
  // n / 2 + 1 entries of a Hermitian spectrum X. The input is overwritten.
  void fft_c2r_1d(std::complex<double> *in, double *out, size_t n);

  // The smallest length at least n whose only prime factors are 2, 3 and 5: FFTW's transforms
  // of such lengths take n log n time, where a length with a large prime factor takes many times
  // longer (a zero-padded convolution may choose its length).
  size_t fft_fast_length(size_t n);
}
