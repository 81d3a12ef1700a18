// What every loop's window timer shares: the enabled flag, the interval, the
// handler, the time it is next due, and the rules around one firing (a
// handler's own changes win over the automatic re-arm; missed periods are
// not replayed). Each loop derives its timer from this one, gives it the
// loop's clock and starts whatever wakes the loop when the timer is due.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/ui_loop.h"

namespace tovik::platform {

class LoopTimer : public Timer {
 public:
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  void SetEnabled(bool enabled) final;
  bool Enabled() const final { return enabled_; }
  void SetInterval(std::uint32_t interval_ms) final;
  std::uint32_t Interval() const final { return interval_ms_; }
  void SetHandler(std::function<void()> handler) final;

  // Enabled with an interval, on a loop that still exists.
  bool Armed() const { return attached_ && enabled_ && interval_ms_ > 0; }
  std::uint64_t id() const { return id_; }
  std::uint64_t due_ms() const { return due_ms_; }
  bool running() const { return running_; }

  // One firing: taken as the handler starts, settled once it has returned
  // (or thrown). The handler is shared so that one replacing itself keeps
  // running to its end.
  struct Firing {
    std::uint64_t due_ms;
    std::uint64_t schedule_changes;
    std::shared_ptr<std::function<void()>> handler;
  };
  Firing BeginFiring();
  // Re-arms from the due time just fired, or from now when that is already
  // past, unless the handler changed the schedule itself.
  void EndFiring(const Firing& firing);

  // The loop is gone: the timer never fires again and reads no clock.
  void Detach();

 protected:
  // Derived constructors call RestartCountdown once the loop's clock works.
  LoopTimer(std::uint64_t id, std::uint32_t interval_ms, bool enabled,
            std::function<void()> handler);
  ~LoopTimer() override = default;

  // The loop's milliseconds; not called once detached.
  virtual std::uint64_t NowMs() const = 0;
  // The due time or the armed state changed (also when detached).
  virtual void OnScheduleChanged() {}

  void RestartCountdown();

 private:
  void NoteScheduleChange();

  const std::uint64_t id_;
  std::uint32_t interval_ms_;
  bool enabled_;
  bool attached_ = true;
  bool running_ = false;
  std::shared_ptr<std::function<void()>> handler_;
  std::uint64_t due_ms_ = 0;
  // Counts every change of the schedule, so that a handler's own changes
  // can be told from none after it returns.
  std::uint64_t schedule_changes_ = 0;
};

}  // namespace tovik::platform
