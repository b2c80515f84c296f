#include "SpaceCharge_PIC_kernels.hh"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "cubic_bspline.hh"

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
  inline __attribute__((always_inline)) pair2 operator-(const pair2 &a, const pair2 &b)
  {
    return pair2{a.lo - b.lo, a.hi - b.hi};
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

  // The value and the slope of the spline along one axis from its four samples r0 ... r3, with
  // the value weights v (v1 = 1 - v0 - v2 - v3: they sum to 1) and the derivative weights d
  // (d1 = -d0 - d2 - d3: they sum to 0), on the differences from r1: 6 products instead of 8.
  template <typename T>
  inline __attribute__((always_inline)) void value_and_slope(T &value, T &slope, double v0, double v2, double v3,
                                                             double d0, double d2, double d3, const T &r0,
                                                             const T &r1, const T &r2, const T &r3)
  {
    const T e0 = r0 - r1, e2 = r2 - r1, e3 = r3 - r1;
    value = (r1 + v0 * e0) + (v2 * e2 + v3 * e3);
    slope = d0 * e0 + (d2 * e2 + d3 * e3);
  }

  // The same gradient for a point whose 4 x 4 x 4 nodes all lie in the mesh, from its node
  // (first, first, first) at base, contracted x first: every step is an element-wise operation
  // on the four contiguous z samples of a row (Q: one lane4 or a pair2), and the three components
  // share the x and y sums. xy_sums leaves the sums over x and y of the four z
  // samples, (value, derivative) weights in (x, y): dv for the x component, vd for y, vv for z;
  // z_sum contracts one of them with the z weights (for four points, lane by lane after a
  // transpose: no horizontal sums). Weight a of an axis is at [a * S] of its array (four points
  // side by side: S = 4); they are read once, before the rows, and stay in registers.
  template <size_t S, typename Q>
  inline __attribute__((always_inline)) void xy_sums(const double *base, size_t px, size_t py, const double *Xv,
                                                     const double *Xd, const double *Yv, const double *Yd, Q &dv,
                                                     Q &vd, Q &vv)
  {
    const double xv0 = Xv[0], xv2 = Xv[2 * S], xv3 = Xv[3 * S];
    const double xd0 = Xd[0], xd2 = Xd[2 * S], xd3 = Xd[3 * S];
    Q xv[4], xd[4];  // per y row: the x sums with the value and the derivative weights
    const double *const p0 = base, *const p1 = base + px, *const p2 = base + 2 * px, *const p3 = base + 3 * px;
    for (size_t b = 0; b < 4; ++b) {
      const size_t row = b * py;
      Q r0, r1, r2, r3;
      load4(r0, p0 + row), load4(r1, p1 + row), load4(r2, p2 + row), load4(r3, p3 + row);
      value_and_slope(xv[b], xd[b], xv0, xv2, xv3, xd0, xd2, xd3, r0, r1, r2, r3);
    }
    const double yv0 = Yv[0], yv1 = Yv[S], yv2 = Yv[2 * S], yv3 = Yv[3 * S];
    const double yd0 = Yd[0], yd2 = Yd[2 * S], yd3 = Yd[3 * S];
    value_and_slope(vv, vd, yv0, yv2, yv3, yd0, yd2, yd3, xv[0], xv[1], xv[2], xv[3]);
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

  // What the gradient of four records needs before its sums: the records, their Q N, whether all
  // four stencils are inner, each point's node (first, first, first) and the weights of the
  // four points side by side (lane = point).
  struct FourPoints {
    double *r[4];
    lane4 Q;
    bool inner;
    size_t first[4];
    lane4 Xv[4], Xd[4], Yv[4], Yd[4], Zv[4], Zd[4];
  };
  inline __attribute__((always_inline)) void prepare(FourPoints &f, StaticVector<4> *const *rec,
                                                      const GatherConstants &c)
  {
    typedef int int4 __attribute__((vector_size(4 * sizeof(int))));
    const int last_x = int(c.nx) - 3, last_y = int(c.ny) - 3, last_z = int(c.nz) - 3;  // the last inner node below
    for (int j = 0; j < 4; ++j)
      f.r[j] = &(*rec[j])[0];
    // the four records' (u, v, w, Q) as columns: u, v, w of the four points side by side
    lane4 U, V, W, Q;
    load4(U, f.r[0]), load4(V, f.r[1]), load4(W, f.r[2]), load4(Q, f.r[3]);
    transpose4(U, V, W, Q);
    f.Q = Q;
    // the node below each point's interval (coordinates are >= 0 and below the node count, so
    // truncation is the floor) and the points' places in their intervals
    const int4 hu = __builtin_convertvector(U, int4), hv = __builtin_convertvector(V, int4);
    const int4 hw = __builtin_convertvector(W, int4);
    const int4 outer = (hu < 1) | (hv < 1) | (hw < 1) | (hu > last_x) | (hv > last_y) | (hw > last_z);
    f.inner = (outer[0] | outer[1] | outer[2] | outer[3]) == 0;
    if (!f.inner)
      return;
    // (the x sums and the y slope do without the weights of their second node: not kept)
    lane4 v[4], d[4];
    inner_weights(U - __builtin_convertvector(hu, lane4), v, d);
    f.Xv[0] = v[0], f.Xv[2] = v[2], f.Xv[3] = v[3], f.Xd[0] = d[0], f.Xd[2] = d[2], f.Xd[3] = d[3];
    inner_weights(V - __builtin_convertvector(hv, lane4), f.Yv, d);
    f.Yd[0] = d[0], f.Yd[2] = d[2], f.Yd[3] = d[3];
    inner_weights(W - __builtin_convertvector(hw, lane4), f.Zv, f.Zd);
    const size_t px = c.ny * c.nz, py = c.nz;
    for (int j = 0; j < 4; ++j)
      f.first[j] = size_t(hu[j] - 1) * px + size_t(hv[j] - 1) * py + size_t(hw[j] - 1);
  }

  // The field at four prepared records.
  inline __attribute__((always_inline)) void field_of_four(const double *phi, const GatherConstants &c,
                                                           const FourPoints &f)
  {
    const size_t px = c.ny * c.nz, py = c.nz;
    lane4 gx, gy, gz;
    if (f.inner) {
      const double *xv = &f.Xv[0][0], *xd = &f.Xd[0][0], *yv = &f.Yv[0][0], *yd = &f.Yd[0][0];
      lane4 dv[4], vd[4], vv[4];  // per point, over its four z samples
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j)
        xy_sums<4>(phi + f.first[j], px, py, xv + j, xd + j, yv + j, yd + j, dv[j], vd[j], vv[j]);
      // the last contraction, over z, lane by lane: sample c of every point side by side
      transpose4(dv[0], dv[1], dv[2], dv[3]);
      transpose4(vd[0], vd[1], vd[2], vd[3]);
      transpose4(vv[0], vv[1], vv[2], vv[3]);
      z_sum(gx, f.Zv, dv);
      z_sum(gy, f.Zv, vd);
      z_sum(gz, f.Zd, vv);
    }
    else
      for (int j = 0; j < 4; ++j) {
        const SplineAxis X(f.r[j][0], c.nx), Y(f.r[j][1], c.ny), Z(f.r[j][2], c.nz);
        double grad[3];
        gradient<lane4>(phi, px, py, X, Y, Z, grad);
        gx[j] = grad[0], gy[j] = grad[1], gz[j] = grad[2];
      }
    lane4 Ex = c.ex * gx, Ey = c.ey * gy, Ez = c.ez * gz, Q = f.Q;
    transpose4(Ex, Ey, Ez, Q);  // back to records: (E'x, E'y, E'z, Q) of each point
    store4(f.r[0], Ex), store4(f.r[1], Ey), store4(f.r[2], Ez), store4(f.r[3], Q);
  }

  // The field at records four at a time, the four points' weights side by side (AVX). The next
  // four are prepared before the sums of the current ones, so that the reading of their records
  // and their weights overlap these sums instead of waiting for them.
  inline __attribute__((always_inline)) void field_four_by_four(const double *phi, const GatherConstants &c,
                                                                StaticVector<4> *const *rec, size_t count)
  {
    FourPoints f[2];
    const size_t groups = count / 4;
    if (groups > 0)
      prepare(f[0], rec, c);
    for (size_t g = 0; g < groups; ++g) {
      if (g + 1 < groups)
        prepare(f[(g + 1) & 1], rec + 4 * (g + 1), c);
      field_of_four(phi, c, f[g & 1]);
    }
    field_one_by_one<lane4>(phi, c, rec + 4 * groups, count - 4 * groups);  // the last few
  }

// The AVX kernels are built on x86-64 with GCC; a sanitized build keeps to the baseline.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define PIC_GATHER_WIDE
#endif

  // The force of a slice's field onto the rows (see forces_onto_rows), four particles at a time
  // (Four, with AVX) or one at a time; Store: every row written as 0 + force (0 without a record).
  template <bool Four, bool Store>
  inline __attribute__((always_inline)) void forces_(const BoostConstants &c, const StaticVector<4> *rec,
                                                     const uint16_t *record_of, const StaticVector<3> *vel,
                                                     const double *Qs, double *table, size_t n,
                                                     const StaticVector<4> *next_rec, size_t next_n)
  {
    const double bx = c.bx, by = c.by, bz = c.bz, g = c.g, g2 = c.g2;
    auto one = [&](size_t k) {
      double *out = table + 3 * k;
      if (record_of[k] == no_record) {
        if (Store)
          out[0] = out[1] = out[2] = 0.0;
        return;
      }
      const StaticVector<4> &E = rec[record_of[k]];
      const StaticVector<3> &v = vel[k];
      const double Ex = E[0], Ey = E[1], Ez = E[2];
      const double vb = (v[0] * bx + v[1] * by) + v[2] * bz;
      const double vE = (v[0] * Ex + v[1] * Ey) + v[2] * Ez, bE = (bx * Ex + by * Ey) + bz * Ez;
      const double q = Qs[k] * e_over_eps0;
      const double along_E = q * (g * (1.0 - vb)), along_b = q * (g * vE - g2 * bE);
      const double o0 = Store ? 0.0 : out[0], o1 = Store ? 0.0 : out[1], o2 = Store ? 0.0 : out[2];
      out[0] = o0 + (along_E * Ex + along_b * bx);
      out[1] = o1 + (along_E * Ey + along_b * by);
      out[2] = o2 + (along_E * Ez + along_b * bz);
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
      if (!Four || r[0] == no_record || r[1] == no_record || r[2] == no_record || r[3] == no_record) {
        for (size_t j = k; j < k + 4; ++j)
          one(j);
        continue;
      }
      // the four records' fields and the four velocities (12 doubles in a row) as columns
      lane4 Ex, Ey, Ez, E3;
      load4(Ex, &rec[r[0]][0]), load4(Ey, &rec[r[1]][0]), load4(Ez, &rec[r[2]][0]), load4(E3, &rec[r[3]][0]);
      transpose4(Ex, Ey, Ez, E3);
      const double *const v4 = &vel[k][0];
      lane4 a, b, d;  // (v0x v0y v0z v1x), (v1y v1z v2x v2y), (v2z v3x v3y v3z)
      load4(a, v4), load4(b, v4 + 4), load4(d, v4 + 8);
      const lane4 vx = PIC_SHUFFLE2(PIC_SHUFFLE2(a, b, 0, 3, 6, 6), d, 0, 1, 2, 5);
      const lane4 vy = PIC_SHUFFLE2(PIC_SHUFFLE2(a, b, 1, 4, 7, 7), d, 0, 1, 2, 6);
      const lane4 vz = PIC_SHUFFLE2(PIC_SHUFFLE2(a, b, 2, 5, 5, 5), d, 0, 1, 4, 7);
      lane4 Q;
      load4(Q, Qs + k);
      const lane4 vb = (vx * bx + vy * by) + vz * bz;
      const lane4 vE = (vx * Ex + vy * Ey) + vz * Ez, bE = (bx * Ex + by * Ey) + bz * Ez;
      const lane4 q = Q * e_over_eps0;
      const lane4 along_E = q * (g * (1.0 - vb)), along_b = q * (g * vE - g2 * bE);
      const lane4 fx = along_E * Ex + along_b * bx, fy = along_E * Ey + along_b * by, fz = along_E * Ez + along_b * bz;
      // back to rows: (fx0 fy0 fz0 fx1), (fy1 fz1 fx2 fy2), (fz2 fx3 fy3 fz3), each added to its row
      double *const out = table + 3 * k;
      lane4 o0 = {0.0, 0.0, 0.0, 0.0}, o1 = o0, o2 = o0;  // Store: 0 + force turns -0 into +0
      if (!Store)
        load4(o0, out), load4(o1, out + 4), load4(o2, out + 8);
      store4(out, o0 + PIC_SHUFFLE2(PIC_SHUFFLE2(fx, fy, 0, 4, 1, 1), fz, 0, 1, 4, 3));
      store4(out + 4, o1 + PIC_SHUFFLE2(PIC_SHUFFLE2(fy, fz, 1, 5, 2, 2), fx, 0, 1, 6, 2));
      store4(out + 8, o2 + PIC_SHUFFLE2(PIC_SHUFFLE2(fz, fx, 2, 7, 3, 3), fy, 0, 1, 7, 2));
    }
    for (; k < n; ++k)
      one(k);
  }

  // The kernels for each instruction set: the baseline (SSE2) one point at a time (the field on
  // pairs of lanes), AVX2 and x86-64-v4 four points at a time. All give the same bits: every lane
  // holds the same sums of correctly rounded products, in the same order, and contraction into
  // fused multiply-adds is off.
  typedef void (*FieldKernel)(const double *, const GatherConstants &, StaticVector<4> *const *, size_t);
  typedef void (*ForcesKernel)(const BoostConstants &, const StaticVector<4> *, const uint16_t *,
                               const StaticVector<3> *, const double *, double *, size_t, const StaticVector<4> *,
                               size_t, bool);
  struct Kernels {
    FieldKernel field = nullptr;
    ForcesKernel forces = nullptr;
  };
#define PIC_KERNELS(name, target, four)                                                                          \
  target void field_##name(const double *phi, const GatherConstants &c, StaticVector<4> *const *rec, size_t count) \
  {                                                                                                              \
    if constexpr (four)                                                                                          \
      field_four_by_four(phi, c, rec, count);                                                                    \
    else                                                                                                         \
      field_one_by_one<pair2>(phi, c, rec, count);                                                               \
  }                                                                                                              \
  target void forces_##name(const BoostConstants &c, const StaticVector<4> *rec, const uint16_t *record_of,      \
                            const StaticVector<3> *vel, const double *Qs, double *table, size_t n,              \
                            const StaticVector<4> *next_rec, size_t next_n, bool store)                         \
  {                                                                                                              \
    if (store)                                                                                                   \
      forces_<four, true>(c, rec, record_of, vel, Qs, table, n, next_rec, next_n);                               \
    else                                                                                                         \
      forces_<four, false>(c, rec, record_of, vel, Qs, table, n, next_rec, next_n);                              \
  }
  PIC_KERNELS(plain, , false)
