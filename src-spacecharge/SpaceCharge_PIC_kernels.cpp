#include "SpaceCharge_PIC_kernels.hh"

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

  // Four doubles side by side (one AVX register, or two SSE2 ones): element-wise operations
  // only, so the sums are the same bits whatever instructions the compiler maps them to.
  typedef double lane4 __attribute__((vector_size(4 * sizeof(double))));

  // (Filled through a reference: a 32-byte vector is never passed by value, whose ABI differs
  // with and without AVX.)
  inline __attribute__((always_inline)) void load4(lane4 &r, const double *p) { std::memcpy(&r, p, sizeof(r)); }

  // The same gradient for a point whose 4 x 4 x 4 nodes all lie in the mesh, from its node
  // (first, first, first) at base, contracted x first: every step is an element-wise operation
  // on the four contiguous z samples of a row, and the three components share the x and y sums
  // (188 multiply-adds). xy_sums leaves the sums over x and y of the four z samples,
  // (value, derivative) weights in (x, y): dv for the x component, vd for y, vv for z; z_sum
  // contracts one of them with the z weights (for four points, lane by lane: no horizontal
  // sums). Weight a of an axis is at [a * S] of its array (four points side by side: S = 4).
  template <size_t S>
  inline __attribute__((always_inline)) void xy_sums(const double *base, size_t px, size_t py, const double *Xv,
                                                     const double *Xd, const double *Yv, const double *Yd, lane4 &dv,
                                                     lane4 &vd, lane4 &vv)
  {
    vv = lane4{0.0, 0.0, 0.0, 0.0}, vd = vv, dv = vv;
    for (size_t b = 0; b < 4; ++b) {
      const double *row = base + b * py;
      lane4 r0, r1, r2, r3;
      load4(r0, row), load4(r1, row + px), load4(r2, row + 2 * px), load4(r3, row + 3 * px);
      const lane4 xv = ((Xv[0] * r0 + Xv[S] * r1) + Xv[2 * S] * r2) + Xv[3 * S] * r3;  // value weights in x
      const lane4 xd = ((Xd[0] * r0 + Xd[S] * r1) + Xd[2 * S] * r2) + Xd[3 * S] * r3;  // derivative weights
      vv += Yv[b * S] * xv;
      vd += Yd[b * S] * xv;
      dv += Yv[b * S] * xd;
    }
  }
  template <typename T, typename A>
  inline __attribute__((always_inline)) void z_sum(T &sum, const T *Z, const A &a)
  {
    sum = ((Z[0] * a[0] + Z[1] * a[1]) + Z[2] * a[2]) + Z[3] * a[3];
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
  inline __attribute__((always_inline)) void store4(double *p, const lane4 &r) { std::memcpy(p, &r, sizeof(r)); }

  inline __attribute__((always_inline)) void gradient_inner(const double *phi, size_t px, size_t py,
                                                            const SplineAxis &X, const SplineAxis &Y,
                                                            const SplineAxis &Z, double *grad)
  {
    lane4 dv, vd, vv;
    xy_sums<1>(phi + X.first * px + Y.first * py + Z.first, px, py, X.v, X.d, Y.v, Y.d, dv, vd, vv);
    z_sum(grad[0], Z.v, dv);
    z_sum(grad[1], Z.v, vd);
    z_sum(grad[2], Z.d, vv);
  }

  inline __attribute__((always_inline)) void gradient(const double *phi, size_t px, size_t py, const SplineAxis &X,
                                                      const SplineAxis &Y, const SplineAxis &Z, double *grad)
  {
    if (X.count == 4 && Y.count == 4 && Z.count == 4)
      gradient_inner(phi, px, py, X, Y, Z, grad);
    else
      gradient_<0>(phi, px, py, X, Y, Z, grad);
  }

// The field gather is compiled for the baseline instruction set and, on x86-64 with GCC, also
// for AVX2, picked at load time. Both give the same bits: the lanes hold independent sums of
// correctly rounded products, and contraction into fused multiply-adds is off.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define PIC_GATHER_KERNEL __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define PIC_GATHER_KERNEL
#endif

}

namespace pic_detail {
  PIC_GATHER_KERNEL void field_at_records(const double *phi, const GatherConstants &c, StaticVector<4> *const *rec,
                                          size_t count)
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
          gradient(phi, px, py, X, Y, Z, grad);
          gx[j] = grad[0], gy[j] = grad[1], gz[j] = grad[2];
        }
      lane4 Ex = ex * gx, Ey = ey * gy, Ez = ez * gz;
      transpose4(Ex, Ey, Ez, Q);  // back to records: (E'x, E'y, E'z, Q) of each point
      store4(r4[0], Ex), store4(r4[1], Ey), store4(r4[2], Ez), store4(r4[3], Q);
    }
    for (; n < count; ++n) {  // the last few, one at a time
      StaticVector<4> &r = *rec[n];
      const SplineAxis X(r[0], nx), Y(r[1], ny), Z(r[2], nz);
      double grad[3];
      gradient(phi, px, py, X, Y, Z, grad);
      r[0] = ex * grad[0], r[1] = ey * grad[1], r[2] = ez * grad[2];
    }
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
