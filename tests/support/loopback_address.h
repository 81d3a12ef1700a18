// The socket address of a host on 127.0.0.0/8 and a port; anything else is
// refused, so that no test reaches beyond this machine.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tovik::testing {

inline sockaddr_in LoopbackAddress(const std::string& host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    throw std::invalid_argument("tests stay on 127.0.0.0/8: " + host);
  }
  return address;
}

// Whether a listening socket could bind host:port now.
inline bool LoopbackPortFree(const std::string& host, std::uint16_t port) {
  const sockaddr_in address = LoopbackAddress(host, port);
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const int on = 1;
  ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool bound =
      ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(probe, 1) == 0;
  ::close(probe);
  return bound;
}

// A "127.a.b." prefix whose hosts 1 to `hosts` are all free on `port`, for a
// test whose servers must sit on a fixed port (the program's own defaults):
// the first free one from a start of this process's own, so that test
// processes running at the same time, even of two runs of the suite, take
// different prefixes.
inline std::string FreeLoopbackPrefix(int b, std::uint16_t port, int hosts = 1) {
  const int start = static_cast<int>(::getpid() % 200);
  for (int step = 0; step < 200; ++step) {
    const std::string prefix =
        "127." + std::to_string(20 + (start + step) % 200) + "." + std::to_string(b) + ".";
    bool free = true;
    for (int host = 1; host <= hosts && free; ++host) {
      free = LoopbackPortFree(prefix + std::to_string(host), port);
    }
    if (free) return prefix;
  }
  throw std::runtime_error("no loopback prefix has port " + std::to_string(port) + " free");
}

}  // namespace tovik::testing
