#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "SubProcess.hh"
#include "StaticVector.hh"
#include "MatrixNd.hh"
#include "progressbar.hh"

namespace {
  // Captures what progressbar writes to standard output (not a terminal). Asked for the
  // terminal's width, it writes plain lines, the first of a run always: a run is started first.
  std::string draw(int a, int b, int width, const char *columns)
  {
    if (columns)
      setenv("COLUMNS", columns, 1);
    else
      unsetenv("COLUMNS");
    testing::internal::CaptureStdout();
    Quolvar::progressbar(0, 0, -1);
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    Quolvar::progressbar(a, b, width);
    return testing::internal::GetCapturedStdout();
  }
  const std::string erase = "\x1b[2K\r";

  struct BarCase {
    int a, b, width;
    const char *columns;
    std::string expected;
  };
  class ProgressBar : public ::testing::TestWithParam<BarCase> {};
}

TEST_P(ProgressBar, Text)
{
  const auto &c = GetParam();
  EXPECT_EQ(draw(c.a, c.b, c.width, c.columns), c.expected);
}

// Asked for the terminal's width (-1) with no terminal: a plain line; given a width: drawn in place.
INSTANTIATE_TEST_SUITE_P(Cases, ProgressBar, ::testing::Values(
  BarCase{0, 0, -1, nullptr, "[" + std::string(71, '.') + "]   0.0%\n"},
  BarCase{1, 2, -1, nullptr, "[" + std::string(35, '#') + std::string(36, '.') + "]  50.0%\n"},
  BarCase{7, 7, -1, nullptr, "[" + std::string(71, '#') + "] 100.0%\n"},
  BarCase{1, 2, -1, "40", "[" + std::string(15, '#') + std::string(16, '.') + "]  50.0%\n"},
  BarCase{1, 2, -1, "40x", "[" + std::string(35, '#') + std::string(36, '.') + "]  50.0%\n"},
  BarCase{1, 2, -1, "9", ""},
  BarCase{1, 2, 20, nullptr, erase + "[#####......]  50.0%"},
  BarCase{0, -12, 20, nullptr, erase + "[...........]   0.0%"},    // not -0.0
  BarCase{-5, 2, 20, nullptr, erase + "[...........] -250.0%"},   // clamped to the bar
  BarCase{5, 2, 20, nullptr, erase + "[###########] 250.0%"}));

TEST(ProgressBar, DoubleFormScalesByTheWidth)
{
  unsetenv("COLUMNS");
  testing::internal::CaptureStdout();
  Quolvar::progressbar(0, 0, -1);
  Quolvar::progressbar(6.35, 12.7, -1);  // both become negative whole numbers: -6 of -12
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[" + std::string(71, '.') + "]   0.0%\n" + "[" +
                                                      std::string(35, '#') + std::string(36, '.') + "]  50.0%\n");
}

// A run written to a file: one line at its start and then one every 5 per cent (a 2 s job
// wrote 34 kB of control sequences before), rising from 0.0 %; a second run starts anew.
TEST(ProgressBar, PlainLinesAFewPerCentApart)
{
  unsetenv("COLUMNS");
  testing::internal::CaptureStdout();
  for (int run = 0; run < 2; ++run) {
    Quolvar::progressbar(0, 0, -1);  // as the lattice announces a run
    for (int k = 0; k <= 40; ++k)
      Quolvar::progressbar(k, 40, -1);  // 2.5 % a step
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  std::vector<double> percents;
  for (size_t at = 0; (at = out.find("] ", at)) != std::string::npos; at += 2)
    percents.push_back(std::stod(out.substr(at + 2)));
  std::vector<double> one_run;
  for (int p = 0; p <= 100; p += 5)
    one_run.push_back(p);
  std::vector<double> expected = one_run;
  expected.insert(expected.end(), one_run.begin(), one_run.end());
  EXPECT_EQ(percents, expected);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), long(expected.size()));
}

TEST(SubProcess, EchoesInputBack)
{
  SubProcess p("cat");
  const std::string msg = "particles\n";
  ASSERT_EQ(write(p.to_child, msg.data(), msg.size()), ssize_t(msg.size()));
  char buf[64] = {};
  ssize_t got = 0;
  while (got < ssize_t(msg.size())) {
    const ssize_t n = read(p.from_child, buf + got, sizeof buf - 1 - size_t(got));
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_EQ(std::string(buf, size_t(got)), msg);
}

TEST(SubProcess, DestructionKillsAndReapsARunningChild)
{
  int pid;
  {
    SubProcess p("sleep 30");
    pid = p.pid;
    ASSERT_GT(pid, 0);
  }
  // Reaped: no such process (not even a zombie) remains.
  EXPECT_EQ(kill(pid, 0), -1);
}

TEST(SubProcess, UnknownCommandEndsOutput)
{
  SubProcess p("exec /nonexistent/command 2>/dev/null");
  char c;
  EXPECT_EQ(read(p.from_child, &c, 1), 0);
}

TEST(StaticTypes, MatrixLayoutAndColumnSpread)
{
  StaticMatrix<3, 3> m(1, 2, 3, 4, 5, 6, 7, 8, 9);
  EXPECT_EQ(m(0, 2), 3.0);
  EXPECT_EQ(m(2, 0), 7.0);
  MatrixNd a(2, 2);
  a << 1.0, 5.0, 4.0, 5.0;
  EXPECT_DOUBLE_EQ(a.get_std_column(0), 3.0 / std::sqrt(2.0));  // |a - b| / sqrt(2)
  EXPECT_EQ(a.get_std_column(1), 0.0);
  MatrixNd one_row(1, 3);
  one_row.setConstant(2.0);
  EXPECT_EQ(one_row.get_std_column(0), 0.0);
  EXPECT_EQ(MatrixNd(0, 3).get_std_column(0), 0.0);
  MatrixNd copy = a;
  copy(0, 0) = -1.0;
  EXPECT_EQ(a(0, 0), 1.0);
}
