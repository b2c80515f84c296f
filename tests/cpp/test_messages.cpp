#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "messages.hh"

// std::clog and std::cerr share the standard error buffer; the filter's target is that buffer,
// so redirecting std::cerr's buffer does not redirect the filter. Capture through a fresh filter.
TEST(Messages, RepeatedLinesAreDroppedUntilReset)
{
  std::ostringstream sink;
  std::ostream os(sink.rdbuf());
  {
    FilteringStreamBuf filter(os);
    os << "error: same\n" << "error: same\n";
    filter.reset();
    os << "error: same\n";
    os << "warning: a\n" << "warning: b\n" << "warning: a\n";
    os << "warning: a\n\n\n";  // the line, one empty line, the repeated empty line dropped
    os << "partial";            // not printed until completed
  }
  EXPECT_EQ(sink.str(), "error: same\nerror: same\nwarning: a\nwarning: b\nwarning: a\n\n");
}

TEST(Messages, PartialLineWaitsForItsNewline)
{
  std::ostringstream sink;
  std::ostream os(sink.rdbuf());
  FilteringStreamBuf filter(os);
  os << "warning: no newline yet" << std::flush;
  EXPECT_EQ(sink.str(), "");
  os << " - done\n";
  EXPECT_EQ(sink.str(), "warning: no newline yet - done\n");
}

// Threads writing the same message piece by piece at once: every line arrives whole, so the
// repeated-line filter keeps exactly one of each.
TEST(Messages, LinesFromManyThreadsNeverInterleave)
{
  std::ostringstream sink;
  std::ostream os(sink.rdbuf());
  {
    FilteringStreamBuf filter(os);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&os] {
        for (int k = 0; k < 2000; ++k)
          os << "warning: " << "the same " << "message in " << 4 << " pieces\n";
      });
    for (auto &t : threads)
      t.join();
  }
  EXPECT_EQ(sink.str(), "warning: the same message in 4 pieces\n");
}

TEST(Messages, QuietDiscardsEverythingAndKeepsTheLastLine)
{
  Quolvar::error() << "before quiet\n";
  const std::string last = Quolvar::clog_filter().get_last_line();
  Quolvar::quiet = true;
  Quolvar::error() << "hidden error\n";
  Quolvar::warning() << "hidden warning\n";
  Quolvar::info() << "hidden info\n";
  Quolvar::quiet = false;
  EXPECT_EQ(Quolvar::clog_filter().get_last_line(), last);
}

TEST(Messages, ChannelsWritePrefixes)
{
  Quolvar::error(0);
  Quolvar::warning() << "unit test line\n";
  EXPECT_EQ(Quolvar::clog_filter().get_last_line(), "warning: unit test line\n");
  Quolvar::error() << "unit test line\n";
  EXPECT_EQ(Quolvar::clog_filter().get_last_line(), "error: unit test line\n");
}
