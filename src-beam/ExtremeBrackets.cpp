#include "ExtremeBrackets.hh"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

// The counting kernel is written for the baseline instruction set and, on x86-64 with GCC, also
// with AVX2 and AVX-512 instructions, picked at run time (compares, counts and moves only: all
// give the same results).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define TALLY_VECTOR_KERNELS 1
#include <immintrin.h>
#endif
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {
  // The quantity and the fraction of each rank.
  constexpr int quantity_of[n_extreme_ranks] = {0, 0, 0, 1, 1, 2, 2};
  constexpr double fraction_of[n_extreme_ranks] = {0.9, 0.99, 0.999, 0.9, 0.99, 0.9, 0.99};
  constexpr int highest_of[n_extreme_quantities] = {2, 4, 6};  // each quantity's highest rank
  constexpr size_t pilot_minimum = 64;  // live pilot particles below which nothing is bracketed
  constexpr size_t kept_share_limit = 4;  // brackets holding over 1/4 of a quantity's values are refused

  // Every counting kernel writes up to this many entries past the last value it keeps.
  constexpr size_t kept_slack = 8;
  // The rank that order_statistics selects for fraction p of m values.
  inline size_t wanted_rank(double p, size_t m) { return size_t(p * double(m - 1)); }
}

namespace {
  // The pilot's checks, over the values four at a time without branches on the data (compiled
  // for the baseline instruction set and, on x86-64 with GCC, also for AVX2).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define PILOT_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define PILOT_KERNEL
#endif
  typedef double pilot4 __attribute__((vector_size(4 * sizeof(double))));
  typedef long long pilot_flags4 __attribute__((vector_size(4 * sizeof(double))));
  inline pilot4 pilot_load(const double *p)
  {
    pilot4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  inline pilot4 pilot_splat(double v) { return pilot4{v, v, v, v}; }
  inline long long lane_sum(pilot_flags4 f) { return f[0] + f[1] + f[2] + f[3]; }

  // False when one of the n values does not compare (NaN).
  PILOT_KERNEL bool all_ordered(const double *v, size_t n)
  {
    pilot_flags4 nan = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      const pilot4 u = pilot_load(v + i);
      nan |= u != u;
    }
    bool any = (nan[0] | nan[1] | nan[2] | nan[3]) != 0;
    for (; i < n; ++i)
      any |= v[i] != v[i];
    return !any;
  }
  // The values inside at least one of the brackets [lo[k], hi[k]], k < n_brackets <= 3.
  PILOT_KERNEL size_t count_inside(const double *v, size_t n, const double *lo, const double *hi, int n_brackets)
  {
    pilot4 L[3], H[3];
    for (int k = 0; k < 3; ++k)  // the missing brackets hold nothing
      L[k] = pilot_splat(k < n_brackets ? lo[k] : 1.0), H[k] = pilot_splat(k < n_brackets ? hi[k] : 0.0);
    pilot_flags4 count = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      const pilot4 u = pilot_load(v + i);
      count -= ((u >= L[0]) & (u <= H[0])) | ((u >= L[1]) & (u <= H[1])) | ((u >= L[2]) & (u <= H[2]));
    }
    size_t inside = size_t(lane_sum(count));
    for (; i < n; ++i) {
      bool in = false;
      for (int k = 0; k < n_brackets; ++k)
        in |= (v[i] >= lo[k]) & (v[i] <= hi[k]);
      inside += in;
    }
    return inside;
  }
}

bool extreme_brackets_from_pilot(double *s, size_t ns, int q, ExtremeBrackets &brackets)
{
  if (ns < pilot_minimum)
    return false;
  if (!all_ordered(s, ns))
    return false;
  // the quantity's ranks; its highest bracket stays open above, so its values include the largest
  int rank_of[max_sample_brackets], n_ranks = 0;
  double p[max_sample_brackets], lo[max_sample_brackets], hi[max_sample_brackets];
  bool open_above[max_sample_brackets];
  for (int j = 0; j < n_extreme_ranks; ++j)
    if (quantity_of[j] == q) {
      rank_of[n_ranks] = j, p[n_ranks] = fraction_of[j], open_above[n_ranks] = j == highest_of[q];
      ++n_ranks;
    }
  brackets_from_sample(s, ns, p, n_ranks, open_above, lo, hi);
  for (int i = 0; i < n_ranks; ++i)
    brackets.lo[rank_of[i]] = lo[i], brackets.hi[rank_of[i]] = hi[i];
  // Values tied across a bracket (a bunch on the axis, say) would put most of the bunch inside
  // it: such a pilot brackets nothing useful.
  const size_t inside = count_inside(s, ns, lo, hi, n_ranks);
  brackets.share[q] = double(inside) / double(ns);
  return inside <= ns / kept_share_limit;
}

