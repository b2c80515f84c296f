// The extreme values of the statistics record (largest radius, |x| and |y| and their 90, 99 and
// 99.9 % order statistics) of a bunch whose particles are seen a block at a time and never all
// at once: transport-table samples taken inside blocked lattice runs, where writing every value
// to memory and selecting among them afterwards would cost more than the tracking itself.
//
// A pilot (a small strided subset of the bunch, tracked ahead through the same elements) gives
// each wanted rank a bracket of values that holds it with a margin of many standard deviations
// of the pilot's rank error. Each block is then counted in cache: the values below each bracket
// and the largest value are counted, and the few values inside a bracket are kept.
// Once every block has been seen, the wanted rank is selected among the kept values: the same
// value, bit for bit, as a selection over all values (order_statistics). A rank outside its
// bracket, a value that does not compare (NaN), or more kept values than the caller allows make
// the tally unresolved; the caller then takes the values the plain way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "BunchStatistics.hh"
#include "LargePages.hh"

// Bunches of at least pilot_bunch_minimum particles are bracketed by a pilot of pilot_size(n)
// particles: a sixteenth of the bunch, at least 1024 and at most 16384, or for very large bunches
// (over 2^21 particles) a 128th of them, at most 131072, which narrows the brackets (and the values
// kept in them) for a small share of extra tracking.
constexpr size_t pilot_bunch_minimum = 8192;
inline size_t pilot_size(size_t n)
{
  const size_t small = std::min<size_t>(16384, std::max<size_t>(1024, n / 16));
  return std::max(small, std::min<size_t>(131072, n / 128));
}
// The values that the brackets of a pilot of P particles likely hold, per particle of the bunch
// and sample (all quantities together): the share of the bunch between each bracket's ends, the
// top of the open ones included.
double expected_kept_share(size_t P);
// The bunch index of pilot particle j of P: one of the j-th stretch of n / P particles, picked by
// a fixed hash of j so that no period in the bunch's order (interleaved species, say) can alias
// with the stride.
inline size_t pilot_index(size_t j, size_t n, size_t P)
{
  uint64_t h = uint64_t(j) + 0x9e3779b97f4a7c15ULL;  // splitmix64
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
  h ^= h >> 31;
  const size_t lo = j * n / P, hi = (j + 1) * n / P;
  return lo + size_t(h % uint64_t(hi - lo));
}

// The ranks: squared radius at 90, 99 and 99.9 %, |x| and |y| at 90 and 99 %.
constexpr int n_extreme_ranks = 7;
constexpr int n_extreme_quantities = 3;  // r^2 [mm^2], |x| [mm], |y| [mm]

struct ExtremeBrackets {
  double lo[n_extreme_ranks] = {}, hi[n_extreme_ranks] = {};  // inclusive ends (the highest of a quantity: +inf)
  double share[n_extreme_quantities] = {};  // the pilot's share of each quantity's values inside its brackets
};

// Brackets from the pilot's values of the three quantities (n each: its live particles; they are
// reordered). False when the pilot cannot bracket anything: too few values, a NaN among them, or
// ties so wide that the brackets would hold over a quarter of the values.
bool extreme_brackets_from_pilot(double *r2, double *ax, double *ay, size_t n, ExtremeBrackets &brackets);
// The brackets of quantity q alone (0: r^2, 1: |x|, 2: |y|) from the pilot's n values of it, so that
// the quantities of one sample can be bracketed side by side.
bool extreme_brackets_from_pilot(double *values, size_t n, int q, ExtremeBrackets &brackets);

// Storage that the kept values of many tallies are cut from, in large pieces that are given back
// only with the arena: a tracking's tallies grow into it without a page fault per list.
class KeptArena {
public:
  double *take(size_t n);  // room for n values, valid while the arena lives or until rewound
  // Hands its storage out again from the start (the lists cut from it must be let go first,
  // KeptValues::let_go): the tallies of each run reuse the pages of the runs before.
  void rewind() { current = 0, used = 0; }
  size_t bytes() const;  // held

private:
  std::vector<LargeVector<double>> pieces;
  size_t current = 0, used = 0;  // the piece handed out from, and how much of it
};

