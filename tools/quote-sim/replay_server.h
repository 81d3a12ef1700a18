// A quote server that answers with a recording of a session
// (tovik-quote-sim --replay): each connection it accepts gets the next
// recorded session; every request it reads is answered with that session's
// next recorded reply, exactly as recorded, after the recorded delay between
// request and reply (or at once). Requests are not checked: the replies are
// what was recorded, whatever is asked. When a session's replies run out,
// or after a reply the recorded session ended inside of, the connection is
// closed; once every session has been served, further connections are
// closed at once. It listens on a loopback address only and
// serves one connection at a time, on a thread of its own. Start() and
// Stop() belong to the owner's thread; the rest may be called from any.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "quote-sim/replay_feed.h"
#include "quote-sim/socket_io.h"

namespace tovik::quotesim {

enum class ReplayPace {
  kRecorded,  // each reply after the delay recorded between its request and it
  kFast,      // each reply at once
};

struct ReplayOptions {
  std::string address = "127.0.0.1";  // a numeric address of 127.0.0.0/8
  std::uint16_t port = 3743;          // 0: a free port, chosen at Start()
  std::filesystem::path recording;    // a recording file, or a folder of them
  ReplayPace pace = ReplayPace::kRecorded;
};

class ReplayServer {
 public:
  // Reads the recording up to its first session. std::invalid_argument for
  // a non-loopback address.
  explicit ReplayServer(ReplayOptions options);
  ~ReplayServer();  // Stop()
  ReplayServer(const ReplayServer&) = delete;
  ReplayServer& operator=(const ReplayServer&) = delete;

  // Whether the recording holds a session to serve (before Start).
  bool HasSession() const { return has_session_; }

  // Binds (SO_REUSEADDR), listens and starts the server thread;
  // std::system_error when the address cannot be bound.
  void Start();
  // Closes the listener and the current connection and joins the thread.
  void Stop();

  std::uint16_t port() const { return port_; }
  std::string address() const { return options_.address; }

  // Whether every recorded session has been served.
  bool Finished() const { return finished_; }
  bool WaitUntilFinished(std::chrono::milliseconds limit) const;
  int SessionsServed() const { return sessions_served_; }
  std::uint64_t RepliesSent() const { return replies_sent_; }

 private:
  void Run();
  void Serve(int fd);
  // Waits for the recorded delay; false when the server stops meanwhile.
  bool Pause(std::chrono::nanoseconds delay);
  void MarkFinished();

  const ReplayOptions options_;
  ReplayFeed feed_;  // the server thread's, once started
  bool has_session_ = false;
  std::atomic<std::uint16_t> port_;
  std::atomic<bool> stop_{false};
  int listen_fd_ = -1;
  WakePipe wake_;
  std::thread thread_;

  std::atomic<bool> finished_{false};
  std::atomic<int> sessions_served_{0};
  std::atomic<std::uint64_t> replies_sent_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable finished_cv_;
};

}  // namespace tovik::quotesim