bool extreme_brackets_from_pilot(double *r2, double *ax, double *ay, size_t ns, ExtremeBrackets &brackets)
{
  double *values[n_extreme_quantities] = {r2, ax, ay};
  for (int q = 0; q < n_extreme_quantities; ++q)
    if (!extreme_brackets_from_pilot(values[q], ns, q, brackets))
      return false;
  return true;
}

double expected_kept_share(size_t P)
{
  double share = 0.0;
  for (int j = 0; j < n_extreme_ranks; ++j) {
    const double p = fraction_of[j], margin = sample_rank_margin(P, p) / double(std::max<size_t>(P, 1));
    share += j == highest_of[quantity_of[j]] ? margin + (1.0 - p) : 2.0 * margin;
  }
  return std::min(share, double(n_extreme_quantities));
}

double *KeptArena::take(size_t n)
{
  constexpr size_t piece = size_t(1) << 18;  // [values] 2 MiB, a large page
  while (current < pieces.size() && pieces[current].size() - used < n)
    ++current, used = 0;
  if (current == pieces.size())
    pieces.emplace_back(std::max(piece, n));
  double *p = pieces[current].data() + used;
  used += n;
  return p;
}

size_t KeptArena::bytes() const
{
  size_t held = 0;
  for (const LargeVector<double> &p : pieces)
    held += p.capacity() * sizeof(double);
  return held;
}

std::vector<double> KeptValues::values() const
{
  std::vector<double> all;
  for (size_t i = 0; i < in_use; ++i)
    all.insert(all.end(), part[i].first, part[i].first + part[i].count);
  return all;
}

size_t KeptValues::own_bytes() const
{
  size_t held = 0;
  for (const LargeVector<double> &v : own)
    held += v.capacity() * sizeof(double);
  return held;
}

size_t ExtremeTally::own_bytes() const
{
  size_t held = 0;
  for (const KeptValues &v : values)
    held += v.own_bytes();
  return held;
}

void KeptValues::clear()
{
  for (size_t i = 0; i < in_use; ++i)
    part[i].count = 0;
  in_use = total = 0;
}

void KeptValues::let_go()
{
  clear();
  part.erase(std::remove_if(part.begin(), part.end(), [](const Part &p) { return !p.owned; }), part.end());
}

double *KeptValues::reserve_in_next_part(size_t need, KeptArena *arena)
{
  // the next part kept from before, or a new one there
  if (in_use == part.size() || part[in_use].capacity < need) {
    constexpr size_t part_minimum = 4096;  // [values]
    const size_t room = std::max({need, part_minimum, total / 4});
    double *first;
    if (arena)
      first = arena->take(room);
    else {
      own.emplace_back(room);
      first = own.back().data();
    }
    part.insert(part.begin() + ptrdiff_t(in_use), Part{first, 0, room, arena == nullptr});
  }
  return part[in_use++].first;
}

void ExtremeTally::expect(size_t particles, const ExtremeBrackets &b)
{
  for (int q = 0; q < n_extreme_quantities; ++q) {
    const double likely = b.share[q] * double(particles);
    const size_t room = size_t(1.1 * likely + 5.0 * std::sqrt(likely)) + 256;  // a margin of a tenth and five deviations
    values[q].reserve_more(room, kept_slack, arena);
  }
}

void ExtremeTally::restart(KeptArena *from)
{
  clear();
  for (KeptValues &v : values)
    v.let_go();
  arena = from;
}

void ExtremeTally::clear()
{
  std::fill(below, below + n_extreme_ranks, size_t(0));
  for (KeptValues &v : values)
    v.clear();
  dead = seen = 0;
}

namespace {
  // What a counting kernel fills: per rank, the entries below its bracket (dead ones included);
  // the dead entries.
  struct TallyCounts {
    size_t below[n_extreme_ranks] = {}, dead = 0;
  };
  // Where a counting kernel puts the values it keeps: each quantity's list, given room as the
  // kernel knows how many values it may keep next (a kernel writes up to kept_slack entries past
  // that room), so that the lists' storage fills densely.
  struct KeptSink {
    KeptValues *values;  // one list per quantity
    KeptArena *arena;
    double *room(int q, size_t count) { return values[q].reserve_more(count, kept_slack, arena); }
    void wrote(int q, size_t count) { values[q].grow(count); }
  };
  typedef void (*TallyFunction)(size_t n, const double *x, const double *y, const double *live, bool all_live,
                                const ExtremeBrackets &b, KeptSink &out, TallyCounts &c);

