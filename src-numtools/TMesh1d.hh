// One-dimensional mesh of samples addressed by node index, and its linear and cubic B-spline
// interpolating forms. A mesh knows no spacing or origin: callers convert a position to node
// units, (X - X0)/h, and divide an n-th derivative by h^n. Coordinates outside [0, n - 1]
// (NaN included) read as zero and take no deposit.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <memory>
#include <utility>
#include <type_traits>
#include <vector>

#include "cubic_bspline.hh"
#include "fftw_planner.hh"

template <typename T, typename Alloc = std::allocator<T>>
class TMesh1d {
public:
  size_t n;                 // number of samples
  std::vector<T, Alloc> data;  // sample i at position i
  // Work buffers of the Fourier transforms; fft_out holds the last result.
  mutable std::vector<std::complex<double>> fft_in;
  mutable std::vector<std::complex<double>> fft_out;
  T sink{};                 // absorbs every out-of-range access

  TMesh1d() : TMesh1d(4) {}
  explicit TMesh1d(size_t n_) : n(n_), data(n_, T{}) {}

  T &elem(size_t i) { return i < n ? data[i] : sink; }
  const T &elem(size_t i) const { return i < n ? data[i] : sink; }

  // n zero samples, reusing the storage; the transform buffers are left as they are.
  void resize(size_t n_)
  {
    n = n_;
    data.assign(n_, T{});
  }

  // Cloud-in-cell deposit of v at node coordinate x: the two nodes around x receive v in
  // proportion to their nearness; outside [0, n - 1] nothing is deposited.
  void add_value(double x, const T &v)
  {
    if (!mesh_axis_inside(x, n))
      return;
    if (x == double(n) - 1.0) {
      data[n - 1] += v;
      return;
    }
    const size_t i = size_t(x);
    const double fx = x - double(i);
    data[i + 1] += v * fx;
    data[i] += v * (1.0 - fx);
  }

  // Forward DFT X(k) = sum_j x(j) exp(-2 pi i j k / n) of the samples, zero-padded to n points
  // (n = 0: the mesh's own length), unscaled. For n below the number of samples the samples
  // wrap modulo n (sample j adds to point j mod n): the exact DFT of the sequence at n
  // frequencies. The result stays valid until the next transform of this mesh.
  const std::vector<std::complex<double>> &fft(size_t npoints = 0) const
    requires(std::is_same_v<T, double> || std::is_same_v<T, std::complex<double>>)
  {
    if (npoints == 0)
      npoints = n;
    fft_in.assign(npoints, std::complex<double>(0.0, 0.0));
    for (size_t j = 0; j < n; ++j)
      fft_in[j < npoints ? j : j % npoints] += std::complex<double>(data[j]);
    fft_out.assign(npoints, std::complex<double>(0.0, 0.0));
    Quolvar::fft_1d(fft_in.data(), fft_out.data(), npoints, -1);
    return fft_out;
  }

  // Backward DFT of the stored samples scaled by 1/n: x(j) = (1/n) sum_k X(k) exp(+2 pi i j k / n).
  const std::vector<std::complex<double>> &ifft() const
    requires(std::is_same_v<T, std::complex<double>>)
  {
    fft_out.assign(n, std::complex<double>(0.0, 0.0));
    if (n == 0)
      return fft_out;
    Quolvar::fft_1d(data.data(), fft_out.data(), n, +1);
    const double scale = 1.0 / double(n);
    for (auto &c : fft_out)
      c *= scale;
    return fft_out;
  }
};

// Linear interpolation between neighbouring samples.
template <typename T, typename Alloc = std::allocator<T>>
class TMesh1d_LINT : public TMesh1d<T, Alloc> {
public:
  using TMesh1d<T, Alloc>::TMesh1d;
  TMesh1d_LINT() = default;
  TMesh1d_LINT(const TMesh1d<T, Alloc> &m) : TMesh1d<T, Alloc>(m) {}
  TMesh1d_LINT(TMesh1d<T, Alloc> &&m) : TMesh1d<T, Alloc>(std::move(m)) {}

  T operator()(double x) const
  {
    const size_t n = this->n;
    if (!mesh_axis_inside(x, n))
      return T{};
    const size_t i = size_t(x);
    if (i + 1 < n) {
      const double fx = x - double(i);
      return this->data[i] * (1.0 - fx) + this->data[i + 1] * fx;
    }
    return this->data[n - 1];
  }
  // Slope of the interval [i, i + 1) holding x; at the last node the slope of the last interval.
  T deriv(double x) const
  {
    const size_t n = this->n;
    if (!mesh_axis_inside(x, n) || n < 2)
      return T{};
    const size_t i = size_t(x);
    if (i + 1 < n)
      return this->data[i + 1] - this->data[i];
    return this->data[n - 1] - this->data[n - 2];
  }
  T deriv2(double) const { return T{}; }
  T deriv3(double) const { return T{}; }
};

// Clamped uniform cubic B-spline over the samples; meshes of three, two and one samples use
// the parabola, the line and the constant through their samples.
template <typename T, typename Alloc = std::allocator<T>>
class TMesh1d_CINT : public TMesh1d<T, Alloc> {
  T eval(double x, int order) const
  {
    if (!mesh_axis_inside(x, this->n))
      return T{};
    const CubicAxis axis(x, this->n, order);
    return axis.template combine<T>([this](size_t m) -> const T & { return this->data[m]; });
  }

public:
  using TMesh1d<T, Alloc>::TMesh1d;
  TMesh1d_CINT() = default;
  TMesh1d_CINT(const TMesh1d<T, Alloc> &m) : TMesh1d<T, Alloc>(m) {}
  TMesh1d_CINT(TMesh1d<T, Alloc> &&m) : TMesh1d<T, Alloc>(std::move(m)) {}

  T operator()(double x) const { return eval(x, 0); }
  T deriv(double x) const { return eval(x, 1); }
  T deriv2(double x) const { return eval(x, 2); }
  T deriv3(double x) const { return eval(x, 3); }
};
