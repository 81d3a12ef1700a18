#include "session/session_runner.h"

#include <utility>

namespace tovik::session {

SessionRunner::SessionRunner(MakeDeps make_deps) : make_deps_(std::move(make_deps)) {}

SessionRunner::~SessionRunner() { JoinAll(); }

void SessionRunner::JoinAll() {
  for (Run& run : runs_) {
    if (run.thread.joinable()) run.thread.join();
  }
  runs_.clear();
}

void SessionRunner::Start() {
  JoinEnded();
  WorkerDeps deps = make_deps_(connection_, buffers_);
  platform::UiLoop& loop = deps.loop;
  auto worker = std::make_shared<SessionWorker>(std::move(deps));
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> tell = [lifetime = std::weak_ptr<int>(lifetime_), this] {
    if (!lifetime.expired() && on_ended_) on_ended_();
  };
  ++alive_;
  runs_.push_back({std::thread([this, worker, ended, &loop, tell = std::move(tell)] {
                     {
                       platform::MutexLock owner(owner_);
                       worker->Run();
                     }
                     // Ended first: a caller that sees none alive can join it.
                     *ended = true;
                     --alive_;
                     loop.Post(tell);
                   }),
                   worker, ended});
}

void SessionRunner::Disconnect() {
  for (Run& run : runs_) {
    if (!*run.ended) run.worker->Stop();
  }
  connection_.Disconnect();
}

bool SessionRunner::WaitUntilIdle(platform::UiLoop& loop, std::uint32_t limit_ms) {
  loop.ServeUntil([this] { return alive_ == 0; }, limit_ms);
  JoinEnded();
  return alive_ == 0;
}

void SessionRunner::JoinEnded() {
  std::erase_if(runs_, [](Run& run) {
    if (!*run.ended) return false;
    run.thread.join();
    return true;
  });
}

}  // namespace tovik::session
