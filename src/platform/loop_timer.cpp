#include "platform/loop_timer.h"

#include <algorithm>
#include <utility>

namespace tovik::platform {

LoopTimer::LoopTimer(std::uint64_t id, std::uint32_t interval_ms, bool enabled,
                     std::function<void()> handler)
    : id_(id), interval_ms_(interval_ms), enabled_(enabled) {
  SetHandler(std::move(handler));
}

void LoopTimer::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  NoteScheduleChange();
}

void LoopTimer::SetInterval(std::uint32_t interval_ms) {
  if (interval_ms == interval_ms_) return;
  interval_ms_ = interval_ms;
  NoteScheduleChange();
}

void LoopTimer::SetHandler(std::function<void()> handler) {
  handler_ = std::make_shared<std::function<void()>>(std::move(handler));
}

LoopTimer::Firing LoopTimer::BeginFiring() {
  running_ = true;
  return Firing{due_ms_, schedule_changes_, handler_};
}

void LoopTimer::EndFiring(const Firing& firing) {
  running_ = false;
  if (attached_ && schedule_changes_ == firing.schedule_changes) {
    due_ms_ = std::max(firing.due_ms + interval_ms_, NowMs());
  }
  OnScheduleChanged();
}

void LoopTimer::Detach() {
  attached_ = false;
  OnScheduleChanged();
}

void LoopTimer::RestartCountdown() {
  if (attached_) due_ms_ = NowMs() + interval_ms_;
  OnScheduleChanged();
}

void LoopTimer::NoteScheduleChange() {
  ++schedule_changes_;
  RestartCountdown();
}

}  // namespace tovik::platform