  // Dead entries count as -1, below every bracket and every value; they are subtracted later.
  // A value is kept when it is neither below nor above one of its quantity's brackets (so a NaN
  // is kept).
  template <bool all_live>
  inline void tally_scalar(size_t from, size_t n, const double *x, const double *y, const double *live,
                           const ExtremeBrackets &b, KeptSink &sink, TallyCounts &c)
  {
    if (from >= n)
      return;
    double *out[n_extreme_quantities];
    size_t kept[n_extreme_quantities] = {};
    for (int q = 0; q < n_extreme_quantities; ++q)
      out[q] = sink.room(q, n - from);
    for (size_t i = from; i < n; ++i) {
      const bool on = all_live || live[i] != 0.0;
      c.dead += !on;
      const double v[n_extreme_quantities] = {on ? x[i] * x[i] + y[i] * y[i] : -1.0, on ? std::fabs(x[i]) : -1.0,
                                              on ? std::fabs(y[i]) : -1.0};
      bool in[n_extreme_quantities] = {false, false, false};
      for (int j = 0; j < n_extreme_ranks; ++j) {
        const double u = v[quantity_of[j]];
        const bool lower = u < b.lo[j];
        c.below[j] += lower;
        in[quantity_of[j]] |= !(lower || u > b.hi[j]);
      }
      for (int q = 0; q < n_extreme_quantities; ++q) {
        out[q][kept[q]] = v[q];
        kept[q] += in[q];
      }
    }
    for (int q = 0; q < n_extreme_quantities; ++q)
      sink.wrote(q, kept[q]);
  }

  // One pass over v[0, n) for the brackets [lo[k], hi[k]], k < N: the values inside bracket k
  // written to out[k] from count[k] on (up to kept_slack entries past the last are written over)
  // and counted there; `largest` rises to the largest value and `unordered` is set by a value
  // that does not compare (NaN).
  typedef void (*KeepFunction)(const double *v, size_t n, int N, const double *lo, const double *hi,
                               double *const *out, size_t *count, double &largest, bool &unordered);
  template <int N>
  void keep_scalar_n(const double *v, size_t n, const double *lo, const double *hi, double *const *out, size_t *count,
                     double &largest, bool &unordered)
  {
    size_t kept[N];
    for (int k = 0; k < N; ++k)
      kept[k] = count[k];
    bool nan = false;
    double top = largest;
    for (size_t i = 0; i < n; ++i) {
      const double u = v[i];
      nan |= u != u;
      top = u > top ? u : top;
      for (int k = 0; k < N; ++k) {
        out[k][kept[k]] = u;
        kept[k] += (u >= lo[k]) & (u <= hi[k]);  // no branch on the data
      }
    }
    for (int k = 0; k < N; ++k)
      count[k] = kept[k];
    largest = top, unordered |= nan;
  }
  // The bracket count as a compile-time one.
  template <template <int> class K, class... Args> inline void with_brackets(int N, Args &&...args)
  {
    static_assert(max_sample_brackets == 4, "one case per bracket count");
    switch (N) {
    case 1: K<1>::run(args...); break;
    case 2: K<2>::run(args...); break;
    case 3: K<3>::run(args...); break;
    case 4: K<4>::run(args...); break;
    default: break;
    }
  }
  template <int N> struct KeepScalar {
    template <class... Args> static void run(Args &&...args) { keep_scalar_n<N>(args...); }
  };
  void keep_scalar(const double *v, size_t n, int N, const double *lo, const double *hi, double *const *out,
                   size_t *count, double &largest, bool &unordered)
  {
    with_brackets<KeepScalar>(N, v, n, lo, hi, out, count, largest, unordered);
  }

