// The extreme values of a record counted block by block against a pilot's brackets: the same
// order statistics as a selection over every value, or an honest "unresolved".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ExtremeBrackets.hh"

namespace {
  enum class Shape { gaussian, pencil, half_on_axis, integers, dead_half };
  struct BracketCase {
    Shape shape;
    size_t n;
    bool pilot_elsewhere;  // the pilot sees another bunch: the brackets miss
  };

  struct Columns {
    std::vector<double> x, y, live;
  };

  Columns make(Shape shape, size_t n, unsigned seed)
  {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    Columns c;
    for (size_t i = 0; i < n; ++i) {
      double x = g(rng), y = 2.0 * g(rng), live = 1.0;  // [mm]
      switch (shape) {
      case Shape::gaussian:
        break;
      case Shape::pencil:  // every value 0 (and -0): a tie across every bracket
        x = i % 2 ? -0.0 : 0.0, y = 0.0;
        break;
      case Shape::half_on_axis:
        if (i % 2)
          x = y = 0.0;
        break;
      case Shape::integers:  // few distinct values: ties at the bracket ends
        x = std::round(8.0 * x), y = std::round(8.0 * y);
        break;
      case Shape::dead_half:  // lost particles keep whatever coordinates they had
        if (i % 2)
          live = 0.0, x = 1e3 * x;
        break;
      }
      c.x.push_back(x), c.y.push_back(y), c.live.push_back(live);
    }
    return c;
  }

  void pilot_values(const Columns &c, std::vector<double> (&v)[3])
  {
    const size_t n = c.x.size(), P = pilot_size(n);
    for (size_t j = 0; j < P; ++j) {
      const size_t i = pilot_index(j, n, P);
      if (c.live[i] == 0.0)
        continue;
      v[0].push_back(c.x[i] * c.x[i] + c.y[i] * c.y[i]);
      v[1].push_back(std::fabs(c.x[i]));
      v[2].push_back(std::fabs(c.y[i]));
    }
  }

  bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}

class ExtremeBracketsCases : public ::testing::TestWithParam<BracketCase> {};

