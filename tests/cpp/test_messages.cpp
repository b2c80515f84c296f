#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "messages.hh"
#include "parallel_for.hh"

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

// A warning said once per process: the first time only; a discarded (quiet) one is not taken as
// said; warning(int) forgets what was said, the filter's reset (a tracking call's) does not.
TEST(Messages, FirstTimeSaysOnceUntilForgotten)
{
  Quolvar::warning(0);
  Quolvar::quiet = true;
  EXPECT_TRUE(Quolvar::first_time("unit test key"));
  Quolvar::quiet = false;
  EXPECT_TRUE(Quolvar::first_time("unit test key"));
  EXPECT_FALSE(Quolvar::first_time("unit test key"));
  EXPECT_TRUE(Quolvar::first_time("another unit test key"));
  Quolvar::clog_filter().reset();
  EXPECT_FALSE(Quolvar::first_time("unit test key"));
  Quolvar::warning(0);
  EXPECT_TRUE(Quolvar::first_time("unit test key"));
}

// The error report of a call: every error line written (repeated lines included, though the
// filter prints them once), with its continuation lines; warnings and quiet errors are not kept.
TEST(ErrorReport, KeepsTheErrorLinesOfTheCall)
{
  (void)Quolvar::take_error_report();
  Quolvar::warning() << "only a warning\n";
  EXPECT_TRUE(Quolvar::take_error_report().empty());
  Quolvar::error(Quolvar::ErrorKind::MissingFile) << "cannot open file 'missing.tfs'.\n";
  Quolvar::error(Quolvar::ErrorKind::MissingFile)
      << "cannot open file 'missing.tfs'.\n";  // dropped by the filter, still counted
  Quolvar::error() << "first you need to call the method 'resize(N)', where 'N' is the\n"
      << "       total number of bunches\n";
  Quolvar::quiet = true;
  Quolvar::error() << "hidden error\n";
  Quolvar::quiet = false;
  const Quolvar::ErrorReport r = Quolvar::take_error_report();
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(r.kind, Quolvar::ErrorKind::MissingFile);
  EXPECT_EQ(r.text, "cannot open file 'missing.tfs'.\nfirst you need to call the method 'resize(N)', where 'N' is "
                    "the\n       total number of bunches");
  EXPECT_TRUE(Quolvar::take_error_report().empty());
}

// Lines written by the workers of a parallel loop belong to the call that started the loop.
TEST(ErrorReport, CollectsTheLinesOfWorkerThreads)
{
  (void)Quolvar::take_error_report();
  parallel_for(4, size_t(0), size_t(4), [](size_t chunk, size_t, size_t) {
    Quolvar::error(Quolvar::ErrorKind::Argument) << "unknown aperture shape 'chunk " << chunk << "'\n";
  });
  const Quolvar::ErrorReport r = Quolvar::take_error_report();
  EXPECT_EQ(r.count, 4u);
  EXPECT_EQ(r.lines, 4u);
  EXPECT_EQ(r.kind, Quolvar::ErrorKind::Argument);
  for (int chunk = 0; chunk < 4; ++chunk)
    EXPECT_NE(r.text.find("'chunk " + std::to_string(chunk) + "'"), std::string::npos);
}

// A stated kind is the report's kind, holds for one line only, and a line discarded while quiet
// passes its kind to no later line; a line without a stated kind is Runtime whatever its words
// say (a file name or a message that sounds like a refusal changes nothing).
TEST(ErrorReport, KindIsStatedNeverReadFromTheWords)
{
  using Quolvar::ErrorKind;
  (void)Quolvar::take_error_report();
  Quolvar::error(ErrorKind::Index) << "index 7 is out of range: file 'a.tfs' has 3 elements\n";
  EXPECT_EQ(Quolvar::take_error_report().kind, ErrorKind::Index);
  Quolvar::quiet = true;
  Quolvar::error(ErrorKind::Memory) << "hidden\n";
  Quolvar::quiet = false;
  for (const char *text : {"cannot open file 'missing.tfs'.", "file 'b.dat' does not exist",
                           "couldn't open file 'b.dat' for writing", "unknown ODE integration algorithm 'rk5'",
                           "the density must be finite and not negative"}) {
    Quolvar::error() << text << "\n";
    EXPECT_EQ(Quolvar::take_error_report().kind, ErrorKind::Runtime) << text;
  }
  Quolvar::error(ErrorKind::MissingFile) << "cannot open file 'wrong kind.tfs'.\n";
  Quolvar::error(ErrorKind::Argument) << "a second line\n";
  EXPECT_EQ(Quolvar::take_error_report().kind, ErrorKind::MissingFile);  // the first line's kind
}
