#include "quote-sim/replay_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/log.h"
#include "quote-sim/quote_server.h"
#include "quote-sim/socket_io.h"
#include "wire/session_header.h"

namespace tovik::quotesim {
namespace {

void Note(const std::string& what) { platform::LogNote("quote-sim", "replay: " + what); }

}  // namespace

ReplayServer::ReplayServer(ReplayOptions options)
    : options_(std::move(options)), feed_(options_.recording), port_(options_.port) {
  if (!IsLoopbackAddress(options_.address)) {
    throw std::invalid_argument("the quote server binds loopback addresses only, not " +
                                options_.address);
  }
  has_session_ = feed_.NextSession();
  if (!has_session_) finished_ = true;
}

ReplayServer::~ReplayServer() { Stop(); }

void ReplayServer::Start() {
  if (thread_.joinable()) throw std::logic_error("replay server already started");
  const Listening listening = ListenOnLoopback(options_.address, options_.port);
  port_ = listening.port;
  listen_fd_ = listening.fd;
  stop_ = false;
  thread_ = std::thread(&ReplayServer::Run, this);
}

void ReplayServer::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  wake_.Signal();
  thread_.join();
  close(listen_fd_);
  listen_fd_ = -1;
}

bool ReplayServer::WaitUntilFinished(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return finished_cv_.wait_for(lock, limit, [this] { return finished_.load(); });
}

void ReplayServer::MarkFinished() {
  {
    const std::lock_guard lock(mutex_);
    finished_ = true;
  }
  finished_cv_.notify_all();
  Note("the recording is exhausted: " + std::to_string(replies_sent_.load()) + " replies sent in " +
       std::to_string(sessions_served_.load()) + " sessions");
}

void ReplayServer::Run() {
  const Interrupted stopping = [this] { return stop_.load(); };
  bool session_left = has_session_;
  while (!stop_) {
    if (WaitReadable(listen_fd_, wake_, stopping) != IoResult::kDone) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (AcceptFailureIsPassing(errno)) continue;
      return;
    }
    if (session_left) {
      ++sessions_served_;
      Serve(fd);
    }
    close(fd);
    if (session_left) {
      session_left = feed_.NextSession();
      if (!session_left) MarkFinished();
    }
  }
}

void ReplayServer::Serve(int fd) {
  const Interrupted stopping = [this] { return stop_.load(); };
  const std::string session = "session " + std::to_string(sessions_served_.load());
  for (;;) {
    wire::SessionHeaderBytes request{};
    if (ReadExactly(fd, request, wake_, stopping) != IoResult::kDone) {
      if (!stop_) Note(session + ": the client left");
      return;
    }
    std::optional<ReplayReply> reply = feed_.NextReply();
    if (!reply) {
      Note(session + ": its recorded replies are all sent; the connection is closed");
      return;
    }
    if (options_.pace == ReplayPace::kRecorded && !Pause(reply->delay)) return;
    if (WriteAll(fd, reply->bytes, wake_, stopping) != IoResult::kDone) {
      if (!stop_) Note(session + ": the client left");
      return;
    }
    ++replies_sent_;
    if (!reply->whole) {
      Note(session + ": the recorded session ended inside this reply; the connection is closed");
      return;
    }
  }
}

bool ReplayServer::Pause(std::chrono::nanoseconds delay) {
  const auto until = std::chrono::steady_clock::now() + delay;
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return !stop_;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>((left - seconds).count())};
    pollfd wake{wake_.fd(), POLLIN, 0};
    if (ppoll(&wake, 1, &timeout, nullptr) > 0) {
      wake_.Drain();
      if (stop_) return false;
    }
  }
}

}  // namespace tovik::quotesim
