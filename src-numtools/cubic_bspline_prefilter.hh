// Control values that make the clamped cubic B-spline of a mesh pass through its samples.
//
// The cubic meshes read their values as the control points of a uniform cubic B-spline clamped
// by the phantom points 2 p0 - p1 and 2 p(n-1) - p(n-2): the curve passes through the end values
// but gives (p(i-1) + 4 p(i) + p(i+1)) / 6 = p + p'' h^2 / 6 + ... at an interior node, an error
// of second order in the spacing that leaves a cubic table no better than a linear one. Solving
//   c0 = f0,  c(i-1) + 4 c(i) + c(i+1) = 6 f(i)  (0 < i < n-1),  c(n-1) = f(n-1)
// along every axis gives the control values whose spline passes through every sample: the
// natural cubic spline interpolant, fourth-order accurate away from the ends (its second
// derivative vanishes at the end nodes, so within a few nodes of an end where f'' does not the
// error is of second order and falls off by 2 - sqrt(3) = 0.27 per node). Lines and constants
// are their own control values.
//
// Samples that are not finite (the markers of a wall or of a region without field, an
// overflowing evanescent mode) split a line into runs that are solved one by one, so that they
// stay as they are and do not spread along the line. Axes of three nodes or fewer are already
// read through their samples (the parabola, the line, the constant) and are left unchanged.
// Values are numbers, complex numbers, fixed-size vectors of them, or any type with + and a
// product by a number (taken as finite).
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

#include "Quolvar.hh"
#include "StaticVector.hh"
#include "TMesh1d.hh"
#include "TMesh2d.hh"
#include "TMesh3d.hh"
#include "parallel_for.hh"

namespace cubic_bspline_prefilter {
  template <class T>
  bool finite(const T &)
  {
    return true;
  }
  inline bool finite(double v) { return std::isfinite(v); }
  inline bool finite(const std::complex<double> &v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }
  template <size_t N, class T>
  bool finite(const StaticVector<N, T> &v)
  {
    for (size_t i = 0; i < N; ++i)
      if (!finite(v[i]))
        return false;
    return true;
  }

  // Solves the run [a, b] of a line reached through at(i) in place (Thomas algorithm on the
  // constant, diagonally dominant tridiagonal system); w holds the eliminated upper diagonal, d
  // the eliminated right-hand side.
  template <class T, class AT>
  void solve_run(size_t a, size_t b, AT &&at, std::vector<T> &d, std::vector<double> &w)
  {
    if (b < a + 2)  // one or two samples: the curve through them is the samples
      return;
    const size_t m = b - a - 1;  // interior unknowns
    d.resize(m);
    w.resize(m);
    for (size_t k = 0; k < m; ++k)
      d[k] = at(a + 1 + k) * 6.0;
    d[0] = d[0] + at(a) * -1.0;
    d[m - 1] = d[m - 1] + at(b) * -1.0;
    w[0] = 0.25;
    d[0] = d[0] * 0.25;
    for (size_t k = 1; k < m; ++k) {
      const double pivot = 1.0 / (4.0 - w[k - 1]);
      w[k] = pivot;
      d[k] = (d[k] + d[k - 1] * -1.0) * pivot;
    }
    for (size_t k = m - 1; k-- > 0;)
      d[k] = d[k] + d[k + 1] * -w[k];
    for (size_t k = 0; k < m; ++k)
      at(a + 1 + k) = d[k];
  }

  // One line of n samples reached through at(i), run by run of finite samples.
  template <class T, class AT>
  void solve_line(size_t n, AT &&at, std::vector<T> &d, std::vector<double> &w)
  {
    if (n < 4)
      return;
    size_t i = 0;
    while (i < n) {
      while (i < n && !finite(at(i)))
        ++i;
      size_t j = i;
      while (j + 1 < n && finite(at(j + 1)))
        ++j;
      if (i < n)
        solve_run<T>(i, j, at, d, w);
      i = j + 1;
    }
  }

  // The interpolating control values of the samples of a 1-, 2- or 3-d mesh, in place.
  template <class T, class A>
  void make_interpolating(TMesh1d<T, A> &m)
  {
    std::vector<T> d;
    std::vector<double> w;
    solve_line<T>(m.n, [&m](size_t i) -> T & { return m.data[i]; }, d, w);
  }

