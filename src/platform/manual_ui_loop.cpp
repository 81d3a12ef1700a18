#include "platform/manual_ui_loop.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/loop_timer.h"

namespace tovik::platform {
namespace {

// How often DrainUntil looks at done() when no work arrives.
constexpr std::chrono::milliseconds kDoneRecheck{5};

}  // namespace

class ManualUiLoop::ManualTimer final : public LoopTimer {
 public:
  ManualTimer(ManualUiLoop& loop, std::uint64_t id, std::uint32_t interval_ms, bool enabled,
              std::function<void()> handler)
      : LoopTimer(id, interval_ms, enabled, std::move(handler)), loop_(&loop) {
    RestartCountdown();
  }
  ~ManualTimer() override {
    if (loop_ != nullptr) loop_->Unregister(this);
  }

  void LoseLoop() {
    loop_ = nullptr;
    Detach();
  }

 private:
  std::uint64_t NowMs() const override { return loop_->UptimeMs(); }

  ManualUiLoop* loop_;  // null once the loop is gone
};

ManualUiLoop::ManualUiLoop(std::uint64_t start_ms)
    : ui_thread_(std::this_thread::get_id()), now_ms_(start_ms) {}

ManualUiLoop::~ManualUiLoop() {
  for (ManualTimer* timer : timers_) timer->LoseLoop();
  // Dropping unrun work releases any worker still waiting in Call.
  std::deque<std::function<void()>> unrun;
  {
    MutexLock lock(posted_mutex_);
    unrun.swap(posted_);
  }
}

void ManualUiLoop::Post(std::function<void()> work) {
  {
    MutexLock lock(posted_mutex_);
    posted_.push_back(std::move(work));
  }
  work_posted_.notify_all();
}

void ManualUiLoop::Call(std::function<void()> work) {
  if (OnUiThread()) {
    work();
    return;
  }
  CallThroughPost(std::move(work));
}

void ManualUiLoop::Pump(std::uint32_t ms) {
  CheckUiThread("Pump");
  AdvanceTo(UptimeMs() + ms);
}

std::uint64_t ManualUiLoop::UptimeMs() const { return now_ms_.load(); }

std::unique_ptr<Timer> ManualUiLoop::CreateTimer(std::uint32_t interval_ms, bool enabled,
                                                 std::function<void()> handler) {
  CheckUiThread("CreateTimer");
  auto timer = std::make_unique<ManualTimer>(*this, next_timer_id_++, interval_ms, enabled,
                                             std::move(handler));
  timers_.push_back(timer.get());
  return timer;
}

bool ManualUiLoop::OnUiThread() const { return std::this_thread::get_id() == ui_thread_; }

void ManualUiLoop::AdvanceBy(std::uint64_t ms) { AdvanceTo(UptimeMs() + ms); }

void ManualUiLoop::AdvanceTo(std::uint64_t time_ms) {
  CheckUiThread("AdvanceTo");
  RunPending();
  // Re-read the clock each round: a handler that pumps moves it on, and a
  // timer left overdue by that fires now rather than never.
  while (ManualTimer* timer = NextTimerDueBy(std::max(time_ms, UptimeMs()))) {
    SetClock(timer->due_ms());
    Fire(*timer);
    RunPending();
  }
  SetClock(time_ms);
  RunPending();
}

void ManualUiLoop::RunPending() {
  CheckUiThread("RunPending");
  for (;;) {
    std::function<void()> work;
    {
      MutexLock lock(posted_mutex_);
      if (posted_.empty()) return;
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    work();
  }
}

bool ManualUiLoop::DrainUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds real_limit) {
  CheckUiThread("DrainUntil");
  const auto deadline = std::chrono::steady_clock::now() + real_limit;
  for (;;) {
    RunPending();
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    MutexLock lock(posted_mutex_);
    const auto recheck_at = std::min(deadline, now + kDoneRecheck);
    while (posted_.empty() && lock.WaitUntil(work_posted_, recheck_at)) {
    }
  }
}

std::optional<std::uint64_t> ManualUiLoop::NextTimerDue() const {
  const ManualTimer* next = NextTimerDueBy(UINT64_MAX);
  if (next == nullptr) return std::nullopt;
  return next->due_ms();
}

void ManualUiLoop::CheckUiThread(const char* what) const {
  if (!OnUiThread()) {
    throw std::logic_error(std::string("ManualUiLoop::") + what + " called off the UI thread");
  }
}

void ManualUiLoop::SetClock(std::uint64_t time_ms) {
  // The clock never runs backwards, also when a handler pumped past the
  // time an outer advance was heading for.
  if (time_ms > now_ms_.load()) now_ms_.store(time_ms);
}

ManualUiLoop::ManualTimer* ManualUiLoop::NextTimerDueBy(std::uint64_t limit_ms) const {
  ManualTimer* next = nullptr;
  for (ManualTimer* timer : timers_) {
    if (!timer->Armed() || timer->running() || timer->due_ms() > limit_ms) continue;
    // Strictly earlier only: a tie goes to the timer created first.
    if (next == nullptr || timer->due_ms() < next->due_ms()) next = timer;
  }
  return next;
}

void ManualUiLoop::Fire(ManualTimer& timer) {
  const std::uint64_t timer_id = timer.id();
  const LoopTimer::Firing firing = timer.BeginFiring();

  // Runs when the handler returns or throws. The handler may have destroyed
  // its own timer (and a new one may sit at the same address), hence the id.
  auto after_handler = [&] {
    if (IsRegistered(&timer, timer_id)) timer.EndFiring(firing);
  };
  try {
    if (*firing.handler) (*firing.handler)();
  } catch (...) {
    after_handler();
    throw;
  }
  after_handler();
}

bool ManualUiLoop::IsRegistered(const ManualTimer* timer, std::uint64_t timer_id) const {
  return std::any_of(timers_.begin(), timers_.end(), [&](const ManualTimer* registered) {
    return registered == timer && registered->id() == timer_id;
  });
}

void ManualUiLoop::Unregister(const ManualTimer* timer) {
  timers_.erase(std::remove(timers_.begin(), timers_.end(), timer), timers_.end());
}

}  // namespace tovik::platform
