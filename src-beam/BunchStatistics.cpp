#include "BunchStatistics.hh"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <Eigen/Eigenvalues>

double stats_wcovariance_m(const double *w, size_t wstride, const double *x, size_t xstride, const double *y,
                           size_t ystride, size_t n, double mx, double my)
{
  double S = 0.0, W = 0.0, W2 = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double wi = w[i * wstride];
    if (wi == 0.0)
      continue;
    S += wi * (x[i * xstride] - mx) * (y[i * ystride] - my);
    W += wi;
    W2 += wi * wi;
  }
  return S * W / (W * W - W2);
}

OrderStatistics order_statistics(std::vector<double> &v)
{
  return order_statistics(v.data(), v.size());
}

OrderStatistics order_statistics(double *data, size_t m)
{
  OrderStatistics r;
  if (m == 0)
    return r;
  double *const begin = data, *const end = data + m;
  r.max = *std::max_element(begin, end);
  const auto rank = [m](double p) { return size_t(p * double(m - 1)); };
  const size_t k90 = rank(0.9), k99 = rank(0.99), k999 = rank(0.999);
  // Select the 99 % rank over the whole buffer, then the 90 % rank among the values below it and
  // the 99.9 % rank among those from it on.
  std::nth_element(begin, begin + k99, end);
  r.p99 = data[k99];
  if (k90 < k99) {
    std::nth_element(begin, begin + k90, begin + k99);
    r.p90 = data[k90];
  } else
    r.p90 = r.p99;
  if (k99 < k999) {
    std::nth_element(begin + k99, begin + k999, end);
    r.p999 = data[k999];
  } else
    r.p999 = r.p99;
  return r;
}

const long double *running_mean_shares()
{
  static const std::vector<long double> shares = [] {
    std::vector<long double> v(statistics_block_size + 1, 0.0L);
    for (size_t k = 1; k <= statistics_block_size; ++k)
      v[k] = 1.0L / static_cast<long double>(k);
    return v;
  }();
  return shares.data();
}

// The bracket pass is compiled for the baseline instruction set and, on x86-64 with GCC, also
// for AVX2 (compares and counts only: both give the same results).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define BRACKET_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define BRACKET_KERNEL
#endif
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {
  // Non-negative doubles order like their bit patterns read as unsigned integers; the leading
  // 16 bits (sign, exponent and 4 bits of mantissa) cut every octave into 16 buckets. NaNs
  // fall above +inf.
  constexpr int bucket_bits = 16;
  constexpr size_t buckets = size_t(1) << bucket_bits;
  constexpr size_t serial_below = size_t(1) << 16;  // values; below this, plain selection
  inline uint32_t bucket_of(double v)
  {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return uint32_t(bits >> (64 - bucket_bits));
  }
  // Per-chunk histograms and the gathered bucket values, kept per calling thread.
  thread_local std::vector<uint32_t> chunk_histograms, total_histogram;
  thread_local std::vector<double> chunk_maxima, gathered;
  // The bin of each value and the values of the chosen bins (select_ranks).
  thread_local std::vector<uint16_t> bin_of_value;
  thread_local std::vector<double> in_bins;
}

size_t order_statistics_scratch_bytes()
{
  return (chunk_histograms.capacity() + total_histogram.capacity()) * sizeof(uint32_t) +
         (chunk_maxima.capacity() + gathered.capacity() + in_bins.capacity()) * sizeof(double) +
         bin_of_value.capacity() * sizeof(uint16_t);
}

void release_order_statistics_scratch()
{
  std::vector<uint32_t>().swap(chunk_histograms);
  std::vector<uint32_t>().swap(total_histogram);
  std::vector<double>().swap(chunk_maxima);
  std::vector<double>().swap(gathered);
  std::vector<uint16_t>().swap(bin_of_value);
  std::vector<double>().swap(in_bins);
}

namespace {
  // The bin of every value, in [0, last]: (v - lo) scale lies in [0, last + 1] up to rounding, so
  // a conversion to int32 serves, and the loop vectorises (a value below lo would go to bin 0).
  BRACKET_KERNEL void bins_of(const double *__restrict values, size_t n, double lo, double scale, int32_t last,
                              uint16_t *__restrict bin)
  {
    for (size_t i = 0; i < n; ++i)
      bin[i] = uint16_t(std::clamp(int32_t((values[i] - lo) * scale), int32_t(0), last));
  }

