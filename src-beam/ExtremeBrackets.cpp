#include "ExtremeBrackets.hh"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

// The counting kernel is compiled for the baseline instruction set and, on x86-64 with GCC, also
// for AVX2 (compares and counts only: both give the same results).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define TALLY_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define TALLY_KERNEL
#endif
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {
  // The quantity and the fraction of each rank.
  constexpr int quantity_of[n_extreme_ranks] = {0, 0, 0, 1, 1, 2, 2};
  constexpr double fraction_of[n_extreme_ranks] = {0.9, 0.99, 0.999, 0.9, 0.99, 0.9, 0.99};
  constexpr int highest_of[n_extreme_quantities] = {2, 4, 6};  // each quantity's highest rank
  constexpr size_t pilot_minimum = 64;  // live pilot particles below which nothing is bracketed
  constexpr size_t kept_share_limit = 4;  // brackets holding over 1/4 of a quantity's values are refused

  // The rank that order_statistics selects for fraction p of m values.
  inline size_t wanted_rank(double p, size_t m) { return size_t(p * double(m - 1)); }
}

bool extreme_brackets_from_pilot(std::vector<double> &r2, std::vector<double> &ax, std::vector<double> &ay,
                                 ExtremeBrackets &brackets)
{
  std::vector<double> *values[n_extreme_quantities] = {&r2, &ax, &ay};
  for (int q = 0; q < n_extreme_quantities; ++q) {
    std::vector<double> &s = *values[q];
    const size_t ns = s.size();
    if (ns < pilot_minimum)
      return false;
    for (double v : s)
      if (std::isnan(v))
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
    brackets_from_sample(s, p, n_ranks, open_above, lo, hi);
    for (int i = 0; i < n_ranks; ++i)
      brackets.lo[rank_of[i]] = lo[i], brackets.hi[rank_of[i]] = hi[i];
    // Values tied across a bracket (a bunch on the axis, say) would put most of the bunch inside
    // it: such a pilot brackets nothing useful.
    size_t inside = 0;
    for (double v : s) {
      bool in = false;
      for (int i = 0; i < n_ranks; ++i)
        in |= v >= lo[i] && v <= hi[i];
      inside += in;
    }
    if (inside > ns / kept_share_limit)
      return false;
  }
  return true;
}

void ExtremeTally::clear()
{
  std::fill(below, below + n_extreme_ranks, size_t(0));
  for (std::vector<double> &v : values)
    v.clear();
  dead = seen = 0;
}

namespace {
  typedef double values4 __attribute__((vector_size(4 * sizeof(double))));
  typedef long long flags4 __attribute__((vector_size(4 * sizeof(double))));

  // One stretch of at most `stretch` particles at a time: the values of each quantity that fall
  // in one of its brackets (or do not compare) are first packed here, then appended to the tally.
  constexpr size_t stretch = 1024;
  thread_local double packing[n_extreme_quantities][stretch];

