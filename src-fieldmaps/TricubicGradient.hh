// The gradient of a tricubic B-spline mesh (TMesh3d_CINT) in one pass over the 4 x 4 x 4 nodes
// around the point: value and derivative weights of each axis are formed once, and the three
// derivatives are reduced together, the last index first. Same interpolant as the mesh's
// deriv_x, deriv_y and deriv_z (clamped B-spline, polynomials on axes of fewer than four
// nodes), at about a third of their cost. Per node unit; zero outside the mesh. Points on the
// inner piece of every axis take a loop of fixed counts (the same sums in the same order).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "StaticMapGrid3d.hh"
#include "StaticVector.hh"
#include "TMesh3d.hh"

namespace StaticMaps {
  // Value (order 0) and first-derivative (order 1) weights of one axis over the union of the
  // nodes either of them reads (at most four), the divisors folded in.
  struct AxisWeights {
    size_t first = 0;
    int count = 0;
    double v[4] = {0.0, 0.0, 0.0, 0.0};
    double d[4] = {0.0, 0.0, 0.0, 0.0};

    AxisWeights(double u, size_t N)
    {
      const CubicAxis a0(u, N, 0), a1(u, N, 1);
      size_t lo = a0.first, hi = a0.first + size_t(a0.count);
      if (a1.count > 0)
        lo = std::min(lo, a1.first), hi = std::max(hi, a1.first + size_t(a1.count));
      first = lo;
      count = int(hi - lo);
      for (int c = 0; c < a0.count; ++c)
        v[a0.first - lo + size_t(c)] = a0.w[c] / a0.divisor;
      for (int c = 0; c < a1.count; ++c)
        d[a1.first - lo + size_t(c)] = a1.w[c] / a1.divisor;
    }
  };

  // Four doubles side by side, one vector register (two of two doubles where the machine has no
  // wider ones); each lane takes the very operations of a scalar. (No function takes or returns
  // lanes: their passing convention differs between the instruction sets a column loop is
  // compiled for.)
  typedef double lanes4 __attribute__((vector_size(4 * sizeof(double))));

  // The inner piece of an axis, which nearly every point of a mesh of four or more nodes per
  // axis reads: nodes first ... first + 3 around 1 <= u < N - 2, with the value and derivative
  // weights AxisWeights forms there (same operations, same bits; the four divisions of a set in
  // one vector). False on the end pieces, at the last node and on axes of fewer than four
  // nodes, which take AxisWeights. u is inside.
  [[gnu::always_inline]] inline bool inner_axis(double u, size_t N, size_t &first, double *v, double *d)
  {
    namespace cw = cubic_bspline_weights;
    const size_t h = size_t(u);
    if (h == 0 || h + 2 >= N)
      return false;
    const double t = u - double(h);
    double w[4];
    lanes4 l;
    cw::inner(t, w);
    std::memcpy(&l, w, sizeof l);
    l /= cw::value_divisor;
    std::memcpy(v, &l, sizeof l);
    cw::deriv_inner(t, w);
    std::memcpy(&l, w, sizeof l);
    l /= cw::deriv_divisor;
    std::memcpy(d, &l, sizeof l);
    first = h - 1;
    return true;
  }

  // The gradient over the 4 x 4 x 4 nodes from (i, j, k) with the weights of inner_axis: the loop
  // of tricubic_gradient with every count four, the same sums in the same order.
  template <typename T>
  [[gnu::always_inline]] inline void tricubic_gradient_inner(const T *data, size_t ny, size_t nz, size_t i, size_t j, size_t k,
                                      const double *xv, const double *xd, const double *yv, const double *yd,
                                      const double *zv, const double *zd, T &gx, T &gy, T &gz)
  {
    gx = gy = gz = T{};
    for (size_t a = 0; a < 4; ++a) {
      T vv{}, dv{}, vd{};
      for (size_t b = 0; b < 4; ++b) {
        const T *row = data + nz * ((j + b) + ny * (i + a)) + k;
        T rv{}, rd{};
        for (size_t c = 0; c < 4; ++c) {
          rv += row[c] * zv[c];
          rd += row[c] * zd[c];
        }
        vv += rv * yv[b];
        dv += rv * yd[b];
        vd += rd * yv[b];
      }
      gx += vv * xd[a];
      gy += dv * xv[a];
      gz += vd * xv[a];
    }
  }

  // Four potentials per node: the same sums with the four components side by side in lanes.

  template <>
  [[gnu::always_inline]] inline void tricubic_gradient_inner(const StaticVector<4> *data, size_t ny, size_t nz, size_t i, size_t j, size_t k,
                                      const double *xv, const double *xd, const double *yv, const double *yd,
                                      const double *zv, const double *zd, StaticVector<4> &gx, StaticVector<4> &gy,
                                      StaticVector<4> &gz)
  {
    lanes4 sx{}, sy{}, sz{};
    for (size_t a = 0; a < 4; ++a) {
      lanes4 vv{}, dv{}, vd{};
      for (size_t b = 0; b < 4; ++b) {
        const StaticVector<4> *row = data + nz * ((j + b) + ny * (i + a)) + k;
        lanes4 r0, r1, r2, r3;
        std::memcpy(&r0, row[0].data(), sizeof r0), std::memcpy(&r1, row[1].data(), sizeof r1);
        std::memcpy(&r2, row[2].data(), sizeof r2), std::memcpy(&r3, row[3].data(), sizeof r3);
        lanes4 rv{}, rd{};
        rv += r0 * zv[0], rd += r0 * zd[0];
        rv += r1 * zv[1], rd += r1 * zd[1];
        rv += r2 * zv[2], rd += r2 * zd[2];
        rv += r3 * zv[3], rd += r3 * zd[3];
        vv += rv * yv[b];
        dv += rv * yd[b];
        vd += rd * yv[b];
      }
      sx += vv * xd[a];
      sy += dv * xv[a];
      sz += vd * xv[a];
    }
    std::memcpy(gx.data(), &sx, sizeof sx), std::memcpy(gy.data(), &sy, sizeof sy);
    std::memcpy(gz.data(), &sz, sizeof sz);
  }