  void tally_baseline(size_t n, const double *x, const double *y, const double *live, bool all_live,
                      const ExtremeBrackets &b, KeptSink &out, TallyCounts &c)
  {
    if (all_live)
      tally_scalar<true>(0, n, x, y, live, b, out, c);
    else
      tally_scalar<false>(0, n, x, y, live, b, out, c);
  }

#ifdef TALLY_VECTOR_KERNELS
  constexpr int first_rank_of[n_extreme_quantities] = {0, 3, 5};  // each quantity's lowest rank
  constexpr size_t tally_piece = 256;  // particles per first pass: the candidates stay in cache
  // The lowest end of a quantity's brackets: the values below it are below all of them.
  inline double lowest_bracket(const ExtremeBrackets &b, int q)
  {
    double low = b.lo[first_rank_of[q]];
    for (int j = first_rank_of[q] + 1; j <= highest_of[q]; ++j)
      low = std::min(low, b.lo[j]);
    return low;
  }
  // One candidate value of quantity q, counted and kept as tally_scalar does; 1 when kept (it is
  // written to `to` either way).
  template <int q> inline size_t candidate_scalar(double v, const ExtremeBrackets &b, size_t (&below)[n_extreme_ranks], double *to)
  {
    bool in = false;
    for (int j = first_rank_of[q]; j <= highest_of[q]; ++j) {
      const bool lower = v < b.lo[j];
      below[j] += lower;
      in |= !(lower || v > b.hi[j]);
    }
    *to = v;
    return in;
  }

  // Four lanes: the kept lanes are moved to the front by a permutation looked up by their mask.
  struct PackTable {
    alignas(32) int32_t index[16][8];
    constexpr PackTable() : index{}
    {
      for (int m = 0; m < 16; ++m) {
        int at = 0;
        for (int l = 0; l < 4; ++l)
          if (m & (1 << l))
            index[m][2 * at] = 2 * l, index[m][2 * at + 1] = 2 * l + 1, ++at;
      }
    }
  };
  constexpr PackTable pack_table;

