#include "SpaceCharge_PIC_kernels.hh"

#include <atomic>
#include <cstring>

#include "cubic_bspline.hh"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

using namespace pic_detail;

namespace {
  // The inner pieces of cubic_bspline_weights at t in [0, 1) of an interval with a node below it
  // and two above (one double, or four lanes of them), with their divisors applied, in the fewest
  // operations: value weights (1-t)^3/6, 2/3 - t^2 + t^3/2, 1/6 + (t + t^2 - t^3)/2, t^3/6;
  // derivative weights per node unit -(1-t)^2/2, 3t^2/2 - 2t, 1/2 + t - 3t^2/2, t^2/2.
  template <typename T>
  inline __attribute__((always_inline)) void inner_weights(T t, T *v, T *d)
  {
    constexpr double sixth = 1.0 / 6.0, two_thirds = 2.0 / 3.0;
    const T s = 1.0 - t, t2 = t * t, t3 = t2 * t, s2 = s * s;
    v[0] = sixth * (s2 * s);
    v[1] = (two_thirds - t2) + 0.5 * t3;
    v[2] = sixth + 0.5 * ((t + t2) - t3);
    v[3] = sixth * t3;
    d[0] = -0.5 * s2;
    d[1] = 1.5 * t2 - 2.0 * t;
    d[2] = (0.5 + t) - 1.5 * t2;
    d[3] = 0.5 * t2;
  }

  // Cubic B-spline weights along one axis for the value (v) and the first derivative per node
  // unit (d), on the common nodes first ... first + count - 1 (see CubicAxis).
  struct SplineAxis {
    size_t first = 0;
    size_t count = 0;
    double v[4] = {0.0, 0.0, 0.0, 0.0};
    double d[4] = {0.0, 0.0, 0.0, 0.0};

    __attribute__((always_inline)) SplineAxis(double u, size_t nodes)
    {
      namespace cw = cubic_bspline_weights;
      const size_t h = size_t(u);
      if (nodes >= 4 && h >= 1 && h + 2 < nodes) {  // an inner interval: the common case
        first = h - 1, count = 4;
        inner_weights(u - double(h), v, d);
        return;
      }
      const CubicAxis value(u, nodes, 0), deriv(u, nodes, 1);
      size_t end = 0;
      first = nodes;
      for (const CubicAxis *a : {&value, &deriv})
        if (a->count > 0) {
          first = std::min(first, a->first);
          end = std::max(end, a->first + size_t(a->count));
        }
      if (end <= first)
        return;
      count = end - first;
      for (int c = 0; c < value.count; ++c)
        v[value.first - first + size_t(c)] = value.w[c] / value.divisor;
      for (int c = 0; c < deriv.count; ++c)
        d[deriv.first - first + size_t(c)] = deriv.w[c] / deriv.divisor;
    }
  };

  // Gradient per node unit of the tricubic B-spline of the samples phi (x planes px apart, y lines
  // py apart, z contiguous): the 64 nodes are summed once for the three components.
  template <size_t Fixed>
  inline void gradient_(const double *phi, size_t px, size_t py, const SplineAxis &X, const SplineAxis &Y,
                        const SplineAxis &Z, double *grad)
  {
    const size_t nx = Fixed ? Fixed : X.count, ny = Fixed ? Fixed : Y.count, nz = Fixed ? Fixed : Z.count;
    double gx = 0.0, gy = 0.0, gz = 0.0;
    for (size_t a = 0; a < nx; ++a) {
      const double *plane = phi + (X.first + a) * px + Z.first;
      double t0 = 0.0, t1 = 0.0, t2 = 0.0;  // sums over y of Y.v s0, Y.d s0, Y.v s1
      for (size_t b = 0; b < ny; ++b) {
        const double *row = plane + (Y.first + b) * py;
        double s0 = 0.0, s1 = 0.0;  // sums over z with the value and derivative weights
        for (size_t c = 0; c < nz; ++c) {
          s0 += Z.v[c] * row[c];
          s1 += Z.d[c] * row[c];
        }
        t0 += Y.v[b] * s0;
        t1 += Y.d[b] * s0;
        t2 += Y.v[b] * s1;
      }
      gx += X.d[a] * t0;
      gy += X.v[a] * t1;
      gz += X.v[a] * t2;
    }
    grad[0] = gx, grad[1] = gy, grad[2] = gz;
  }

