// The UI thread's loop and its timers. Everything the main window schedules
// runs here: timer handlers, work posted by the session worker, and the
// worker's synchronous calls. The program runs on a loop over Qt's event loop;
// tests run it on ManualUiLoop with virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tovik::platform {

// A window timer: an enabled flag, an interval and a handler. Used only on
// the UI thread that made it; destroy it before its loop.
//
// - Enabling (false -> true) starts the countdown from now; setting the same
//   state again changes nothing.
// - Changing the interval while enabled restarts the countdown; setting the
//   same interval changes nothing.
// - An enabled timer fires every Interval() ms until disabled. An interval of
//   0 never fires.
// - A handler may disable, re-time, re-enable or re-handle its own timer, and
//   what it does wins over the automatic re-arm after the handler returns.
class Timer {
 public:
  virtual ~Timer() = default;

  virtual void SetEnabled(bool enabled) = 0;
  virtual bool Enabled() const = 0;
  virtual void SetInterval(std::uint32_t interval_ms) = 0;
  virtual std::uint32_t Interval() const = 0;
  virtual void SetHandler(std::function<void()> handler) = 0;
};

class UiLoop {
 public:
  virtual ~UiLoop() = default;

  // Queues work for the UI thread and returns at once. Any thread.
  virtual void Post(std::function<void()> work) = 0;

  // Runs work on the UI thread and waits for it to finish; runs it inline
  // when called on the UI thread. An exception thrown by work is re-thrown
  // here. Any thread; the UI thread itself must never wait for a thread that
  // is waiting in Call.
  virtual void Call(std::function<void()> work) = 0;

  // Call for work that returns a value: `int n = loop.CallFor([&] { return ...; });`
  template <class F>
  auto CallFor(F work) -> std::invoke_result_t<F&> {
    using Result = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<Result>) {
      Call([&work] { work(); });
    } else {
      static_assert(!std::is_reference_v<Result>, "return a value, not a reference");
      std::optional<Result> result;
      Call([&work, &result] { result.emplace(work()); });
      return std::move(*result);
    }
  }

  // Waits ms on the UI thread while posted work and due timers keep running.
  // UI thread only. The loop's own operations use it; a handler never does
  // (its waits are timer steps, see StepSequence).
  virtual void Pump(std::uint32_t ms) = 0;
  // The loop's last service, once it has stopped and before what it served
  // is destroyed: runs posted work, calls and due timers until done() holds
  // or limit_ms passed, and says whether done() held. UI thread, outside
  // every handler.
  bool ServeUntil(const std::function<bool()>& done, std::uint32_t limit_ms);

  // Monotonic milliseconds since an arbitrary start. Any thread.
  virtual std::uint64_t UptimeMs() const = 0;

  // A new timer of this loop. UI thread only.
  virtual std::unique_ptr<Timer> CreateTimer(std::uint32_t interval_ms, bool enabled,
                                             std::function<void()> handler) = 0;

  virtual bool OnUiThread() const = 0;

 protected:
  // Call for a thread other than the UI thread, built on Post: posts work,
  // waits until it has run and passes its exception on. When the loop drops
  // the posted work unrun (it is being destroyed), raises std::runtime_error
  // instead of waiting for ever.
  void CallThroughPost(std::function<void()> work);
};

}  // namespace tovik::platform