  // The values whose bin (of) is one of the n_wanted bins `wanted`, appended to in_bins at
  // fill[slot_of[bin]]. Few values are wanted: sixteen bins at a time are compared with every
  // wanted one, and only a group holding one is looked at value by value.
  typedef uint16_t bins16 __attribute__((vector_size(32)));
  constexpr uint8_t unwanted = 0xff;  // the slot of a bin whose values are not wanted
  BRACKET_KERNEL void gather_wanted(const double *__restrict values, const uint16_t *__restrict of, size_t n,
                                    const uint16_t *wanted, int n_wanted, const uint8_t *slot_of,
                                    double *__restrict in_bins, size_t *fill)
  {
    auto take = [&](size_t k) {
      const uint8_t w = slot_of[of[k]];
      if (w != unwanted)
        in_bins[fill[w]++] = values[k];
    };
    size_t k = 0;
    for (; k + 16 <= n; k += 16) {
      bins16 b, hit = {};
      std::memcpy(&b, of + k, sizeof b);
      for (int w = 0; w < n_wanted; ++w)
        hit |= (bins16)(b == wanted[w]);
      uint64_t lanes[4];
      std::memcpy(lanes, &hit, sizeof lanes);
      if (lanes[0] | lanes[1] | lanes[2] | lanes[3])
        for (size_t j = k; j < k + 16; ++j)
          take(j);
    }
    for (; k < n; ++k)
      take(k);
  }
}

void select_ranks(double *values, size_t n, const size_t *rank, int count, double lo, double up, double *out)
{
  // about eight values per bin, from 64 to 1024 bins (the histograms are cleared and walked
  // for every call)
  constexpr size_t most_bins = 1024, direct_below = 64;
  constexpr int most_wanted = 2 * max_sample_brackets + 1;  // ranks in one pass
  if (count > most_wanted) {
    for (int e = 0; e < count; ++e)
      select_ranks(values, n, rank + e, 1, lo, up, out + e);
    return;
  }
  const size_t bins = std::clamp<size_t>(n / 8, 64, most_bins);
  const double scale = double(bins) / (up - lo);
  if (n < direct_below || !std::isfinite(scale) || !(scale > 0.0)) {
    size_t from = 0;
    for (int e = 0; e < count; ++e) {
      std::nth_element(values + from, values + rank[e], values + n);
      out[e] = values[rank[e]];
      from = rank[e];
    }
    return;
  }
  bin_of_value.resize(n);
  uint16_t *__restrict of = bin_of_value.data();
  bins_of(values, n, lo, scale, int32_t(bins - 1), of);
  // four histograms in turn, so that neighbouring values in one bin do not wait on each other's
  // count
  uint32_t counts[4][most_bins];
  for (auto &c : counts)
    std::fill(c, c + bins, 0u);
  size_t i = 0;
  for (; i + 4 <= n; i += 4)
    ++counts[0][of[i]], ++counts[1][of[i + 1]], ++counts[2][of[i + 2]], ++counts[3][of[i + 3]];
  for (; i < n; ++i)
    ++counts[0][of[i]];
  // The bin of each rank, and for each wanted bin (in ascending order) where its values go.
  uint8_t slot_of[most_bins];
  std::fill(slot_of, slot_of + bins, unwanted);
  struct Wanted {
    size_t bin, before, count, at;  // values in bins below it, its values, their place in in_bins
  } wanted[most_wanted];
  int n_wanted = 0, wanted_of[most_wanted];
  size_t bin = 0, before = 0, count_in = size_t(counts[0][0]) + counts[1][0] + counts[2][0] + counts[3][0];
  size_t room = 0;
  for (int e = 0; e < count; ++e) {
    while (rank[e] >= before + count_in) {
      before += count_in, ++bin;
      count_in = size_t(counts[0][bin]) + counts[1][bin] + counts[2][bin] + counts[3][bin];
    }
    if (n_wanted == 0 || wanted[n_wanted - 1].bin != bin) {
      slot_of[bin] = uint8_t(n_wanted);
      wanted[n_wanted++] = {bin, before, count_in, room};
      room += count_in;
    }
    wanted_of[e] = n_wanted - 1;
  }
  // the wanted bins' values, in one pass
  in_bins.resize(room);
  size_t fill[most_wanted];
  uint16_t wanted_bins[most_wanted];
  for (int w = 0; w < n_wanted; ++w)
    fill[w] = wanted[w].at, wanted_bins[w] = uint16_t(wanted[w].bin);
  gather_wanted(values, of, n, wanted_bins, n_wanted, slot_of, in_bins.data(), fill);
  for (int e = 0; e < count; ++e) {
    const Wanted &w = wanted[wanted_of[e]];
    double *first = in_bins.data() + w.at;
    const size_t within = rank[e] - w.before;
    std::nth_element(first, first + within, first + w.count);
    out[e] = first[within];
  }
}