  // Four doubles side by side (one AVX register), and two (one SSE2 register): element-wise
  // operations only, so the sums are the same bits whatever instructions the compiler maps them
  // to.
  typedef double lane4 __attribute__((vector_size(4 * sizeof(double))));
  typedef double lane2 __attribute__((vector_size(2 * sizeof(double))));

  // (Filled through a reference: a 32-byte vector is never passed by value, whose ABI differs
  // with and without AVX.)
  inline __attribute__((always_inline)) void load4(lane4 &r, const double *p) { std::memcpy(&r, p, sizeof(r)); }
  inline __attribute__((always_inline)) void store4(double *p, const lane4 &r) { std::memcpy(p, &r, sizeof(r)); }

  // The four z samples of a row as two SSE2 lanes, for processors without AVX: the same
  // element-wise operations as one lane4.
  struct pair2 {
    lane2 lo, hi;
  };
  inline __attribute__((always_inline)) pair2 operator+(const pair2 &a, const pair2 &b)
  {
    return pair2{a.lo + b.lo, a.hi + b.hi};
  }
  inline __attribute__((always_inline)) pair2 operator*(double w, const pair2 &a) { return pair2{w * a.lo, w * a.hi}; }
  inline __attribute__((always_inline)) void load4(pair2 &r, const double *p)
  {
    std::memcpy(&r.lo, p, sizeof(r.lo));
    std::memcpy(&r.hi, p + 2, sizeof(r.hi));
  }
  inline __attribute__((always_inline)) double lane(const pair2 &r, int c) { return c < 2 ? r.lo[c] : r.hi[c - 2]; }
  inline __attribute__((always_inline)) double lane(const lane4 &r, int c) { return r[c]; }

  // A four-term sum of products in the gather's order: pairs first, then their sum (two short
  // dependency chains instead of one long one).
  template <typename T, typename W>
  inline __attribute__((always_inline)) void dot4(T &sum, const W &w0, const T &a0, const W &w1, const T &a1,
                                                  const W &w2, const T &a2, const W &w3, const T &a3)
  {
    sum = (w0 * a0 + w1 * a1) + (w2 * a2 + w3 * a3);
  }

