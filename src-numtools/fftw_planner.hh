// FFTW's planner (plan creation and destruction) is not thread-safe; executing an existing plan
// is. Every FFTW plan of the library is created and destroyed while fftw_planner_mutex() is held,
// so meshes may be transformed from several threads at once.
#pragma once

#include <complex>
#include <cstddef>
#include <mutex>
#include <string>

namespace Quolvar {
  // The one lock around FFTW's planner, shared by every transform of the library.
  std::mutex &fftw_planner_mutex();

  // Thread count of the plans created next (FFTW's global planner setting). Call with the
  // planner lock held. Initialises FFTW's thread support on first use.
  void fftw_set_planner_threads(size_t nthreads);

  // One-dimensional complex DFT of n points from `in` to `out` (distinct buffers), unscaled:
  // out(k) = sum_j in(j) exp(sign * 2 pi i j k / n), sign = -1 (forward) or +1 (backward).
  // Runs on the calling thread with a plan made by FFTW_ESTIMATE; `in` is not changed.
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

  // FFTW wisdom (the outcome of measured planning) kept across processes in one file, so that a
  // rerun plans at once and picks the same algorithms, hence gives the same bits. The file is
  // $QUOLVAR_FFTW_WISDOM when that variable is set (an empty value turns the cache off), else
  // quolvar/fftw-wisdom in $XDG_CACHE_HOME or ~/.cache. A missing, unreadable or unwritable
  // file only costs planning time.
  std::string fftw_wisdom_file();

  // Reads the wisdom file once per process (later calls do nothing). Call with the planner lock
  // held, after fftw_set_planner_threads (FFTW's thread set-up drops wisdom read before it).
  void fftw_import_wisdom_once();

  // Writes the process's wisdom to the file (through a temporary file and a rename, so readers
  // never see half a file). Call with the planner lock held. Failures are silent.
  void fftw_export_wisdom();
}
