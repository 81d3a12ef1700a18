// Test helpers for the quote connection: a loopback TCP peer that plays the
// quote server, a listener that never completes a handshake, and blocking
// send and receive helpers for the peer's side. Loopback addresses only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_address.h"

namespace tovik::session::testing {

using ByteVector = std::vector<std::uint8_t>;

using tovik::testing::LoopbackAddress;

// A listening socket on host and a port the system picks.
inline int Listen(const std::string& host, int backlog, std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(host, 0);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot listen on " + host);
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// A port on host where nothing listens (bound, then let go).
inline std::uint16_t UnusedPort(const std::string& host) {
  std::uint16_t port = 0;
  ::close(Listen(host, 1, &port));
  return port;
}

inline void SendAll(int fd, const ByteVector& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) throw std::runtime_error("peer: send failed");
    done += static_cast<std::size_t>(sent);
  }
}

// Exactly size bytes, or fewer when the other side closes first.
inline ByteVector Receive(int fd, std::size_t size) {
  ByteVector bytes(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::recv(fd, bytes.data() + done, size - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

// Reads until the other side closes; how many bytes came.
inline std::size_t DrainUntilClosed(int fd) {
  std::size_t total = 0;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return total;
    total += static_cast<std::size_t>(got);
  }
}

inline ByteVector Pattern(std::size_t size, std::uint8_t seed) {
  ByteVector bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 31 + seed + i / 251);
  return bytes;
}

// Plays the quote server: accepts connections one after another on its own
// thread and runs the handler on each (the handler owns the call; the
// socket is closed when it returns). Destroying the peer stops accepting and
// shuts down the connection in hand, so a handler blocked in recv returns.
class LoopbackPeer {
 public:
  using Handler = std::function<void(int fd)>;

  LoopbackPeer(std::string host, Handler handler) : host_(std::move(host)) {
    listener_ = Listen(host_, 8, &port_);
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this, handler = std::move(handler)] { Serve(handler); });
  }
  ~LoopbackPeer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
    }
    const char stop = 's';
    [[maybe_unused]] const ssize_t ignored = ::write(stop_pipe_[1], &stop, 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

 private:
  void Serve(const Handler& handler) {
    for (;;) {
      pollfd entries[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0 && errno != EINTR) return;
      if (entries[1].revents != 0) return;
      if (entries[0].revents == 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        current_ = fd;
      }
      try {
        handler(fd);
      } catch (const std::exception&) {
        // The test sees the outcome on its own side of the connection.
      }
      {
        std::lock_guard lock(mutex_);
        current_ = -1;
      }
      ::close(fd);
    }
  }

  std::string host_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::mutex mutex_;
  int current_ = -1;
  bool stopping_ = false;
  std::thread thread_;
};

// A listener whose accept queue is full: the system drops every further
// handshake, so a connect to it neither succeeds nor is refused.
class SilentListener {
 public:
  explicit SilentListener(const std::string& host) : host_(host) {
    listener_ = Listen(host, 0, &port_);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(host, port_);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot fill the accept queue");
    }
  }
  ~SilentListener() {
    ::close(filler_);
    ::close(listener_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

 private:
  std::string host_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int filler_ = -1;
};

// Starts Connect on another thread and asks Disconnect until the attempt
// ends: a Disconnect that comes before Connect has begun is forgotten by
// it. True when the attempt failed, and well before its own time limit.
template <class Connection>
bool DisconnectEndsTheConnect(Connection& connection) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  const Clock::time_point start = Clock::now();
  std::future<bool> connecting =
      std::async(std::launch::async, [&] { return connection.Connect(); });
  while (connecting.wait_for(10ms) != std::future_status::ready && Clock::now() - start < 10s) {
    connection.Disconnect();
  }
  if (connecting.wait_for(0s) != std::future_status::ready) return false;
  return !connecting.get() && Clock::now() - start < 10s;
}

}  // namespace tovik::session::testing