  // The four-lane counting loop, written once for two instruction sets (GCC lets a kernel use
  // only the instructions of its own target, so the loop is a macro). PACK(u, in, to) writes the
  // lanes of u whose mask `in` is set to the front of `to` and gives their number.
  //
  // Most values lie below every bracket of their quantity. A first pass over a piece of the
  // particles forms the three values and packs each quantity's candidates (the values not below
  // its lowest bracket, a NaN too) into a small buffer in the first-level cache; every other
  // value counts below all of its quantity's brackets. A second pass counts the candidates
  // below each bracket and keeps those inside one, in the particles' order. The highest bracket
  // of each quantity is open above, so its values are those not below it.
#define TALLY_FOUR_LANES(NAME, TARGET, PACK, PACK_NOT_BELOW, EIGHT_LANES)                                                                        \
  template <int q>                                                                                                  \
  __attribute__((target(TARGET), always_inline, optimize("no-tree-slp-vectorize"))) inline void NAME##_candidates(  \
      const double *v, size_t m, const ExtremeBrackets &b, size_t (&below)[n_extreme_ranks], double *&to)          \
  {                                                                                                                 \
    constexpr int first = first_rank_of[q], last = highest_of[q];                                                  \
    __m256d L[last + 1], H[last + 1];                                                                               \
    __m256i count[last + 1];                                                                                        \
    for (int j = first; j <= last; ++j)                                                                             \
      L[j] = _mm256_set1_pd(b.lo[j]), H[j] = _mm256_set1_pd(b.hi[j]), count[j] = _mm256_setzero_si256();          \
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));                                               \
    size_t i = 0;                                                                                                   \
    for (; i + 4 <= m; i += 4) {                                                                                    \
      const __m256d u = _mm256_load_pd(v + i);                                                                      \
      __m256d in = _mm256_setzero_pd();                                                                             \
      _Pragma("GCC unroll 3") for (int j = first; j <= last; ++j)                                                   \
      {                                                                                                             \
        const __m256d lower = _mm256_cmp_pd(u, L[j], _CMP_LT_OQ);                                                   \
        count[j] = _mm256_sub_epi64(count[j], _mm256_castpd_si256(lower));                                          \
        const __m256d within = j == last ? all : _mm256_cmp_pd(u, H[j], _CMP_NGT_UQ);                              \
        in = _mm256_or_pd(in, _mm256_andnot_pd(lower, within));                                                     \
      }                                                                                                             \
      to += PACK(u, in, to);                                                                                        \
    }                                                                                                               \
    alignas(32) int64_t lanes[4];                                                                                   \
    for (int j = first; j <= last; ++j) {                                                                           \
      _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), count[j]);                                            \
      below[j] += size_t(lanes[0] + lanes[1] + lanes[2] + lanes[3]);                                                \
    }                                                                                                               \
    for (; i < m; ++i)                                                                                              \
      to += candidate_scalar<q>(v[i], b, below, to);                                                               \
  }                                                                                                                 \
  template <bool all_live>                                                                                          \
  __attribute__((target(TARGET), always_inline, optimize("no-tree-slp-vectorize"))) inline void NAME##_body(        \
      size_t n, const double *x, const double *y, const double *live, const ExtremeBrackets &b,                     \
      KeptSink &out, TallyCounts &c)                                                                                \
  {                                                                                                                 \
    alignas(32) double candidates[n_extreme_quantities][tally_piece + 8];                                          \
    __m256d low[n_extreme_quantities];                                                                              \
    for (int q = 0; q < n_extreme_quantities; ++q)                                                                  \
      low[q] = _mm256_set1_pd(lowest_bracket(b, q));                                                               \
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));                      \
    const __m256d minus_one = _mm256_set1_pd(-1.0), zero = _mm256_setzero_pd();                                    \
    __m256i dead = _mm256_setzero_si256();                                                                          \
    size_t i = 0;                                                                                                   \
    while (i + 4 <= n) {                                                                                            \
      const size_t start = i, end = i + std::min(tally_piece, (n - i) & ~size_t(3));                               \
      double *at[n_extreme_quantities] = {candidates[0], candidates[1], candidates[2]};                            \
      EIGHT_LANES<all_live>(x, y, live, i, end, b, at, c.dead);                                                     \
      for (; i < end; i += 4) {                                                                                     \
        const __m256d X = _mm256_loadu_pd(x + i), Y = _mm256_loadu_pd(y + i);                                      \
        __m256d v[n_extreme_quantities] = {_mm256_add_pd(_mm256_mul_pd(X, X), _mm256_mul_pd(Y, Y)),                \
                                           _mm256_and_pd(X, magnitude), _mm256_and_pd(Y, magnitude)};              \
        if (!all_live) {                                                                                            \
          const __m256d off = _mm256_cmp_pd(_mm256_loadu_pd(live + i), zero, _CMP_EQ_OQ);                          \
          dead = _mm256_sub_epi64(dead, _mm256_castpd_si256(off));                                                  \
          for (__m256d &u : v)                                                                                      \
            u = _mm256_blendv_pd(u, minus_one, off);                                                                \
        }                                                                                                           \
        _Pragma("GCC unroll 3") for (int q = 0; q < n_extreme_quantities; ++q) at[q] +=                             \
            PACK_NOT_BELOW(v[q], low[q], at[q]);                                                                    \
      }                                                                                                             \
      size_t m[n_extreme_quantities];                                                                               \
      for (int q = 0; q < n_extreme_quantities; ++q) {                                                              \
        m[q] = size_t(at[q] - candidates[q]);                                                                       \
        for (int j = first_rank_of[q]; j <= highest_of[q]; ++j)                                                     \
          c.below[j] += end - start - m[q];                                                                         \
      }                                                                                                             \
      double *to[n_extreme_quantities], *from[n_extreme_quantities];                                                \
      for (int q = 0; q < n_extreme_quantities; ++q) /* room for every candidate */                                \
        from[q] = to[q] = out.room(q, m[q]);                                                                        \
      NAME##_candidates<0>(candidates[0], m[0], b, c.below, to[0]);                                                 \
      NAME##_candidates<1>(candidates[1], m[1], b, c.below, to[1]);                                                 \
      NAME##_candidates<2>(candidates[2], m[2], b, c.below, to[2]);                                                 \
      for (int q = 0; q < n_extreme_quantities; ++q)                                                                \
        out.wrote(q, size_t(to[q] - from[q]));                                                                      \
    }                                                                                                               \
    alignas(32) int64_t lanes[4];                                                                                   \
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), dead);                                                   \
    c.dead += size_t(lanes[0] + lanes[1] + lanes[2] + lanes[3]);                                                    \
    tally_scalar<all_live>(i, n, x, y, live, b, out, c);                                                            \
  }                                                                                                                 \
  __attribute__((target(TARGET), optimize("no-tree-slp-vectorize"))) void NAME(                                     \
      size_t n, const double *x, const double *y, const double *live, bool all_live, const ExtremeBrackets &b,      \
      KeptSink &out, TallyCounts &c)                                                                                \
  {                                                                                                                 \
    if (all_live)                                                                                                   \
      NAME##_body<true>(n, x, y, live, b, out, c);                                                                  \
    else                                                                                                            \
      NAME##_body<false>(n, x, y, live, b, out, c);                                                                 \
  }

  // AVX2: the kept lanes moved to the front by a permutation looked up by their mask.
  __attribute__((target("avx2,popcnt"), always_inline)) inline int pack_avx2(__m256d u, __m256d in, double *to)
  {
    const int mask = _mm256_movemask_pd(in);
    const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i *>(pack_table.index[mask]));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), _mm256_permutevar8x32_epi32(_mm256_castpd_si256(u), order));
    return __builtin_popcount(unsigned(mask));
  }
  // AVX-512 (on four lanes, where the compares need no mask registers): compressed.
  __attribute__((target("avx2,avx512f,avx512vl,avx512dq,popcnt"), always_inline)) inline int pack_avx512(__m256d u, __m256d in,
                                                                                                   double *to)
  {
    const __mmask8 mask = _mm256_movepi64_mask(_mm256_castpd_si256(in));
    _mm256_storeu_pd(to, _mm256_maskz_compress_pd(mask, u));
    return __builtin_popcount(unsigned(mask));
  }

  // The lanes of u not below `low` (a NaN too), packed: with AVX-512 the compare gives the mask
  // register at once.
  __attribute__((target("avx2,popcnt"), always_inline)) inline int pack_not_below_avx2(__m256d u, __m256d low, double *to)
  {
    return pack_avx2(u, _mm256_cmp_pd(u, low, _CMP_NLT_UQ), to);
  }
  __attribute__((target("avx2,avx512f,avx512vl,avx512dq,popcnt"), always_inline)) inline int
  pack_not_below_avx512(__m256d u, __m256d low, double *to)
  {
    const __mmask8 mask = _mm256_cmp_pd_mask(u, low, _CMP_NLT_UQ);
    _mm256_storeu_pd(to, _mm256_maskz_compress_pd(mask, u));
    return __builtin_popcount(unsigned(mask));
  }

  // The first pass eight lanes at a time, over [i, end) less what is left of a multiple of eight
  // (i is moved on): with AVX-512, half the compressions and mask moves per particle.
  template <bool all_live>
  __attribute__((target("avx2,avx512f,avx512vl,avx512dq,popcnt"), always_inline)) inline void first_pass_eight_lanes(
      const double *x, const double *y, const double *live, size_t &i, size_t end, const ExtremeBrackets &b,
      double *(&at)[n_extreme_quantities], size_t &dead)
  {
    __m512d low[n_extreme_quantities];
    for (int q = 0; q < n_extreme_quantities; ++q)
      low[q] = _mm512_set1_pd(lowest_bracket(b, q));
    const __m512d minus_one = _mm512_set1_pd(-1.0);
    size_t off_count = 0;
    for (; i + 8 <= end; i += 8) {
      const __m512d X = _mm512_loadu_pd(x + i), Y = _mm512_loadu_pd(y + i);
      __m512d v[n_extreme_quantities] = {_mm512_add_pd(_mm512_mul_pd(X, X), _mm512_mul_pd(Y, Y)), _mm512_abs_pd(X),
                                         _mm512_abs_pd(Y)};
      if (!all_live) {
        const __mmask8 off = _mm512_cmp_pd_mask(_mm512_loadu_pd(live + i), _mm512_setzero_pd(), _CMP_EQ_OQ);
        off_count += size_t(__builtin_popcount(unsigned(off)));
        for (__m512d &u : v)
          u = _mm512_mask_mov_pd(u, off, minus_one);
      }
      _Pragma("GCC unroll 3") for (int q = 0; q < n_extreme_quantities; ++q)
      {
        const __mmask8 in = _mm512_cmp_pd_mask(v[q], low[q], _CMP_NLT_UQ);
        _mm512_storeu_pd(at[q], _mm512_maskz_compress_pd(in, v[q]));
        at[q] += __builtin_popcount(unsigned(in));
      }
    }
    dead += off_count;
  }
  template <bool all_live>
  inline void no_eight_lanes(const double *, const double *, const double *, size_t &, size_t, const ExtremeBrackets &,
                             double *(&)[n_extreme_quantities], size_t &)
  {
  }

  TALLY_FOUR_LANES(tally_avx2, "avx2,popcnt", pack_avx2, pack_not_below_avx2, no_eight_lanes)
  TALLY_FOUR_LANES(tally_avx512, "avx2,avx512f,avx512vl,avx512dq,popcnt", pack_avx512, pack_not_below_avx512,
                   first_pass_eight_lanes)
