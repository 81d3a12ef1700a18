#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/manual_ui_loop.h"

namespace tovik::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

// "name@virtual-ms" for each firing, so sequences read like a timeline.
class Timeline {
 public:
  explicit Timeline(const UiLoop& loop) : loop_(loop) {}
  void Note(const std::string& name) {
    events_.push_back(name + "@" + std::to_string(loop_.UptimeMs()));
  }
  std::function<void()> Recorder(const std::string& name) {
    return [this, name] { Note(name); };
  }
  const std::vector<std::string>& events() const { return events_; }

 private:
  const UiLoop& loop_;
  std::vector<std::string> events_;
};

class ManualUiLoopTest : public ::testing::Test {
 protected:
  ManualUiLoop loop_;
  Timeline timeline_{loop_};
};

TEST_F(ManualUiLoopTest, TimersFireInDueOrderWithTiesInCreationOrder) {
  auto a = loop_.CreateTimer(300, true, timeline_.Recorder("a"));
  auto b = loop_.CreateTimer(200, true, timeline_.Recorder("b"));
  auto c = loop_.CreateTimer(300, true, timeline_.Recorder("c"));

  loop_.AdvanceBy(650);

  EXPECT_THAT(timeline_.events(),
              ElementsAre("b@200", "a@300", "c@300", "b@400", "a@600", "b@600", "c@600"));
  EXPECT_EQ(loop_.UptimeMs(), 650u);
  EXPECT_EQ(loop_.NextTimerDue(), 800u);
}

TEST_F(ManualUiLoopTest, EnablingStartsTheCountdownFromNow) {
  auto t = loop_.CreateTimer(100, false, timeline_.Recorder("t"));
  loop_.AdvanceBy(250);
  EXPECT_TRUE(timeline_.events().empty());
  EXPECT_EQ(loop_.NextTimerDue(), std::nullopt);

  t->SetEnabled(true);
  loop_.AdvanceTo(460);

  EXPECT_THAT(timeline_.events(), ElementsAre("t@350", "t@450"));
}

TEST_F(ManualUiLoopTest, RepeatingTheSameStateOrIntervalKeepsTheCountdown) {
  auto t = loop_.CreateTimer(100, true, timeline_.Recorder("t"));
  loop_.AdvanceBy(50);
  t->SetEnabled(true);
  t->SetInterval(100);
  loop_.AdvanceTo(100);

  EXPECT_THAT(timeline_.events(), ElementsAre("t@100"));
}

TEST_F(ManualUiLoopTest, ChangingTheIntervalRestartsTheCountdown) {
  auto t = loop_.CreateTimer(100, true, timeline_.Recorder("t"));
  loop_.AdvanceBy(150);
  t->SetInterval(80);
  loop_.AdvanceTo(400);

  EXPECT_THAT(timeline_.events(), ElementsAre("t@100", "t@230", "t@310", "t@390"));
}

TEST_F(ManualUiLoopTest, ZeroIntervalNeverFiresUntilGivenOne) {
  auto t = loop_.CreateTimer(0, true, timeline_.Recorder("t"));
  loop_.AdvanceBy(1000);
  EXPECT_TRUE(timeline_.events().empty());

  t->SetInterval(100);
  loop_.AdvanceBy(150);

  EXPECT_TRUE(t->Enabled());
  EXPECT_THAT(timeline_.events(), ElementsAre("t@1100"));
}

TEST_F(ManualUiLoopTest, DisabledOrDestroyedTimerStopsFiring) {
  auto stopped = loop_.CreateTimer(100, true, timeline_.Recorder("stopped"));
  auto destroyed = loop_.CreateTimer(100, true, timeline_.Recorder("destroyed"));
  loop_.AdvanceBy(100);
  stopped->SetEnabled(false);
  destroyed.reset();
  loop_.AdvanceBy(500);

  EXPECT_THAT(timeline_.events(), ElementsAre("stopped@100", "destroyed@100"));
}

// What a handler does to its own timer on its first firing, and the firings
// seen up to 600 ms: the handler's change wins over the automatic re-arm.
struct HandlerChangeCase {
  const char* name;
  std::function<void(Timer&)> change;
  std::vector<std::string> firings;
};

void PrintTo(const HandlerChangeCase& c, std::ostream* os) { *os << c.name; }

class HandlerChangesOwnTimer : public ::testing::TestWithParam<HandlerChangeCase> {};

TEST_P(HandlerChangesOwnTimer, ChangeWinsOverReArm) {
  ManualUiLoop loop;
  Timeline timeline(loop);
  std::unique_ptr<Timer> timer;
  bool first = true;
  timer = loop.CreateTimer(100, true, [&] {
    timeline.Note("t");
    if (first) GetParam().change(*timer);
    first = false;
  });

  loop.AdvanceTo(600);

  EXPECT_THAT(timeline.events(), ElementsAreArray(GetParam().firings));
}

