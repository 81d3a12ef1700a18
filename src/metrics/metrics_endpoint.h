// The metrics endpoint: GET /metrics over plain HTTP answers the registry's
// text, on a thread of its own. Other paths answer 404, other methods 405.
// It serves on a loopback address unless told it may serve on any.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "metrics/metrics.h"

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

class MetricsEndpoint {
 public:
  explicit MetricsEndpoint(const Registry& registry);
  // Stops and joins the serving thread.
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Binds and starts serving. A host off loopback is refused unless
  // `allow_public`. Throws std::runtime_error with a message for the user
  // when it does not serve. Returns the address it serves on (port 0 bound
  // to the port it got).
  EndpointAddress Start(const EndpointAddress& address, bool allow_public);
  void Stop();

 private:
  struct Server;
  const Registry& registry_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

}  // namespace tovik::metrics