// The values one tally keeps for one quantity: those inside one of its brackets, ends included,
// and those that do not compare (NaN), in no particular order. They lie in parts of storage cut
// from an arena (or the list's own), one after another, so that the kernels write straight into
// the last part and nothing is ever moved; the parts are kept from sample to sample.
class KeptValues {
public:
  KeptValues() = default;
  KeptValues(KeptValues &&) = default;
  KeptValues &operator=(KeptValues &&) = default;
  KeptValues(const KeptValues &) = delete;
  KeptValues &operator=(const KeptValues &) = delete;

  size_t size() const { return total; }
  // The parts holding values, in the order written.
  size_t parts() const { return in_use; }
  const double *part_data(size_t i) const { return part[i].first; }
  size_t part_size(size_t i) const { return part[i].count; }
  std::vector<double> values() const;  // all, in the order written
  void clear();                        // keeps the storage
  size_t own_bytes() const;            // storage of its own (not cut from an arena)
  // Forgets storage cut from an arena (its own stays), as the arena is rewound.
  void let_go();
  // Room for `more` values past the current ones and for `slack` entries past those, which the
  // vector kernels write over, in the last part (a new one if need be); the address of the first
  // free entry.
  double *reserve_more(size_t more, size_t slack, KeptArena *arena)
  {
    if (in_use != 0 && part[in_use - 1].capacity - part[in_use - 1].count >= more + slack)
      return part[in_use - 1].first + part[in_use - 1].count;
    return reserve_in_next_part(more + slack, arena);
  }
  void grow(size_t added) { part[in_use - 1].count += added, total += added; }
  // The end of the values in the last part (where the next ones go while it has room), or null
  // before any part.
  double *next_free() const { return in_use != 0 ? part[in_use - 1].first + part[in_use - 1].count : nullptr; }

private:
  double *reserve_in_next_part(size_t need, KeptArena *arena);
  struct Part {
    double *first;
    size_t count, capacity;
    bool owned;  // in `own`, not cut from an arena
  };
  std::vector<Part> part;
  size_t in_use = 0, total = 0;          // parts holding values (the last one open), values
  std::vector<LargeVector<double>> own;  // the storage when there is no arena
};

// The counts of one sample over some of the blocks of a bunch; tallies of the same sample are
// joined in any order.
class ExtremeTally {
public:
  // Counts n particles given by their x, y [mm] and live flag (1 or 0); only live ones count
  // (all_live: every one is). Returns the number of values kept by this call.
  size_t add(size_t n, const double *x, const double *y, const double *live, bool all_live, const ExtremeBrackets &b);
  void clear();  // keeps the storage of the kept values
  size_t own_bytes() const;  // storage of the kept values not cut from an arena
  // Clears and forgets the kept values' storage cut from `arena` (rewound by the caller), from
  // which it then grows.
  void restart(KeptArena *from);
  // Makes room for the values that `particles` more particles will likely keep (the pilot's
  // shares, with a margin), so that the storage seldom grows while they are counted.
  void expect(size_t particles, const ExtremeBrackets &b);

  size_t below[n_extreme_ranks] = {};  // entries < lo (dead entries included, see dead)
  KeptValues values[n_extreme_quantities];  // per quantity
  KeptArena *arena = nullptr;          // where the kept values grow (null: each list on its own)
  size_t dead = 0, seen = 0;           // entries not live, all entries
};

// The order statistics of r^2, |x| and |y| of the m live particles counted in `tallies` (the
// same as order_statistics_nonnegative on all values); false when a rank cannot be resolved.
bool resolve_extremes(const std::vector<ExtremeTally *> &tallies, size_t m, const ExtremeBrackets &b,
                      OrderStatistics (&out)[n_extreme_quantities]);
// The same for quantity q alone (0: r^2, 1: |x|, 2: |y|), so that the quantities of one sample
// can be resolved side by side.
bool resolve_extremes(const std::vector<ExtremeTally *> &tallies, size_t m, const ExtremeBrackets &b, int q,
                      OrderStatistics &out);

// The counting kernels (each gives the same counts and kept values; the vector ones are picked
// by the processor at first use). Tests only: forces one; false when this processor or build
// lacks it (nothing changes then).
enum class TallyKernel { automatic, baseline, avx2, avx512 };
bool use_tally_kernel(TallyKernel kernel);
