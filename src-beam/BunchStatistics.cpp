#include "BunchStatistics.hh"

#include <algorithm>
#include <cstring>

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
}

OrderStatistics order_statistics_nonnegative(double *data, size_t m)
{
  if (m < serial_below)
    return order_statistics(data, m);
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
  } else {
    std::fill(o.disp, o.disp + 5, 0.0);
    std::copy(o.emitt, o.emitt + 3, o.emitt_corr);
    o.beta_num[0] = s[0][0];
    o.beta_num[1] = s[2][2];
    o.beta_num[2] = s[4][4];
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
