// The parallel row copy between a strided array buffer (NumPy's data, addressed through its
// byte strides) and a row-major MatrixNd. Phase spaces of millions of particles cross the
// Python interface this way, so the rows are split into contiguous chunks on the worker pool.
//
// The copy runs through parallel_for with Quolvar::number_of_threads: it holds the global
// parallel-loop mutex for its whole duration (never overlapping another loop), cuts N rows
// into min(N, max(1, threads)) chunks [i*N/n, (i+1)*N/n), and runs a single chunk on the
// calling thread. A thread count of 0 therefore still copies every row (one chunk). A copy
// started from inside a loop body, or under a SerialScope, runs its chunks inline. The tasks
// touch only the two buffers, never Python objects; nothing is allocated inside them.
#pragma once

#include <cstddef>
#include <cstring>

#include "MatrixNd.hh"
#include "Quolvar.hh"
#include "parallel_for.hh"

namespace QuolvarPython {

  // A strided view of an array buffer holding rows x cols doubles; element (i, j) lies at
  // data + i*row_stride + j*col_stride (strides in bytes, as NumPy gives them; a 1-d array
  // seen as one row has row_stride 0).
  struct StridedBuffer {
    char *data;
    std::ptrdiff_t row_stride;  // [bytes]
    std::ptrdiff_t col_stride;  // [bytes]
  };

  // Runs copy(lo, hi) over the row range [0, rows) in parallel chunks; nothing for no rows.
  template <typename F>
  inline void parallel_rows(size_t rows, F &&copy)
  {
    if (rows == 0)
      return;
    parallel_for(Quolvar::number_of_threads, size_t(0), rows,
                 [&copy](size_t, size_t lo, size_t hi) { copy(lo, hi); });
  }

  // Copies rows [lo, hi) of a strided buffer into the row-major matrix M (cols columns).
  inline void copy_rows_from_buffer(MatrixNd &M, const StridedBuffer &src, size_t lo, size_t hi)
  {
    const size_t cols = size_t(M.cols());
    double *dst = M.data();
    const bool contiguous_rows = src.col_stride == std::ptrdiff_t(sizeof(double));
    if (contiguous_rows && src.row_stride == std::ptrdiff_t(cols * sizeof(double))) {  // C order: one block
      std::memcpy(dst + lo * cols, src.data + std::ptrdiff_t(lo) * src.row_stride, (hi - lo) * cols * sizeof(double));
      return;
    }
    for (size_t i = lo; i < hi; ++i) {
      const char *row = src.data + std::ptrdiff_t(i) * src.row_stride;
      double *out = dst + i * cols;
      if (contiguous_rows) {
        std::memcpy(out, row, cols * sizeof(double));
      } else {
        for (size_t j = 0; j < cols; ++j)
          std::memcpy(out + j, row + std::ptrdiff_t(j) * src.col_stride, sizeof(double));
      }
    }
  }

  // Copies rows [lo, hi) of the row-major matrix M into a strided buffer.
  inline void copy_rows_to_buffer(const MatrixNd &M, const StridedBuffer &dst, size_t lo, size_t hi)
  {
    const size_t cols = size_t(M.cols());
    const double *src = M.data();
    const bool contiguous_rows = dst.col_stride == std::ptrdiff_t(sizeof(double));
    if (contiguous_rows && dst.row_stride == std::ptrdiff_t(cols * sizeof(double))) {  // C order: one block
      std::memcpy(dst.data + std::ptrdiff_t(lo) * dst.row_stride, src + lo * cols, (hi - lo) * cols * sizeof(double));
      return;
    }
    for (size_t i = lo; i < hi; ++i) {
      char *row = dst.data + std::ptrdiff_t(i) * dst.row_stride;
      const double *in = src + i * cols;
      if (contiguous_rows) {
        std::memcpy(row, in, cols * sizeof(double));
      } else {
        for (size_t j = 0; j < cols; ++j)
          std::memcpy(row + std::ptrdiff_t(j) * dst.col_stride, in + j, sizeof(double));
      }
    }
  }

  // The whole matrix M (already sized rows x cols) filled from a strided buffer, in parallel.
  inline void parallel_copy_from_buffer(MatrixNd &M, const StridedBuffer &src)
  {
    if (M.cols() == 0)
      return;
    parallel_rows(size_t(M.rows()), [&](size_t lo, size_t hi) { copy_rows_from_buffer(M, src, lo, hi); });
  }

  // The whole matrix M written into a strided buffer of the same shape, in parallel.
  inline void parallel_copy_to_buffer(const MatrixNd &M, const StridedBuffer &dst)
  {
    if (M.cols() == 0)
      return;
    parallel_rows(size_t(M.rows()), [&](size_t lo, size_t hi) { copy_rows_to_buffer(M, dst, lo, hi); });
  }

  // Copies a list of matrices of one shape (r x c each) into a contiguous (m, r, c) buffer,
  // whole matrices per chunk: element [k][i][j] = matrix k, row i, column j.
  template <typename Table>
  inline void parallel_copy_table(const Table &table, size_t m, double *out, size_t r, size_t c)
  {
    const size_t block = r * c;
    if (block == 0)
      return;
    parallel_rows(m, [&](size_t lo, size_t hi) {
      for (size_t k = lo; k < hi; ++k)
        std::memcpy(out + k * block, table[k].data(), block * sizeof(double));
    });
  }
}