TEST_P(ExtremeBracketsCases, GiveTheSelectionsValuesOrSayUnresolved)
{
  const BracketCase tc = GetParam();
  const Columns c = make(tc.shape, tc.n, 11);
  std::vector<double> v[3];
  pilot_values(tc.pilot_elsewhere ? make(Shape::gaussian, tc.n / 4, 12) : c, v);
  if (tc.pilot_elsewhere)
    for (std::vector<double> &values : v)
      for (double &value : values)
        value *= 0.25;  // a narrower bunch
  ExtremeBrackets b;
  if (tc.shape == Shape::pencil) {  // the brackets would hold every value: no pilot
    EXPECT_FALSE(extreme_brackets_from_pilot(v[0].data(), v[1].data(), v[2].data(), v[0].size(), b));
    return;
  }
  ASSERT_TRUE(extreme_brackets_from_pilot(v[0].data(), v[1].data(), v[2].data(), v[0].size(), b));

  // three tallies over uneven stretches, not aligned to the vector width
  std::vector<ExtremeTally> tallies(3);
  size_t kept = 0;
  for (size_t from = 0, k = 0; from < tc.n; ++k) {
    const size_t len = std::min(tc.n - from, size_t(97 + 1000 * (k % 3)));
    kept += tallies[k % 3].add(len, c.x.data() + from, c.y.data() + from, c.live.data() + from, false, b);
    from += len;
  }
  std::vector<double> r2, ax, ay;
  for (size_t i = 0; i < tc.n; ++i)
    if (c.live[i] != 0.0)
      r2.push_back(c.x[i] * c.x[i] + c.y[i] * c.y[i]), ax.push_back(std::fabs(c.x[i])), ay.push_back(std::fabs(c.y[i]));
  const size_t m = r2.size();
  OrderStatistics got[3];
  std::vector<ExtremeTally *> parts = {&tallies[0], &tallies[1], &tallies[2]};
  const bool resolved = resolve_extremes(parts, m, b, got);
  if (tc.pilot_elsewhere) {
    EXPECT_FALSE(resolved);
    return;
  }
  ASSERT_TRUE(resolved);
  const OrderStatistics expected[3] = {order_statistics(r2), order_statistics(ax), order_statistics(ay)};
  for (int q = 0; q < 3; ++q) {
    EXPECT_TRUE(same(got[q].max, expected[q].max)) << q << ": " << got[q].max << " " << expected[q].max;
    EXPECT_TRUE(same(got[q].p90, expected[q].p90)) << q << ": " << got[q].p90 << " " << expected[q].p90;
    EXPECT_TRUE(same(got[q].p99, expected[q].p99)) << q << ": " << got[q].p99 << " " << expected[q].p99;
  }
  EXPECT_TRUE(same(got[0].p999, expected[0].p999));
  // the pilot keeps the counting lean: a few per cent of the values inside the brackets, as many
  // as the runs plan their memory for
  if (tc.shape == Shape::gaussian) {
    const double expected = expected_kept_share(pilot_size(tc.n)) * double(m);
    EXPECT_LT(double(kept), 1.1 * expected);
    EXPECT_GT(double(kept), 0.7 * expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ExtremeBracketsCases,
                         ::testing::Values(BracketCase{Shape::gaussian, 20000, false},
                                           BracketCase{Shape::gaussian, 300001, false},
                                           BracketCase{Shape::pencil, 20000, false},
                                           BracketCase{Shape::half_on_axis, 20001, false},
                                           BracketCase{Shape::integers, 50000, false},
                                           BracketCase{Shape::dead_half, 30000, false},
                                           BracketCase{Shape::gaussian, 20000, true}));

// Every counting kernel this processor runs keeps the same values in the same order and gives
// the same counts, with and without dead entries, over stretches of every length modulo 8; and
// the values each kernel keeps resolve to the selection's values.
TEST(ExtremeBrackets, CountingKernelsAgree)
{
  Columns c = make(Shape::dead_half, 20000, 5);
  for (size_t i = 0; i < c.x.size(); i += 7)
    c.x[i] = std::round(c.x[i]);  // ties at whole values
  c.y[1234] = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> v[3];
  pilot_values(c, v);
  ExtremeBrackets b, narrow;
  ASSERT_TRUE(extreme_brackets_from_pilot(v[0].data(), v[1].data(), v[2].data(), v[0].size(), b));
  // brackets of a bunch a tenth as wide: nearly every value lies at or above them
  for (std::vector<double> &u : v)
    for (double &value : u)
      value *= 0.1;
  ASSERT_TRUE(extreme_brackets_from_pilot(v[0].data(), v[1].data(), v[2].data(), v[0].size(), narrow));
  // stretches of every length up to 37 and some of several hundred
  auto tally_with = [&](TallyKernel kernel, bool all_live, const ExtremeBrackets &brackets) {
    EXPECT_TRUE(use_tally_kernel(kernel));
    ExtremeTally t;
    for (size_t from = 0, len = 1; from < c.x.size(); from += len, len = len == 37 ? 613 : len % 37 + 1)
      t.add(std::min(len, c.x.size() - from), c.x.data() + from, c.y.data() + from, c.live.data() + from,
            all_live, brackets);
    return t;
  };
  for (bool all_live : {false, true})
    for (const ExtremeBrackets *brackets : {&b, &narrow}) {
      const ExtremeTally expected = tally_with(TallyKernel::baseline, all_live, *brackets);
      EXPECT_GT(expected.values[0].size(), 0u);
      for (TallyKernel kernel : {TallyKernel::avx2, TallyKernel::avx512}) {
        if (!use_tally_kernel(kernel))
          continue;
        const ExtremeTally got = tally_with(kernel, all_live, *brackets);
        EXPECT_EQ(got.dead, expected.dead);
        EXPECT_EQ(got.seen, expected.seen);
        for (int j = 0; j < n_extreme_ranks; ++j)
          EXPECT_EQ(got.below[j], expected.below[j]) << j;
        for (int q = 0; q < n_extreme_quantities; ++q) {
          const std::vector<double> g = got.values[q].values(), e = expected.values[q].values();
          ASSERT_EQ(g.size(), expected.values[q].size()) << q;
          ASSERT_EQ(g.size(), e.size()) << q;
          EXPECT_EQ(std::memcmp(g.data(), e.data(), g.size() * sizeof(double)), 0) << q;
        }
      }
    }
  // Without the NaN, each kernel's tallies (two of them, joined) resolve to the selection's values.
  c.y[1234] = 0.5;
  std::vector<double> r2, ax, ay;
  for (size_t i = 0; i < c.x.size(); ++i)
    if (c.live[i] != 0.0)
      r2.push_back(c.x[i] * c.x[i] + c.y[i] * c.y[i]), ax.push_back(std::fabs(c.x[i])), ay.push_back(std::fabs(c.y[i]));
  const OrderStatistics expected[3] = {order_statistics(r2), order_statistics(ax), order_statistics(ay)};
  for (TallyKernel kernel : {TallyKernel::baseline, TallyKernel::avx2, TallyKernel::avx512}) {
    if (!use_tally_kernel(kernel))
      continue;
    ExtremeTally t[2];
    const size_t half = 9999;  // not a multiple of the lane count
    t[0].add(half, c.x.data(), c.y.data(), c.live.data(), false, b);
    t[1].add(c.x.size() - half, c.x.data() + half, c.y.data() + half, c.live.data() + half, false, b);
    OrderStatistics got[3];
    ASSERT_TRUE(resolve_extremes({&t[0], &t[1]}, r2.size(), b, got)) << int(kernel);
    for (int q = 0; q < 3; ++q) {
      EXPECT_TRUE(same(got[q].max, expected[q].max)) << int(kernel) << " " << q;
      EXPECT_TRUE(same(got[q].p90, expected[q].p90)) << int(kernel) << " " << q;
      EXPECT_TRUE(same(got[q].p99, expected[q].p99)) << int(kernel) << " " << q;
    }
    EXPECT_TRUE(same(got[0].p999, expected[0].p999)) << int(kernel);
  }
  use_tally_kernel(TallyKernel::automatic);
}

TEST(ExtremeBrackets, PilotsThatCannotBracketAndValuesThatDoNotCompare)
{
  // too few pilot particles, or a NaN among them: no brackets
  std::vector<double> few(10, 1.0), nan(500, 1.0);
  nan[7] = std::numeric_limits<double>::quiet_NaN();
  ExtremeBrackets b;
  std::vector<double> a = few, c = few, d = few;
  EXPECT_FALSE(extreme_brackets_from_pilot(a.data(), c.data(), d.data(), a.size(), b));
  std::vector<double> ok(500, 1.0), ok2 = ok, bad = nan;
  EXPECT_FALSE(extreme_brackets_from_pilot(ok.data(), ok2.data(), bad.data(), ok.size(), b));

  // a NaN in the bunch (not in the pilot) leaves the values unresolved
  Columns col = make(Shape::gaussian, 20000, 3);
  std::vector<double> v[3];
  pilot_values(col, v);
  ASSERT_TRUE(extreme_brackets_from_pilot(v[0].data(), v[1].data(), v[2].data(), v[0].size(), b));
  col.x[5] = std::numeric_limits<double>::quiet_NaN();
  ExtremeTally t;
  t.add(col.x.size(), col.x.data(), col.y.data(), col.live.data(), true, b);
  OrderStatistics got[3];
  EXPECT_FALSE(resolve_extremes({&t}, col.x.size(), b, got));
  // nothing live: zeros, as a selection over nothing
  std::vector<double> dead(col.x.size(), 0.0);
  ExtremeTally none;
  none.add(col.x.size(), col.x.data(), col.y.data(), dead.data(), false, b);
  ASSERT_TRUE(resolve_extremes({&none}, 0, b, got));
  EXPECT_EQ(got[0].max, 0.0);
  EXPECT_EQ(got[2].p99, 0.0);
}

// The bracket ends are the sample's values at their ranks, whichever way they are selected: cut
// down to the sample's top by a threshold from a subsample, or (when the subsample misleads, as a
// sample whose strided entries hold its largest values does) over the whole sample.
TEST(ExtremeBrackets, BracketEndsAreTheSamplesOrderStatistics)
{
  std::mt19937 rng(21);
  std::normal_distribution<double> g(0.0, 1.0);
  const double p[3] = {0.9, 0.99, 0.999};
  const bool open_above[3] = {false, false, true};
  for (int shape = 0; shape < 3; ++shape)
    for (size_t ns : {size_t(1000), size_t(16384), size_t(50001)}) {
      std::vector<double> s(ns);
      for (size_t i = 0; i < ns; ++i) {
        const double v = std::fabs(g(rng));
        s[i] = shape == 1 ? std::round(4.0 * v) : v;  // shape 1: ties everywhere
      }
      if (shape == 2)  // the largest values where a strided subsample looks
        for (size_t i = 0; i < ns; i += ns / 512)
          s[i] = 100.0 + double(i);
      std::vector<double> sorted = s;
      std::sort(sorted.begin(), sorted.end());
      double lo[3], hi[3];
      brackets_from_sample(s.data(), s.size(), p, 3, open_above, lo, hi);
      for (int k = 0; k < 3; ++k) {
        const double at = p[k] * double(ns - 1), margin = 5.0 * std::sqrt(double(ns) * p[k] * (1.0 - p[k])) + 8.0;
        EXPECT_EQ(lo[k], at - margin > 0.0 ? sorted[size_t(at - margin)] : 0.0) << shape << " " << ns << " " << k;
        if (!open_above[k] && at + margin < double(ns - 1))
          EXPECT_EQ(hi[k], sorted[size_t(at + margin)]) << shape << " " << ns << " " << k;
        else
          EXPECT_EQ(hi[k], std::numeric_limits<double>::infinity());
      }
    }
}

// Ranks selected through bins are the values of those ranks, for sizes on both sides of the
// direct selection, ties that fill one bin, values on the ends of the range, several ranks in
// one bin and more ranks than one pass gathers.
TEST(ExtremeBrackets, SelectedRanksAreTheOrderStatistics)
{
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0.0, 1.0);
  enum Shape { spread, ties, one_bin, ends };
  for (Shape shape : {spread, ties, one_bin, ends})
    for (size_t n : {size_t(63), size_t(64), size_t(65), size_t(1000), size_t(20000)}) {
      std::vector<double> v(n);
      for (size_t i = 0; i < n; ++i) {
        const double u = std::fabs(g(rng));
        v[i] = shape == ties ? std::round(2.0 * u) : shape == one_bin ? (i % 7 == 0 ? 10.0 : 1.0 + 1e-9 * u) : u;
      }
      if (shape == ends)
        v[0] = 0.0, v[n - 1] = 10.0;
      std::vector<double> sorted = v;
      std::sort(sorted.begin(), sorted.end());
      const double lo = shape == ends ? 0.0 : sorted.front(), up = shape == ends ? 10.0 : sorted.back();
      for (std::vector<size_t> rank : {std::vector<size_t>{n / 2}, std::vector<size_t>{0, n / 3, n / 3, n / 3 + 1, n - 1},
                                       std::vector<size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, n - 2, n - 1}}) {
        std::vector<double> values = v, out(rank.size());
        select_ranks(values.data(), n, rank.data(), int(rank.size()), lo, up, out.data());
        for (size_t e = 0; e < rank.size(); ++e)
          EXPECT_EQ(out[e], sorted[rank[e]]) << "shape " << shape << ", n " << n << ", rank " << rank[e];
      }
    }
}

