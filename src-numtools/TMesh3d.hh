// Three-dimensional mesh of samples, the last index fastest: sample (i, j, k) at
// k + nz*(j + ny*i), the order of a row-major array [i][j][k]. Coordinates (x, y, z) run along
// (i, j, k) in node units. Plain storage with cloud-in-cell deposit, trilinear form, and the
// tricubic B-spline form with first and second derivatives per node unit.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "SizeCheck.hh"
#include "cubic_bspline.hh"

template <typename T, typename Alloc = std::allocator<T>>
class TMesh3d {
public:
  size_t nx, ny, nz;
  std::vector<T, Alloc> data;  // (i, j, k) at k + nz*(j + ny*i)
  T sink{};                    // absorbs every out-of-range access

  TMesh3d() : TMesh3d(4, 4, 4) {}
  // A size whose node count overflows or exceeds the machine's memory is refused before
  // anything is allocated (Quolvar::size_error, a std::bad_alloc naming the sizes).
  TMesh3d(size_t nx_, size_t ny_, size_t nz_) : nx(nx_), ny(ny_), nz(nz_), data(nodes(nx_, ny_, nz_), T{}) {}
  static size_t nodes(size_t nx_, size_t ny_, size_t nz_)
  {
    return Quolvar::check_size("3-d mesh", "nx", nx_, "ny", ny_, "nz", nz_, sizeof(T));
  }

  T &elem(size_t i, size_t j, size_t k) { return i < nx && j < ny && k < nz ? data[k + nz * (j + ny * i)] : sink; }
  const T &elem(size_t i, size_t j, size_t k) const
  {
    return i < nx && j < ny && k < nz ? data[k + nz * (j + ny * i)] : sink;
  }

  // New sizes; samples keep their linear positions, added ones are zero.
  void resize(size_t nx_, size_t ny_, size_t nz_)
  {
    const size_t n = nodes(nx_, ny_, nz_);
    nx = nx_, ny = ny_, nz = nz_;
    data.resize(n, T{});
  }

  // Cloud-in-cell deposit: each of the eight nodes around (x, y, z) receives v times the
  // product of its three linear weights; the parts add up to v. Outside the mesh on any axis
  // (NaN included) nothing is deposited.
  void add_value(double x, double y, double z, const T &v)
  {
    if (!mesh_axis_inside(x, nx) || !mesh_axis_inside(y, ny) || !mesh_axis_inside(z, nz))
      return;
    const size_t i = size_t(x), j = size_t(y), k = size_t(z);
    const double fx = x - double(i), fy = y - double(j), fz = z - double(k);
    const double gx = 1.0 - fx, gy = 1.0 - fy, gz = 1.0 - fz;
    // A corner beyond the last node has weight 0 (the coordinate sits on that node): skipped.
    const bool bx = i + 1 < nx, by = j + 1 < ny, bz = k + 1 < nz;
    T *p = data.data() + k + nz * (j + ny * i);
    const size_t sx = nz * ny, sy = nz;
    if (bx && by && bz) p[sx + sy + 1] += v * (fx * fy * fz);
    if (bx && by) p[sx + sy] += v * (fx * fy * gz);
    if (bx && bz) p[sx + 1] += v * (fx * gy * fz);
    if (bx) p[sx] += v * (fx * gy * gz);
    if (by && bz) p[sy + 1] += v * (gx * fy * fz);
    if (by) p[sy] += v * (gx * fy * gz);
    if (bz) p[1] += v * (gx * gy * fz);
    p[0] += v * (gx * gy * gz);
  }
};

template <typename T, typename Alloc = std::allocator<T>>
class TMesh3d_LINT : public TMesh3d<T, Alloc> {
public:
  using TMesh3d<T, Alloc>::TMesh3d;
  TMesh3d_LINT() = default;
  TMesh3d_LINT(const TMesh3d<T, Alloc> &m) : TMesh3d<T, Alloc>(m) {}
  TMesh3d_LINT(TMesh3d<T, Alloc> &&m) : TMesh3d<T, Alloc>(std::move(m)) {}