const HandlerChangeCase kHandlerChangeCases[] = {
    {"Nothing", [](Timer&) {}, {"t@100", "t@200", "t@300", "t@400", "t@500", "t@600"}},
    {"Disable", [](Timer& timer) { timer.SetEnabled(false); }, {"t@100"}},
    {"ZeroInterval", [](Timer& timer) { timer.SetInterval(0); }, {"t@100"}},
    {"NewInterval", [](Timer& timer) { timer.SetInterval(250); }, {"t@100", "t@350", "t@600"}},
    {"DisableRetimeEnable",
     [](Timer& timer) {
       timer.SetEnabled(false);
       timer.SetInterval(200);
       timer.SetEnabled(true);
     },
     {"t@100", "t@300", "t@500"}},
    {"NewHandlerThatDisables",
     [](Timer& timer) { timer.SetHandler([&timer] { timer.SetEnabled(false); }); },
     {"t@100"}},
};

std::string CaseName(const ::testing::TestParamInfo<HandlerChangeCase>& param_info) {
  return param_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(ManualUiLoopTest, HandlerChangesOwnTimer,
                         ::testing::ValuesIn(kHandlerChangeCases), CaseName);

TEST_F(ManualUiLoopTest, HandlerMayDestroyItsOwnTimer) {
  std::unique_ptr<Timer> one_shot;
  one_shot = loop_.CreateTimer(100, true, [&] {
    timeline_.Note("one_shot");
    one_shot.reset();
    // A new timer may land where the old one was; it must start afresh.
    one_shot = loop_.CreateTimer(300, true, timeline_.Recorder("successor"));
  });
  loop_.AdvanceTo(450);

  EXPECT_THAT(timeline_.events(), ElementsAre("one_shot@100", "successor@400"));
}

TEST_F(ManualUiLoopTest, PumpInsideHandlerKeepsOtherTimersAndPostedWorkGoing) {
  bool first = true;
  auto pumping = loop_.CreateTimer(100, true, [&] {
    timeline_.Note("pumping");
    if (!first) return;
    first = false;
    loop_.Post(timeline_.Recorder("posted"));
    loop_.Pump(250);
    timeline_.Note("pumped");
  });
  auto ticking = loop_.CreateTimer(50, true, timeline_.Recorder("ticking"));

  loop_.AdvanceTo(450);

  // The pumping timer comes due at 200 and 300 while its handler runs; it
  // fires once when the handler returns and keeps its period from then.
  EXPECT_THAT(timeline_.events(),
              ElementsAre("ticking@50", "pumping@100", "posted@100", "ticking@100", "ticking@150",
                          "ticking@200", "ticking@250", "ticking@300", "ticking@350", "pumped@350",
                          "pumping@350", "ticking@400", "pumping@450", "ticking@450"));
}

TEST_F(ManualUiLoopTest, HandlerExceptionReachesTheTestAndTheTimerGoesOn) {
  int firings = 0;
  auto t = loop_.CreateTimer(100, true, [&] {
    ++firings;
    throw std::runtime_error("handler failed");
  });

  EXPECT_THROW(loop_.AdvanceBy(100), std::runtime_error);
  EXPECT_THROW(loop_.AdvanceBy(100), std::runtime_error);
  EXPECT_EQ(firings, 2);
}

TEST_F(ManualUiLoopTest, CallOnTheUiThreadRunsInlineAndPassesResultsAndErrors) {
  EXPECT_EQ(loop_.CallFor([&] { return loop_.OnUiThread() ? 7 : 0; }), 7);
  EXPECT_THROW(loop_.Call([] { throw std::invalid_argument("no"); }), std::invalid_argument);
}

TEST_F(ManualUiLoopTest, WorkerCallRunsOnTheUiThreadWhileDraining) {
  std::atomic<bool> finished = false;
  int answer = 0;
  std::string error;
  std::thread worker([&] {
    answer = loop_.CallFor([&] { return loop_.OnUiThread() ? 42 : -1; });
    try {
      loop_.Call([] { throw std::runtime_error("refused"); });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    finished = true;
  });

  const bool done = loop_.DrainUntil([&] { return finished.load(); }, 10s);
  worker.join();

  EXPECT_TRUE(done);
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(error, "refused");
}

TEST_F(ManualUiLoopTest, DrainUntilGivesUpAtTheRealTimeLimit) {
  EXPECT_FALSE(loop_.DrainUntil([] { return false; }, 20ms));
  EXPECT_EQ(loop_.UptimeMs(), 0u);
}

TEST_F(ManualUiLoopTest, PostsFromManyThreadsAllRunInEachThreadsOrderWhenAdvancing) {
  constexpr int kThreads = 8;
  constexpr int kPostsEach = 500;
  std::vector<int> last_seen(kThreads, -1);
  bool in_order = true;
  int ran = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPostsEach; ++i) {
        loop_.Post([&, t, i] {
          const auto slot = static_cast<std::size_t>(t);
          in_order = in_order && last_seen[slot] == i - 1;
          last_seen[slot] = i;
          ++ran;
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(ran, 0);  // nothing runs until the UI thread takes it
  loop_.AdvanceBy(10);

  EXPECT_EQ(ran, kThreads * kPostsEach);
  EXPECT_TRUE(in_order);
}

TEST_F(ManualUiLoopTest, LoopDrivingOffTheUiThreadIsRefused) {
  std::thread other([&] {
    EXPECT_FALSE(loop_.OnUiThread());
    EXPECT_THROW(loop_.AdvanceBy(1), std::logic_error);
    EXPECT_THROW(loop_.Pump(1), std::logic_error);
  });
  other.join();
}

}  // namespace
}  // namespace tovik::platform
