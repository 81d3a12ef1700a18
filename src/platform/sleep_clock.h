// The clock and the sleeps of a thread that waits without a message loop
// (the session worker): milliseconds of uptime and plain sleeps. Tests give
// the worker a virtual clock whose sleeps return at once and move its time,
// so that waits of seconds are checked without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/thread_annotations.h"

namespace tovik::platform {

class SleepClock {
 public:
  virtual ~SleepClock() = default;
  // Monotonic milliseconds. Any thread.
  virtual std::uint64_t NowMs() const = 0;
  virtual void SleepMs(std::uint32_t ms) = 0;
};

// steady_clock and std::this_thread::sleep_for.
class SteadySleepClock final : public SleepClock {
 public:
  std::uint64_t NowMs() const override;
  void SleepMs(std::uint32_t ms) override;
};

// Virtual time: a sleep adds its length to the clock and returns at once.
// Records every sleep, so tests can tell how long a wait would have lasted.
class VirtualSleepClock final : public SleepClock {
 public:
  explicit VirtualSleepClock(std::uint64_t start_ms = 0) : now_ms_(start_ms) {}
  std::uint64_t NowMs() const override { return now_ms_.load(); }
  void SleepMs(std::uint32_t ms) override;
  void Advance(std::uint64_t ms) { now_ms_ += ms; }
  std::vector<std::uint32_t> Sleeps() const;
  void ClearSleeps();
  // Runs on the sleeping thread after each sleep: a test's way into a wait
  // in progress. Set it before any thread sleeps.
  void OnSleep(std::function<void(std::uint32_t ms)> hook) { on_sleep_ = std::move(hook); }

 private:
  std::function<void(std::uint32_t ms)> on_sleep_;
  std::atomic<std::uint64_t> now_ms_;
  mutable Mutex mutex_;
  std::vector<std::uint32_t> sleeps_ GUARDED_BY(mutex_);
};

}  // namespace tovik::platform