  // Control values `out` of the spline through the samples of `m` that runs on for `pad` nodes
  // beyond each end through the cubic of the four end samples (Newton's forward differences):
  // its natural end condition (f'' = 0) then acts `pad` nodes out and reaches the samples
  // weakened by (2 - sqrt(3))^pad, so that the spline's f'' and f''' are those of the samples'
  // function up to their ends (a field that does not vanish at the end of a map would otherwise
  // get an f''' of order f'' / h in its end intervals). Returns the node of `out` that holds
  // sample 0: pad, or 0 for fewer than four samples (then `out` is make_interpolating's).
  constexpr size_t extension_nodes = 12;  // the end condition reaches the samples as (2 - sqrt(3))^12 = 1.4e-7
  template <class T, class A>
  size_t make_extended_interpolating(const TMesh1d<T, A> &m, TMesh1d<T, A> &out, size_t pad = extension_nodes)
  {
    const size_t N = m.n;
    out = m;
    if (N < 4) {
      make_interpolating(out);
      return 0;
    }
    out = TMesh1d<T, A>(N + 2 * pad);
    const auto &d = m.data;
    const auto extrapolate = [](const T &f0, const T &f1, const T &f2, const T &f3, double x) {
      const T d1 = f1 - f0, d2 = f2 - f1 * 2.0 + f0, d3 = f3 - f2 * 3.0 + f1 * 3.0 - f0;
      return f0 + d1 * x + d2 * (x * (x - 1.0) / 2.0) + d3 * (x * (x - 1.0) * (x - 2.0) / 6.0);
    };
    for (size_t i = 0; i < N; ++i)
      out.data[pad + i] = d[i];
    for (size_t j = 1; j <= pad; ++j) {
      out.data[pad - j] = extrapolate(d[0], d[1], d[2], d[3], -double(j));
      out.data[pad + N - 1 + j] = extrapolate(d[N - 1], d[N - 2], d[N - 3], d[N - 4], -double(j));
    }
    make_interpolating(out);
    return pad;
  }

  template <class T, class A>
  void make_interpolating(TMesh2d<T, A> &m)
  {
    std::vector<T> d;
    std::vector<double> w;
    for (size_t i = 0; i < m.nx; ++i)
      solve_line<T>(m.ny, [&m, i](size_t j) -> T & { return m.data[j + m.ny * i]; }, d, w);
    for (size_t j = 0; j < m.ny; ++j)
      solve_line<T>(m.nx, [&m, j](size_t i) -> T & { return m.data[j + m.ny * i]; }, d, w);
  }

  template <class T, class A>
  void make_interpolating(TMesh3d<T, A> &m)
  {
    const size_t nx = m.nx, ny = m.ny, nz = m.nz;
    auto at = [&m, ny, nz](size_t i, size_t j, size_t k) -> T & { return m.data[k + nz * (j + ny * i)]; };
    // Every line is solved on its own: the passes run over the worker threads, each chunk with
    // its own scratch, and give the same values whatever the number of threads.
    parallel_for(Quolvar::number_of_threads, size_t(0), nx, [&](size_t, size_t lo, size_t hi) {
      std::vector<T> d;
      std::vector<double> w;
      for (size_t i = lo; i < hi; ++i) {
        for (size_t j = 0; j < ny; ++j)
          solve_line<T>(nz, [&](size_t k) -> T & { return at(i, j, k); }, d, w);
        for (size_t k = 0; k < nz; ++k)
          solve_line<T>(ny, [&](size_t j) -> T & { return at(i, j, k); }, d, w);
      }
    });
    parallel_for(Quolvar::number_of_threads, size_t(0), ny, [&](size_t, size_t lo, size_t hi) {
      std::vector<T> d;
      std::vector<double> w;
      for (size_t j = lo; j < hi; ++j)
        for (size_t k = 0; k < nz; ++k)
          solve_line<T>(nx, [&](size_t i) -> T & { return at(i, j, k); }, d, w);
    });
  }
}