#undef TALLY_FOUR_LANES

  // The values inside each bracket, four lanes at a time, packed as the counting kernels pack.
  // The largest is a running maximum of the lanes (exact: no NaN takes part once `unordered` is clear).
#define KEEP_FOUR_LANES(NAME, TARGET, PACK)                                                                         \
  template <int N>                                                                                                  \
  __attribute__((target(TARGET))) void NAME##_n(const double *v, size_t n, const double *lo, const double *hi,      \
                                                double *const *out, size_t *count, double &largest, bool &unordered) \
  {                                                                                                                 \
    __m256d L[N], H[N];                                                                                             \
    double *to[N];                                                                                                  \
    for (int k = 0; k < N; ++k)                                                                                     \
      L[k] = _mm256_set1_pd(lo[k]), H[k] = _mm256_set1_pd(hi[k]), to[k] = out[k] + count[k];                       \
    __m256d top = _mm256_set1_pd(largest), nan = _mm256_setzero_pd();                                             \
    size_t i = 0;                                                                                                   \
    for (; i + 4 <= n; i += 4) {                                                                                    \
      const __m256d u = _mm256_loadu_pd(v + i);                                                                     \
      nan = _mm256_or_pd(nan, _mm256_cmp_pd(u, u, _CMP_UNORD_Q));                                                   \
      top = _mm256_max_pd(u, top);                                                                                  \
      for (int k = 0; k < N; ++k)                                                                                   \
        to[k] += PACK(u, _mm256_and_pd(_mm256_cmp_pd(u, L[k], _CMP_GE_OQ), _mm256_cmp_pd(u, H[k], _CMP_LE_OQ)),    \
                      to[k]);                                                                                       \
    }                                                                                                               \
    alignas(32) double lanes[4];                                                                                    \
    _mm256_store_pd(lanes, top);                                                                                    \
    double t = largest;                                                                                             \
    for (double l : lanes)                                                                                          \
      t = l > t ? l : t;                                                                                            \
    largest = t;                                                                                                    \
    unordered |= _mm256_movemask_pd(nan) != 0;                                                                      \
    for (int k = 0; k < N; ++k)                                                                                     \
      count[k] = size_t(to[k] - out[k]);                                                                            \
    keep_scalar_n<N>(v + i, n - i, lo, hi, out, count, largest, unordered);                                         \
  }                                                                                                                 \
  template <int N> struct NAME##_brackets {                                                                         \
    template <class... Args> static void run(Args &&...args) { NAME##_n<N>(args...); }                              \
  };                                                                                                                \
  void NAME(const double *v, size_t n, int N, const double *lo, const double *hi, double *const *out, size_t *count, \
            double &largest, bool &unordered)                                                                       \
  {                                                                                                                 \
    with_brackets<NAME##_brackets>(N, v, n, lo, hi, out, count, largest, unordered);                                \
  }

  KEEP_FOUR_LANES(keep_avx2, "avx2,popcnt", pack_avx2)
  KEEP_FOUR_LANES(keep_avx512, "avx2,avx512f,avx512vl,avx512dq,popcnt", pack_avx512)