void brackets_from_sample(double *s, size_t ns, const double *p, int n, const bool *open_above, double *lo,
                          double *hi)
{
  // The bracket ends, selected in ascending order of their sample ranks, each among the sample
  // values from the previous one on.
  struct End {
    size_t rank;
    double *value;
  } ends[2 * max_sample_brackets];
  int n_ends = 0;
  for (int k = 0; k < n; ++k) {
    const double at = p[k] * double(ns - 1), margin = sample_rank_margin(ns, p[k]);
    const double a = at - margin, b = at + margin;
    lo[k] = 0.0;  // every value is >= 0
    hi[k] = std::numeric_limits<double>::infinity();
    if (ns == 0)  // an empty sample brackets nothing
      continue;
    if (a > 0.0)
      ends[n_ends++] = {size_t(a), &lo[k]};
    if (b < double(ns - 1) && !open_above[k])
      ends[n_ends++] = {size_t(b), &hi[k]};
  }
  std::sort(ends, ends + n_ends, [](const End &x, const End &y) { return x.rank < y.rank; });
  if (n_ends == 0)
    return;
  // The ends among m values in [lo, up] that are the sample's from rank `below` on.
  auto select_ends = [&](double *values, size_t m, size_t below, double lo_value, double up_value) {
    size_t rank[2 * max_sample_brackets];
    double value[2 * max_sample_brackets];
    for (int e = 0; e < n_ends; ++e)
      rank[e] = ends[e].rank - below;
    select_ranks(values, m, rank, n_ends, lo_value, up_value, value);
    for (int e = 0; e < n_ends; ++e)
      *ends[e].value = value[e];
  };
  // When every end lies in the upper part of a large sample (the brackets of extreme values), a
  // threshold safely below the lowest end, taken from a strided subsample, cuts the sample down to
  // its top in one pass without branches on the data; the ends are selected among those values,
  // at their ranks less the count below the threshold. Should the threshold lie above the lowest
  // end after all, the whole sample is selected among as below.
  constexpr size_t cut_minimum = 4096, subsample = 512;
  const size_t first = ends[0].rank;
  if (ns >= cut_minimum && first >= ns / 2) {
    thread_local std::vector<double> sub, top;
    sub.resize(subsample);
    const size_t stride = ns / subsample;
    for (size_t i = 0; i < subsample; ++i)
      sub[i] = s[i * stride];
    const double f = double(first) / double(ns);  // the lowest end as a fraction
    const double at = f * double(subsample) - 5.0 * std::sqrt(double(subsample) * f * (1.0 - f)) - 2.0;
    if (at >= 0.0) {
      std::nth_element(sub.begin(), sub.begin() + ptrdiff_t(at), sub.end());
      const double threshold = sub[size_t(at)];
      top.resize(ns);
      size_t n_top = 0;
      double largest = threshold;
      for (size_t i = 0; i < ns; ++i) {
        top[n_top] = s[i];
        n_top += !(s[i] < threshold);
        largest = s[i] > largest ? s[i] : largest;
      }
      const size_t below = ns - n_top;
      if (below <= first) {
        select_ends(top.data(), n_top, below, threshold, largest);
        return;
      }
    }
  }
  // Otherwise all ends at once among the whole sample, through bins between its least and largest
  // values when every value compares.
  double least = s[0], largest = s[0];
  bool ordered = true;
  for (size_t i = 0; i < ns; ++i) {
    const double v = s[i];
    ordered &= v == v;
    least = v < least ? v : least;
    largest = v > largest ? v : largest;
  }
  if (ordered) {
    select_ends(s, ns, 0, least, largest);
    return;
  }
  size_t from = 0;
  for (int e = 0; e < n_ends; ++e) {
    std::nth_element(s + from, s + ends[e].rank, s + ns);
    *ends[e].value = s[ends[e].rank];
    from = ends[e].rank;
  }
}

