// The socket address of a host on 127.0.0.0/8 and a port; anything else is
// refused, so that no test reaches beyond this machine.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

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

}  // namespace tovik::testing
