/*
 * Adds one block of electrons to the compensated sums of every node of a row, for both magnetized
 * integrands at once. accumulate_row picks the widest form the processor allows, testing AVX
 * support once per process; each form sweeps the electrons in order and, for each, all nodes of
 * the row. The quad and pair forms perform the plain form's operations lane by lane, so every
 * node's sums take the same steps in the same order. The caller owns the RowSums and carries them
 * from block to block; nothing else is shared.
 */
#include "CoolingForceKernel.hh"

#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace {
  // One Kahan step of the running sum (s, c) with v. Every electron makes one step at every node;
  // one that is not summed (rejected, or at zero relative velocity) steps with 0, which leaves the
  // compensated total as it is: no branch in the loop.
  inline void kahan(double &s, double &c, double v)
  {
    const double y = v - c;
    const double t = s + y;
    // Kahan's correction: the part of y lost in s + y. Reassociating this expression would make c
    // zero and the compensation void.
    c = (t - s) - y;
    s = t;
  }
}

namespace cooling_kernel {
  namespace {
    // The node j of a row for one electron of longitudinal velocity ez: plain form, one node. An
    // electron at zero relative velocity (r = 0) is accepted with a zero contribution.
    inline void node(const RowInput &in, size_t j, double ez, RowSums &I, RowSums &L)
    {
      const double vp = in.vperp, vp2 = vp * vp, T = in.T;
      const double w = in.vpar[j] - ez;
      const double r2 = vp2 + w * w;
      const double r = std::sqrt(r2);
      // At r2 = 0 this is 1/0 = inf, so gi and gw come out NaN (0 times inf); the m0 test below
      // keeps them out of the sums.
      const double inv_r3 = 1.0 / (r2 * r);
      // inv_r3^2 * r = r/r^6 = 1/r^5, with no second division.
      const double inv_r5 = inv_r3 * inv_r3 * r;
      const bool m0 = r2 == 0.0;
      const double gi = vp * inv_r3, gw = w * inv_r3;  // intermediate: (v_perp, w)/r^3
      // Strict less-than: a component equal to T is rejected. Example: vp = 0, w = 1e-3 gives gw =
      // 1/w^2 = 1e6, so any T at or below 1e6 rejects this electron.
      const bool it = !m0 && std::fabs(gi) < T && std::fabs(gw) < T;
      kahan(I.s0[j], I.c0[j], it ? gi : 0.0);
      kahan(I.s1[j], I.c1[j], it ? gw : 0.0);
      // The count rises for accepted electrons and for those at r = 0, so the mean divides by
      // both; a rejected electron leaves the count as it is.
      I.count[j] += (m0 || it) ? 1.0 : 0.0;
      // large: ((v_perp^2 - w^2) v_perp/(2 r^5), v_perp^2 w/r^5)
      const double hl = (vp2 - w * w) * vp * (0.5 * inv_r5), hw = vp2 * w * inv_r5;
      const bool lt = !m0 && std::fabs(hl) < T && std::fabs(hw) < T;
      kahan(L.s0[j], L.c0[j], lt ? hl : 0.0);
      kahan(L.s1[j], L.c1[j], lt ? hw : 0.0);
      L.count[j] += (m0 || lt) ? 1.0 : 0.0;
    }

#if defined(__SSE2__)
    // The same operations on two nodes at once (SSE2: the IEEE operations lane by lane).
    inline __m128d kahan2(__m128d &s, __m128d &c, __m128d v)
    {
      const __m128d y = _mm_sub_pd(v, c);
      const __m128d t = _mm_add_pd(s, y);
      // The same order of operations as the scalar kahan, lane by lane, so both forms round alike.
      c = _mm_sub_pd(_mm_sub_pd(t, s), y);
      s = t;
      return t;
    }
    // Clears the sign bit: -0.0 has only that bit set.
    inline __m128d abs2(__m128d x) { return _mm_andnot_pd(_mm_set1_pd(-0.0), x); }
    // An ordered compare: a NaN lane gives false, as the scalar < does.
    inline __m128d below(__m128d x, __m128d T) { return _mm_cmplt_pd(abs2(x), T); }