  // The same gradient for a point whose 4 x 4 x 4 nodes all lie in the mesh, from its node
  // (first, first, first) at base, contracted x first: every step is an element-wise operation
  // on the four contiguous z samples of a row (Q: one lane4 or a pair2), and the three components
  // share the x and y sums (188 multiply-adds). xy_sums leaves the sums over x and y of the four z
  // samples, (value, derivative) weights in (x, y): dv for the x component, vd for y, vv for z;
  // z_sum contracts one of them with the z weights (for four points, lane by lane after a
  // transpose: no horizontal sums). Weight a of an axis is at [a * S] of its array (four points
  // side by side: S = 4); they are read once, before the rows, and stay in registers.
  template <size_t S, typename Q>
  inline __attribute__((always_inline)) void xy_sums(const double *base, size_t px, size_t py, const double *Xv,
                                                     const double *Xd, const double *Yv, const double *Yd, Q &dv,
                                                     Q &vd, Q &vv)
  {
    const double xv0 = Xv[0], xv1 = Xv[S], xv2 = Xv[2 * S], xv3 = Xv[3 * S];
    const double xd0 = Xd[0], xd1 = Xd[S], xd2 = Xd[2 * S], xd3 = Xd[3 * S];
    Q xv[4], xd[4];  // per y row: the x sums with the value and the derivative weights
    const double *const p0 = base, *const p1 = base + px, *const p2 = base + 2 * px, *const p3 = base + 3 * px;
    for (size_t b = 0; b < 4; ++b) {
      const size_t row = b * py;
      Q r0, r1, r2, r3;
      load4(r0, p0 + row), load4(r1, p1 + row), load4(r2, p2 + row), load4(r3, p3 + row);
      dot4(xv[b], xv0, r0, xv1, r1, xv2, r2, xv3, r3);
      dot4(xd[b], xd0, r0, xd1, r1, xd2, r2, xd3, r3);
    }
    const double yv0 = Yv[0], yv1 = Yv[S], yv2 = Yv[2 * S], yv3 = Yv[3 * S];
    const double yd0 = Yd[0], yd1 = Yd[S], yd2 = Yd[2 * S], yd3 = Yd[3 * S];
    dot4(vv, yv0, xv[0], yv1, xv[1], yv2, xv[2], yv3, xv[3]);
    dot4(vd, yd0, xv[0], yd1, xv[1], yd2, xv[2], yd3, xv[3]);
    dot4(dv, yv0, xd[0], yv1, xd[1], yv2, xd[2], yv3, xd[3]);
  }
  template <typename T, typename A>
  inline __attribute__((always_inline)) void z_sum(T &sum, const T *Z, const A &a)
  {
    dot4(sum, Z[0], a[0], Z[1], a[1], Z[2], a[2], Z[3], a[3]);
  }
  // Four rows of four side by side become four columns (a 4 x 4 transpose; moves only, no
  // rounding): a = (a0, b0, c0, d0), b = (a1, b1, c1, d1), ...
  typedef long long index4 __attribute__((vector_size(4 * sizeof(long long))));
#if defined(__clang__)
#define PIC_SHUFFLE2(x, y, i, j, k, l) __builtin_shufflevector(x, y, i, j, k, l)
#else
#define PIC_SHUFFLE2(x, y, i, j, k, l) __builtin_shuffle(x, y, index4{i, j, k, l})
#endif
  inline __attribute__((always_inline)) void transpose4(lane4 &a, lane4 &b, lane4 &c, lane4 &d)
  {
    const lane4 ab_even = PIC_SHUFFLE2(a, b, 0, 4, 2, 6), ab_odd = PIC_SHUFFLE2(a, b, 1, 5, 3, 7);
    const lane4 cd_even = PIC_SHUFFLE2(c, d, 0, 4, 2, 6), cd_odd = PIC_SHUFFLE2(c, d, 1, 5, 3, 7);
    a = PIC_SHUFFLE2(ab_even, cd_even, 0, 1, 4, 5);
    b = PIC_SHUFFLE2(ab_odd, cd_odd, 0, 1, 4, 5);
    c = PIC_SHUFFLE2(ab_even, cd_even, 2, 3, 6, 7);
    d = PIC_SHUFFLE2(ab_odd, cd_odd, 2, 3, 6, 7);
  }
#undef PIC_SHUFFLE2

  // The gradient at one point (Q: the lanes of a row), the inner stencil or the one-sided ones.
  template <typename Q>
  inline __attribute__((always_inline)) void gradient(const double *phi, size_t px, size_t py, const SplineAxis &X,
                                                      const SplineAxis &Y, const SplineAxis &Z, double *grad)
  {
    if (X.count == 4 && Y.count == 4 && Z.count == 4) {
      Q dv, vd, vv;
      xy_sums<1>(phi + X.first * px + Y.first * py + Z.first, px, py, X.v, X.d, Y.v, Y.d, dv, vd, vv);
      dot4(grad[0], Z.v[0], lane(dv, 0), Z.v[1], lane(dv, 1), Z.v[2], lane(dv, 2), Z.v[3], lane(dv, 3));
      dot4(grad[1], Z.v[0], lane(vd, 0), Z.v[1], lane(vd, 1), Z.v[2], lane(vd, 2), Z.v[3], lane(vd, 3));
      dot4(grad[2], Z.d[0], lane(vv, 0), Z.d[1], lane(vv, 1), Z.d[2], lane(vv, 2), Z.d[3], lane(vv, 3));
    }
    else
      gradient_<0>(phi, px, py, X, Y, Z, grad);
  }

