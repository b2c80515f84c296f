// The gradient of a tricubic B-spline mesh (TMesh3d_CINT) in one pass over the 4 x 4 x 4 nodes
// around the point: value and derivative weights of each axis are formed once, and the three
// derivatives are reduced together, the last index first. Same interpolant as the mesh's
// deriv_x, deriv_y and deriv_z (clamped B-spline, polynomials on axes of fewer than four
// nodes), at about a third of their cost. Per node unit; zero outside the mesh.
#pragma once

#include <algorithm>
#include <cstddef>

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

  // (d/di, d/dj, d/dk) of the interpolant at node coordinates (x, y, z).
  template <typename T, typename Alloc>
  void tricubic_gradient(const TMesh3d<T, Alloc> &m, double x, double y, double z, T &gx, T &gy, T &gz)
  {
    gx = gy = gz = T{};
    if (!mesh_axis_inside(x, m.nx) || !mesh_axis_inside(y, m.ny) || !mesh_axis_inside(z, m.nz))
      return;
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
}
