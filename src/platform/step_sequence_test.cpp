#include "platform/step_sequence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/manual_ui_loop.h"

namespace tovik::platform {
namespace {

class StepSequenceTest : public ::testing::Test {
 protected:
  // A step that notes its name and the virtual time it ran at.
  std::function<void()> Note(std::string name) {
    return [this, name] { ran.push_back(name + "@" + std::to_string(loop.UptimeMs())); };
  }

  ManualUiLoop loop;
  StepSequence steps{loop};
  std::vector<std::string> ran;
};

TEST_F(StepSequenceTest, StepsRunAfterTheirWaitsInOrderAndWithoutWaitAtOnce) {
  steps.Then(0, Note("a")).Then(100, Note("b")).Then(0, Note("c")).Then(500, Note("d"));
  EXPECT_EQ(ran, (std::vector<std::string>{"a@0"}));  // the handler has returned
  loop.AdvanceBy(99);
  EXPECT_EQ(ran.size(), 1u);
  loop.AdvanceBy(1'000);
  EXPECT_EQ(ran, (std::vector<std::string>{"a@0", "b@100", "c@100", "d@600"}));
  EXPECT_FALSE(steps.Pending());
}

TEST_F(StepSequenceTest, AWaitEndsWhenItsConditionHoldsOrAtItsLimit) {
  bool busy = true;
  steps.WaitUntil([&] { return !busy; }, 50, 10'000).Then(0, Note("after"));
  loop.AdvanceBy(1'020);
  EXPECT_TRUE(ran.empty());
  busy = false;
  loop.AdvanceBy(50);
  EXPECT_EQ(ran, (std::vector<std::string>{"after@1050"}));

  ran.clear();
  busy = true;
  steps.WaitUntil([&] { return !busy; }, 50, 10'000).Then(0, Note("limit"));
  loop.AdvanceBy(20'000);
  EXPECT_EQ(ran, (std::vector<std::string>{"limit@11070"}));

  ran.clear();
  busy = false;  // already over: no wait at all
  steps.WaitUntil([&] { return !busy; }, 50, 10'000).Then(0, Note("now"));
  EXPECT_EQ(ran, (std::vector<std::string>{"now@21070"}));
}

TEST_F(StepSequenceTest, CancelDropsEveryStepNotYetRun) {
  steps.Then(100, Note("a")).Then(100, Note("b"));
  loop.AdvanceBy(100);
  steps.Cancel();
  loop.AdvanceBy(1'000);
  EXPECT_EQ(ran, (std::vector<std::string>{"a@100"}));
  EXPECT_FALSE(steps.Pending());
}

// How an exit takes over from a sequence that is under way: a step that
// cancels the rest and appends its own.
TEST_F(StepSequenceTest, AStepMayCancelTheRestAndAppendItsOwn) {
  steps.Then(100, [&] {
    ran.push_back("exit@" + std::to_string(loop.UptimeMs()));
    steps.Cancel();
    steps.Then(0, Note("x")).Then(200, Note("y"));
  });
  steps.Then(0, Note("dropped")).Then(50, Note("dropped too"));
  loop.AdvanceBy(1'000);
  EXPECT_EQ(ran, (std::vector<std::string>{"exit@100", "x@100", "y@300"}));
}

// A handler that runs while a step pumps the loop (a nested wait of a
// lower layer) may cancel and append; the outer step's end goes on from there.
TEST_F(StepSequenceTest, AnAppendFromANestedHandlerIsReachedOnce) {
  auto other = loop.CreateTimer(10, true, nullptr);
  other->SetHandler([&] {
    other->SetEnabled(false);
    steps.Cancel();
    steps.Then(0, Note("taken over")).Then(10, Note("then"));
  });
  steps.Then(5, [&] { loop.Pump(20); }).Then(0, Note("dropped"));
  loop.AdvanceBy(100);
  EXPECT_EQ(ran, (std::vector<std::string>{"taken over@25", "then@35"}));
}

}  // namespace
}  // namespace tovik::platform