  // The field at records one at a time (Q: the lanes of a row).
  template <typename Q>
  inline __attribute__((always_inline)) void field_one_by_one(const double *phi, const GatherConstants &c,
                                                              StaticVector<4> *const *rec, size_t count)
  {
    const size_t nx = c.nx, ny = c.ny, nz = c.nz, px = ny * nz, py = nz;
    const double ex = c.ex, ey = c.ey, ez = c.ez;
    for (size_t n = 0; n < count; ++n) {
      StaticVector<4> &r = *rec[n];
      const SplineAxis X(r[0], nx), Y(r[1], ny), Z(r[2], nz);
      double grad[3];
      gradient<Q>(phi, px, py, X, Y, Z, grad);
      r[0] = ex * grad[0], r[1] = ey * grad[1], r[2] = ez * grad[2];
    }
  }

  // The field at records four at a time, the four points' weights side by side (AVX).
  inline __attribute__((always_inline)) void field_four_by_four(const double *phi, const GatherConstants &c,
                                                                StaticVector<4> *const *rec, size_t count)
  {
    const size_t nx = c.nx, ny = c.ny, nz = c.nz, px = ny * nz, py = nz;
    const double ex = c.ex, ey = c.ey, ez = c.ez;
    size_t n = 0;
    typedef int int4 __attribute__((vector_size(4 * sizeof(int))));
    const int last_x = int(nx) - 3, last_y = int(ny) - 3, last_z = int(nz) - 3;  // the last inner node below
    for (; n + 4 <= count; n += 4) {
      double *const r4[4] = {&(*rec[n])[0], &(*rec[n + 1])[0], &(*rec[n + 2])[0], &(*rec[n + 3])[0]};
      // the four records' (u, v, w, Q) as columns: u, v, w of the four points side by side
      lane4 U, V, W, Q;
      load4(U, r4[0]), load4(V, r4[1]), load4(W, r4[2]), load4(Q, r4[3]);
      transpose4(U, V, W, Q);
      // the node below each point's interval (coordinates are >= 0 and below the node count,
      // so truncation is the floor) and the points' places in their intervals
      const int4 hu = __builtin_convertvector(U, int4), hv = __builtin_convertvector(V, int4);
      const int4 hw = __builtin_convertvector(W, int4);
      const lane4 t[3] = {U - __builtin_convertvector(hu, lane4), V - __builtin_convertvector(hv, lane4),
                          W - __builtin_convertvector(hw, lane4)};
      const int4 outer = (hu < 1) | (hv < 1) | (hw < 1) | (hu > last_x) | (hv > last_y) | (hw > last_z);
      lane4 gx, gy, gz;
      if ((outer[0] | outer[1] | outer[2] | outer[3]) == 0) {  // the common case: the four points' weights side by side
        lane4 Xv[4], Xd[4], Yv[4], Yd[4], Zv[4], Zd[4];
        inner_weights(t[0], Xv, Xd);
        inner_weights(t[1], Yv, Yd);
        inner_weights(t[2], Zv, Zd);
        const double *xv = &Xv[0][0], *xd = &Xd[0][0], *yv = &Yv[0][0], *yd = &Yd[0][0];
        lane4 dv[4], vd[4], vv[4];  // per point, over its four z samples
        for (int j = 0; j < 4; ++j) {
          const size_t first = size_t(hu[j] - 1) * px + size_t(hv[j] - 1) * py + size_t(hw[j] - 1);
          xy_sums<4>(phi + first, px, py, xv + j, xd + j, yv + j, yd + j, dv[j], vd[j], vv[j]);
        }
        // the last contraction, over z, lane by lane: sample c of every point side by side
        transpose4(dv[0], dv[1], dv[2], dv[3]);
        transpose4(vd[0], vd[1], vd[2], vd[3]);
        transpose4(vv[0], vv[1], vv[2], vv[3]);
        z_sum(gx, Zv, dv);
        z_sum(gy, Zv, vd);
        z_sum(gz, Zd, vv);
      }
      else
        for (int j = 0; j < 4; ++j) {
          const SplineAxis X(r4[j][0], nx), Y(r4[j][1], ny), Z(r4[j][2], nz);
          double grad[3];
          gradient<lane4>(phi, px, py, X, Y, Z, grad);
          gx[j] = grad[0], gy[j] = grad[1], gz[j] = grad[2];
        }
      lane4 Ex = ex * gx, Ey = ey * gy, Ez = ez * gz;
      transpose4(Ex, Ey, Ez, Q);  // back to records: (E'x, E'y, E'z, Q) of each point
      store4(r4[0], Ex), store4(r4[1], Ey), store4(r4[2], Ez), store4(r4[3], Q);
    }
    field_one_by_one<lane4>(phi, c, rec + n, count - n);  // the last few
  }

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define PIC_GATHER_WIDE
#define PIC_WIDE inline __attribute__((target("arch=x86-64-v4"), always_inline))
  // Eight doubles side by side (one AVX-512 register).
  typedef double lane8 __attribute__((vector_size(8 * sizeof(double))));

