#include "Bunch6dMoments.hh"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "BunchStatistics.hh"

// The kernel is compiled for the baseline instruction set and, on x86-64 with GCC, also for AVX2
// with FMA and for AVX-512VL (the same four lanes, in a register file of 32 that lets loops of
// the AVX2 kernel run as one), picked once at run time; all give the same bits (lane-wise IEEE
// operations, fused multiply-adds where written, no contraction elsewhere, and every running sum
// fed the same values in the same order whatever the loops).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define MOMENT_KERNEL_AVX2 1
#include <immintrin.h>
#endif

// Vectors of four doubles are passed between inlined helpers only; the ABI note about AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {
  constexpr double permille = 1000.0;            // relative deviations in permille, slopes in mrad
  constexpr double mrad_per_rad_squared = 1e6;  // [mrad^2/rad^2]

  // The momentum factor (momentum_factors): up to q_series, a series in q = xp^2 + yp^2 [mrad^2].
  constexpr double q_series = 1000.0;  // [mrad^2]
  // Below q_short (slopes under 1 mrad, as in most beams) the fourth term is below 3.2e-19 of the
  // sum and the series stops after three.
  constexpr double q_short = 1.0;  // [mrad^2]
  constexpr double series[6] = {1e-3, -0.5e-9, 0.375e-15, -0.3125e-21, 0.2734375e-27, -0.24609375e-33};

  // Four lanes of doubles. Every operation on them is the IEEE operation lane by lane.
  typedef double lanes4 __attribute__((vector_size(4 * sizeof(double))));
  typedef long long mask4 __attribute__((vector_size(4 * sizeof(double))));
  static_assert(moment_lanes == 4, "the kernel is written for four lanes");

  [[gnu::always_inline]] inline lanes4 load(const double *p)
  {
    lanes4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  inline void store(double *p, lanes4 v) { std::memcpy(p, &v, sizeof v); }
  [[gnu::always_inline]] inline lanes4 splat(double v) { return lanes4{v, v, v, v}; }
  [[gnu::always_inline]] inline mask4 selected_lanes(const double *sel) { return load(sel) != splat(0.0); }
  [[gnu::always_inline]] inline lanes4 masked(lanes4 v, mask4 on) { return lanes4(mask4(v) & on); }

  // Fused multiply-add and square root, lane by lane through the library's functions (the
  // baseline build) or as AVX2/FMA instructions: the same correctly rounded results.
  struct PlainLanes {
    static constexpr bool wide = false;  // 16 or fewer vector registers
    [[gnu::always_inline]] static bool all(mask4 m) { return (m[0] & m[1] & m[2] & m[3]) != 0; }
    [[gnu::always_inline]] static lanes4 fma(lanes4 a, lanes4 b, lanes4 c)
    {
      return lanes4{std::fma(a[0], b[0], c[0]), std::fma(a[1], b[1], c[1]), std::fma(a[2], b[2], c[2]),
                    std::fma(a[3], b[3], c[3])};
    }
    [[gnu::always_inline]] static lanes4 sqrt(lanes4 a) { return lanes4{std::sqrt(a[0]), std::sqrt(a[1]), std::sqrt(a[2]), std::sqrt(a[3])}; }
  };
#ifdef MOMENT_KERNEL_AVX2
  struct Avx2Lanes {
    __attribute__((target("avx2,fma"))) static lanes4 fma(lanes4 a, lanes4 b, lanes4 c)
    {
      return lanes4(_mm256_fmadd_pd((__m256d)a, (__m256d)b, (__m256d)c));
    }
    __attribute__((target("avx2,fma"))) static lanes4 sqrt(lanes4 a) { return lanes4(_mm256_sqrt_pd((__m256d)a)); }
    __attribute__((target("avx2,fma"))) static bool all(mask4 m) { return _mm256_movemask_pd((__m256d)m) == 15; }
    static constexpr bool wide = false;
  };
  // The same operations where 32 vector registers hold the running sums of more loops at once.
  struct WideLanes : Avx2Lanes {
    static constexpr bool wide = true;
  };
#endif

  // The products of the record, in the order of Bunch6dMoments::products: the lower triangle of
  // the 6 x 6 block row by row, then the squares of PC, PX, PY.
  constexpr int n_triangle = n_moment_products * (n_moment_products + 1) / 2;
  constexpr int product_index(int r, int c) { return r >= c ? r * (r + 1) / 2 + c : c * (c + 1) / 2 + r; }

  // The columns of a stretch as the kernel reads them (n a multiple of the lane count); E [MeV]
  // known for Pc_known [MeV/c] (taken where Pc is the same everywhere), or null: computed from
  // mass and Pc.
  struct Stretch {
    size_t n;
    const double *x, *xp, *y, *yp, *t, *Pc, *mass, *E, *N, *Sx, *Sy, *Sz, *good, *sel, *Pc_known;
    bool Pc_as_known, every_selected;  // known to the caller: no comparisons needed
    bool exact;  // the energy deviations and the kinetic energy without cancellation (energy_form_exact)
  };
  // The running sums of a block, lane by lane, and the shifts they are taken about.
  struct Sums {
    const double *shift;
    double (*sum)[moment_lanes];
    double (*products)[moment_lanes];
    double *population, *count, *good;
  };

  // The loops of the kernel, each over the particles of a chunk: (0) the momentum factors; (1) the
  // deviations of x, y, t with their sums and, optionally, the products among them; (2) the
  // deviations of xp, yp and E with their sums and the products among them; (3) the nine products
  // across (x, y, t) and (xp, yp, E), from the deviations (1) and (2) left in memory or, without
  // (2), from deviations of its own; (4) the momentum components; (5) spin, mass and the counts.
  // Each loop keeps its running sums in registers. With 32 vector registers, (1) and (3) run as
  // one loop, and (2) and (4) as another, after (0); with 16, (4) forms its factors itself.
  // loop_energy_copied: the sums of E and of Pc alone (E, E^2, Pc, Pc^2) are copied afterwards,
  // so loops (2) and (4) leave them out.
  enum : unsigned {
    loop_cross = 1, loop_position_products = 2, loop_slope_products = 4, loop_momenta = 8, loop_constants = 16,
    loop_energy_copied = 32
  };
  constexpr size_t chunk = 256;  // particles per chunk: the deviations stay in the first-level cache
  // (Rows a cache line longer than the chunk: rows 4 KiB apart would put the stores of one
  // particle's deviations at one 4 KiB offset, on which the following loads wait.)
  struct ChunkBuffers {
    double d[6][chunk + 8];  // deviations of x, xp, y, yp, t, E
    double factor[chunk];    // Pc / |(xp, yp, 1000)| [MeV/c/mrad]
  };

  // P_z / 1000 = Pc / |(xp, yp, 1000)| [MeV/c/mrad] (slopes in mrad), the factor of the momentum
  // components, from q = xp^2 + yp^2 [mrad^2]. Up to q_series (slopes of 31.6 mrad) it is Pc times
  // a series in q, 1e-3 (1 + q 1e-6)^(-1/2) to its sixth term (the next one is below 3e-19 of the
  // sum), formed by fused multiply-adds: a square root and a division, which share one slow unit
  // on most processors, cost more than the rest of a sample's sums. Beyond, Pc / sqrt(q + 1e6).
  // Where every lane lies below q_short, the first three terms (a third of the work) suffice.
  template <class L> [[gnu::always_inline]] inline lanes4 momentum_factors(lanes4 P, lanes4 u, lanes4 v)
  {
    const lanes4 q = L::fma(u, u, v * v);
    if (__builtin_expect(L::all(q < splat(q_short)), 1))  // three terms are enough
      return P * L::fma(q, L::fma(q, splat(series[2]), splat(series[1])), splat(series[0]));
    lanes4 f = L::fma(q, splat(series[5]), splat(series[4]));
    f = L::fma(q, f, splat(series[3]));
    f = L::fma(q, f, splat(series[2]));
    f = L::fma(q, f, splat(series[1]));
    f = L::fma(q, f, splat(series[0]));
    const lanes4 r = P * f;
    const mask4 within = q <= splat(q_series);  // not a NaN
    if (__builtin_expect(L::all(within), 1))
      return r;
    return lanes4((mask4(r) & within) | (mask4(P / L::sqrt(q + splat(mrad_per_rad_squared))) & ~within));
  }
  // (0) The momentum factors of a chunk, for (2) and (4) in one loop.
  template <class L> inline void factors(size_t len, const Stretch &c, size_t at, ChunkBuffers &w)
  {
    const double *__restrict xp = c.xp + at, *__restrict yp = c.yp + at, *__restrict Pc = c.Pc + at;
    double *__restrict factor = w.factor;
    for (size_t i = 0; i < len; i += moment_lanes)
      store(factor + i, momentum_factors<L>(load(Pc + i), load(xp + i), load(yp + i)));
  }

  // d = u - shift, and +0 for the unselected when some are (which leaves every sum as it is).
  template <bool masking> [[gnu::always_inline]] inline lanes4 deviation(lanes4 u, lanes4 shift, mask4 on)
  {
    return masking ? masked(u - shift, on) : u - shift;
  }
  // The shifts of Pc, mass and E, from which the energy deviations are formed.
  struct EnergyShift {
    lanes4 P, m, E;  // [MeV/c], [MeV/c^2], [MeV]
    explicit EnergyShift(const double *shift)
        : P(splat(shift[MQ_PC])), m(splat(shift[MQ_MASS])), E(splat(shift[MQ_E]))
    {
    }
  };
  // E - E0 [MeV] with E = sqrt(mass^2 + Pc^2) computed (E null) or read, and E0 the shift; with
  // `exact` as ((P - P0)(P + P0) + (m - m0)(m + m0)) / (E + E0), without the cancellation of E - E0,
  // which keeps only 1e-16 E / (E - E0) of its digits (none near rest); +0 for the unselected.
  template <class L, bool masking, bool computed, bool exact>
  [[gnu::always_inline]] inline lanes4 energy_deviation(const double *E, const double *Pc, const double *mass, size_t i,
                                                        const EnergyShift &h, mask4 on)
  {
    const lanes4 m = load(mass + i), P = load(Pc + i);
    const lanes4 e = computed ? L::sqrt(m * m + P * P) : load(E + i);
    if (!exact)
      return deviation<masking>(e, h.E, on);
    const lanes4 d = L::fma(P - h.P, P + h.P, (m - h.m) * (m + h.m)) / (e + h.E);
    return masking ? masked(d, on) : d;
  }

  // The running sums of the products of three quantities with each other (add_triangle's order),
  // taken from the sums of a stretch and put back after the loop.
  struct Triangle {
    int q[6];  // indices into Sums::products
    constexpr Triangle(int a, int b, int c)
        : q{product_index(a, a), product_index(b, a), product_index(b, b), product_index(c, a), product_index(c, b),
            product_index(c, c)}
    {
    }
    [[gnu::always_inline]] void load_from(const Sums &s, lanes4 (&p)[6]) const
    {
      for (int k = 0; k < 6; ++k)
        p[k] = load(s.products[q[k]]);
    }
    [[gnu::always_inline]] void store_to(const Sums &s, const lanes4 (&p)[6]) const
    {
      for (int k = 0; k < 6; ++k)
        store(s.products[q[k]], p[k]);
    }
  };

  // The products of three deviations with each other, in the lower triangle's order:
  // aa, ba, bb, ca, cb, cc.
  template <class L> [[gnu::always_inline]] inline void add_triangle(lanes4 a, lanes4 b, lanes4 c, lanes4 (&p)[6])
  {
    p[0] = L::fma(a, a, p[0]), p[1] = L::fma(b, a, p[1]), p[2] = L::fma(b, b, p[2]);
    p[3] = L::fma(c, a, p[3]), p[4] = L::fma(c, b, p[4]), p[5] = L::fma(c, c, p[5]);
  }

  // The sums of the slopes' and E's products (add_triangle) and of E; with `energy_copied`, all
  // but E and E^2, which are copied afterwards.
  template <class L, bool energy_copied>
  [[gnu::always_inline]] inline void add_slope_triangle(lanes4 a, lanes4 b, lanes4 e, lanes4 &sE, lanes4 (&p)[6])
  {
    if (energy_copied) {
      p[0] = L::fma(a, a, p[0]), p[1] = L::fma(b, a, p[1]), p[2] = L::fma(b, b, p[2]);
      p[3] = L::fma(e, a, p[3]), p[4] = L::fma(e, b, p[4]);
    } else {
      sE += e;
      add_triangle<L>(a, b, e, p);
    }
  }

  // The running sums of x, y, t and, with `products`, of their products, in registers: each
  // particle's deviations added as they are formed.
  template <class L, bool products> struct PositionSums {
    static constexpr Triangle triangle{MQ_X, MQ_Y, MQ_T};
    lanes4 h[3], sum[3], p[6];  // shifts, sums, products
    explicit PositionSums(const Sums &s)
    {
      for (int k = 0; k < 3; ++k)
        h[k] = splat(s.shift[2 * k]), sum[k] = load(s.sum[2 * k]);  // MQ_X, MQ_Y, MQ_T
      if (products)
        triangle.load_from(s, p);
    }
    template <bool masking>
    [[gnu::always_inline]] void add(const double *x, const double *y, const double *t, size_t i, mask4 on, lanes4 (&d)[3])
    {
      d[0] = deviation<masking>(load(x + i), h[0], on), d[1] = deviation<masking>(load(y + i), h[1], on);
      d[2] = deviation<masking>(load(t + i), h[2], on);
      sum[0] += d[0], sum[1] += d[1], sum[2] += d[2];
      if (products)
        add_triangle<L>(d[0], d[1], d[2], p);
    }
    void store_to(const Sums &s) const
    {
      for (int k = 0; k < 3; ++k)
        store(s.sum[2 * k], sum[k]);
      if (products)
        triangle.store_to(s, p);
    }
  };
  static_assert(MQ_X == 0 && MQ_Y == 2 && MQ_T == 4, "x, y, t every second quantity");

  // (1): x, y, t.
  template <class L, bool masking, bool products>
  inline void positions(size_t len, const Stretch &c, size_t at, const Sums &s, ChunkBuffers &w)
  {
    const double *__restrict x = c.x + at, *__restrict y = c.y + at, *__restrict t = c.t + at;
    const double *__restrict sel = c.sel + at;
    double *__restrict dx = w.d[MQ_X], *__restrict dy = w.d[MQ_Y], *__restrict dt = w.d[MQ_T];
    PositionSums<L, products> ps(s);
    mask4 on = {};
    for (size_t i = 0; i < len; i += moment_lanes) {
      if (masking)
        on = selected_lanes(sel + i);
      lanes4 d[3];
      ps.template add<masking>(x, y, t, i, on, d);
      store(dx + i, d[0]), store(dy + i, d[1]), store(dt + i, d[2]);
    }
    ps.store_to(s);
  }

  // (2): xp, yp and E (computed with `computed`); with `energy_copied`, without the sums of E and
  // E^2, which are copied afterwards.
  template <class L, bool masking, bool computed, bool exact, bool energy_copied>
  inline void slopes(size_t len, const Stretch &c, size_t at, const Sums &s, ChunkBuffers &w)
  {
    const double *__restrict xp = c.xp + at, *__restrict yp = c.yp + at, *__restrict Pc = c.Pc + at;
    const double *__restrict E = computed ? nullptr : c.E + at, *__restrict mass = c.mass + at;
    const double *__restrict sel = c.sel + at;
    double *__restrict dxp = w.d[MQ_XP], *__restrict dyp = w.d[MQ_YP], *__restrict dE = w.d[MQ_E];
    const lanes4 hxp = splat(s.shift[MQ_XP]), hyp = splat(s.shift[MQ_YP]);
    const EnergyShift hE(s.shift);
    lanes4 sxp = load(s.sum[MQ_XP]), syp = load(s.sum[MQ_YP]), sE = load(s.sum[MQ_E]);
    constexpr Triangle triangle(MQ_XP, MQ_YP, MQ_E);
    lanes4 p[6];
    triangle.load_from(s, p);
    mask4 on = {};
    for (size_t i = 0; i < len; i += moment_lanes) {
      if (masking)
        on = selected_lanes(sel + i);
      const lanes4 a = deviation<masking>(load(xp + i), hxp, on), b = deviation<masking>(load(yp + i), hyp, on);
      const lanes4 e = energy_deviation<L, masking, computed, exact>(E, Pc, mass, i, hE, on);
      store(dxp + i, a), store(dyp + i, b), store(dE + i, e);
      sxp += a, syp += b;
      add_slope_triangle<L, energy_copied>(a, b, e, sE, p);
    }
    store(s.sum[MQ_XP], sxp), store(s.sum[MQ_YP], syp), store(s.sum[MQ_E], sE);
    triangle.store_to(s, p);
  }

  // The deviations of the momentum components [MeV/c] P_z = 1000 f, P_x, P_y = (xp, yp) f (slopes
  // in mrad, f the momentum factor) and of Pc, added to their sums (PC, PX, PY, PZ) and to the
  // sums of the squares of the first three.
  template <class L, bool masking, bool with_Pc = true>
  [[gnu::always_inline]] inline void add_momenta(lanes4 P, lanes4 u, lanes4 v, lanes4 f, mask4 on, const lanes4 (&h)[4],
                                                 lanes4 (&m)[4], lanes4 (&mm)[3])
  {
    const lanes4 dx = deviation<masking>(u * f, h[1], on);
    const lanes4 dy = deviation<masking>(v * f, h[2], on), dz = deviation<masking>(splat(permille) * f, h[3], on);
    m[1] += dx, m[2] += dy, m[3] += dz;
    mm[1] = L::fma(dx, dx, mm[1]), mm[2] = L::fma(dy, dy, mm[2]);
    if (with_Pc) {
      const lanes4 dc = deviation<masking>(P, h[0], on);
      m[0] += dc, mm[0] = L::fma(dc, dc, mm[0]);
    }
  }
  struct MomentaSums {
    lanes4 h[4], m[4], mm[3];  // shifts, sums, sums of squares
    explicit MomentaSums(const Sums &s)
    {
      for (int k = 0; k < 4; ++k)
        h[k] = splat(s.shift[MQ_PC + k]), m[k] = load(s.sum[MQ_PC + k]);
      for (int k = 0; k < 3; ++k)
        mm[k] = load(s.products[n_triangle + k]);
    }
    void store_to(const Sums &s) const
    {
      for (int k = 0; k < 4; ++k)
        store(s.sum[MQ_PC + k], m[k]);
      for (int k = 0; k < 3; ++k)
        store(s.products[n_triangle + k], mm[k]);
    }
  };

  // (4): the momentum components, with their factors (0) formed in the same loop; with
  // `energy_copied`, without the sums of Pc and Pc^2, which are copied afterwards.
  template <class L, bool masking, bool energy_copied>
  inline void momenta(size_t len, const Stretch &c, size_t at, const Sums &s)
  {
    const double *__restrict xp = c.xp + at, *__restrict yp = c.yp + at, *__restrict Pc = c.Pc + at;
    const double *__restrict sel = c.sel + at;
    MomentaSums ms(s);
    mask4 on = {};
    for (size_t i = 0; i < len; i += moment_lanes) {
      if (masking)
        on = selected_lanes(sel + i);
      const lanes4 P = load(Pc + i), u = load(xp + i), v = load(yp + i);
      add_momenta<L, masking, !energy_copied>(P, u, v, momentum_factors<L>(P, u, v), on, ms.h, ms.m, ms.mm);
    }
    ms.store_to(s);
  }

  // The nine products across (x, y, t) and (xp, yp, E), in the order of cross_products.
  constexpr int cross_products[9] = {product_index(MQ_XP, MQ_X), product_index(MQ_Y, MQ_XP), product_index(MQ_YP, MQ_X),
                                     product_index(MQ_YP, MQ_Y), product_index(MQ_T, MQ_XP), product_index(MQ_T, MQ_YP),
                                     product_index(MQ_E, MQ_X),  product_index(MQ_E, MQ_Y),  product_index(MQ_E, MQ_T)};
  template <class L>
  [[gnu::always_inline]] inline void add_cross(lanes4 a, lanes4 b, lanes4 e, lanes4 x, lanes4 y, lanes4 t, lanes4 (&p)[9])
  {
    p[0] = L::fma(a, x, p[0]), p[1] = L::fma(y, a, p[1]), p[2] = L::fma(b, x, p[2]);
    p[3] = L::fma(b, y, p[3]), p[4] = L::fma(t, a, p[4]), p[5] = L::fma(t, b, p[5]);
    p[6] = L::fma(e, x, p[6]), p[7] = L::fma(e, y, p[7]), p[8] = L::fma(e, t, p[8]);
  }

  // (3): the nine products between (x, y, t) and (xp, yp, E); with `own`, the deviations of xp, yp
  // and E are formed here (E computed with `computed`) rather than read.
  template <class L, bool masking, bool own, bool computed, bool exact>
  inline void cross(size_t len, const Stretch &c, size_t at, const Sums &s, const ChunkBuffers &w)
  {
    const double *__restrict dx = w.d[MQ_X], *__restrict dy = w.d[MQ_Y], *__restrict dt = w.d[MQ_T];
    const double *__restrict dxp = w.d[MQ_XP], *__restrict dyp = w.d[MQ_YP], *__restrict dE = w.d[MQ_E];
    const double *__restrict xp = c.xp + at, *__restrict yp = c.yp + at, *__restrict Pc = c.Pc + at;
    const double *__restrict E = computed ? nullptr : c.E + at, *__restrict mass = c.mass + at;
    const double *__restrict sel = c.sel + at;
    const lanes4 hxp = splat(s.shift[MQ_XP]), hyp = splat(s.shift[MQ_YP]);
    const EnergyShift hE(s.shift);
    lanes4 p[9];
    for (int k = 0; k < 9; ++k)
      p[k] = load(s.products[cross_products[k]]);
    mask4 on = {};
    for (size_t i = 0; i < len; i += moment_lanes) {
      lanes4 a, b, e;
      if (own) {
        if (masking)
          on = selected_lanes(sel + i);
        a = deviation<masking>(load(xp + i), hxp, on), b = deviation<masking>(load(yp + i), hyp, on);
        e = energy_deviation<L, masking, computed, exact>(E, Pc, mass, i, hE, on);
      } else {
        a = load(dxp + i), b = load(dyp + i), e = load(dE + i);
      }
      add_cross<L>(a, b, e, load(dx + i), load(dy + i), load(dt + i), p);
    }
    for (int k = 0; k < 9; ++k)
      store(s.products[cross_products[k]], p[k]);
  }

  // (1) and (3) in one loop (32 vector registers).
  template <class L, bool masking, bool products, bool computed, bool exact>
  inline void positions_cross(size_t len, const Stretch &c, size_t at, const Sums &s)
  {
    const double *__restrict x = c.x + at, *__restrict y = c.y + at, *__restrict t = c.t + at;
    const double *__restrict xp = c.xp + at, *__restrict yp = c.yp + at, *__restrict Pc = c.Pc + at;
    const double *__restrict E = computed ? nullptr : c.E + at, *__restrict mass = c.mass + at;
    const double *__restrict sel = c.sel + at;
    const lanes4 hxp = splat(s.shift[MQ_XP]), hyp = splat(s.shift[MQ_YP]);
    const EnergyShift hE(s.shift);
    PositionSums<L, products> ps(s);
    lanes4 r[9];
    for (int k = 0; k < 9; ++k)
      r[k] = load(s.products[cross_products[k]]);
    mask4 on = {};
    for (size_t i = 0; i < len; i += moment_lanes) {
      if (masking)
        on = selected_lanes(sel + i);
      lanes4 d[3];
      ps.template add<masking>(x, y, t, i, on, d);
      const lanes4 a = deviation<masking>(load(xp + i), hxp, on), b = deviation<masking>(load(yp + i), hyp, on);
      const lanes4 e = energy_deviation<L, masking, computed, exact>(E, Pc, mass, i, hE, on);
      add_cross<L>(a, b, e, d[0], d[1], d[2], r);
    }
    ps.store_to(s);
    for (int k = 0; k < 9; ++k)
      store(s.products[cross_products[k]], r[k]);
  }

  // (2) and, with `momenta`, (4) in one loop (32 vector registers).
  template <class L, bool masking, bool computed, bool exact, bool with_momenta, bool energy_copied>
  inline void slopes_momenta(size_t len, const Stretch &c, size_t at, const Sums &s, const ChunkBuffers &w)
  {
    const double *__restrict xp = c.xp + at, *__restrict yp = c.yp + at, *__restrict Pc = c.Pc + at;
    const double *__restrict E = computed ? nullptr : c.E + at, *__restrict mass = c.mass + at;
    const double *__restrict sel = c.sel + at, *__restrict factor = w.factor;
    const lanes4 hxp = splat(s.shift[MQ_XP]), hyp = splat(s.shift[MQ_YP]);
    const EnergyShift hE(s.shift);
    lanes4 sxp = load(s.sum[MQ_XP]), syp = load(s.sum[MQ_YP]), sE = load(s.sum[MQ_E]);
    constexpr Triangle triangle(MQ_XP, MQ_YP, MQ_E);
    lanes4 p[6];
    triangle.load_from(s, p);
    MomentaSums ms(s);
    mask4 on = {};
    for (size_t i = 0; i < len; i += moment_lanes) {
      if (masking)
        on = selected_lanes(sel + i);
      const lanes4 u = load(xp + i), v = load(yp + i);
      const lanes4 a = deviation<masking>(u, hxp, on), b = deviation<masking>(v, hyp, on);
      const lanes4 e = energy_deviation<L, masking, computed, exact>(E, Pc, mass, i, hE, on);
      sxp += a, syp += b;
      add_slope_triangle<L, energy_copied>(a, b, e, sE, p);
      if (with_momenta)
        add_momenta<L, masking, !energy_copied>(load(Pc + i), u, v, load(factor + i), on, ms.h, ms.m, ms.mm);
    }
    store(s.sum[MQ_XP], sxp), store(s.sum[MQ_YP], syp), store(s.sum[MQ_E], sE);
    triangle.store_to(s, p);
    if (with_momenta)
      ms.store_to(s);
  }

  // Spin, mass, the counts and, with `exact`, the kinetic energy alone. The kinetic energy
  // K = P^2 / (E + m) [MeV] keeps its digits near rest, where E - m keeps 1e-16 (m / P)^2 of them
  // (without `exact`, its sums are those of E less those of m: Bunch6dMoments::finish).
  template <class L, bool masking, bool computed, bool exact>
  inline void constants(size_t len, const Stretch &c, size_t at, const Sums &s)
  {
    const double *__restrict E = computed ? nullptr : c.E + at;
    const double *__restrict Sx = c.Sx + at, *__restrict Sy = c.Sy + at, *__restrict Sz = c.Sz + at;
    const double *__restrict mass = c.mass + at, *__restrict N = c.N + at, *__restrict good = c.good + at;
    const double *__restrict sel = c.sel + at, *__restrict Pc = c.Pc + at;
    const lanes4 hx = splat(s.shift[MQ_SX]), hy = splat(s.shift[MQ_SY]), hz = splat(s.shift[MQ_SZ]);
    const lanes4 hm = splat(s.shift[MQ_MASS]), hK = splat(s.shift[MQ_K]);
    lanes4 sx = load(s.sum[MQ_SX]), sy = load(s.sum[MQ_SY]), sz = load(s.sum[MQ_SZ]), sm = load(s.sum[MQ_MASS]);
    lanes4 sK = load(s.sum[MQ_K]);
    lanes4 pop = load(s.population), cnt = load(s.count), gd = load(s.good);
    mask4 on = {};
    for (size_t i = 0; i < len; i += moment_lanes) {
      if (masking)
        on = selected_lanes(sel + i);
      const lanes4 m = load(mass + i);
      sx += deviation<masking>(load(Sx + i), hx, on), sy += deviation<masking>(load(Sy + i), hy, on);
      sz += deviation<masking>(load(Sz + i), hz, on), sm += deviation<masking>(m, hm, on);
      if (exact) {
        const lanes4 P = load(Pc + i), P2 = P * P;
        const lanes4 e = computed ? L::sqrt(m * m + P2) : load(E + i);
        const lanes4 K = masked(P2 / (e + m), P2 != splat(0.0));  // 0 at rest, massless too
        sK += deviation<masking>(K, hK, on);
      }
      pop += masking ? masked(load(N + i), on) : load(N + i);
      cnt += load(sel + i), gd += load(good + i);
    }
    store(s.sum[MQ_SX], sx), store(s.sum[MQ_SY], sy), store(s.sum[MQ_SZ], sz), store(s.sum[MQ_MASS], sm);
    store(s.sum[MQ_K], sK);
    store(s.population, pop), store(s.count, cnt), store(s.good, gd);
  }

  // A run-time flag as a compile-time one.
  template <class F> inline void with_flag(bool on, F &&f)
  {
    if (on)
      f(std::true_type());
    else
      f(std::false_type());
  }

  // The loops for the stretch's needs (a loop forms more than needed where that costs little:
  // adding the same values again gives the same bits).
  template <class L, bool masking, bool exact> inline void form_sums(const Stretch &c, const Sums &s, unsigned loops)
  {
    alignas(32) ChunkBuffers w;
    const bool cross_needed = loops & loop_cross, P = loops & loop_position_products;
    const bool M = loops & loop_momenta, K = loops & loop_constants;
    const bool second = (loops & loop_slope_products) || M;  // loop (2), with the slopes' products
    for (size_t at = 0; at < c.n; at += chunk) {
      const size_t len = std::min(chunk, c.n - at);
      if (cross_needed) {
        if (M && L::wide)
          factors<L>(len, c, at, w);
        if constexpr (L::wide)
          with_flag(c.E == nullptr, [&](auto computed) {
            with_flag(P, [&](auto products) { positions_cross<L, masking, products(), computed(), exact>(len, c, at, s); });
            if (second)
              with_flag(M, [&](auto momenta) {
                with_flag(loops & loop_energy_copied, [&](auto copied) {
                  slopes_momenta<L, masking, computed(), exact, momenta(), copied()>(len, c, at, s, w);
                });
              });
          });
        else {
          with_flag(P, [&](auto products) { positions<L, masking, products()>(len, c, at, s, w); });
          with_flag(loops & loop_energy_copied, [&](auto copied) {
            with_flag(c.E == nullptr, [&](auto computed) {
              if (second)
                slopes<L, masking, computed(), exact, copied()>(len, c, at, s, w);
              with_flag(second, [&](auto read) { cross<L, masking, !read(), computed(), exact>(len, c, at, s, w); });
            });
            if (M)
              momenta<L, masking, copied()>(len, c, at, s);
          });
        }
      }
      if (K)
        with_flag(c.E == nullptr, [&](auto computed) { constants<L, masking, computed(), exact>(len, c, at, s); });
    }
  }

  // True when every particle of the stretch is selected (the deviations then need no mask).
  inline bool all_selected(size_t n, const double *__restrict sel)
  {
    mask4 none = {};
    for (size_t i = 0; i < n; i += moment_lanes)
      none |= load(sel + i) == splat(0.0);
    return !(none[0] | none[1] | none[2] | none[3]);
  }

  // True when every Pc [MeV/c] equals the one the known energies were computed for.
  inline bool energies_known(size_t n, const double *__restrict Pc, const double *__restrict Pc_known)
  {
    mask4 changed = {};
    for (size_t i = 0; i < n; i += moment_lanes)
      changed |= load(Pc + i) != load(Pc_known + i);
    return !(changed[0] | changed[1] | changed[2] | changed[3]);
  }

  template <class L> inline void form_sums(Stretch c, const Sums &s, unsigned loops)
  {
    if (c.E && !c.Pc_as_known && !energies_known(c.n, c.Pc, c.Pc_known))
      c.E = nullptr;
    with_flag(c.exact, [&](auto exact) {
      if (c.every_selected || all_selected(c.n, c.sel))
        form_sums<L, false, exact()>(c, s, loops);
      else
        form_sums<L, true, exact()>(c, s, loops);
    });
  }

  typedef void (*SumsKernel)(const Stretch &, const Sums &, unsigned);
  void form_sums_plain(const Stretch &c, const Sums &s, unsigned loops) { form_sums<PlainLanes>(c, s, loops); }
#ifdef MOMENT_KERNEL_AVX2
  __attribute__((target("avx2,fma"), flatten)) void form_sums_avx2(const Stretch &c, const Sums &s, unsigned loops)
  {
    form_sums<Avx2Lanes>(c, s, loops);
  }
  __attribute__((target("avx2,fma,avx512f,avx512vl"), flatten)) void form_sums_wide(const Stretch &c, const Sums &s,
                                                                                      unsigned loops)
  {
    form_sums<WideLanes>(c, s, loops);
  }
#endif

  // The kernel of a choice; null when this processor or build lacks it.
  SumsKernel kernel_for(MomentKernel k)
  {
#ifdef MOMENT_KERNEL_AVX2
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    const bool wide = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#endif
    switch (k) {
    case MomentKernel::baseline:
      return form_sums_plain;
#ifdef MOMENT_KERNEL_AVX2
    case MomentKernel::avx2:
      return avx2 ? form_sums_avx2 : nullptr;
    case MomentKernel::wide:
      return wide ? form_sums_wide : nullptr;
    case MomentKernel::automatic:
      return wide ? form_sums_wide : avx2 ? form_sums_avx2 : form_sums_plain;
#else
    case MomentKernel::automatic:
      return form_sums_plain;
    default:
      return nullptr;
#endif
    }
    return nullptr;
  }
  std::atomic<MomentKernel> chosen_kernel{MomentKernel::automatic};

  SumsKernel sums_kernel()
  {
    static const SumsKernel fixed[] = {kernel_for(MomentKernel::automatic), kernel_for(MomentKernel::baseline),
                                       kernel_for(MomentKernel::avx2), kernel_for(MomentKernel::wide)};
    return fixed[int(chosen_kernel.load(std::memory_order_relaxed))];
  }

  // The loops that form the sums the quantities in `kept` do not leave as they are.
  unsigned loops_needed(unsigned kept)
  {
    auto kept_all = [kept](std::initializer_list<int> q) {
      for (int k : q)
        if (!(kept & moment_bit(k)))
          return false;
      return true;
    };
    unsigned loops = 0;
    if (!kept_all({MQ_X, MQ_XP, MQ_Y, MQ_YP, MQ_T, MQ_E}))
      loops |= loop_cross;
    if (!kept_all({MQ_X, MQ_Y, MQ_T}))
      loops |= loop_position_products;
    if (!kept_all({MQ_XP, MQ_YP, MQ_E}))
      loops |= loop_slope_products;
    if (!kept_all({MQ_PC, MQ_PX, MQ_PY, MQ_PZ}))
      loops |= loop_momenta;
    if (!kept_all({MQ_SX, MQ_SY, MQ_SZ, MQ_MASS, MQ_K}) || !(kept & moment_selection_bit))
      loops |= loop_constants;
    if (loops & loop_momenta)  // the momenta are formed in the loop of the slopes' products
      loops |= loop_cross | loop_slope_products;
    if (kept_all({MQ_E, MQ_PC}))
      loops |= loop_energy_copied;
    return loops;
  }
}

