// Runs the session workers of the program, one connection attempt per
// thread. A worker started while an older one is still running its end steps
// waits for it before it touches the connection, so at most one worker ever
// owns the quote connection and the receive buffers, however the starts come.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread_annotations.h"
#include "platform/ui_loop.h"
#include "session/quote_connection.h"
#include "session/session_worker.h"

namespace tovik::session {

class SessionRunner {
 public:
  // Makes the worker's dependencies around the runner's connection and
  // buffers; called on the UI thread at every start.
  using MakeDeps = std::function<WorkerDeps(QuoteConnection&, ReceiveBuffers&)>;

  explicit SessionRunner(MakeDeps make_deps);
  // Joins every worker: end the sessions first (ShuttingDown, WaitUntilIdle),
  // since a worker may be waiting for the UI thread.
  ~SessionRunner();
  SessionRunner(const SessionRunner&) = delete;
  SessionRunner& operator=(const SessionRunner&) = delete;

  // Starts a worker thread. UI thread.
  void Start();
  // `ended` runs on the UI thread after each worker has ended (after what
  // the worker posted last); never once the runner is gone. UI thread.
  void OnWorkerEnded(std::function<void()> ended) { on_ended_ = std::move(ended); }
  // Ends the running session: tells every worker still running that its
  // session is no longer wanted and closes the connection, which wakes a
  // worker blocked in a read. A worker started later is not affected. UI
  // thread.
  void Disconnect();
  // Workers started and not yet ended. Any thread.
  int Alive() const { return alive_; }
  // Waits for every worker thread to end (end the sessions first). UI thread.
  void JoinAll();
  // The loop serves the workers' calls until none is left or limit_ms
  // passed; whether none is left. UI thread, at teardown only (the exit
  // sequence waits for the workers with a timer step).
  bool WaitUntilIdle(platform::UiLoop& loop, std::uint32_t limit_ms);

  QuoteConnection& connection() { return connection_; }
  ReceiveBuffers& buffers() { return buffers_; }

 private:
  struct Run {
    std::thread thread;
    std::shared_ptr<SessionWorker> worker;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void JoinEnded();

  MakeDeps make_deps_;
  QuoteConnection connection_;
  ReceiveBuffers buffers_;
  platform::Mutex owner_;  // held by the worker that owns the connection
  std::vector<Run> runs_;
  std::atomic<int> alive_{0};
  std::function<void()> on_ended_;
  // Expires with the runner, so that an end told late finds nothing to run.
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace tovik::session