  // Dead entries count as -1, below every bracket and every value; they are subtracted later.
  // With every entry live (all_live) there are none to mark.
  template <bool all_live>
  __attribute__((always_inline)) inline void tally_stretch(size_t n, const double *__restrict x, const double *__restrict y,
                            const double *__restrict live, const ExtremeBrackets &b, ExtremeTally &t,
                            double (*__restrict packed)[stretch], size_t (&n_packed)[n_extreme_quantities])
  {
    values4 L[n_extreme_ranks], H[n_extreme_ranks];
    for (int j = 0; j < n_extreme_ranks; ++j)
      L[j] = values4{b.lo[j], b.lo[j], b.lo[j], b.lo[j]}, H[j] = values4{b.hi[j], b.hi[j], b.hi[j], b.hi[j]};
    const values4 zero = {0.0, 0.0, 0.0, 0.0}, minus_one = {-1.0, -1.0, -1.0, -1.0};
    constexpr long long no_sign = 0x7fffffffffffffffLL;  // |v|: the sign bit cleared
    const flags4 magnitude = {no_sign, no_sign, no_sign, no_sign};
    flags4 below[n_extreme_ranks] = {}, dead = {};
    size_t at[n_extreme_quantities] = {0, 0, 0};
    double *const out[n_extreme_quantities] = {packed[0], packed[1], packed[2]};
    // the quantities of the group of four at i (dead entries -1) and, per quantity, the lanes
    // in one of its brackets
    auto group = [&](size_t i, values4 (&v)[n_extreme_quantities], flags4 (&in)[n_extreme_quantities]) {
      values4 X, Y;
      std::memcpy(&X, x + i, sizeof X);
      std::memcpy(&Y, y + i, sizeof Y);
      v[0] = X * X + Y * Y, v[1] = values4(flags4(X) & magnitude), v[2] = values4(flags4(Y) & magnitude);
      if (!all_live) {
        values4 on;
        std::memcpy(&on, live + i, sizeof on);
        const flags4 off = on == zero;
        dead -= off;
        for (int q = 0; q < n_extreme_quantities; ++q)
          v[q] = off ? minus_one : v[q];
      }
      for (int q = 0; q < n_extreme_quantities; ++q)
        in[q] = flags4{};
      for (int j = 0; j < n_extreme_ranks; ++j) {
        const flags4 lower = v[quantity_of[j]] < L[j];
        below[j] -= lower;
        in[quantity_of[j]] |= ~(lower | (v[quantity_of[j]] > H[j]));  // a NaN is in every bracket
      }
    };
    // First the counts, and a bit per group of four with a value in a bracket (a third of them
    // or fewer), then those groups' values: no branch on the data in either loop, and no store
    // whose address hangs on the data in the first.
    constexpr size_t word_groups = 64;
    uint64_t touched[stretch / 4 / word_groups + 1];
    const size_t groups = n / 4;
    for (size_t w = 0; w * word_groups < groups; ++w) {
      uint64_t word = 0;
      const size_t g1 = std::min(groups, (w + 1) * word_groups);
      for (size_t g = w * word_groups; g < g1; ++g) {
        flags4 in[n_extreme_quantities];
        values4 v[n_extreme_quantities];
        group(4 * g, v, in);
        flags4 any = in[0] | in[1] | in[2];
        any |= __builtin_shuffle(any, flags4{2, 3, 0, 1});
        any |= __builtin_shuffle(any, flags4{1, 0, 3, 2});
        word |= uint64_t(any[0] & 1) << (g % word_groups);
      }
      touched[w] = word;
    }
    {
      flags4 counted[n_extreme_ranks], dead_counted = dead;  // the second loop's counts are not wanted
      std::copy(below, below + n_extreme_ranks, counted);
      for (size_t w = 0; w * word_groups < groups; ++w)
        for (uint64_t word = touched[w]; word != 0; word &= word - 1) {
          const size_t g = w * word_groups + size_t(__builtin_ctzll(word));
          flags4 in[n_extreme_quantities];
          values4 v[n_extreme_quantities];
          group(4 * g, v, in);
          for (int q = 0; q < n_extreme_quantities; ++q)
            for (int l = 0; l < 4; ++l) {
              out[q][at[q]] = v[q][l];
              at[q] += size_t(in[q][l] & 1);
            }
        }
      std::copy(counted, counted + n_extreme_ranks, below);
      dead = dead_counted;
    }
    size_t i = 4 * groups;
    for (int j = 0; j < n_extreme_ranks; ++j)
      t.below[j] += size_t(below[j][0] + below[j][1] + below[j][2] + below[j][3]);
    t.dead += size_t(dead[0] + dead[1] + dead[2] + dead[3]);
    for (; i < n; ++i) {
      const bool on = live[i] != 0.0;
      t.dead += !on;
      const double v[n_extreme_quantities] = {on ? x[i] * x[i] + y[i] * y[i] : -1.0, on ? std::fabs(x[i]) : -1.0,
                                              on ? std::fabs(y[i]) : -1.0};
      bool in[n_extreme_quantities] = {false, false, false};
      for (int j = 0; j < n_extreme_ranks; ++j) {
        const double u = v[quantity_of[j]];
        t.below[j] += u < b.lo[j];
        in[quantity_of[j]] |= !(u < b.lo[j] || u > b.hi[j]);
      }
      for (int q = 0; q < n_extreme_quantities; ++q) {
        out[q][at[q]] = v[q];
        at[q] += in[q];
      }
    }
    for (int q = 0; q < n_extreme_quantities; ++q)
      n_packed[q] = at[q];
    t.seen += n;
  }

  TALLY_KERNEL void tally_pass(size_t n, const double *__restrict x, const double *__restrict y,
                               const double *__restrict live, bool all_live, const ExtremeBrackets &b,
                               ExtremeTally &t, double (*__restrict packed)[stretch],
                               size_t (&n_packed)[n_extreme_quantities])
  {
    if (all_live)
      tally_stretch<true>(n, x, y, live, b, t, packed, n_packed);
    else
      tally_stretch<false>(n, x, y, live, b, t, packed, n_packed);
  }
}

size_t ExtremeTally::add(size_t n, const double *x, const double *y, const double *live, bool all_live,
                         const ExtremeBrackets &b)
{
  size_t kept = 0;
  double (*packed)[stretch] = packing;
  for (size_t from = 0; from < n; from += stretch) {
    const size_t len = std::min(stretch, n - from);
    size_t n_packed[n_extreme_quantities];
    tally_pass(len, x + from, y + from, live + from, all_live, b, *this, packed, n_packed);
    for (int q = 0; q < n_extreme_quantities; ++q) {
      values[q].insert(values[q].end(), packed[q], packed[q] + n_packed[q]);
      kept += n_packed[q];
    }
  }
  return kept;
}