bool use_moment_kernel(MomentKernel kernel)
{
  if (!kernel_for(kernel))
    return false;
  chosen_kernel.store(kernel, std::memory_order_relaxed);
  return true;
}

void Bunch6dMoments::add_sums(const MomentColumns &c, unsigned kept)
{
  const size_t n = c.n;
  if (!shifted)  // the deviations are taken from the block's first selected particle
    for (size_t i = 0; i < n; ++i)
      if (c.selected[i] != 0.0) {
        // E, P_x, P_y, P_z as the kernel forms them (the known energies are these)
        const double P_per_slope = momentum_factors<PlainLanes>(splat(c.Pc[i]), splat(c.xp[i]), splat(c.yp[i]))[0];
        double u[n_moment_quantities] = {
          c.x[i], c.xp[i], c.y[i], c.yp[i], c.t[i], std::sqrt(c.mass[i] * c.mass[i] + c.Pc[i] * c.Pc[i]), c.Pc[i],
          c.xp[i] * P_per_slope, c.yp[i] * P_per_slope, permille * P_per_slope, c.Sx[i], c.Sy[i], c.Sz[i], c.mass[i],
          0.0};
        // K as the kernel forms it
        const double P2 = c.Pc[i] * c.Pc[i];
        u[MQ_K] = P2 == 0.0 ? 0.0 : P2 / (u[MQ_E] + c.mass[i]);
        std::copy(u, u + n_moment_quantities, shift);
        exact_energy = energy_form_exact(shift[MQ_K], shift[MQ_MASS]);
        shifted = true;
        break;
      }
  // without the exact forms, K's sums come from E's and m's (finish)
  const unsigned loops = loops_needed(exact_energy ? kept : kept | moment_bit(MQ_K));
  if (n == 0 || (loops & ~loop_energy_copied) == 0)
    return;
  const double *E = c.E_known && (loops & loop_cross) ? c.E_known : nullptr;
  const Sums s = {shift, sum, products, population, count, good};
  const SumsKernel kernel = sums_kernel();
  const size_t n4 = n - n % moment_lanes;
  if (n4 != 0)
    kernel({n4, c.x, c.xp, c.y, c.yp, c.t, c.Pc, c.mass, E, c.N, c.Sx, c.Sy, c.Sz, c.good, c.selected, c.Pc_known,
            c.Pc_as_known, c.every_selected, exact_energy},
           s, loops);
  if (n4 == n)
    return;
  // the last particles of a block (fewer than a lane count), in lanes of their own with the
  // missing ones unselected: the same arithmetic
  alignas(32) double tail[15][moment_lanes] = {};
  const double *from[15] = {c.x, c.xp, c.y, c.yp, c.t, c.Pc, c.mass, E, c.N, c.Sx, c.Sy, c.Sz, c.good, c.selected,
                            E ? c.Pc_known : nullptr};
  for (int j = 0; j < 15; ++j)
    if (from[j])
      std::copy(from[j] + n4, from[j] + n, tail[j]);
  kernel({moment_lanes, tail[0], tail[1], tail[2], tail[3], tail[4], tail[5], tail[6], E ? tail[7] : nullptr, tail[8],
          tail[9], tail[10], tail[11], tail[12], tail[13], tail[14], c.Pc_as_known, false, exact_energy},
         s, loops);
}