namespace {
  OrderStatistics order_statistics_by_histogram(double *data, size_t m)
{
  const size_t chunks = std::min(m, Quolvar::effective_threads());
  // The calling thread's storage (the loop bodies run on other threads).
  std::vector<uint32_t> &histograms = chunk_histograms;
  std::vector<double> &maxima = chunk_maxima, &gather = gathered;
  histograms.resize(chunks * buckets);
  maxima.resize(chunks);
  const size_t used = parallel_for(Quolvar::number_of_threads, size_t(0), m, [&](size_t c, size_t lo, size_t hi) {
    uint32_t *h = histograms.data() + c * buckets;
    std::fill(h, h + buckets, 0u);
    double largest = data[lo];
    for (size_t i = lo; i < hi; ++i) {
      const double v = data[i];
      ++h[bucket_of(v)];
      if (largest < v)
        largest = v;
    }
    maxima[c] = largest;
  });

  OrderStatistics r;
  r.max = maxima[0];
  for (size_t c = 1; c < used; ++c)
    if (r.max < maxima[c])
      r.max = maxima[c];

  // Bucket and rank within it of each wanted rank (ascending), as in order_statistics.
  const auto rank = [m](double p) { return size_t(p * double(m - 1)); };
  const size_t wanted[3] = {rank(0.9), rank(0.99), rank(0.999)};
  uint32_t bucket[3];
  size_t within[3], before_bucket = 0;
  int found = 0;
  // Counts of all chunks, summed over the chunks in parallel stretches of buckets.
  std::vector<uint32_t> &totals = total_histogram;
  totals.resize(buckets);
  parallel_for(Quolvar::number_of_threads, size_t(0), buckets, [&](size_t, size_t lo, size_t hi) {
    std::copy(histograms.begin() + lo, histograms.begin() + hi, totals.begin() + lo);
    for (size_t c = 1; c < used; ++c)
      for (size_t b = lo; b < hi; ++b)
        totals[b] += histograms[c * buckets + b];
  });
  for (size_t b = 0; b < buckets && found < 3; ++b) {
    const size_t count = totals[b];
    while (found < 3 && wanted[found] < before_bucket + count) {
      bucket[found] = uint32_t(b), within[found] = wanted[found] - before_bucket;
      ++found;
    }
    before_bucket += count;
  }

  // Gather the values of the (at most three) distinct buckets; each chunk writes at offsets
  // fixed by the chunks before it.
  uint32_t distinct[3];
  size_t n_distinct = 0, section[4] = {0, 0, 0, 0};
  for (int k = 0; k < 3; ++k)
    if (n_distinct == 0 || distinct[n_distinct - 1] != bucket[k]) {
      distinct[n_distinct] = bucket[k];
      section[n_distinct + 1] = section[n_distinct] + totals[bucket[k]];
      ++n_distinct;
    }
  gather.resize(section[n_distinct]);
  parallel_for(Quolvar::number_of_threads, size_t(0), m, [&](size_t c, size_t lo, size_t hi) {
    size_t at[3];
    for (size_t d = 0; d < n_distinct; ++d) {
      at[d] = section[d];
      for (size_t e = 0; e < c; ++e)
        at[d] += histograms[e * buckets + distinct[d]];
    }
    for (size_t i = lo; i < hi; ++i) {
      const uint32_t b = bucket_of(data[i]);
      for (size_t d = 0; d < n_distinct; ++d)
        if (b == distinct[d])
          gather[at[d]++] = data[i];
    }
  });

  double value[3];
  for (int k = 0; k < 3; ++k) {
    const size_t d = size_t(std::find(distinct, distinct + n_distinct, bucket[k]) - distinct);
    double *first = gather.data() + section[d], *last = gather.data() + section[d + 1];
    std::nth_element(first, first + within[k], last);
    value[k] = first[within[k]];
  }
  r.p90 = value[0], r.p99 = value[1], r.p999 = value[2];
  return r;
}