  // Four doubles read into both halves (a broadcast load: no shuffle).
  PIC_WIDE void load_twice(lane8 &r, const double *p) { r = _mm512_broadcast_f64x4(_mm256_loadu_pd(p)); }

  // The x and y sums of point J of four, its weights lane J of the four points' weights: the
  // x sums with the value and the derivative weights side by side ([value | derivative] weights
  // of each plane times the row read into both halves), so that one register carries both;
  // then [vv | dv] from them with the y value weights, and vd from the value half with the y
  // derivative weights. The same operations, lane by lane, as xy_sums.
  template <int J>
  PIC_WIDE void xy_sums_wide(const double *base, size_t px, size_t py, const lane4 *Xv, const lane4 *Xd,
                             const lane4 *Yv, const lane4 *Yd, lane8 &vv_dv, lane4 &vd)
  {
    lane8 wx[4];
    for (int a = 0; a < 4; ++a)
      wx[a] = __builtin_shufflevector(Xv[a], Xd[a], J, J, J, J, 4 + J, 4 + J, 4 + J, 4 + J);
    lane8 x[4];  // per y row: [x sum with the value weights | with the derivative weights]
    const double *const p0 = base, *const p1 = base + px, *const p2 = base + 2 * px, *const p3 = base + 3 * px;
    for (size_t b = 0; b < 4; ++b) {
      const size_t row = b * py;
      lane8 r0, r1, r2, r3;
      load_twice(r0, p0 + row), load_twice(r1, p1 + row), load_twice(r2, p2 + row), load_twice(r3, p3 + row);
      dot4(x[b], wx[0], r0, wx[1], r1, wx[2], r2, wx[3], r3);
    }
    const double yv0 = Yv[0][J], yv1 = Yv[1][J], yv2 = Yv[2][J], yv3 = Yv[3][J];
    const double yd0 = Yd[0][J], yd1 = Yd[1][J], yd2 = Yd[2][J], yd3 = Yd[3][J];
    dot4(vv_dv, yv0, x[0], yv1, x[1], yv2, x[2], yv3, x[3]);
    lane4 v[4];
    for (int b = 0; b < 4; ++b)
      v[b] = __builtin_shufflevector(x[b], x[b], 0, 1, 2, 3);
    dot4(vd, yd0, v[0], yd1, v[1], yd2, v[2], yd3, v[3]);
  }
  // z_sum of four points from a02 (samples 0 of the four points side by side, then samples 2)
  // and a13 (samples 1, then 3): (Z0 a0 + Z1 a1) + (Z2 a2 + Z3 a3) is two products, a sum and
  // the sum of the halves.
  PIC_WIDE void z_sum_wide(lane4 &sum, const lane4 *Z, const lane8 &a02, const lane8 &a13)
  {
    const lane8 z02 = __builtin_shufflevector(Z[0], Z[2], 0, 1, 2, 3, 4, 5, 6, 7);
    const lane8 z13 = __builtin_shufflevector(Z[1], Z[3], 0, 1, 2, 3, 4, 5, 6, 7);
    const lane8 half = z02 * a02 + z13 * a13;
    sum = __builtin_shufflevector(half, half, 0, 1, 2, 3) + __builtin_shufflevector(half, half, 4, 5, 6, 7);
  }