void Bunch6dMoments::add(const MomentColumns &c, double *r2, double *ax, double *ay)
{
  add_sums(c, 0);
  in_step = 0;
  add_extremes(c, r2, ax, ay);
}

void Bunch6dMoments::add_after(const MomentColumns &c, const Bunch6dMoments &earlier, unsigned unchanged)
{
  unsigned kept = unchanged & ~moment_bit(MQ_K);
  if (!(kept & moment_bit(MQ_PC)) || !(kept & moment_bit(MQ_MASS)))
    kept &= ~moment_bit(MQ_E);
  else
    kept |= moment_bit(MQ_K);
  if (!(kept & moment_bit(MQ_XP)) || !(kept & moment_bit(MQ_YP)) || !(kept & moment_bit(MQ_PC)))
    kept &= ~(moment_bit(MQ_PX) | moment_bit(MQ_PY) | moment_bit(MQ_PZ));
  if (!(kept & moment_selection_bit))
    kept = 0;
  // A sum formed alike with earlier's for every stretch so far, over the same values again, comes
  // out as earlier's: same values in the same order about the same shift.
  kept &= in_step;
  add_sums(c, kept);
  for (int k = 0; k < n_moment_quantities; ++k)
    if (kept & moment_bit(k))
      std::copy(earlier.sum[k], earlier.sum[k] + moment_lanes, sum[k]);
  for (int r = 0; r < n_moment_products; ++r)
    for (int q = 0; q <= r; ++q)
      if ((kept & moment_bit(r)) && (kept & moment_bit(q)))
        std::copy(earlier.products[product_index(r, q)], earlier.products[product_index(r, q)] + moment_lanes,
                  products[product_index(r, q)]);
  for (int k = 0; k < 3; ++k)
    if (kept & moment_bit(MQ_PC + k))
      std::copy(earlier.products[n_triangle + k], earlier.products[n_triangle + k] + moment_lanes,
                products[n_triangle + k]);
  if (kept & moment_selection_bit) {
    std::copy(earlier.population, earlier.population + moment_lanes, population);
    std::copy(earlier.count, earlier.count + moment_lanes, count);
    std::copy(earlier.good, earlier.good + moment_lanes, good);
  }
  in_step = kept;
}

