// Control values that make the clamped cubic B-spline of a mesh axis pass through the samples.
//
// The cubic meshes take their samples as the spline's control values, which smooths them: at an
// interior node the curve reads (p(i-1) + 4 p(i) + p(i+1)) / 6 = p + p'' h^2 / 6 + ..., an error of
// second order in the spacing that makes a cubic table no better than a linear one. Replacing the
// samples f by the control values c that solve
//   c(0) = f(0),  (c(i-1) + 4 c(i) + c(i+1)) / 6 = f(i) for 0 < i < N - 1,  c(N-1) = f(N-1)
// gives the interpolating spline, whose value converges as h^4 (its derivatives as h^3, h^2 and h
// for the first, second and third) away from the two ends, where the phantom nodes of the clamp
// make it a natural spline. Lines and constants are their own control values.
//
// The system is solved on each run of finite samples of the axis on its own, so that a sample
// that is not a number (a region without field) stays one and does not spread along the axis;
// runs of fewer than four samples are left as they are (the short axes of the meshes read them
// through the polynomial that passes through their nodes anyway).
#pragma once

#include <cmath>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace cubic_bspline_prefilter {
  template <typename T>
  bool finite(const T &v)
  {
    if constexpr (std::is_arithmetic_v<T>)
      return std::isfinite(v);
    else {
      for (size_t c = 0; c < v.size(); ++c)
        if (!std::isfinite(v[c]))
          return false;
      return true;
    }
  }

  // Samples data[first + k stride], k = 0 ... n - 1, replaced by their control values; work is
  // scratch space of at least n doubles (the elimination factors, reused from line to line).
  template <typename T>
  void run(T *data, size_t n, size_t stride, std::vector<double> &work)
  {
    if (n < 4)
      return;
    auto at = [&](size_t i) -> T & { return data[i * stride]; };
    // Unknowns c(1) ... c(n-2): c(i-1) + 4 c(i) + c(i+1) = 6 f(i), the known ends moved to the
    // right-hand side. Thomas elimination (diagonally dominant, stable); work holds the reduced
    // super-diagonal, the samples are overwritten by the reduced right-hand side.
    if (work.size() < n)
      work.resize(n);
    const size_t last = n - 2;
    for (size_t i = 1; i <= last; ++i) {
      T r = at(i) * 6.0;
      if (i == 1)
        r = r - at(0);
      if (i == last)
        r = r - at(n - 1);
      const double denom = i == 1 ? 4.0 : 4.0 - work[i - 1];
      work[i] = 1.0 / denom;
      at(i) = i == 1 ? r / denom : (r - at(i - 1)) / denom;
    }
    for (size_t i = last - 1; i >= 1; --i)
      at(i) = at(i) - at(i + 1) * work[i];
  }

  // Every maximal run of finite samples of one line, each solved on its own.
  template <typename T>
  void line(T *data, size_t n, size_t stride, std::vector<double> &work)
  {
    size_t i = 0;
    while (i < n) {
      while (i < n && !finite(data[i * stride]))
        ++i;
      size_t j = i;
      while (j < n && finite(data[j * stride]))
        ++j;
      run(data + i * stride, j - i, stride, work);
      i = j;
    }
  }

  // A whole two-dimensional mesh (nx x ny, the last index fastest), axis by axis: the tensor
  // product of the interpolating splines.
  template <typename T>
  void mesh2d(T *data, size_t nx, size_t ny)
  {
    std::vector<double> work;
    for (size_t j = 0; j < ny; ++j)
      line(data + j, nx, ny, work);
    for (size_t i = 0; i < nx; ++i)
      line(data + ny * i, ny, 1, work);
  }
}