#ifdef PIC_GATHER_WIDE
  PIC_KERNELS(avx2, __attribute__((target("avx2"))), true)
  PIC_KERNELS(wide, __attribute__((target("arch=x86-64-v4"))), true)
#endif
#undef PIC_KERNELS

  // The kernels of a choice; null when this processor or build lacks them.
  Kernels kernels_for(GatherKernel k)
  {
#ifdef PIC_GATHER_WIDE
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2");
    const bool wide = avx2 && __builtin_cpu_supports("x86-64-v4");
    if (k == GatherKernel::automatic)
      k = wide ? GatherKernel::wide : avx2 ? GatherKernel::avx2 : GatherKernel::baseline;
    if (k == GatherKernel::avx2 && avx2)
      return Kernels{field_avx2, forces_avx2};
    if (k == GatherKernel::wide && wide)
      return Kernels{field_wide, forces_wide};
#else
    if (k == GatherKernel::automatic)
      k = GatherKernel::baseline;
#endif
    if (k == GatherKernel::baseline)
      return Kernels{field_plain, forces_plain};
    return Kernels{};
  }
  std::atomic<GatherKernel> chosen_gather{GatherKernel::automatic};

  const Kernels &kernels()
  {
    static const Kernels fixed[] = {kernels_for(GatherKernel::automatic), kernels_for(GatherKernel::baseline),
                                    kernels_for(GatherKernel::avx2), kernels_for(GatherKernel::wide)};
    return fixed[int(chosen_gather.load(std::memory_order_relaxed))];
  }
}