  // The field at records four at a time, with AVX-512 registers.
  PIC_WIDE void field_four_wide(const double *phi, const GatherConstants &c, StaticVector<4> *const *rec,
                                    size_t count)
  {
    const size_t nx = c.nx, ny = c.ny, nz = c.nz, px = ny * nz, py = nz;
    const double ex = c.ex, ey = c.ey, ez = c.ez;
    size_t n = 0;
    typedef int int4 __attribute__((vector_size(4 * sizeof(int))));
    const int last_x = int(nx) - 3, last_y = int(ny) - 3, last_z = int(nz) - 3;  // the last inner node below
    for (; n + 4 <= count; n += 4) {
      double *const r4[4] = {&(*rec[n])[0], &(*rec[n + 1])[0], &(*rec[n + 2])[0], &(*rec[n + 3])[0]};
      lane4 U, V, W, Q;
      load4(U, r4[0]), load4(V, r4[1]), load4(W, r4[2]), load4(Q, r4[3]);
      transpose4(U, V, W, Q);
      const int4 hu = __builtin_convertvector(U, int4), hv = __builtin_convertvector(V, int4);
      const int4 hw = __builtin_convertvector(W, int4);
      const lane4 t[3] = {U - __builtin_convertvector(hu, lane4), V - __builtin_convertvector(hv, lane4),
                          W - __builtin_convertvector(hw, lane4)};
      const int4 outer = (hu < 1) | (hv < 1) | (hw < 1) | (hu > last_x) | (hv > last_y) | (hw > last_z);
      lane4 gx, gy, gz;
      if ((outer[0] | outer[1] | outer[2] | outer[3]) == 0) {
        lane4 Xv[4], Xd[4], Yv[4], Yd[4], Zv[4], Zd[4];
        inner_weights(t[0], Xv, Xd);
        inner_weights(t[1], Yv, Yd);
        inner_weights(t[2], Zv, Zd);
        const double *base[4];
        for (int j = 0; j < 4; ++j)
          base[j] = phi + (size_t(hu[j] - 1) * px + size_t(hv[j] - 1) * py + size_t(hw[j] - 1));
        lane8 s0, s1, s2, s3;  // [vv | dv] of each point
        lane4 vd[4];
        xy_sums_wide<0>(base[0], px, py, Xv, Xd, Yv, Yd, s0, vd[0]);
        xy_sums_wide<1>(base[1], px, py, Xv, Xd, Yv, Yd, s1, vd[1]);
        xy_sums_wide<2>(base[2], px, py, Xv, Xd, Yv, Yd, s2, vd[2]);
        xy_sums_wide<3>(base[3], px, py, Xv, Xd, Yv, Yd, s3, vd[3]);
        // samples 0 and 2 (1 and 3) of points 0, 1 and of points 2, 3, then of all four
        const lane8 e01 = __builtin_shufflevector(s0, s1, 0, 8, 2, 10, 4, 12, 6, 14);
        const lane8 e23 = __builtin_shufflevector(s2, s3, 0, 8, 2, 10, 4, 12, 6, 14);
        const lane8 o01 = __builtin_shufflevector(s0, s1, 1, 9, 3, 11, 5, 13, 7, 15);
        const lane8 o23 = __builtin_shufflevector(s2, s3, 1, 9, 3, 11, 5, 13, 7, 15);
        const lane8 vv02 = __builtin_shufflevector(e01, e23, 0, 1, 8, 9, 2, 3, 10, 11);
        const lane8 dv02 = __builtin_shufflevector(e01, e23, 4, 5, 12, 13, 6, 7, 14, 15);
        const lane8 vv13 = __builtin_shufflevector(o01, o23, 0, 1, 8, 9, 2, 3, 10, 11);
        const lane8 dv13 = __builtin_shufflevector(o01, o23, 4, 5, 12, 13, 6, 7, 14, 15);
        const lane8 vd01 = __builtin_shufflevector(vd[0], vd[1], 0, 1, 2, 3, 4, 5, 6, 7);
        const lane8 vd23 = __builtin_shufflevector(vd[2], vd[3], 0, 1, 2, 3, 4, 5, 6, 7);
        const lane8 vd02 = __builtin_shufflevector(vd01, vd23, 0, 4, 8, 12, 2, 6, 10, 14);
        const lane8 vd13 = __builtin_shufflevector(vd01, vd23, 1, 5, 9, 13, 3, 7, 11, 15);
        z_sum_wide(gx, Zv, dv02, dv13);
        z_sum_wide(gy, Zv, vd02, vd13);
        z_sum_wide(gz, Zd, vv02, vv13);
      }
      else
        for (int j = 0; j < 4; ++j) {
          const SplineAxis X(r4[j][0], nx), Y(r4[j][1], ny), Z(r4[j][2], nz);
          double grad[3];
          gradient<lane4>(phi, px, py, X, Y, Z, grad);
          gx[j] = grad[0], gy[j] = grad[1], gz[j] = grad[2];
        }
      lane4 Ex = ex * gx, Ey = ey * gy, Ez = ez * gz;
      transpose4(Ex, Ey, Ez, Q);
      store4(r4[0], Ex), store4(r4[1], Ey), store4(r4[2], Ez), store4(r4[3], Q);
    }
    field_one_by_one<lane4>(phi, c, rec + n, count - n);
  }
#undef PIC_WIDE
#endif