void Bunch6dMoments::add_extremes(const MomentColumns &c, double *r2, double *ax, double *ay)
{
  if (!r2)  // not asked for
    return;
  // the extreme-value buffers of the selected particles, packed
  const size_t n = c.n;
  size_t k = n_selected;
  for (size_t i = 0; i < n; ++i) {
    const double x = c.x[i], y = c.y[i];
    r2[k] = x * x + y * y, ax[k] = std::fabs(x), ay[k] = std::fabs(y);
    k += c.selected[i] != 0.0;
  }
  n_selected = k;
}

Bunch6dPartial Bunch6dMoments::finish() const
{
  Bunch6dPartial b;
  auto lanes_total = [](const double (&v)[moment_lanes]) { return ((v[0] + v[1]) + v[2]) + v[3]; };
  b.n_sel = size_t(lanes_total(count));
  b.n_good = size_t(lanes_total(good));
  b.population = lanes_total(population);
  if (b.n_sel == 0)
    return b;
  const double n = double(b.n_sel);
  double total[n_moment_quantities];
  for (int k = 0; k < n_moment_quantities; ++k) {
    b.shift[k] = shift[k];
    total[k] = lanes_total(sum[k]);
    b.mean[k] = total[k] / n;
  }
  b.exact_blocks = exact_energy ? 1 : 0;
  if (!exact_energy) {  // K - K0 = (E - E0) - (m - m0)
    total[MQ_K] = total[MQ_E] - total[MQ_MASS];
    b.mean[MQ_K] = total[MQ_K] / n;
  }
  // sums of products about the shift -> about the mean
  int q = 0;
  for (int r = 0; r < n_moment_products; ++r)
    for (int c = 0; c <= r; ++c, ++q)
      b.M[r][c] = lanes_total(products[q]) - total[r] * total[c] / n;
  for (int k = 0; k < 3; ++k, ++q)
    b.M_extra[k] = lanes_total(products[q]) - total[MQ_PC + k] * total[MQ_PC + k] / n;
  return b;
}