// Kept values grow in parts cut from an arena without moving what was written; after a rewind,
// the next run's lists (grown in other steps) are cut from the same storage, so an arena kept
// from run to run does not grow.
TEST(ExtremeBrackets, KeptValuesGrowInPlaceAndReuseTheArena)
{
  KeptArena arena;
  KeptValues v[3];
  auto fill = [&](size_t step) {
    std::vector<double> written[3];
    const double *first_part[3];
    for (int q = 0; q < 3; ++q) {
      v[q].let_go();
      for (size_t k = 0; k < 400; ++k) {
        double *to = v[q].reserve_more(step, 8, &arena);
        if (k == 0)
          first_part[q] = to;
        for (size_t i = 0; i < step + 8; ++i)
          to[i] = double(q * 1000000 + k * 1000 + i);  // the slack past `step` is written over
        v[q].grow(step);
        for (size_t i = 0; i < step; ++i)
          written[q].push_back(double(q * 1000000 + k * 1000 + i));
      }
      EXPECT_GT(v[q].parts(), 1u);
      EXPECT_EQ(v[q].part_data(0), first_part[q]) << "moved";
      EXPECT_EQ(v[q].values(), written[q]);
      EXPECT_EQ(v[q].size(), written[q].size());
    }
  };
  fill(100);
  const size_t held = arena.bytes();
  for (size_t step : {37, 100, 250, 100}) {
    arena.rewind();
    fill(step);
  }
  EXPECT_LE(arena.bytes(), held * 5 / 2) << "the arena keeps growing from run to run";
  const size_t settled = arena.bytes();
  for (int run = 0; run < 4; ++run) {
    arena.rewind();
    fill(250);
  }
  EXPECT_EQ(arena.bytes(), settled);
}