namespace pic_detail {
  bool use_gather_kernel(GatherKernel k)
  {
    if (!kernels_for(k).field)
      return false;
    chosen_gather.store(k, std::memory_order_relaxed);
    return true;
  }

  StaticVector<3> own_image_field(const OwnImageKernel &K, const GatherConstants &c, const StaticVector<4> &r)
  {
    const double q = r[3];
    if (q == 0.0)
      return StaticVector<3>(0.0, 0.0, 0.0);
    // the cloud-in-cell deposit: nodes i0, i0 + 1 (and so on) with the deposit's weights
    const size_t i0 = size_t(r[0]), j0 = size_t(r[1]), k0 = size_t(r[2]);
    const double fx = r[0] - double(i0), fy = r[1] - double(j0), fz = r[2] - double(k0);
    const double wx[2] = {1.0 - fx, i0 + 1 < c.nx ? fx : 0.0};
    const double wy[2] = {1.0 - fy, j0 + 1 < c.ny ? fy : 0.0};
    const double wz[2] = {1.0 - fz, k0 + 1 < c.nz ? fz : 0.0};
    // the gather's nodes, numbered from their first along each axis
    SplineAxis X(r[0], c.nx), Y(r[1], c.ny), Z(r[2], c.nz);
    double phi[4][4][4] = {};
    for (size_t a = 0; a < X.count; ++a)
      for (size_t b = 0; b < Y.count; ++b)
        for (size_t e = 0; e < Z.count; ++e) {
          const int ib = int(X.first + a), jb = int(Y.first + b);
          const size_t kb = Z.first + e;
          double sum = 0.0;
          for (int da = 0; da < 2; ++da)
            for (int db = 0; db < 2; ++db)
              for (int dc = 0; dc < 2; ++dc) {
                const double w = wx[da] * wy[db] * wz[dc];
                const int di = ib - int(i0) - da, dj = jb - int(j0) - db;
                if (w != 0.0 && std::abs(di) <= OwnImageKernel::reach && std::abs(dj) <= OwnImageKernel::reach)
                  sum += w * K.value(di, dj, kb + k0 + size_t(dc));
              }
          phi[a][b][e] = -q * sum;  // the image holds the opposite charge
        }
    X.first = Y.first = Z.first = 0;
    double grad[3];
    gradient_<0>(&phi[0][0][0], 16, 4, X, Y, Z, grad);
    return StaticVector<3>(c.ex * grad[0], c.ey * grad[1], c.ez * grad[2]);
  }

  void field_at_records(const double *phi, const GatherConstants &c, StaticVector<4> *const *rec, size_t count)
  {
    kernels().field(phi, c, rec, count);
  }

  void forces_onto_rows(const BoostConstants &c, const StaticVector<4> *rec, const uint16_t *record_of,
                        const StaticVector<3> *vel, const double *Qs, double *table, size_t n,
                        const StaticVector<4> *next_rec, size_t next_n, bool store)
  {
    kernels().forces(c, rec, record_of, vel, Qs, table, n, next_rec, next_n, store);
  }
}
#undef PIC_SHUFFLE2
