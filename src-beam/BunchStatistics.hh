// Statistics kernels shared by the s-based and t-based bunch records: weighted covariances,
// order statistics of extents, emittances from second-moment matrices, and the bunch temperature
// accumulated per species.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "Quolvar.hh"
#include "parallel_for.hh"

// Sums over the particles of a bunch run on all threads in blocks of a number of particles set by
// the bunch's size: each block forms its partial sums in particle order, and the blocks are
// joined in block order on the calling thread. The block boundaries do not depend on the thread
// count, so neither do the results; a bunch of at most one block gives exactly the single-pass
// sums. Smaller bunches go in smaller blocks, so that a few tens of thousands of particles keep
// many threads busy; larger ones in larger blocks, fewer to join.
constexpr size_t statistics_block_size = 4096;   // blocks of the larger bunches, the largest
constexpr size_t statistics_small_block = 1024;  // blocks of bunches under statistics_large_bunch
constexpr size_t statistics_large_bunch = size_t(1) << 18;
inline size_t statistics_block_for(size_t n) { return n < statistics_large_bunch ? statistics_small_block : statistics_block_size; }

// Calls kernel(state, lo, hi) once per block [lo, hi) of [0, n) on the library's threads, each
// block with its own state (default-constructed first). `states` keeps its storage between calls.
template <class State, class Kernel> void for_each_statistics_block(size_t n, std::vector<State> &states, Kernel &&kernel)
{
  const size_t size = statistics_block_for(n), blocks = (n + size - 1) / size;
  states.assign(blocks, State());
  parallel_for(Quolvar::number_of_threads, size_t(0), blocks, [&](size_t, size_t b0, size_t b1) {
    for (size_t b = b0; b < b1; ++b)
      kernel(states[b], b * size, std::min(n, (b + 1) * size));
  });
}

// 1/k in long double for k = 0 ... statistics_block_size (entry 0 unused): the share w / W of
// the k-th selected particle of a block in a running mean with weights 1, looked up instead of
// divided.
const long double *running_mean_shares();

// GSL's running weighted mean, mean += (x - mean) w / W in long double, joined across blocks:
// the later block's mean enters with the share W_later / (W + W_later) of the weight.
inline void merge_running_mean(long double &mean, long double W, long double mean_later, long double W_later)
{
  if (W_later == 0.0L)
    return;
  mean += (mean_later - mean) * (W_later / (W + W_later));
}

// Weighted covariance of x and y about the given means, with the unbiasing factor of GSL's
// weighted variance: S W / (W^2 - sum w^2), S = sum w (x - mx)(y - my). With weights 0 and 1 it
// is the sample covariance over the selected entries (divisor n_sel - 1); entries of weight 0
// contribute nothing whatever their data. Strides are in elements.
double stats_wcovariance_m(const double *w, size_t wstride, const double *x, size_t xstride, const double *y,
                           size_t ystride, size_t n, double mx, double my);

// Largest value and the values of ascending rank floor(p (m - 1)) for p = 0.9, 0.99 and 0.999 of
// the m values in the buffer, found by selection (linear time); the buffer is reordered. An
// empty buffer gives zeros.
struct OrderStatistics {
  double max = 0.0, p90 = 0.0, p99 = 0.0, p999 = 0.0;
};
OrderStatistics order_statistics(std::vector<double> &values);
OrderStatistics order_statistics(double *values, size_t m);
// The same statistics of m values that are all >= 0 (or NaN), on the library's threads: a
// histogram of the leading bits finds the bucket that holds each rank, and only the values of
// those buckets are selected among. The values do not depend on the thread count. The buffer is
// left as it is; small buffers go to the serial selection (and are reordered).
OrderStatistics order_statistics_nonnegative(double *values, size_t m);

// While one lives on a thread, get_info() of a bunch without a selected particle says nothing:
// the samples of a transport table, whose NaN row tells it (a cathode before its emission, a beam
// that matter has stopped), taken at every sample of every call.
class QuietEmptyStatistics {
  bool previous;
public:
  QuietEmptyStatistics();
  ~QuietEmptyStatistics();
  QuietEmptyStatistics(const QuietEmptyStatistics &) = delete;
  QuietEmptyStatistics &operator=(const QuietEmptyStatistics &) = delete;
};

// The statistics' buffers of the bunch's size, kept by each calling thread so that repeated
// sampling neither allocates nor touches fresh memory: the bytes the calling thread holds, and
// their release (a tracking that keeps too much gives them back at its end).
size_t statistics_scratch_bytes();
void release_statistics_scratch();
// The part of the order statistics (BunchStatistics.cpp).
size_t order_statistics_scratch_bytes();
void release_order_statistics_scratch();

// The values of ascending ranks rank[0] <= rank[1] <= ... (count of them, each < n) among the n
// values (no NaN), all of which lie in [lo, up], into out[]; the values may be reordered. Bins of
// equal width between lo and up find the bin that holds each rank (the bin of a value never
// decreases as the value grows), and only that bin's values are selected among: few branches
// on the data, where a selection over all of them mispredicts most of its branches.
void select_ranks(double *values, size_t n, const size_t *rank, int count, double lo, double up, double *out);