#undef KEEP_FOUR_LANES
#endif

  // The counting and the keeping kernels of one instruction set.
  struct Kernels {
    TallyFunction tally = nullptr;
    KeepFunction keep = nullptr;
  };
  Kernels kernels_for(TallyKernel k)
  {
#ifdef TALLY_VECTOR_KERNELS
    __builtin_cpu_init();
#endif
    switch (k) {
    case TallyKernel::baseline:
      return {tally_baseline, keep_scalar};
#ifdef TALLY_VECTOR_KERNELS
    case TallyKernel::avx2:
      if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"))
        return {tally_avx2, keep_avx2};
      return {};
    case TallyKernel::avx512:
      if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
          __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("popcnt"))
        return {tally_avx512, keep_avx512};
      return {};
    case TallyKernel::automatic:
      for (TallyKernel choice : {TallyKernel::avx512, TallyKernel::avx2})
        if (const Kernels k = kernels_for(choice); k.tally)
          return k;
      return {tally_baseline, keep_scalar};
#else
    case TallyKernel::automatic:
      return {tally_baseline, keep_scalar};
    default:
      return {};
#endif
    }
    return {};
  }
  // The kernels in use: the processor's best unless a test chose others.
  std::atomic<TallyKernel> chosen_kernels{TallyKernel::automatic};
  const Kernels &kernels()
  {
    static const Kernels automatic = kernels_for(TallyKernel::automatic);
    static const Kernels fixed[] = {automatic, kernels_for(TallyKernel::baseline), kernels_for(TallyKernel::avx2),
                                    kernels_for(TallyKernel::avx512)};
    return fixed[int(chosen_kernels.load(std::memory_order_relaxed))];
  }
}

bool use_tally_kernel(TallyKernel kernel)
{
  if (!kernels_for(kernel).tally)
    return false;
  chosen_kernels.store(kernel, std::memory_order_relaxed);
  return true;
}

