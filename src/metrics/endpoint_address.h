// The address the metrics endpoint serves on, as the command line gives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovik::metrics {

struct EndpointAddress {
  std::string host;
  std::uint16_t port = 0;
  // "host:port", IPv6 hosts in brackets.
  std::string Text() const;
};

// "127.0.0.1:9464", "[::1]:9464", "localhost:0". Nothing for text that is
// not a host, a colon and a port number (0 asks for any free port).
std::optional<EndpointAddress> ParseEndpointAddress(const std::string& text);

// 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(const std::string& host);

}  // namespace tovik::metrics
