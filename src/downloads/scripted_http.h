// For tests: an Http that starts nothing. Each request is recorded; the
// test then plays its progress and ends it, on the UI thread, as the real
// client's posted events would arrive.
#pragma once

#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "downloads/http.h"
#include "platform/peer_files.h"

namespace tovik::downloads {

class ScriptedHttp final : public Http {
 public:
  struct Request {
    std::string url;
    std::filesystem::path path;  // empty for Get
    platform::PeerFileArea area;
    HttpProgress progress;
    std::function<void(HttpResult)> done;
  };

  void Get(std::string url, HttpProgress progress, std::function<void(HttpResult)> done) override {
    Start({std::move(url), {}, {}, std::move(progress), std::move(done)});
  }
  void GetToFile(std::string url, platform::PeerFileArea area, std::filesystem::path path,
                 HttpProgress progress, std::function<void(HttpResult)> done) override {
    Start({std::move(url), std::move(path), std::move(area), std::move(progress), std::move(done)});
  }
  void Disconnect() override {
    ++disconnects;
    if (!running_) return;
    // With slow_stops the stopped transfer ends only at EndStop(), as a
    // real one does a moment later: meanwhile the client stays busy.
    if (slow_stops) {
      stopping_ = true;
      return;
    }
    End({HttpOutcome::kAborted, 0, "stopped", {}, 0});
  }
  void EndStop() {
    if (!stopping_ || !running_) throw std::logic_error("no stop is under way");
    stopping_ = false;
    End({HttpOutcome::kAborted, 0, "stopped", {}, 0});
  }
  bool Busy() const override { return running_.has_value(); }

  // The running request's URL; empty when none runs.
  std::string RunningUrl() const { return running_ ? running_->url : std::string(); }
  // Plays the announced length and the byte counts.
  void Progress(std::uint64_t total, const std::vector<std::uint64_t>& counts) {
    if (!running_) throw std::logic_error("no request runs");
    if (running_->progress.work_begins) running_->progress.work_begins(total);
    for (std::uint64_t count : counts) {
      if (running_->progress.work) running_->progress.work(count);
    }
  }
  void Work(std::uint64_t bytes) {
    if (running_ && running_->progress.work) running_->progress.work(bytes);
  }
  // Ends the running request with a whole body: a file request writes it
  // where the real client would put it.
  void Succeed(const std::string& body) {
    if (!running_) throw std::logic_error("no request runs");
    if (!running_->path.empty()) {
      platform::WritePeerFile(running_->area, running_->path,
                              {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    }
    End({HttpOutcome::kDone, 200, {}, running_->path.empty() ? body : std::string(), body.size()});
  }
  void Fail(long status = 404) {
    if (!running_) throw std::logic_error("no request runs");
    End({HttpOutcome::kFailed, status, "scripted failure", {}, 0});
  }

  std::vector<std::string> urls;  // every request, oldest first
  int disconnects = 0;
  bool slow_stops = false;

 private:
  void Start(Request request) {
    if (running_) throw std::logic_error("a request runs already");
    urls.push_back(request.url);
    running_ = std::move(request);
  }
  void End(HttpResult result) {
    Request request = std::move(*running_);
    running_.reset();
    if (request.progress.work_ends) request.progress.work_ends();
    request.done(std::move(result));
  }

  std::optional<Request> running_;
  bool stopping_ = false;
};

}  // namespace tovik::downloads