  // A sample of the buffer (the first cache line of every stretch of sample_stride values; the
  // buffers hold values in particle order, unrelated to their size) brackets each wanted rank
  // between two of its own values, with a margin of many standard deviations of the sample's rank
  // error; one pass then counts the values below each bracket and gathers those inside it, and
  // the rank is selected among the gathered values. A rank outside its bracket (or a NaN, which
  // has no place in the ordering of the comparisons) sends the buffer to the histogram.
  constexpr size_t sample_line = 8, sample_stride = 256;
  thread_local std::vector<double> sampled;
  thread_local std::vector<double> bracketed;  // the three brackets' values

  // The pass of the bracket method over n values: the count below each bracket's lower end, the
  // values inside each bracket (appended to g[k], counted in inside[k]), the count of values
  // that compare (not NaN) and the largest. Four values at a time: the counts with vector
  // compares, the rare groups that touch a bracket one by one.
  typedef double values4 __attribute__((vector_size(4 * sizeof(double))));
  typedef long long flags4 __attribute__((vector_size(4 * sizeof(double))));
  BRACKET_KERNEL void bracket_pass(const double *__restrict v, size_t n, const double *lo, const double *hi,
                                   size_t room, double *const *g, size_t *below, size_t *inside, size_t &ordered,
                                   double &largest)
  {
    const values4 L0 = {lo[0], lo[0], lo[0], lo[0]}, L1 = {lo[1], lo[1], lo[1], lo[1]};
    const values4 L2 = {lo[2], lo[2], lo[2], lo[2]}, H0 = {hi[0], hi[0], hi[0], hi[0]};
    const values4 H1 = {hi[1], hi[1], hi[1], hi[1]}, H2 = {hi[2], hi[2], hi[2], hi[2]};
    const values4 zero = {0.0, 0.0, 0.0, 0.0};
    flags4 b0 = {0, 0, 0, 0}, b1 = b0, b2 = b0, cmp = b0;
    values4 top = zero;
    size_t in[3] = {0, 0, 0};
    const auto append = [&](double x) {
      for (int k = 0; k < 3; ++k)
        if (x >= lo[k] && x <= hi[k]) {
          if (in[k] < room)
            g[k][in[k]] = x;
          ++in[k];
        }
    };
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      values4 x;
      std::memcpy(&x, v + i, sizeof x);
      cmp -= x >= zero;  // a true compare is -1
      top = x > top ? x : top;
      b0 -= x < L0, b1 -= x < L1, b2 -= x < L2;
      const flags4 touch = ((x >= L0) & (x <= H0)) | ((x >= L1) & (x <= H1)) | ((x >= L2) & (x <= H2));
      if ((touch[0] | touch[1] | touch[2] | touch[3]) != 0)
        for (int l = 0; l < 4; ++l)
          append(x[l]);
    }
    size_t c = size_t(cmp[0] + cmp[1] + cmp[2] + cmp[3]);
    size_t n0 = size_t(b0[0] + b0[1] + b0[2] + b0[3]), n1 = size_t(b1[0] + b1[1] + b1[2] + b1[3]);
    size_t n2 = size_t(b2[0] + b2[1] + b2[2] + b2[3]);
    double t = std::max(std::max(top[0], top[1]), std::max(top[2], top[3]));
    for (; i < n; ++i) {
      const double x = v[i];
      c += x >= 0.0;
      t = t < x ? x : t;
      n0 += x < lo[0], n1 += x < lo[1], n2 += x < lo[2];
      append(x);
    }
    below[0] = n0, below[1] = n1, below[2] = n2;
    inside[0] = in[0], inside[1] = in[1], inside[2] = in[2];
    ordered = c, largest = t;
  }

  bool order_statistics_by_sample(const double *data, size_t m, OrderStatistics &r)
  {
    std::vector<double> &s = sampled;
    s.clear();
    for (size_t i = 0; i + sample_line <= m; i += sample_stride)
      s.insert(s.end(), data + i, data + i + sample_line);
    const size_t ns = s.size();
    for (double v : s)
      if (std::isnan(v))
        return false;
    const auto rank = [m](double p) { return size_t(p * double(m - 1)); };
    const size_t wanted[3] = {rank(0.9), rank(0.99), rank(0.999)};
    double p[3], lo[3], hi[3];
    for (int k = 0; k < 3; ++k)
      p[k] = double(wanted[k]) / double(m - 1);
    const bool closed[3] = {false, false, false};
    brackets_from_sample(s.data(), ns, p, 3, closed, lo, hi);
    // Each chunk of the pass gathers into its own stretch of room, at most a sixteenth of its
    // values per bracket (the brackets hold a few per cent); more sends the buffer to the histogram.
    const size_t chunks = std::min(m, Quolvar::effective_threads());
    const size_t room = std::max<size_t>(1024, m / chunks / 16 + 1);
    std::vector<double> &gather = bracketed;
    if (gather.size() < 3 * chunks * room)
      gather.resize(3 * chunks * room);
    double *const out = gather.data();
    std::vector<size_t> counts(8 * chunks, 0);  // per chunk: below and inside each bracket, the values that compare
    std::vector<double> maxima(chunks, 0.0);
    const size_t used = parallel_for(Quolvar::number_of_threads, size_t(0), m, [&](size_t c, size_t i0, size_t i1) {
      size_t *k = &counts[8 * c];
      double *g[3] = {out + 3 * c * room, out + (3 * c + 1) * room, out + (3 * c + 2) * room};
      bracket_pass(data + i0, i1 - i0, lo, hi, room, g, k, k + 3, k[6], maxima[c]);
    });
    size_t ordered = 0, below[3] = {0, 0, 0}, inside[3] = {0, 0, 0};
    r.max = 0.0;
    for (size_t c = 0; c < used; ++c) {
      ordered += counts[8 * c + 6];
      for (int k = 0; k < 3; ++k)
        below[k] += counts[8 * c + size_t(k)], inside[k] += counts[8 * c + 3 + size_t(k)];
      r.max = std::max(r.max, maxima[c]);
    }
    if (ordered != m)
      return false;
    for (size_t c = 0; c < used; ++c)
      for (int k = 0; k < 3; ++k)
        if (counts[8 * c + 3 + size_t(k)] > room)
          return false;
    // each bracket's values of all chunks, then the rank among them
    double value[3];
    std::vector<double> &all = sampled;
    for (int k = 0; k < 3; ++k) {
      all.clear();
      for (size_t c = 0; c < used; ++c) {
        const double *from = out + (3 * c + size_t(k)) * room;
        all.insert(all.end(), from, from + counts[8 * c + 3 + size_t(k)]);
      }
      if (wanted[k] < below[k] || wanted[k] - below[k] >= all.size())
        return false;
      const size_t within = wanted[k] - below[k];
      select_ranks(all.data(), all.size(), &within, 1, lo[k], std::min(hi[k], r.max), &value[k]);
    }
    r.p90 = value[0], r.p99 = value[1], r.p999 = value[2];
    return true;
  }
}

