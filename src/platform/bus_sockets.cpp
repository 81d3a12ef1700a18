#include "platform/bus_sockets.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/bus_frame.h"
#include "platform/window_bus.h"

namespace tovik::platform::bus {

namespace fs = std::filesystem;

std::optional<sockaddr_un> EndpointAddress(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

const sockaddr* AsSockaddr(const sockaddr_un& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 1, 24 * 3600 * 1000));
}

bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Past the deadline it still looks once, without waiting: what is ready
    // already is taken (several replies are awaited under one deadline).
    const bool late = Clock::now() >= deadline;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, late ? 0 : RemainingMs(deadline));
    if (ready > 0) return true;
    if (late || (ready < 0 && errno != EINTR)) return false;
  }
}

int ConnectEndpoint(const fs::path& endpoint, Clock::time_point deadline) {
  const std::optional<sockaddr_un> address = EndpointAddress(endpoint);
  if (!address) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int wait_ms = RemainingMs(deadline);
  timeval wait{};
  wait.tv_sec = wait_ms / 1000;
  wait.tv_usec = (wait_ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (::connect(fd, AsSockaddr(*address), sizeof *address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  // Room for a whole block where the system allows it: fewer rounds of
  // partial writes (the kernel caps this at its own limit).
  const int buffer = static_cast<int>(WindowBus::kMaxDataBytes + kHeaderBytes);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  return fd;
}

}  // namespace tovik::platform::bus
