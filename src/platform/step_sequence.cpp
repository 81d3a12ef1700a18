#include "platform/step_sequence.h"

#include <algorithm>
#include <utility>

namespace tovik::platform {

StepSequence::StepSequence(UiLoop& loop) : loop_(loop) {
  timer_ = loop_.CreateTimer(1, false, [this] { TimerFired(); });
}

StepSequence& StepSequence::Then(std::uint32_t wait_ms, std::function<void()> step) {
  Append(Step{.wait_ms = wait_ms, .run = std::move(step), .done = {}, .limit_ms = 0});
  return *this;
}

StepSequence& StepSequence::WaitUntil(std::function<bool()> done, std::uint32_t poll_ms,
                                      std::uint32_t limit_ms) {
  Append(Step{.wait_ms = poll_ms, .run = {}, .done = std::move(done), .limit_ms = limit_ms});
  return *this;
}

void StepSequence::Cancel() {
  steps_.clear();
  timer_->SetEnabled(false);
}

void StepSequence::Append(Step step) {
  steps_.push_back(std::move(step));
  // A step appended while one runs is reached when that one returns.
  if (steps_.size() == 1 && !reaching_) Reach();
}

void StepSequence::Reach() {
  reaching_ = true;
  while (!steps_.empty()) {
    Step& front = steps_.front();
    if (front.done) {
      wait_began_ms_ = loop_.UptimeMs();
      if (!front.done()) {
        Arm(front.wait_ms);
        break;
      }
      steps_.pop_front();
    } else if (front.wait_ms > 0) {
      Arm(front.wait_ms);
      break;
    } else {
      // Taken off first: the step may cancel the sequence or append to it.
      std::function<void()> run = std::move(front.run);
      steps_.pop_front();
      run();
    }
  }
  reaching_ = false;
}

void StepSequence::TimerFired() {
  timer_->SetEnabled(false);
  if (steps_.empty()) return;
  Step& front = steps_.front();
  if (front.done) {
    const bool over = loop_.UptimeMs() - wait_began_ms_ >= front.limit_ms;
    if (!over && !front.done()) {
      Arm(front.wait_ms);
      return;
    }
    steps_.pop_front();
  } else {
    front.wait_ms = 0;  // waited: it runs now
  }
  Reach();
}

void StepSequence::Arm(std::uint32_t ms) {
  timer_->SetInterval(std::max<std::uint32_t>(ms, 1));
  timer_->SetEnabled(true);
}

}  // namespace tovik::platform