  // Trilinear, blending along x, then y, then z; an axis whose coordinate is its last node
  // contributes that node alone (no sample beyond it is read).
  T operator()(double x, double y, double z) const
  {
    const size_t nx = this->nx, ny = this->ny, nz = this->nz;
    if (!mesh_axis_inside(x, nx) || !mesh_axis_inside(y, ny) || !mesh_axis_inside(z, nz))
      return T{};
    const size_t i = size_t(x), j = size_t(y), k = size_t(z);
    const double fx = x - double(i), fy = y - double(j), fz = z - double(k);
    const bool bx = i + 1 < nx, by = j + 1 < ny, bz = k + 1 < nz;
    const T *d = this->data.data();
    auto X = [&](size_t b, size_t c) -> T {
      const size_t at = c + nz * (b + ny * i);
      return bx ? d[at] * (1.0 - fx) + d[at + nz * ny] * fx : d[at];
    };
    auto Y = [&](size_t c) -> T { return by ? X(j, c) * (1.0 - fy) + X(j + 1, c) * fy : X(j, c); };
    return bz ? Y(k) * (1.0 - fz) + Y(k + 1) * fz : Y(k);
  }
};

// Tricubic clamped B-spline (the samples are the control points). The axes are reduced the
// last index first, each by the rule of CubicAxis; a derivative uses the derivative weights on
// its own axes and the value weights on the others, so it is the exact derivative of the
// interpolated value. One evaluation reads at most 4 x 4 x 4 samples and allocates nothing.
template <typename T, typename Alloc = std::allocator<T>>
class TMesh3d_CINT : public TMesh3d<T, Alloc> {
  // Derivative orders along x, y, z.
  T eval(double x, double y, double z, int ox, int oy, int oz) const
  {
    const size_t nx = this->nx, ny = this->ny, nz = this->nz;
    if (!mesh_axis_inside(x, nx) || !mesh_axis_inside(y, ny) || !mesh_axis_inside(z, nz))
      return T{};
    const CubicAxis ax(x, nx, ox), ay(y, ny, oy), az(z, nz, oz);
    const T *d = this->data.data();
    return ax.template combine<T>([&](size_t i) {
      return ay.template combine<T>([&](size_t j) {
        const T *row = d + nz * (j + ny * i);
        return az.template combine<T>([row](size_t k) -> const T & { return row[k]; });
      });
    });
  }

public:
  using TMesh3d<T, Alloc>::TMesh3d;
  TMesh3d_CINT() = default;
  TMesh3d_CINT(const TMesh3d<T, Alloc> &m) : TMesh3d<T, Alloc>(m) {}
  TMesh3d_CINT(TMesh3d<T, Alloc> &&m) : TMesh3d<T, Alloc>(std::move(m)) {}

  T operator()(double x, double y, double z) const { return eval(x, y, z, 0, 0, 0); }

  T deriv_x(double x, double y, double z) const { return eval(x, y, z, 1, 0, 0); }
  T deriv_y(double x, double y, double z) const { return eval(x, y, z, 0, 1, 0); }
  T deriv_z(double x, double y, double z) const { return eval(x, y, z, 0, 0, 1); }

  T deriv2_x2(double x, double y, double z) const { return eval(x, y, z, 2, 0, 0); }
  T deriv2_y2(double x, double y, double z) const { return eval(x, y, z, 0, 2, 0); }
  T deriv2_z2(double x, double y, double z) const { return eval(x, y, z, 0, 0, 2); }
  T deriv2_xy(double x, double y, double z) const { return eval(x, y, z, 1, 1, 0); }
  T deriv2_xz(double x, double y, double z) const { return eval(x, y, z, 1, 0, 1); }
  T deriv2_yz(double x, double y, double z) const { return eval(x, y, z, 0, 1, 1); }
};
