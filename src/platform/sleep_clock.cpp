#include "platform/sleep_clock.h"

#include <chrono>
#include <thread>

namespace tovik::platform {

std::uint64_t SteadySleepClock::NowMs() const {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SteadySleepClock::SleepMs(std::uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void VirtualSleepClock::SleepMs(std::uint32_t ms) {
  {
    platform::MutexLock lock(mutex_);
    sleeps_.push_back(ms);
  }
  now_ms_ += ms;
  if (on_sleep_) on_sleep_(ms);
  // Let other threads run, as a real sleep would.
  std::this_thread::yield();
}

std::vector<std::uint32_t> VirtualSleepClock::Sleeps() const {
  platform::MutexLock lock(mutex_);
  return sleeps_;
}

void VirtualSleepClock::ClearSleeps() {
  platform::MutexLock lock(mutex_);
  sleeps_.clear();
}

}  // namespace tovik::platform
