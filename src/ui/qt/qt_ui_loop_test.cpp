#include "ui/qt/qt_ui_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QString>
#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_log.h"

namespace tovik::qt {
namespace {

using platform::Timer;
using ::testing::HasSubstr;

// Real time: the waits are bounded by the event loop, never by sleeping. The
// patience is reached only by a broken loop (or a badly stalled machine).
constexpr std::uint64_t kPatienceMs = 5000;

class QtUiLoopTest : public ::testing::Test {
 protected:
  // Pumps until done() holds or patience runs out; returns done().
  bool PumpUntil(const std::function<bool()>& done) {
    const std::uint64_t give_up_ms = loop_->UptimeMs() + kPatienceMs;
    while (!done()) {
      if (loop_->UptimeMs() >= give_up_ms) return false;
      loop_->Pump(1);
    }
    return true;
  }

  std::unique_ptr<Timer> CreateTimer(std::uint32_t interval_ms, bool enabled,
                                     std::function<void()> handler) {
    return loop_->CreateTimer(interval_ms, enabled, std::move(handler));
  }

  int argc_ = 1;
  char arg0_[16] = "qt_ui_loop_test";
  char* argv_[2] = {arg0_, nullptr};
  std::optional<QCoreApplication> app_{std::in_place, argc_, argv_};
  std::optional<QtUiLoop> loop_{std::in_place, *app_};
};

TEST_F(QtUiLoopTest, PostsFromSeveralThreadsRunOnTheUiThreadInEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kPostsEach = 300;
  std::vector<int> last_seen(kThreads, -1);
  bool in_order = true;
  bool on_ui_thread = true;
  int ran = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPostsEach; ++i) {
        loop_->Post([&, t, i] {
          const auto slot = static_cast<std::size_t>(t);
          in_order = in_order && last_seen[slot] == i - 1;
          on_ui_thread = on_ui_thread && loop_->OnUiThread();
          last_seen[slot] = i;
          ++ran;
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ran, 0);  // nothing runs until the UI thread takes events

  EXPECT_TRUE(PumpUntil([&] { return ran == kThreads * kPostsEach; }));
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(on_ui_thread);
}

TEST_F(QtUiLoopTest, WorkerCallRunsOnTheUiThreadAndPassesResultAndError) {
  std::atomic<bool> finished = false;
  int answer = 0;
  std::string error;
  std::thread worker([&] {
    answer = loop_->CallFor([&] { return loop_->OnUiThread() ? 42 : -1; });
    try {
      loop_->Call([] { throw std::runtime_error("refused"); });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    finished = true;
  });

  const bool done = PumpUntil([&] { return finished.load(); });
  worker.join();

  EXPECT_TRUE(done);
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(error, "refused");
}

TEST_F(QtUiLoopTest, CallOnTheUiThreadRunsInlineAheadOfQueuedWork) {
  bool queued_ran = false;
  loop_->Post([&] { queued_ran = true; });

  EXPECT_EQ(loop_->CallFor([&] { return queued_ran ? -1 : 7; }), 7);
  EXPECT_THROW(loop_->Call([] { throw std::invalid_argument("no"); }), std::invalid_argument);
  EXPECT_TRUE(PumpUntil([&] { return queued_ran; }));
}

TEST_F(QtUiLoopTest, PumpInsideAHandlerWaitsItsTimeWhileOtherTimersAndPostedWorkRun) {
  int ticks = 0;
  auto ticking = CreateTimer(1, true, [&] { ++ticks; });
  int pumping_firings = 0;
  int depth = 0;
  int deepest = 0;
  bool posted_ran = false;
  int ticks_while_pumping = 0;
  std::uint64_t pumped_ms = 0;
  auto pumping = CreateTimer(2, true, [&] {
    ++pumping_firings;
    deepest = std::max(deepest, ++depth);
    if (pumping_firings == 1) {
      loop_->Post([&] { posted_ran = true; });
      const int ticks_before = ticks;
      const std::uint64_t start_ms = loop_->UptimeMs();
      loop_->Pump(50);
      pumped_ms = loop_->UptimeMs() - start_ms;
      ticks_while_pumping = ticks - ticks_before;
    }
    --depth;
  });

  EXPECT_TRUE(PumpUntil([&] { return pumping_firings >= 3; }));
  EXPECT_GE(pumped_ms, 50u);
  EXPECT_TRUE(posted_ran);
  EXPECT_GE(ticks_while_pumping, 2);
  // Due many times while its handler pumped, it never fired inside itself.
  EXPECT_EQ(deepest, 1);
}

TEST_F(QtUiLoopTest, EnablingOrChangingTheIntervalStartsTheCountdownFromNow) {
  std::optional<std::uint64_t> enabled_first_ms;
  std::optional<std::uint64_t> retimed_first_ms;
  auto enabled_later = CreateTimer(20, false, [&] {
    if (!enabled_first_ms) enabled_first_ms = loop_->UptimeMs();
  });
  auto retimed = CreateTimer(200, true, [&] {
    if (!retimed_first_ms) retimed_first_ms = loop_->UptimeMs();
  });
  loop_->Pump(30);
  EXPECT_FALSE(enabled_first_ms || retimed_first_ms);

  const std::uint64_t changed_ms = loop_->UptimeMs();
  enabled_later->SetEnabled(true);
  retimed->SetInterval(30);
  // Due 100 ms from now: after both, unless a change was ignored.
  bool both_fired_before_reference = false;
  bool reference_fired = false;
  auto reference = CreateTimer(100, true, [&] {
    both_fired_before_reference = enabled_first_ms && retimed_first_ms;
    reference_fired = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return reference_fired; }));

  EXPECT_TRUE(both_fired_before_reference);
  ASSERT_TRUE(enabled_first_ms && retimed_first_ms);
  EXPECT_GE(*enabled_first_ms, changed_ms + 20);
  EXPECT_GE(*retimed_first_ms, changed_ms + 30);
}

TEST_F(QtUiLoopTest, RepeatingTheSameStateOrIntervalKeepsTheCountdown) {
  std::vector<std::string> firings;
  auto kept = CreateTimer(60, true, [&] { firings.push_back("kept"); });
  loop_->Pump(20);
  kept->SetEnabled(true);
  kept->SetInterval(60);
  // Due 50 ms from now, after the kept timer unless that one restarted.
  auto later = CreateTimer(50, true, [&] { firings.push_back("later"); });

  ASSERT_TRUE(PumpUntil([&] { return firings.size() >= 2; }));
  EXPECT_EQ(firings[0], "kept");
}

TEST_F(QtUiLoopTest, ZeroIntervalNeverFiresUntilGivenOne) {
  int zero_firings = 0;
  auto zero = CreateTimer(0, true, [&] { ++zero_firings; });
  int ticks = 0;
  auto ticking = CreateTimer(1, true, [&] { ++ticks; });
  ASSERT_TRUE(PumpUntil([&] { return ticks >= 10; }));
  EXPECT_EQ(zero_firings, 0);

  zero->SetInterval(1);
  EXPECT_TRUE(PumpUntil([&] { return zero_firings >= 1; }));
  EXPECT_TRUE(zero->Enabled());
}

// What a handler does to its own timer on its first firing, how often the
// timer fires in all, and whether it is left enabled: the handler's change
// wins over the automatic re-arm.
struct HandlerChangeCase {
  const char* name;
  std::function<void(Timer&)> change;
  int firings;
  bool enabled_after;
};

void PrintTo(const HandlerChangeCase& c, std::ostream* os) { *os << c.name; }

class QtHandlerChangesOwnTimer : public QtUiLoopTest,
                                 public ::testing::WithParamInterface<HandlerChangeCase> {};

TEST_P(QtHandlerChangesOwnTimer, ChangeWinsOverReArm) {
  int firings = 0;
  std::unique_ptr<Timer> timer;
  timer = CreateTimer(2, true, [&] {
    if (++firings == 1) GetParam().change(*timer);
  });

  ASSERT_TRUE(PumpUntil([&] { return firings >= 1; }));
  // Twenty periods of the first interval.
  loop_->Pump(40);

  EXPECT_EQ(firings, GetParam().firings);
  EXPECT_EQ(timer->Enabled(), GetParam().enabled_after);
}

const HandlerChangeCase kHandlerChangeCases[] = {
    {"Disable", [](Timer& timer) { timer.SetEnabled(false); }, 1, false},
    {"ZeroInterval", [](Timer& timer) { timer.SetInterval(0); }, 1, true},
    {"LongInterval", [](Timer& timer) { timer.SetInterval(60'000); }, 1, true},
    {"DisableRetimeEnable",
     [](Timer& timer) {
       timer.SetEnabled(false);
       timer.SetInterval(60'000);
       timer.SetEnabled(true);
     },
     1, true},
    {"NewHandlerThatDisables",
     [](Timer& timer) { timer.SetHandler([&timer] { timer.SetEnabled(false); }); }, 1, false},
};

std::string CaseName(const ::testing::TestParamInfo<HandlerChangeCase>& param_info) {
  return param_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(QtUiLoopTest, QtHandlerChangesOwnTimer,
                         ::testing::ValuesIn(kHandlerChangeCases), CaseName);

TEST_F(QtUiLoopTest, HandlerMayDestroyItsOwnTimer) {
  int one_shot_firings = 0;
  bool successor_fired = false;
  std::unique_ptr<Timer> one_shot;
  one_shot = CreateTimer(1, true, [&] {
    ++one_shot_firings;
    one_shot.reset();
    // A new timer may land where the old one was; it must start afresh.
    one_shot = CreateTimer(5, true, [&] { successor_fired = true; });
  });

  EXPECT_TRUE(PumpUntil([&] { return successor_fired; }));
  EXPECT_EQ(one_shot_firings, 1);
}

TEST_F(QtUiLoopTest, ThrowingHandlerOrPostedWorkIsReportedAndTheLoopGoesOn) {
  const tovik::test::AllowUnexpectedErrors expected_here;
  int firings = 0;
  auto failing = CreateTimer(1, true, [&] {
    ++firings;
    throw std::runtime_error("handler failed");
  });
  bool next_ran = false;
  loop_->Post([] { throw std::runtime_error("posted work failed"); });
  loop_->Post([&] { next_ran = true; });
  const bool went_on = PumpUntil([&] { return firings >= 2 && next_ran; });

  EXPECT_TRUE(went_on);
  EXPECT_TRUE(tovik::test::LogHas("handler failed"));
  EXPECT_TRUE(tovik::test::LogHas("posted work failed"));
}

TEST_F(QtUiLoopTest, WorkerCallRaisesOnceTheApplicationHasQuit) {
  std::atomic<int> calls_served = 0;
  std::string error;
  std::thread worker([&] {
    try {
      for (;;) loop_->Call([&] { ++calls_served; });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  auto quitter = CreateTimer(1, true, [&] {
    if (calls_served >= 3) QCoreApplication::quit();
  });

  QCoreApplication::exec();
  worker.join();  // a worker left waiting would hang here

  EXPECT_GE(calls_served, 3);
  EXPECT_FALSE(error.empty());
}

TEST_F(QtUiLoopTest, WorkerCallRaisesOnceTheApplicationIsGone) {
  auto timer = CreateTimer(1, true, [] {});
  std::string error;
  std::thread worker([&] {
    try {
      loop_->Call([] {});
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });

  // Whether the call was queued before or comes after, it must not wait.
  app_.reset();
  worker.join();

  EXPECT_FALSE(error.empty());
  loop_->Post([] {});  // dropped
  loop_->Pump(1);
}

TEST_F(QtUiLoopTest, LoopDrivingOffTheUiThreadIsRefused) {
  std::thread other([&] {
    EXPECT_FALSE(loop_->OnUiThread());
    EXPECT_THROW(loop_->Pump(1), std::logic_error);
    EXPECT_THROW(loop_->CreateTimer(1, true, [] {}), std::logic_error);
  });
  other.join();
}

}  // namespace
}  // namespace tovik::qt
