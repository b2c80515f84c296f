// The user's interrupt reaching the innermost loops: a worker's poll leaves its loop once the
// calling thread, waiting for the chunks, has seen the check report; on the calling thread the
// poll asks the check itself; the stop mark is lowered when the loop ends, so that the next loop
// runs to its end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "interrupt.hh"
#include "parallel_for.hh"

namespace {
  std::atomic<int> reports_after{0};  // checks that report nothing before the interrupt
  bool check() { return reports_after.fetch_sub(1) <= 0; }

  // Polls until interrupted, for at most `limit` (a loop that is never interrupted fails).
  bool spins_until_interrupted(std::chrono::seconds limit)
  {
    const auto end = std::chrono::steady_clock::now() + limit;
    try {
      while (std::chrono::steady_clock::now() < end)
        Quolvar::poll_interrupt();
    } catch (const Quolvar::Interrupted &) {
      return true;
    }
    return false;
  }

  struct InstalledCheck {
    explicit InstalledCheck(int quiet) { reports_after = quiet, Quolvar::set_interrupt_check(&check); }
    ~InstalledCheck() { Quolvar::set_interrupt_check(nullptr); }
  };
}

TEST(Interrupt, WorkersLeaveTheirLoopsWhenTheWaitingCallerSeesTheCheckReport)
{
  const InstalledCheck installed(3);  // three quiet looks (60 ms of waiting), then the interrupt
  std::atomic<int> interrupted{0};
  EXPECT_THROW(parallel_for(4, 0, 4, [&](size_t, int, int) {
                 if (spins_until_interrupted(std::chrono::seconds(60)))
                   ++interrupted;
                 throw Quolvar::Interrupted();
               }),
               Quolvar::Interrupted);
  EXPECT_EQ(interrupted.load(), 4);
  // the mark is lowered: without a report the next loop's polls run through
  reports_after = 1 << 30;
  std::atomic<long> polls{0};
  parallel_for(4, 0, 4, [&](size_t, int, int) {
    for (int k = 0; k < 100000; ++k, ++polls)
      Quolvar::poll_interrupt();
  });
  EXPECT_EQ(polls.load(), 400000);
}

TEST(Interrupt, OnTheCallingThreadThePollAsksTheCheck)
{
  const InstalledCheck installed(100);
  EXPECT_TRUE(spins_until_interrupted(std::chrono::seconds(60)));
  Quolvar::set_interrupt_check(nullptr);  // no check: the polls never throw
  for (int k = 0; k < 100000; ++k)
    Quolvar::poll_interrupt();
}
