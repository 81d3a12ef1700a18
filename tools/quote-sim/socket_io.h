// Blocking socket I/O for the server thread that another thread can cut
// short. Every wait also watches a wake pipe; when the pipe fires it is
// drained and `interrupted` decides whether to give up (the server stops,
// or drops the client) or to carry on. The caller owns every descriptor.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "wire/bytes.h"

namespace tovik::quotesim {

// A self-pipe: Signal() from any thread makes fd() readable until Drain().
class WakePipe {
 public:
  WakePipe();  // std::system_error when no pipe can be made
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  void Signal() const;
  void Drain() const;
  int fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

enum class IoResult {
  kDone,
  kClosed,       // the peer closed the connection, or the socket failed
  kInterrupted,  // `interrupted` answered true
};

using Interrupted = std::function<bool()>;

// For a listening socket: until a connection waits to be accepted.
IoResult WaitReadable(int fd, const WakePipe& wake, const Interrupted& interrupted);
// For a non-blocking socket: exactly out.size() bytes.
IoResult ReadExactly(int fd, std::span<std::uint8_t> out, const WakePipe& wake,
                     const Interrupted& interrupted);
IoResult WriteAll(int fd, wire::Bytes data, const WakePipe& wake, const Interrupted& interrupted);
// Until the peer closes; whatever it sends meanwhile is read and dropped.
IoResult WaitForClose(int fd, const WakePipe& wake, const Interrupted& interrupted);

// A non-blocking listening socket on a loopback address (dotted IPv4, which
// the caller has checked) and port (0: a free one), and the port it got.
// std::system_error naming address and port when it cannot listen.
struct Listening {
  int fd = -1;
  std::uint16_t port = 0;
};
Listening ListenOnLoopback(const std::string& address, std::uint16_t port);

// accept() failures that only mean "try again": the listening goes on.
bool AcceptFailureIsPassing(int error);

}  // namespace tovik::quotesim
