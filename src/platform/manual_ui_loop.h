// The UI loop of the tests: virtual time that moves only when the test says
// so. Due timers fire while the clock is advanced, posted work runs as it
// goes, and a worker thread's Call is served whenever the test thread
// advances, drains or pumps. Nothing here sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/thread_annotations.h"
#include "platform/ui_loop.h"

namespace tovik::platform {

// The thread that constructs the loop is its UI thread; every method not
// marked "any thread" raises std::logic_error elsewhere. Exceptions thrown by
// timer handlers and posted work reach the caller of AdvanceBy, RunPending and
// the like. Timers should be destroyed before the loop; one that outlives it
// is inert.
class ManualUiLoop final : public UiLoop {
 public:
  explicit ManualUiLoop(std::uint64_t start_ms = 0);
  ~ManualUiLoop() override;
  ManualUiLoop(const ManualUiLoop&) = delete;
  ManualUiLoop& operator=(const ManualUiLoop&) = delete;

  void Post(std::function<void()> work) override;  // any thread
  void Call(std::function<void()> work) override;  // any thread
  // Advances virtual time by ms; handlers may pump re-entrantly. A timer never
  // fires again while its own handler is running.
  void Pump(std::uint32_t ms) override;
  std::uint64_t UptimeMs() const override;  // any thread
  std::unique_ptr<Timer> CreateTimer(std::uint32_t interval_ms, bool enabled,
                                     std::function<void()> handler) override;
  bool OnUiThread() const override;  // any thread

  // Moves the clock forward, firing due timers in order of due time (ties in
  // creation order) with the clock set to each one's due time, and running
  // posted work before and after each. A time in the past only runs posted
  // work. A timer that came due while its handler ran fires once when the
  // handler returns; missed periods are not replayed.
  void AdvanceBy(std::uint64_t ms);
  void AdvanceTo(std::uint64_t time_ms);

  // Runs posted work, including work posted meanwhile, until none is left.
  void RunPending();

  // Runs posted work as it arrives until done() holds or real_limit of real
  // time has passed; returns done(). Virtual time stands still. Wakes at once
  // on Post, and re-checks done() every few milliseconds for conditions that
  // a worker changes without posting.
  bool DrainUntil(const std::function<bool()>& done, std::chrono::milliseconds real_limit);

  // When the next timer is due, if any is armed.
  std::optional<std::uint64_t> NextTimerDue() const;

 private:
  class ManualTimer;

  void CheckUiThread(const char* what) const;
  void SetClock(std::uint64_t time_ms);
  ManualTimer* NextTimerDueBy(std::uint64_t limit_ms) const;
  void Fire(ManualTimer& timer);
  bool IsRegistered(const ManualTimer* timer, std::uint64_t timer_id) const;
  void Unregister(const ManualTimer* timer);

  const std::thread::id ui_thread_;
  std::atomic<std::uint64_t> now_ms_;

  // UI thread only.
  std::vector<ManualTimer*> timers_;  // creation order
  std::uint64_t next_timer_id_ = 1;

  Mutex posted_mutex_;
  std::condition_variable work_posted_;
  std::deque<std::function<void()>> posted_ GUARDED_BY(posted_mutex_);
};

}  // namespace tovik::platform