size_t ExtremeTally::add(size_t n, const double *x, const double *y, const double *live, bool all_live,
                         const ExtremeBrackets &b)
{
  size_t before = 0;
  for (const KeptValues &v : values)
    before += v.size();
  // The cache lines the kept values will likely go to, asked for ahead of the counting: each
  // tally writes its own stretch of memory, too many streams for the processor to foresee.
  for (int q = 0; q < n_extreme_quantities; ++q)
    if (const double *to = values[q].next_free()) {
      constexpr size_t line = 64 / sizeof(double);  // [values]
      const double likely = b.share[q] * double(n) * 1.25 + double(line);
      for (size_t k = 0; double(k) < likely; k += line)
        __builtin_prefetch(to + k, 1, 3);
    }
  KeptSink out{values, arena};
  TallyCounts c;
  kernels().tally(n, x, y, live, all_live, b, out, c);
  for (int j = 0; j < n_extreme_ranks; ++j)
    below[j] += c.below[j];
  dead += c.dead;
  seen += n;
  size_t after = 0;
  for (const KeptValues &v : values)
    after += v.size();
  return after - before;
}

bool resolve_extremes(const std::vector<ExtremeTally *> &tallies, size_t m, const ExtremeBrackets &b, int q,
                      OrderStatistics &out)
{
  size_t below[n_extreme_ranks] = {}, dead = 0, seen = 0;
  for (const ExtremeTally *t : tallies) {
    for (int j = 0; j < n_extreme_ranks; ++j)
      below[j] += t->below[j];
    dead += t->dead, seen += t->seen;
  }
  if (seen - dead != m)
    return false;
  out = OrderStatistics();
  if (m == 0)
    return true;
  // The values that every tally kept inside each of the quantity's brackets (one vector pass over
  // its values for all its brackets), with the largest value and a look for values that do not
  // compare (which leave everything unresolved). Per rank, the wanted rank lies among the values
  // inside its bracket when it is at least the count below the bracket and less than that count
  // and theirs. The highest bracket of each quantity is open above: once its rank lies in it, so
  // does the largest value, the largest of the kept ones.
  thread_local std::vector<double> inside[max_sample_brackets];
  double value[max_sample_brackets] = {};
  int rank_of[max_sample_brackets], n_ranks = 0;
  for (int j = 0; j < n_extreme_ranks; ++j)
    if (quantity_of[j] == q)
      rank_of[n_ranks++] = j;
  size_t kept = 0;
  for (const ExtremeTally *t : tallies)
    kept += t->values[q].size();
  double *w[max_sample_brackets], lo[max_sample_brackets], hi[max_sample_brackets];
  size_t n_inside[max_sample_brackets] = {};
  bool unordered = false;
  double largest = 0.0;  // every value is >= 0
  const KeepFunction keep = kernels().keep;
  for (int i = 0; i < n_ranks; ++i) {
    if (inside[i].size() < kept + kept_slack)
      inside[i].resize(kept + kept_slack);
    w[i] = inside[i].data(), lo[i] = b.lo[rank_of[i]], hi[i] = b.hi[rank_of[i]];
  }
  for (const ExtremeTally *t : tallies) {
    const KeptValues &v = t->values[q];
    for (size_t k = 0; k < v.parts(); ++k)
      keep(v.part_data(k), v.part_size(k), n_ranks, lo, hi, w, n_inside, largest, unordered);
  }
  if (unordered)
    return false;
  for (int i = 0; i < n_ranks; ++i) {
    const int j = rank_of[i];
    const size_t r = wanted_rank(fraction_of[j], m), lower = below[j] - dead;
    if (r < lower || r - lower >= n_inside[i])
      return false;
    const size_t within = r - lower;
    select_ranks(w[i], n_inside[i], &within, 1, lo[i], std::min(hi[i], largest), &value[i]);
  }
  // r^2 at 90, 99 and 99.9 %; |x| and |y| at 90 and 99 % (their 99.9 % is their 99 %)
  out.max = largest;
  out.p90 = value[0], out.p99 = value[1], out.p999 = value[n_ranks > 2 ? 2 : 1];
  return true;
}

bool resolve_extremes(const std::vector<ExtremeTally *> &tallies, size_t m, const ExtremeBrackets &b,
                      OrderStatistics (&out)[n_extreme_quantities])
{
  for (int q = 0; q < n_extreme_quantities; ++q)
    if (!resolve_extremes(tallies, m, b, q, out[q]))
      return false;
  return true;
}