OrderStatistics order_statistics_nonnegative(double *data, size_t m)
{
  if (m < serial_below) {
    // The ranks through bins between 0 and the largest value (a selection over fresh values
    // mispredicts most of its branches), unless a value does not compare or is infinite.
    double largest = 0.0;
    bool ordered = true;
    for (size_t i = 0; i < m; ++i) {
      const double v = data[i];
      ordered &= v == v;
      largest = v > largest ? v : largest;
    }
    if (m == 0 || !ordered || !(largest < std::numeric_limits<double>::infinity()))
      return order_statistics(data, m);
    const auto rank = [m](double p) { return size_t(p * double(m - 1)); };
    const size_t ranks[3] = {rank(0.9), rank(0.99), rank(0.999)};
    double value[3];
    select_ranks(data, m, ranks, 3, 0.0, largest, value);
    OrderStatistics r;
    r.max = largest, r.p90 = value[0], r.p99 = value[1], r.p999 = value[2];
    return r;
  }
  OrderStatistics r;
  if (order_statistics_by_sample(data, m, r))
    return r;
  return order_statistics_by_histogram(data, m);
}

double abs_eigen_product(const double (&sigma)[6][6], int d)
{
  // At most 6 x 6: storage held in place, nothing allocated.
  using Small = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 6, 6>;
  Small M(d, d);
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < d; ++j)
      M(i, j) = sigma[i][j];
  Eigen::SelfAdjointEigenSolver<Small> solver(M, Eigen::EigenvaluesOnly);
  if (solver.info() != Eigen::Success)
    return 0.0;
  double product = 1.0;
  for (int i = 0; i < d; ++i)
    product *= solver.eigenvalues()[i];
  return std::fabs(product);
}

