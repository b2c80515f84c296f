// %-keys of the statistics records, the phase-space format grammar and the order statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Bunch6d_info.hh"
#include "BunchStatistics.hh"
#include "PhaseSpaceFormat.hh"
#include "Quolvar.hh"
#include "messages.hh"
#include "test_support.hh"

namespace {
  // the same bits (a NaN included)
  bool same_value(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

  Bunch6d_info sample_record()
  {
    Bunch6d_info r;
    r.S = 1.5;
    r.mean_x = 11, r.mean_xp = 12, r.mean_P = 13, r.emitt_x = 14, r.rmax = 15, r.rmax99 = 16,
    r.rmax99p9 = 17, r.sigma_x = 18, r.transmission = 19;
    return r;
  }

  struct KeyCase {
    const char *format;
    std::vector<double> expected;
    const char *error;  // the text of the std::invalid_argument expected, or "" for none
  };

  // The values of f, or the text of the std::invalid_argument it throws (written to *error); a
  // format fault is never reported on the error channel as well.
  template <class R, class F> R values_or_error(F &&f, std::string *error)
  {
    R got{};
    std::string thrown;
    const std::string channel = captured_errors([&] {
      try {
        got = f();
      } catch (const std::invalid_argument &e) {
        thrown = e.what();
      }
    });
    EXPECT_EQ(channel, "");
    *error = thrown;
    return got;
  }
  class InfoKeys : public ::testing::TestWithParam<KeyCase> {};
}

TEST_P(InfoKeys, ValuesAndNumbersInOrder)
{
  const KeyCase &c = GetParam();
  std::string err;
  const std::vector<double> got =
    values_or_error<std::vector<double>>([&] { return sample_record().get_bunch_info(c.format); }, &err);
  if (err.empty())
    EXPECT_EQ(got, c.expected) << c.format;
  EXPECT_EQ(err, c.error) << c.format;
}

INSTANTIATE_TEST_SUITE_P(
  Formats, InfoKeys,
  ::testing::Values(KeyCase{"%S %mean_x %emitt_x", {1.5, 11, 14}, ""}, KeyCase{"%S 2.5 %mean_x", {1.5, 2.5, 11}, ""},
                    KeyCase{"%S 0 %mean_x", {1.5, 0, 11}, ""}, KeyCase{"1 %S", {1, 1.5}, ""},
                    KeyCase{"%S 2", {1.5}, ""}, KeyCase{"2", {}, ""},
                    KeyCase{"%mean_xp %mean_x %mean_Pc %N", {12, 11, 13, 19}, ""},
                    KeyCase{"%rmax99.9 %rmax99 %rmax", {17, 16, 15}, ""},
                    KeyCase{"%S,%N;%mean_x", {1.5, 19, 11}, ""},
                    // unknown keys and keys matched only in part: a dropped or misnamed column
                    // would shift every later one
                    KeyCase{"%sigma_xyz %S", {}, "unknown identifier '%sigma_xyz'"},
                    KeyCase{"%S %foo %bar", {}, "unknown identifier '%foo'"},
                    KeyCase{"%5 %S", {}, "unknown identifier '%5'"},
                    KeyCase{"%Sx %mean_x", {}, "unknown identifier '%Sx'"},
                    KeyCase{"%rmax99.5", {}, "unknown identifier '%rmax99.5'"},
                    KeyCase{"%S %", {}, "unknown identifier '%'"}));

TEST(InfoKeys, TimeBasedRecordHasItsOwnKeys)
{
  Bunch6dT_info r;
  r.t = 7, r.mean_Z = 3, r.mean_Px = 3, r.mean_Py = 4, r.mean_Pz = 12;
  EXPECT_EQ(r.get_bunch_info("%mean_S %mean_P %mean_Pc %t"), (std::vector<double>{3, 13, 13, 7}));
  std::string err;
  values_or_error<std::vector<double>>([&] { return r.get_bunch_info("%mean_S %S"); }, &err);
  EXPECT_EQ(err, "unknown identifier '%S'");
  EXPECT_EQ(Bunch6dT_info().get_bunch_info().size(), 5u);
}

TEST(OrderStatistics, RanksOfTenAndOfAThousandValues)
{
  std::vector<double> ten;
  for (int r = 10; r >= 1; --r)
    ten.push_back(r);
  const OrderStatistics a = order_statistics(ten);
  EXPECT_EQ(a.max, 10);
  EXPECT_EQ(a.p90, 9);  // floor(0.9 * 9) = floor(0.99 * 9) = floor(0.999 * 9) = 8
  EXPECT_EQ(a.p99, 9);
  EXPECT_EQ(a.p999, 9);
  std::vector<double> thousand;
  for (int i = 0; i < 1000; ++i)
    thousand.push_back((i * 389) % 1000);  // a permutation of 0..999
  const OrderStatistics b = order_statistics(thousand);
  EXPECT_EQ(b.max, 999);
  EXPECT_EQ(b.p90, 899);
  EXPECT_EQ(b.p99, 989);
  EXPECT_EQ(b.p999, 998);
  std::vector<double> none;
  EXPECT_EQ(order_statistics(none).max, 0.0);
}

// The selections of order_statistics_nonnegative give exactly the ranks of a plain selection:
// for large buffers in parallel (brackets from a sample of the buffer, else a histogram of the
// leading bits), for layouts that mislead the sample and values that tie, at any thread count;
// for smaller ones through bins between 0 and the largest value (and plainly where a value is
// infinite or does not compare, or the buffer is tiny).
TEST(OrderStatistics, BuffersGiveThePlainSelectionsRanks)
{
  const size_t threads = Quolvar::number_of_threads;
  const std::vector<std::function<double(size_t, size_t)>> layouts = {
    [](size_t i, size_t m) { return double((i * 7919) % m) * 0.37; },  // a permutation, no ties
    [](size_t i, size_t) { return std::sqrt(double(i)); },              // ascending
    [](size_t, size_t) { return 2.5; },                                 // all equal
    [](size_t i, size_t) { return i % 256 < 8 ? 0.0 : 1.0 + double(i); },    // the sampled lines all 0
    [](size_t i, size_t) { return i % 100 == 0 ? 1e3 + double(i) : 0.0; },    // 99 % zeros
    [](size_t i, size_t) { return i % 256 < 8 ? 1e9 : double(i % 1000); },    // the sampled lines all large
    [](size_t i, size_t) { return i == 3 ? 1e300 : double(i % 97) * 1e-3; }};  // one far outlier
  // small buffers only: a value that is infinite, one that does not compare
  const std::vector<std::function<double(size_t, size_t)>> small_only = {
    [](size_t i, size_t) { return i == 5 ? std::numeric_limits<double>::infinity() : double(i % 13); },
    [](size_t i, size_t) { return i == 5 ? std::nan("") : double(i % 13); }};
  for (size_t m : {size_t(200000), size_t(5000), size_t(40)}) {  // above the serial threshold, below, tiny
    std::vector<std::function<double(size_t, size_t)>> cases = layouts;
    if (m < 200000)
      cases.insert(cases.end(), small_only.begin(), small_only.end());
    for (size_t layout = 0; layout < cases.size(); ++layout) {
      std::vector<double> values(m);
      for (size_t i = 0; i < m; ++i)
        values[i] = cases[layout](i, m);
      std::vector<double> copy = values;
      const OrderStatistics expected = order_statistics(copy);
      for (size_t t : {size_t(1), size_t(3), size_t(8)}) {
        Quolvar::number_of_threads = t;
        std::vector<double> buffer = values;
        const OrderStatistics got = order_statistics_nonnegative(buffer.data(), m);
        const std::string where = "layout " + std::to_string(layout) + ", " + std::to_string(m) + " values, " +
                                  std::to_string(t) + " threads";
        EXPECT_TRUE(same_value(got.max, expected.max)) << where;
        EXPECT_TRUE(same_value(got.p90, expected.p90)) << where;
        EXPECT_TRUE(same_value(got.p99, expected.p99)) << where;
        EXPECT_TRUE(same_value(got.p999, expected.p999)) << where;
      }
    }
  }
  Quolvar::number_of_threads = threads;
}

TEST(Covariance, SampleCovarianceOfSelectedEntries)
{
  const double w[] = {1, 0, 1, 1};
  const double x[] = {1, 1e9, 2, 3}, y[] = {2, NAN, 4, 6};
  EXPECT_DOUBLE_EQ(stats_wcovariance_m(w, 1, x, 1, y, 1, 4, 2.0, 4.0), 2.0);  // (2 + 0 + 2) / (3 - 1)
  EXPECT_TRUE(std::isnan(stats_wcovariance_m(w, 1, x, 1, y, 1, 0, 0.0, 0.0)));
}

namespace {
  using namespace PhaseSpaceFormat;
  struct FormatCase {
    const char *format;
    std::vector<Column> expected;
    const char *error;
  };
  class Grammar : public ::testing::TestWithParam<FormatCase> {};
  const char *deg_message_s = "modifier %deg requires to specify a frequency, in MHz, e.g. %deg@2998.5\n";
}

TEST_P(Grammar, CompilesToColumns)
{
  const FormatCase &c = GetParam();
  std::string err;
  const std::vector<Column> got =
    values_or_error<std::vector<Column>>([&] { return compile(c.format, identifiers_s(), deg_message_s); }, &err);
  EXPECT_EQ(err, c.error) << c.format;
  if (!err.empty())
    return;
  ASSERT_EQ(got.size(), c.expected.size()) << c.format;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].code, c.expected[i].code) << c.format << " column " << i;
    EXPECT_EQ(got[i].value, c.expected[i].value) << c.format << " column " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
  Formats, Grammar,
  ::testing::Values(FormatCase{"%x 2.5 %y", {{x, 0}, {CONSTANT, 2.5}, {y, 0}}, ""},
                    FormatCase{"0 %x", {{CONSTANT, 0}, {x, 0}}, ""}, FormatCase{"%x 0", {{x, 0}}, ""},
                    FormatCase{"%x,%y", {{x, 0}, {y, 0}}, ""}, FormatCase{"%x 1 2 %y", {{x, 0}, {CONSTANT, 1}, {y, 0}}, ""},
                    FormatCase{"%x-1 %y", {{x, 0}, {CONSTANT, -1}, {y, 0}}, ""},
                    FormatCase{"%deg@2998.5 %x", {{DEG, 2998.5}, {x, 0}}, ""},
                    // unknown identifiers, identifiers matched only in part and a phase without
                    // its frequency: a dropped or misnamed column would shift every later one
                    FormatCase{"%x %bogus %xp", {}, "unknown identifier '%bogus'"},
                    FormatCase{"%Energy", {}, "unknown identifier '%Energy'"},
                    FormatCase{"%xpp %Pc", {}, "unknown identifier '%xpp'"},
                    FormatCase{"%Pcx", {}, "unknown identifier '%Pcx'"},
                    FormatCase{"%x %t0", {}, "unknown identifier '%t0'"},
                    FormatCase{"%deg %x", {}, "unknown identifier '%deg'"},
                    FormatCase{"%x_1", {}, "unknown identifier '%x_1'"},
                    FormatCase{"%deg@ %x", {}, "modifier %deg requires to specify a frequency, in MHz, e.g. %deg@2998.5"},
                    FormatCase{"%deg@2998.5MHz", {}, "unknown identifier '%deg@2998.5MHz'"},
                    FormatCase{"%x %%", {}, "unknown identifier '%'"},
                    FormatCase{"%lifetime %lost %Vx %Pz %pz %Kx %pt %tp %dt %zp %id %E %K %N %P %Q %S %V %X %Z %a %m %z",
                               {{LIFETIME, 0}, {LOST, 0}, {VX, 0}, {PZ, 0}, {pz, 0}, {KX, 0}, {PT, 0}, {TP, 0},
                                {DT, 0}, {ZP, 0}, {ID, 0}, {E, 0}, {K, 0}, {N, 0}, {P, 0}, {Q, 0}, {S, 0},
                                {V, 0}, {X, 0}, {Z, 0}, {A, 0}, {M, 0}, {z, 0}},
                               ""},
                    FormatCase{"", {}, ""}));

TEST(Grammar, TimeBasedBunchHasNoLowerCasePositions)
{
  const std::vector<Column> got = compile("%S %t0 %t1 %t", identifiers_t(), "");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].code, Z);  // S is Z for a t-based bunch
  EXPECT_EQ(got[1].code, T0);
  EXPECT_EQ(got[2].code, T1);
  EXPECT_EQ(got[3].code, T);
  std::string err;
  values_or_error<std::vector<Column>>([&] { return compile("%S %x", identifiers_t(), ""); }, &err);
  EXPECT_EQ(err, "unknown identifier '%x'");
}