  // The gather for each instruction set: the baseline (SSE2) one point at a time in pairs of
  // lanes, AVX2 and x86-64-v4 four points at a time. All give the same bits: every lane holds
  // the same sums of correctly rounded products, in the same order, and contraction into fused
  // multiply-adds is off.
  typedef void (*FieldKernel)(const double *, const GatherConstants &, StaticVector<4> *const *, size_t);
  void field_plain(const double *phi, const GatherConstants &c, StaticVector<4> *const *rec, size_t count)
  {
    field_one_by_one<pair2>(phi, c, rec, count);
  }
#ifdef PIC_GATHER_WIDE
  __attribute__((target("avx2"))) void field_avx2(const double *phi, const GatherConstants &c,
                                                  StaticVector<4> *const *rec, size_t count)
  {
    field_four_by_four(phi, c, rec, count);
  }
  __attribute__((target("arch=x86-64-v4"))) void field_wide(const double *phi, const GatherConstants &c,
                                                            StaticVector<4> *const *rec, size_t count)
  {
    field_four_wide(phi, c, rec, count);
  }
#endif

  // The kernel of a choice; null when this processor or build lacks it.
  FieldKernel field_kernel_for(GatherKernel k)
  {
#ifdef PIC_GATHER_WIDE
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2");
    const bool wide = avx2 && __builtin_cpu_supports("x86-64-v4");
#endif
    switch (k) {
    case GatherKernel::baseline:
      return field_plain;
#ifdef PIC_GATHER_WIDE
    case GatherKernel::avx2:
      return avx2 ? field_avx2 : nullptr;
    case GatherKernel::wide:
      return wide ? field_wide : nullptr;
    case GatherKernel::automatic:
      return wide ? field_wide : avx2 ? field_avx2 : field_plain;
#else
    case GatherKernel::automatic:
      return field_plain;
    default:
      return nullptr;
#endif
    }
    return nullptr;
  }
  std::atomic<GatherKernel> chosen_gather{GatherKernel::automatic};

// The forces onto the rows are compiled for the baseline instruction set and, on x86-64 with
// GCC, also for AVX2, picked at load time (the same bits: element-wise operations only).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define PIC_GATHER_KERNEL __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define PIC_GATHER_KERNEL
#endif
}

namespace pic_detail {
  bool use_gather_kernel(GatherKernel k)
  {
    if (!field_kernel_for(k))
      return false;
    chosen_gather.store(k, std::memory_order_relaxed);
    return true;
  }

  void field_at_records(const double *phi, const GatherConstants &c, StaticVector<4> *const *rec, size_t count)
  {
    static const FieldKernel fixed[] = {field_kernel_for(GatherKernel::automatic),
                                        field_kernel_for(GatherKernel::baseline),
                                        field_kernel_for(GatherKernel::avx2), field_kernel_for(GatherKernel::wide)};
    fixed[int(chosen_gather.load(std::memory_order_relaxed))](phi, c, rec, count);
  }