namespace {
  // The value of rank `within` among values that all lie in (lo, up]: bins of equal width in
  // between find the bin that holds it (the bin of a value never decreases as the value grows),
  // and only that bin's values are selected among.
  double select(double *values, size_t n, size_t within, double lo, double up)
  {
    constexpr size_t bins = 1024, direct_below = 4 * bins;
    const double scale = double(bins) / (up - lo);
    if (n < direct_below || !std::isfinite(scale) || !(scale > 0.0)) {
      std::nth_element(values, values + within, values + n);
      return values[within];
    }
    // (v - lo) scale lies in [0, bins] up to rounding: a signed conversion serves
    auto bin_of = [&](double v) { return std::min(bins - 1, size_t(int64_t((v - lo) * scale))); };
    std::vector<size_t> count(bins, 0);
    for (size_t i = 0; i < n; ++i)
      ++count[bin_of(values[i])];
    size_t bin = 0;
    for (; within >= count[bin]; ++bin)
      within -= count[bin];
    size_t in_bin = 0;  // the bin's values, packed at the front
    for (size_t i = 0; i < n; ++i)
      if (bin_of(values[i]) == bin)
        values[in_bin++] = values[i];
    std::nth_element(values, values + within, values + in_bin);
    return values[within];
  }
}

bool resolve_extremes(const std::vector<ExtremeTally *> &tallies, size_t m, const ExtremeBrackets &b,
                      OrderStatistics (&out)[n_extreme_quantities])
{
  size_t below[n_extreme_ranks] = {}, dead = 0, seen = 0;
  size_t kept[n_extreme_quantities] = {};
  for (const ExtremeTally *t : tallies) {
    for (int j = 0; j < n_extreme_ranks; ++j)
      below[j] += t->below[j];
    for (int q = 0; q < n_extreme_quantities; ++q)
      kept[q] += t->values[q].size();
    dead += t->dead, seen += t->seen;
  }
  if (seen - dead != m)
    return false;
  for (OrderStatistics &o : out)
    o = OrderStatistics();
  if (m == 0)
    return true;
  // Per quantity, one pass over its kept values (free of branches on the data) sorts out, for
  // each of its brackets, the values strictly inside (packed into that bracket's list) and counts
  // those equal to an end; a value that does not compare leaves everything unresolved.
  // The highest bracket of each quantity is open above: once its rank lies in it, so does the
  // largest value, the largest of the kept ones.
  double value[n_extreme_ranks], top[n_extreme_quantities];
  for (int q = 0; q < n_extreme_quantities; ++q) {
    top[q] = -1.0;
    for (const ExtremeTally *t : tallies)
      for (double v : t->values[q])
        top[q] = v > top[q] ? v : top[q];
    int rank_of[n_extreme_ranks], n_ranks = 0;
    for (int j = 0; j < n_extreme_ranks; ++j)
      if (quantity_of[j] == q)
        rank_of[n_ranks++] = j;
    std::unique_ptr<double[]> lists(new double[size_t(n_ranks) * (kept[q] + 1)]);
    size_t inside[n_extreme_ranks] = {}, at_lo[n_extreme_ranks] = {}, at_hi[n_extreme_ranks] = {};
    size_t unordered = 0;
    for (const ExtremeTally *t : tallies)
      for (double v : t->values[q]) {
        unordered += v != v;
        for (int i = 0; i < n_ranks; ++i) {
          const double lo = b.lo[rank_of[i]], hi = b.hi[rank_of[i]];
          lists[size_t(i) * (kept[q] + 1) + inside[i]] = v;
          inside[i] += v > lo && v < hi;
          at_lo[i] += v == lo;
          at_hi[i] += v == hi && hi != lo;
        }
      }
    if (unordered != 0)
      return false;
    for (int i = 0; i < n_ranks; ++i) {
      const int j = rank_of[i];
      const size_t r = wanted_rank(fraction_of[j], m), lower = below[j] - dead;
      if (r < lower)
        return false;
      size_t within = r - lower;
      if (within < at_lo[i]) {
        value[j] = b.lo[j];
        continue;
      }
      within -= at_lo[i];
      if (within < inside[i]) {
        value[j] = select(lists.get() + size_t(i) * (kept[q] + 1), inside[i], within, b.lo[j], std::min(b.hi[j], top[q]));
        continue;
      }
      within -= inside[i];
      if (within >= at_hi[i])
        return false;
      value[j] = b.hi[j];
    }
  }
  for (int q = 0; q < n_extreme_quantities; ++q)
    out[q].max = top[q];
  out[0].p90 = value[0], out[0].p99 = value[1], out[0].p999 = value[2];
  out[1].p90 = value[3], out[1].p99 = value[4], out[1].p999 = value[4];
  out[2].p90 = value[5], out[2].p99 = value[6], out[2].p999 = value[6];
  return true;
}
