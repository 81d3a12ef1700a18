// A sequence of steps on the UI loop, each run by a one-shot loop timer
// once the wait before it has passed: how a handler waits while messages
// keep flowing, without pumping the loop. The handler appends the steps and
// returns; Cancel() drops every step not yet run, so that an exit at any
// moment leaves nothing of the sequence to run after it.
//
// UI thread only. A step may append further steps or cancel the sequence.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "platform/ui_loop.h"

namespace tovik::platform {

class StepSequence {
 public:
  explicit StepSequence(UiLoop& loop);
  StepSequence(const StepSequence&) = delete;
  StepSequence& operator=(const StepSequence&) = delete;

  // A step run wait_ms after the one before it has run (after now, when
  // none is pending). A step with no wait after no pending one runs at once.
  StepSequence& Then(std::uint32_t wait_ms, std::function<void()> step);
  // A wait that ends as soon as `done` holds, checked every poll_ms, or when
  // limit_ms have passed since it began, whichever comes first.
  StepSequence& WaitUntil(std::function<bool()> done, std::uint32_t poll_ms,
                          std::uint32_t limit_ms);
  // Drops every step not yet run.
  void Cancel();
  bool Pending() const { return !steps_.empty(); }

 private:
  struct Step {
    std::uint32_t wait_ms = 0;   // before a plain step; a wait's polling period
    std::function<void()> run;   // a plain step
    std::function<bool()> done;  // a wait
    std::uint32_t limit_ms = 0;  // a wait's longest
  };
  void Append(Step step);
  // The front step has been reached: runs what is due, and arms the timer
  // for the first step that is not.
  void Reach();
  void Arm(std::uint32_t ms);
  void TimerFired();

  UiLoop& loop_;
  std::unique_ptr<Timer> timer_;
  std::deque<Step> steps_;
  std::uint64_t wait_began_ms_ = 0;  // of the wait at the front
  bool reaching_ = false;            // inside Reach(): a step is running
};

}  // namespace tovik::platform