  PIC_GATHER_KERNEL void forces_onto_rows(const BoostConstants &c, const StaticVector<4> *rec,
                                          const uint16_t *record_of, const StaticVector<3> *vel, const double *Qs,
                                          double *table, size_t n, const StaticVector<4> *next_rec, size_t next_n)
  {
    const double bx = c.bx, by = c.by, bz = c.bz, g = c.g, g2 = c.g2;
    auto one = [&](size_t k) {
      if (record_of[k] == no_record)
        return;
      const StaticVector<4> &E = rec[record_of[k]];
      const StaticVector<3> &v = vel[k];
      const double Ex = E[0], Ey = E[1], Ez = E[2];
      const double vb = (v[0] * bx + v[1] * by) + v[2] * bz;
      const double vE = (v[0] * Ex + v[1] * Ey) + v[2] * Ez, bE = (bx * Ex + by * Ey) + bz * Ez;
      const double q = Qs[k] * e_over_eps0;
      const double along_E = q * (g * (1.0 - vb)), along_b = q * (g * vE - g2 * bE);
      double *out = table + 3 * k;
      out[0] = out[0] + (along_E * Ex + along_b * bx);
      out[1] = out[1] + (along_E * Ey + along_b * by);
      out[2] = out[2] + (along_E * Ez + along_b * bz);
    };
    // The records are looked up in random order within the block's range: each is asked for a
    // few particles ahead, and the next block's range (next_rec) is streamed in meanwhile, in a
    // row, which memory serves faster than lines asked for in random order.
    constexpr size_t ahead = 16;
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
      if (k + 2 < next_n)  // 4 records, 2 lines
        __builtin_prefetch(next_rec + k), __builtin_prefetch(next_rec + k + 2);
      if (k + ahead + 4 <= n)
        for (size_t j = k + ahead; j < k + ahead + 4; ++j)
          if (record_of[j] != no_record)
            __builtin_prefetch(rec + record_of[j]);
      const uint16_t *const r = record_of + k;
      if (r[0] == no_record || r[1] == no_record || r[2] == no_record || r[3] == no_record) {
        for (size_t j = k; j < k + 4; ++j)
          one(j);
        continue;
      }
      const StaticVector<4> &E0 = rec[r[0]], &E1 = rec[r[1]], &E2 = rec[r[2]], &E3 = rec[r[3]];
      const StaticVector<3> *const v4 = vel + k;
      const lane4 Ex = {E0[0], E1[0], E2[0], E3[0]}, Ey = {E0[1], E1[1], E2[1], E3[1]};
      const lane4 Ez = {E0[2], E1[2], E2[2], E3[2]};
      const lane4 vx = {v4[0][0], v4[1][0], v4[2][0], v4[3][0]}, vy = {v4[0][1], v4[1][1], v4[2][1], v4[3][1]};
      const lane4 vz = {v4[0][2], v4[1][2], v4[2][2], v4[3][2]};
      lane4 Q;
      load4(Q, Qs + k);
      const lane4 vb = (vx * bx + vy * by) + vz * bz;
      const lane4 vE = (vx * Ex + vy * Ey) + vz * Ez, bE = (bx * Ex + by * Ey) + bz * Ez;
      const lane4 q = Q * e_over_eps0;
      const lane4 along_E = q * (g * (1.0 - vb)), along_b = q * (g * vE - g2 * bE);
      const lane4 fx = along_E * Ex + along_b * bx, fy = along_E * Ey + along_b * by, fz = along_E * Ez + along_b * bz;
      double *const out = table + 3 * k;
      for (int j = 0; j < 4; ++j) {
        out[3 * j] = out[3 * j] + fx[j];
        out[3 * j + 1] = out[3 * j + 1] + fy[j];
        out[3 * j + 2] = out[3 * j + 2] + fz[j];
      }
    }
    for (; k < n; ++k)
      one(k);
  }
}