void Bunch6dPartial::join(const Bunch6dPartial &b)
{
  n_good += b.n_good;
  population += b.population;
  if (b.n_sel == 0)
    return;
  if (n_sel == 0) {
    const size_t good = n_good;
    const double pop = population;
    *this = b;
    n_good = good, population = pop;
    return;
  }
  const double na = double(n_sel), nb = double(b.n_sel), n = na + nb, f = na * nb / n;
  double delta[n_moment_quantities];
  double shift_delta[n_moment_quantities];  // the shifts differ little: their difference is exact but for E's,
                                            // taken without cancellation unless both took the plain forms
  for (int k = 0; k < n_moment_quantities; ++k)
    shift_delta[k] = b.shift[k] - shift[k];
  exact_blocks += b.exact_blocks;
  if (exact_blocks != 0)
    shift_delta[MQ_E] = energy_difference(shift_delta[MQ_PC] * (b.shift[MQ_PC] + shift[MQ_PC]), b.shift[MQ_MASS],
                                          shift[MQ_MASS], b.shift[MQ_E], shift[MQ_E]);
  for (int k = 0; k < n_moment_quantities; ++k) {
    delta[k] = shift_delta[k] + (b.mean[k] - mean[k]);
    mean[k] += delta[k] * (nb / n);
  }
  for (int i = 0; i < n_moment_products; ++i)
    for (int j = 0; j <= i; ++j)
      M[i][j] += b.M[i][j] + delta[i] * delta[j] * f;
  for (int k = 0; k < 3; ++k)
    M_extra[k] += b.M_extra[k] + delta[MQ_PC + k] * delta[MQ_PC + k] * f;
  n_sel += b.n_sel;
}

