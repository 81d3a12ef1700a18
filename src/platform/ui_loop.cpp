#include "platform/ui_loop.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "platform/thread_annotations.h"

namespace tovik::platform {
namespace {

// Where the caller waits for its call to finish.
class CallOutcome {
 public:
  void Finish(std::exception_ptr error) {
    {
      MutexLock lock(mutex_);
      finished_ = true;
      error_ = std::move(error);
    }
    finished_cv_.notify_one();
  }

  void WaitAndRethrow() {
    std::exception_ptr error;
    {
      MutexLock lock(mutex_);
      while (!finished_) lock.Wait(finished_cv_);
      // Taken out, so that the exception dies on the caller's thread.
      error = std::move(error_);
    }
    if (error) std::rethrow_exception(error);
  }

 private:
  Mutex mutex_;
  std::condition_variable finished_cv_;
  bool finished_ GUARDED_BY(mutex_) = false;
  std::exception_ptr error_ GUARDED_BY(mutex_);
};

// The posted half of a call. Its destructor releases the caller when the
// loop throws the work away without running it, so a worker never hangs on
// a loop that has gone.
class CallTicket {
 public:
  CallTicket(std::function<void()> work, std::shared_ptr<CallOutcome> outcome)
      : work_(std::move(work)), outcome_(std::move(outcome)) {}
  ~CallTicket() {
    if (!ran_) {
      outcome_->Finish(std::make_exception_ptr(
          std::runtime_error("the UI loop ended before a waiting call ran")));
    }
  }
  CallTicket(const CallTicket&) = delete;
  CallTicket& operator=(const CallTicket&) = delete;

  void Run() {
    ran_ = true;
    // The caller is released only after the catch has ended, so that the
    // exception is left in the caller's hands alone.
    std::exception_ptr error;
    try {
      work_();
    } catch (...) {
      error = std::current_exception();
    }
    outcome_->Finish(std::move(error));
  }

 private:
  std::function<void()> work_;
  std::shared_ptr<CallOutcome> outcome_;
  bool ran_ = false;
};

}  // namespace

bool UiLoop::ServeUntil(const std::function<bool()>& done, std::uint32_t limit_ms) {
  constexpr std::uint32_t kServeStepMs = 10;
  const std::uint64_t start = UptimeMs();
  while (!done() && UptimeMs() - start < limit_ms) Pump(kServeStepMs);
  return done();
}

void UiLoop::CallThroughPost(std::function<void()> work) {
  auto outcome = std::make_shared<CallOutcome>();
  auto ticket = std::make_shared<CallTicket>(std::move(work), outcome);
  Post([ticket] { ticket->Run(); });
  ticket.reset();
  outcome->WaitAndRethrow();
}

}  // namespace tovik::platform
