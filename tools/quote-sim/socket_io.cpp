#include "quote-sim/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

namespace tovik::quotesim {
namespace {

enum class Ready { kSocket, kClosed, kInterrupted };

// Waits until the socket has `events` (or has failed), serving wake-ups on
// the way.
Ready WaitFor(int fd, short events, const WakePipe& wake, const Interrupted& interrupted) {
  for (;;) {
    std::array<pollfd, 2> fds{{{fd, events, 0}, {wake.fd(), POLLIN, 0}}};
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return Ready::kClosed;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      wake.Drain();
      if (interrupted()) return Ready::kInterrupted;
    }
    if ((fds[0].revents & (events | POLLERR | POLLHUP | POLLNVAL)) != 0) return Ready::kSocket;
  }
}

IoResult Result(Ready ready) {
  return ready == Ready::kInterrupted ? IoResult::kInterrupted : IoResult::kClosed;
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

WakePipe::WakePipe() {
  std::array<int, 2> fds{};
  if (pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "wake pipe");
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

WakePipe::~WakePipe() {
  close(read_fd_);
  close(write_fd_);
}

// A full pipe already wakes the reader, so a failed write loses nothing.
void WakePipe::Signal() const {
  const std::uint8_t byte = 1;
  [[maybe_unused]] const ssize_t written = write(write_fd_, &byte, 1);
}

void WakePipe::Drain() const {
  std::array<std::uint8_t, 64> sink{};
  while (read(read_fd_, sink.data(), sink.size()) > 0) {
  }
}

IoResult WaitReadable(int fd, const WakePipe& wake, const Interrupted& interrupted) {
  const Ready ready = WaitFor(fd, POLLIN, wake, interrupted);
  return ready == Ready::kSocket ? IoResult::kDone : Result(ready);
}

IoResult ReadExactly(int fd, std::span<std::uint8_t> out, const WakePipe& wake,
                     const Interrupted& interrupted) {
  std::size_t have = 0;
  while (have < out.size()) {
    const ssize_t got = recv(fd, out.data() + have, out.size() - have, 0);
    if (got > 0) {
      have += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0 || !WouldBlock(errno)) return IoResult::kClosed;
    const Ready ready = WaitFor(fd, POLLIN, wake, interrupted);
    if (ready != Ready::kSocket) return Result(ready);
  }
  return IoResult::kDone;
}

IoResult WriteAll(int fd, wire::Bytes data, const WakePipe& wake, const Interrupted& interrupted) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t put = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (put > 0) {
      sent += static_cast<std::size_t>(put);
      continue;
    }
    if (put == 0 || !WouldBlock(errno)) return IoResult::kClosed;
    const Ready ready = WaitFor(fd, POLLOUT, wake, interrupted);
    if (ready != Ready::kSocket) return Result(ready);
  }
  return IoResult::kDone;
}

IoResult WaitForClose(int fd, const WakePipe& wake, const Interrupted& interrupted) {
  std::array<std::uint8_t, 512> sink{};
  for (;;) {
    const ssize_t got = recv(fd, sink.data(), sink.size(), 0);
    if (got == 0 || (got < 0 && !WouldBlock(errno))) return IoResult::kClosed;
    if (got > 0) continue;
    const Ready ready = WaitFor(fd, POLLIN, wake, interrupted);
    if (ready != Ready::kSocket) return Result(ready);
  }
}

Listening ListenOnLoopback(const std::string& address, std::uint16_t port) {
  constexpr int kBacklog = 8;
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  const std::string where = address + ":" + std::to_string(port);
  if (inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1) {
    throw std::system_error(EINVAL, std::generic_category(), "listen on " + where);
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  const int on = 1;
  socklen_t length = sizeof bound;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
      listen(fd, kBacklog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    const int error = errno;
    close(fd);
    throw std::system_error(error, std::generic_category(), "listen on " + where);
  }
  return {fd, ntohs(bound.sin_port)};
}

bool AcceptFailureIsPassing(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED ||
         error == EPROTO;
}

}  // namespace tovik::quotesim