void centroid_momentum_and_mass(const Bunch6dPartial &total, double &P, double &mass)
{
  P = total.n_sel != 0 ? total.shift[MQ_PC] + total.mean[MQ_PC] : 0.0;
  mass = total.n_sel != 0 ? total.shift[MQ_MASS] + total.mean[MQ_MASS] : 0.0;
}

namespace {
  // Covariance from the sum S of products of deviations, every selected particle with weight 1:
  // GSL's unbiased S W / (W^2 - sum w^2), i.e. divisor n_sel - 1.
  inline double covariance(double S, size_t n_sel)
  {
    const double W = double(n_sel);
    return S * W / (W * W - W);
  }
}

Bunch6d_info bunch6d_record(double S, const Bunch6dPartial &total, double P_ref, double m_ref, double *r2, double *ax,
                            double *ay)
{
  const size_t m = total.n_sel;
  const OrderStatistics extremes[3] = {order_statistics_nonnegative(r2, m), order_statistics_nonnegative(ax, m),
                                       order_statistics_nonnegative(ay, m)};
  return bunch6d_record(S, total, P_ref, m_ref, extremes);
}

Bunch6d_info bunch6d_record(double S, const Bunch6dPartial &total, double P_ref, double m_ref,
                            const OrderStatistics (&extremes)[3])
{
  Bunch6d_info info;
  info.S = S;
  const size_t n_sel = total.n_sel;
  if (n_sel == 0) {
    fill_without_particles(info, &Bunch6d_info::S);
    return info;
  }
  fill_extremes(info, extremes[0], extremes[1], extremes[2]);

  // Without any good particle the reference is the centroid of nothing: no normalisation.
  const double betagamma_ref = total.n_good != 0 ? P_ref / m_ref : 0.0;
  double m[n_moment_quantities] = {};  // means of the selected particles
  if (n_sel != 0)
    for (int k = 0; k < n_moment_quantities; ++k)
      m[k] = total.shift[k] + total.mean[k];
  info.mean_x = m[MQ_X], info.mean_y = m[MQ_Y], info.mean_t = m[MQ_T], info.mean_xp = m[MQ_XP];
  info.mean_yp = m[MQ_YP], info.mean_P = m[MQ_PC];
  info.mean_E = m[MQ_E];
  info.mean_Px = m[MQ_PX], info.mean_Py = m[MQ_PY], info.mean_Pz = m[MQ_PZ];
  info.mean_Sx = m[MQ_SX], info.mean_Sy = m[MQ_SY], info.mean_Sz = m[MQ_SZ];
  info.mean_K = total.exact_blocks == 0 ? info.mean_E - m[MQ_MASS] : m[MQ_K];

  if (n_sel > 1) {
    // Second moments of (x, xp, y, yp, t, pt) about the centroid, pt = 1000 (E - <E>) / P_ref
    // [permille].
    const double scale[6] = {1, 1, 1, 1, 1, permille / P_ref};
    double sigma[6][6];
    for (int i = 0; i < 6; ++i)
      for (int j = 0; j <= i; ++j)
        sigma[j][i] = sigma[i][j] = covariance(total.M[i][j], n_sel) * (scale[i] * scale[j]);
    const double var_E = covariance(total.M[MQ_E][MQ_E], n_sel);
    const double var_P = covariance(total.M_extra[0], n_sel);
    const double var_Px = covariance(total.M_extra[1], n_sel), var_Py = covariance(total.M_extra[2], n_sel);
    info.emitt_6d = betagamma_ref * std::pow(abs_eigen_product(sigma, 6), 1.0 / 6.0);
    info.emitt_4d = betagamma_ref * std::pow(abs_eigen_product(sigma, 4), 1.0 / 4.0);
    const PlaneOptics o = plane_optics(sigma);
    info.emitt_x = betagamma_ref * o.emitt[0];
    info.emitt_y = betagamma_ref * o.emitt[1];
    info.emitt_z = betagamma_ref * o.emitt[2];
    info.disp_x = o.disp[0], info.disp_y = o.disp[1], info.disp_z = o.disp[2];
    info.disp_px = o.disp[3], info.disp_py = o.disp[4];
    info.alpha_x = o.alpha_num[0] / o.emitt_corr[0];
    info.alpha_y = o.alpha_num[1] / o.emitt_corr[1];
    info.alpha_z = o.alpha_num[2] / o.emitt_corr[2];
    info.beta_x = o.beta_num[0] / o.emitt_corr[0];
    info.beta_y = o.beta_num[1] / o.emitt_corr[1];
    info.beta_z = o.beta_num[2] / o.emitt_corr[2];
    info.sigma_x = std::sqrt(sigma[0][0]);
    info.sigma_y = std::sqrt(sigma[2][2]);
    info.sigma_t = std::sqrt(sigma[4][4]);
    info.sigma_E = std::sqrt(var_E);
    info.sigma_P = std::sqrt(var_P);
    info.sigma_px = permille * std::sqrt(var_Px) / P_ref;
    info.sigma_py = permille * std::sqrt(var_Py) / P_ref;
    info.sigma_pt = permille * info.sigma_E / P_ref;
  }
  info.transmission = total.population;
  return info;
}