  // (d/di, d/dj, d/dk) of the interpolant at node coordinates (x, y, z).
  template <typename T, typename Alloc>
  void tricubic_gradient(const TMesh3d<T, Alloc> &m, double x, double y, double z, T &gx, T &gy, T &gz)
  {
    gx = gy = gz = T{};
    if (!mesh_axis_inside(x, m.nx) || !mesh_axis_inside(y, m.ny) || !mesh_axis_inside(z, m.nz))
      return;
    {
      size_t i, j, k;
      double xv[4], xd[4], yv[4], yd[4], zv[4], zd[4];
      if (inner_axis(x, m.nx, i, xv, xd) && inner_axis(y, m.ny, j, yv, yd) && inner_axis(z, m.nz, k, zv, zd)) {
        tricubic_gradient_inner(m.data.data(), m.ny, m.nz, i, j, k, xv, xd, yv, yd, zv, zd, gx, gy, gz);
        return;
      }
    }
    const AxisWeights ax(x, m.nx), ay(y, m.ny), az(z, m.nz);
    const T *data = m.data.data();
    for (int a = 0; a < ax.count; ++a) {
      T vv{}, dv{}, vd{};  // (value y, value z), (derivative y, value z), (value y, derivative z)
      for (int b = 0; b < ay.count; ++b) {
        const T *row = data + m.nz * ((ay.first + size_t(b)) + m.ny * (ax.first + size_t(a))) + az.first;
        T zv{}, zd{};
        for (int c = 0; c < az.count; ++c) {
          zv += row[c] * az.v[c];
          zd += row[c] * az.d[c];
        }
        vv += zv * ay.v[b];
        dv += zv * ay.d[b];
        vd += zd * ay.v[b];
      }
      gx += vv * ax.d[a];
      gy += dv * ax.v[a];
      gz += vd * ax.v[a];
    }
  }

  // The maps' field over columns of points: each point j with on[j] != 0 and finite coordinates
  // x, y, z [mm] (element frame) inside the window and on the inner piece of every axis of the
  // mesh hands its gradient (per node unit) to done(j, gx, gy, gz), which is the gradient the
  // map's get_field forms there; general[j] = 1 marks the other points (faces, last nodes,
  // outside, non-finite, axes of fewer than four nodes), for the point-by-point route. Inline
  // into each map's column loop, so that done inlines too.
  template <typename T, typename Alloc, typename Done>
  [[gnu::always_inline]] inline void inner_gradient_columns(const TMesh3d<T, Alloc> &mesh, const StaticMapGrid3d &grid,
                                                            size_t n,
                                                            const double *__restrict on, const double *__restrict x,
                                                            const double *__restrict y, const double *__restrict z,
                                                            unsigned char *__restrict general, Done &&done)
  {
    const T *data = mesh.data.data();
    const size_t nx = mesh.nx, ny = mesh.ny, nz = mesh.nz;
    const MeshPlacement g = grid.placement;
    const double z0 = grid.z0, z1 = grid.z1;
    for (size_t j = 0; j < n; ++j) {
      general[j] = 0;
      if (on[j] == 0.0)
        continue;
      general[j] = 1;
      if (!finite_point(x[j], y[j], z[j]) || !inside_window(z[j], z0, z1))
        continue;
      // the node coordinates as StaticMapGrid3d::to_nodes forms them, three quotients in one vector
      const lanes4 q =
        lanes4{x[j] - g.x0, y[j] - g.y0, std::min(z0 + z[j], z1), 1.0} / lanes4{g.hx, g.hy, g.hz, 1.0};
      const double u = q[0], v = q[1], w = q[2];
      if (!mesh_axis_inside(u, nx) || !mesh_axis_inside(v, ny) || !mesh_axis_inside(w, nz))
        continue;
      size_t i, jj, k;
      double xv[4], xd[4], yv[4], yd[4], zv[4], zd[4];
      if (!inner_axis(u, nx, i, xv, xd) || !inner_axis(v, ny, jj, yv, yd) || !inner_axis(w, nz, k, zv, zd))
        continue;
      T gx, gy, gz;
      tricubic_gradient_inner(data, ny, nz, i, jj, k, xv, xd, yv, yd, zv, zd, gx, gy, gz);
      done(j, gx, gy, gz);
      general[j] = 0;
    }
  }

  // The maps' get_field_columns: the points go in blocks of 256 to inner(first, m, general),
  // the map's column loop over rows first ... first + m - 1, which marks in general[] the rows
  // it leaves; each of those takes point(j), the map's own get_field at row j.
  template <class Inner, class Point>
  void field_columns_in_blocks(size_t n, double *Ex, double *Ey, double *Ez, double *Bx, double *By, double *Bz,
                               Inner &&inner, Point &&point)
  {
    constexpr size_t chunk = 256;
    unsigned char general[chunk];
    for (size_t first = 0; first < n; first += chunk) {
      const size_t m = std::min(chunk, n - first);
      inner(first, m, general);
      for (size_t j = first; j < first + m; ++j) {
        if (!general[j - first])
          continue;
        const auto field = point(j);
        Ex[j] = field.first[0], Ey[j] = field.first[1], Ez[j] = field.first[2];
        Bx[j] = field.second[0], By[j] = field.second[1], Bz[j] = field.second[2];
      }
    }
  }
}