    inline void node_pair(const RowInput &in, size_t j, double ez_, RowSums &I, RowSums &L)
    {
      const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0), half = _mm_set1_pd(0.5);
      const __m128d T = _mm_set1_pd(in.T), vp = _mm_set1_pd(in.vperp), vp2 = _mm_mul_pd(vp, vp);
      const __m128d ez = _mm_set1_pd(ez_);
      auto load = [j](std::vector<double> &v) { return _mm_loadu_pd(v.data() + j); };
      auto store = [j](std::vector<double> &v, __m128d x) { _mm_storeu_pd(v.data() + j, x); };
      auto sum = [&](std::vector<double> &s, std::vector<double> &c, __m128d v) {
        __m128d S = load(s), C = load(c);
        kahan2(S, C, v);
        store(s, S), store(c, C);
      };
      // Unaligned loads and stores, since j need not be a multiple of 2 in the buffers.
      const __m128d w = _mm_sub_pd(_mm_loadu_pd(in.vpar + j), ez);
      const __m128d r2 = _mm_add_pd(vp2, _mm_mul_pd(w, w));
      const __m128d r = _mm_sqrt_pd(r2);
      const __m128d inv_r3 = _mm_div_pd(one, _mm_mul_pd(r2, r));
      const __m128d inv_r5 = _mm_mul_pd(_mm_mul_pd(inv_r3, inv_r3), r);
      const __m128d m0 = _mm_cmpeq_pd(r2, zero);
      const __m128d gi = _mm_mul_pd(vp, inv_r3), gw = _mm_mul_pd(w, inv_r3);
      const __m128d it = _mm_andnot_pd(m0, _mm_and_pd(below(gi, T), below(gw, T)));
      // ANDing with the mask zeroes a rejected lane's value, NaN or inf included, so it steps with
      // 0 as the plain form does.
      sum(I.s0, I.c0, _mm_and_pd(it, gi));
      sum(I.s1, I.c1, _mm_and_pd(it, gw));
      // The all-ones mask ANDed with 1.0 yields 1.0 in the lanes that count and 0.0 elsewhere.
      store(I.count, _mm_add_pd(load(I.count), _mm_and_pd(_mm_or_pd(m0, it), one)));
      const __m128d hl = _mm_mul_pd(_mm_mul_pd(_mm_sub_pd(vp2, _mm_mul_pd(w, w)), vp), _mm_mul_pd(half, inv_r5));
      const __m128d hw = _mm_mul_pd(_mm_mul_pd(vp2, w), inv_r5);
      const __m128d lt = _mm_andnot_pd(m0, _mm_and_pd(below(hl, T), below(hw, T)));
      sum(L.s0, L.c0, _mm_and_pd(lt, hl));
      sum(L.s1, L.c1, _mm_and_pd(lt, hw));
      store(L.count, _mm_add_pd(load(L.count), _mm_and_pd(_mm_or_pd(m0, lt), one)));
    }
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// Turns on the run-time choice of the AVX form in accumulate_row.
#define QUOLVAR_COOLING_AVX 1
#pragma GCC push_options
#pragma GCC target("avx")
    // The same on four nodes at once, for processors with AVX (chosen at run time).
    inline void node_quad(const RowInput &in, size_t j, double ez_, RowSums &I, RowSums &L)
    {
      const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0), half = _mm256_set1_pd(0.5);
      const __m256d sign = _mm256_set1_pd(-0.0);
      const __m256d T = _mm256_set1_pd(in.T), vp = _mm256_set1_pd(in.vperp), vp2 = _mm256_mul_pd(vp, vp);
      const __m256d ez = _mm256_set1_pd(ez_);
      // _CMP_LT_OQ is ordered and quiet: false for NaN, matching below in the pair form.
      auto below = [&](__m256d x) { return _mm256_cmp_pd(_mm256_andnot_pd(sign, x), T, _CMP_LT_OQ); };
      auto sum = [&](std::vector<double> &s, std::vector<double> &c, __m256d v) {
        const __m256d S = _mm256_loadu_pd(s.data() + j), C = _mm256_loadu_pd(c.data() + j);
        const __m256d y = _mm256_sub_pd(v, C);
        const __m256d t = _mm256_add_pd(S, y);
        _mm256_storeu_pd(c.data() + j, _mm256_sub_pd(_mm256_sub_pd(t, S), y));
        _mm256_storeu_pd(s.data() + j, t);
      };
      auto count = [&](std::vector<double> &n, __m256d take) {
        _mm256_storeu_pd(n.data() + j, _mm256_add_pd(_mm256_loadu_pd(n.data() + j), _mm256_and_pd(take, one)));
      };
      const __m256d w = _mm256_sub_pd(_mm256_loadu_pd(in.vpar + j), ez);
      const __m256d r2 = _mm256_add_pd(vp2, _mm256_mul_pd(w, w));
      const __m256d r = _mm256_sqrt_pd(r2);
      const __m256d inv_r3 = _mm256_div_pd(one, _mm256_mul_pd(r2, r));
      const __m256d inv_r5 = _mm256_mul_pd(_mm256_mul_pd(inv_r3, inv_r3), r);
      const __m256d m0 = _mm256_cmp_pd(r2, zero, _CMP_EQ_OQ);
      const __m256d gi = _mm256_mul_pd(vp, inv_r3), gw = _mm256_mul_pd(w, inv_r3);
      const __m256d it = _mm256_andnot_pd(m0, _mm256_and_pd(below(gi), below(gw)));
      sum(I.s0, I.c0, _mm256_and_pd(it, gi));
      sum(I.s1, I.c1, _mm256_and_pd(it, gw));
      count(I.count, _mm256_or_pd(m0, it));
      const __m256d hl =
        _mm256_mul_pd(_mm256_mul_pd(_mm256_sub_pd(vp2, _mm256_mul_pd(w, w)), vp), _mm256_mul_pd(half, inv_r5));
      const __m256d hw = _mm256_mul_pd(_mm256_mul_pd(vp2, w), inv_r5);
      const __m256d lt = _mm256_andnot_pd(m0, _mm256_and_pd(below(hl), below(hw)));
      sum(L.s0, L.c0, _mm256_and_pd(lt, hl));
      sum(L.s1, L.c1, _mm256_and_pd(lt, hw));
      count(L.count, _mm256_or_pd(m0, lt));
    }

    void accumulate_row_avx(const RowInput &in, const double *vz, size_t n, RowSums &I, RowSums &L)
    {
      const size_t nj = in.n_vpar;
      for (size_t k = 0; k < n; ++k) {
        size_t j = 0;
        // With n_vpar = 160 this takes 40 quads and leaves no tail; the tail loop serves any other
        // length.
        for (; j + 4 <= nj; j += 4)
          node_quad(in, j, vz[k], I, L);
        for (; j < nj; ++j)
          node(in, j, vz[k], I, L);
      }
    }
#pragma GCC pop_options
#endif
  }

  void accumulate_row(const RowInput &in, const double *vz, size_t n, RowSums &I, RowSums &L)
  {
#if defined(QUOLVAR_COOLING_AVX)
    // A function-local static: the processor is queried once, on the first call.
    static const bool avx = __builtin_cpu_supports("avx");
    if (avx) {
      accumulate_row_avx(in, vz, n, I, L);
      return;
    }
#endif
    const size_t nj = in.n_vpar;
    for (size_t k = 0; k < n; ++k) {
      size_t j = 0;
#if defined(__SSE2__)
      // With 160 nodes, 80 pairs; an odd count leaves its last node to the plain form.
      for (; j + 2 <= nj; j += 2)
        node_pair(in, j, vz[k], I, L);
#endif
      for (; j < nj; ++j)
        node(in, j, vz[k], I, L);
    }
  }
}
