// Two-dimensional mesh of samples, the last index fastest: sample (i, j) at j + ny*i. The first
// coordinate runs along i, the second along j, both in node units. Linear and cubic B-spline
// forms; no deposit.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "SizeCheck.hh"
#include "cubic_bspline.hh"

template <typename T, typename Alloc = std::allocator<T>>
class TMesh2d {
public:
  size_t nx, ny;
  std::vector<T, Alloc> data;  // (i, j) at j + ny*i
  T sink{};                    // absorbs every out-of-range access

  TMesh2d() : TMesh2d(4, 4) {}
  // A size whose node count overflows or exceeds the machine's memory is refused before
  // anything is allocated (Quolvar::size_error, a std::bad_alloc naming the sizes).
  TMesh2d(size_t nx_, size_t ny_) : nx(nx_), ny(ny_), data(nodes(nx_, ny_), T{}) {}
  static size_t nodes(size_t nx_, size_t ny_)
  {
    Quolvar::check_size("2-d mesh", "nx", nx_, "ny", ny_, sizeof(T));
    return nx_ * ny_;
  }

  T &elem(size_t i, size_t j) { return i < nx && j < ny ? data[j + ny * i] : sink; }
  const T &elem(size_t i, size_t j) const { return i < nx && j < ny ? data[j + ny * i] : sink; }
};

template <typename T, typename Alloc = std::allocator<T>>
class TMesh2d_LINT : public TMesh2d<T, Alloc> {
public:
  using TMesh2d<T, Alloc>::TMesh2d;
  TMesh2d_LINT() = default;
  TMesh2d_LINT(const TMesh2d<T, Alloc> &m) : TMesh2d<T, Alloc>(m) {}
  TMesh2d_LINT(TMesh2d<T, Alloc> &&m) : TMesh2d<T, Alloc>(std::move(m)) {}

  // Bilinear; along an axis whose coordinate is its last node that node alone contributes.
  T operator()(double x, double y) const
  {
    const size_t nx = this->nx, ny = this->ny;
    if (!mesh_axis_inside(x, nx) || !mesh_axis_inside(y, ny))
      return T{};
    const size_t i = size_t(x), j = size_t(y);
    const double fx = x - double(i), fy = y - double(j);
    const bool bx = i + 1 < nx;
    auto p = [this, ny](size_t a, size_t b) -> const T & { return this->data[b + ny * a]; };
    const T a0 = bx ? p(i, j) * (1.0 - fx) + p(i + 1, j) * fx : p(i, j);
    if (j + 1 < ny) {
      const T a1 = bx ? p(i, j + 1) * (1.0 - fx) + p(i + 1, j + 1) * fx : p(i, j + 1);
      return a0 * (1.0 - fy) + a1 * fy;
    }
    return a0;
  }
};

// Tensor-product clamped cubic B-spline; the second axis is reduced first.
template <typename T, typename Alloc = std::allocator<T>>
class TMesh2d_CINT : public TMesh2d<T, Alloc> {
public:
  using TMesh2d<T, Alloc>::TMesh2d;
  TMesh2d_CINT() = default;
  TMesh2d_CINT(const TMesh2d<T, Alloc> &m) : TMesh2d<T, Alloc>(m) {}
  TMesh2d_CINT(TMesh2d<T, Alloc> &&m) : TMesh2d<T, Alloc>(std::move(m)) {}

  T operator()(double x, double y) const
  {
    const size_t nx = this->nx, ny = this->ny;
    if (!mesh_axis_inside(x, nx) || !mesh_axis_inside(y, ny))
      return T{};
    const CubicAxis ax(x, nx, 0), ay(y, ny, 0);
    return ax.template combine<T>([&](size_t i) {
      const T *row = this->data.data() + ny * i;
      return ay.template combine<T>([row](size_t j) -> const T & { return row[j]; });
    });
  }
};