PlaneOptics plane_optics(const double (&s)[6][6])
{
  PlaneOptics o;
  o.emitt[0] = std::sqrt(s[0][0] * s[1][1] - s[0][1] * s[0][1]);
  o.emitt[1] = std::sqrt(s[2][2] * s[3][3] - s[2][3] * s[2][3]);
  o.emitt[2] = std::sqrt(s[4][4] * s[5][5] - s[4][5] * s[4][5]);
  const double s55 = s[5][5];
  if (s55 != 0.0) {
    o.disp[0] = s[0][5] / s55;
    o.disp[1] = s[2][5] / s55;
    o.disp[2] = s[4][5] / s55;
    o.disp[3] = s[1][5] / s55;
    o.disp[4] = s[3][5] / s55;
    // det of the 3 x 3 covariance of (u, u', delta) over var(delta): the emittance of the
    // betatron part u - D delta.
    const auto corrected = [&s, s55](int a, int b) {
      return std::sqrt((s[a][a] * s[b][b] * s55 - s[a][b] * s[a][b] * s55 - s[a][a] * s[b][5] * s[b][5] +
                        2.0 * s[a][b] * s[a][5] * s[b][5] - s[b][b] * s[a][5] * s[a][5]) / s55);
    };
    o.emitt_corr[0] = corrected(0, 1);
    o.emitt_corr[1] = corrected(2, 3);
    o.emitt_corr[2] = o.emitt[2];
    o.beta_num[0] = s[0][0] - s[0][5] * s[0][5] / s55;
    o.beta_num[1] = s[2][2] - s[2][5] * s[2][5] / s55;
    o.beta_num[2] = s[4][4] - s[4][5] * s[4][5] / s55;
    // The betatron ellipse of u - D delta, u' - D' delta: the same correction on the correlation as
    // on the size, so alpha, beta and gamma describe one ellipse. The longitudinal pair has no
    // dispersive part (its slope is delta itself).
    o.alpha_num[0] = -(s[0][1] - s[0][5] * s[1][5] / s55);
    o.alpha_num[1] = -(s[2][3] - s[2][5] * s[3][5] / s55);
    o.alpha_num[2] = -s[4][5];
  } else {
    std::fill(o.disp, o.disp + 5, 0.0);
    std::copy(o.emitt, o.emitt + 3, o.emitt_corr);
    o.beta_num[0] = s[0][0];
    o.beta_num[1] = s[2][2];
    o.beta_num[2] = s[4][4];
    o.alpha_num[0] = -s[0][1];
    o.alpha_num[1] = -s[2][3];
    o.alpha_num[2] = -s[4][5];
  }
  return o;
}

void temperature_from_groups(const TemperatureGroups &groups, double (&T)[3])
{
  constexpr double keV2_per_MeV2 = 1e6;
  T[0] = T[1] = T[2] = 0.0;
  for (const auto &[key, acc] : groups) {
    if (acc.count < 2)
      continue;
    const double n = double(acc.count);
    for (int i = 0; i < 3; ++i)
      T[i] += keV2_per_MeV2 * n * acc.M2[i] / ((n - 1.0) * acc.W);
  }
}