// Brackets [lo[k], hi[k]] (k < n <= max_sample_brackets) that hold the p[k]-quantiles of a
// population of values >= 0, from a random sample s of ns of them (reordered, without NaN): the
// sample's values five standard deviations of its rank error (and 8 more) below and above each
// quantile's sample rank; 0 below and +inf above where that runs off the sample, and +inf above
// wherever open_above[k] is set.
constexpr int max_sample_brackets = 4;
// [sample ranks] the margin on each side of a p-quantile's sample rank among ns values
inline double sample_rank_margin(size_t ns, double p) { return 5.0 * std::sqrt(double(ns) * p * (1.0 - p)) + 8.0; }
void brackets_from_sample(double *s, size_t ns, const double *p, int n, const bool *open_above, double *lo,
                          double *hi);

// The record's extreme values: the largest radius and its 90, 99 and 99.9 % order statistics
// (from the squared radii), and those of |x| and |y| (90 and 99 %). The buffers may be reordered.
template <class Info>
void fill_extremes(Info &info, const OrderStatistics &r, const OrderStatistics &x, const OrderStatistics &y)
{
  info.rmax = std::sqrt(r.max), info.rmax90 = std::sqrt(r.p90), info.rmax99 = std::sqrt(r.p99);
  info.rmax99p9 = std::sqrt(r.p999);
  info.xmax = x.max, info.xmax90 = x.p90, info.xmax99 = x.p99;
  info.ymax = y.max, info.ymax90 = y.p90, info.ymax99 = y.p99;
}
template <class Info> void fill_extremes(Info &info, double *r2, double *ax, double *ay, size_t m)
{
  fill_extremes(info, order_statistics_nonnegative(r2, m), order_statistics_nonnegative(ax, m),
                order_statistics_nonnegative(ay, m));
}

// |product of the eigenvalues| of the symmetric upper-left d x d block of a 6 x 6 row-major
// matrix (the volume of the d-dimensional rms ellipsoid squared); 0 when the eigen-solver fails.
// A record of no particle: every statistic NaN (a mean, spread or extent of nothing is not 0);
// the position (S or t) stays and the population `transmission` is 0. The records are plain
// sequences of doubles.
template <class Info> void fill_without_particles(Info &info, double Info::*position)
{
  static_assert(sizeof(Info) % sizeof(double) == 0 && std::is_standard_layout_v<Info>);
  const double kept = info.*position;
  double *field = reinterpret_cast<double *>(&info);
  for (size_t k = 0; k < sizeof(Info) / sizeof(double); ++k)
    field[k] = std::numeric_limits<double>::quiet_NaN();
  info.*position = kept;
  info.transmission = 0.0;
}

double abs_eigen_product(const double (&sigma)[6][6], int d);

// Second moments in the order (position, slope or momentum) of three planes, the last index
// being the energy or momentum deviation: emittances, Twiss parameters and dispersions.
struct PlaneOptics {
  double emitt[3];      // projected rms emittances of the 2 x 2 blocks (never dispersion-corrected)
  double emitt_corr[3];  // emittances with the dispersive correlation removed (z: as projected)
  double disp[5];       // x, y, z, px, py: sigma(i, 5) / sigma(5, 5); 0 without energy spread
  double beta_num[3];   // sigma(i, i) with the dispersive part removed [position^2]
  double alpha_num[3];  // -sigma(i, i') with the dispersive part removed, over the same emittance as beta
};
PlaneOptics plane_optics(const double (&sigma)[6][6]);

// Bunch temperature: per species (mass, Q), the N-weighted running variance of P_i^2 / (2 mass)
// for i = x, y, z (West's weighted incremental algorithm).
struct Weighted_incremental_variance {
  double W = 0.0;
  double mean[3] = {0.0, 0.0, 0.0};
  double M2[3] = {0.0, 0.0, 0.0};
  uint64_t count = 0;
  void add(const double (&v)[3], double h)
  {
    const double W_new = W + h;
    for (int i = 0; i < 3; ++i) {
      const double d = v[i] - mean[i];
      mean[i] += h * d / W_new;
      M2[i] += W * h * d * d / W_new;
    }
    W = W_new;
    ++count;
  }
};

struct ParticleKey {
  double mass, Q;
};
struct ParticleKeyEquals {
  bool operator()(const ParticleKey &a, const ParticleKey &b) const { return a.mass == b.mass && a.Q == b.Q; }
};
struct ParticleKeyHasher {
  size_t operator()(const ParticleKey &k) const { return size_t(1024.0 * k.mass + k.Q); }
};
using TemperatureGroups = std::unordered_map<ParticleKey, Weighted_incremental_variance, ParticleKeyHasher, ParticleKeyEquals>;

// Sum over the species with at least two particles of the unbiased variances of P_i^2/(2 mass),
// scaled by 1e6 (MeV^2 to keV^2).
void temperature_from_groups(const TemperatureGroups &groups, double (&T)[3]);
