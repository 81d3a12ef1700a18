// The metrics endpoint: GET /metrics over plain HTTP answers the registry's
// text, on a thread of its own. Other paths answer 404, other methods 405.
// It serves on a loopback address unless told it may serve on any.
#pragma once

#include <memory>
#include <thread>

#include "metrics/endpoint_address.h"
#include "metrics/metrics.h"

namespace tovik::metrics {

// An endpoint as the program holds it: the program takes MetricsEndpoint up
// from a module of its own (metrics_endpoint_module.h), through this.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Binds and starts serving. A host off loopback is refused unless
  // `allow_public`. Throws std::runtime_error with a message for the user
  // when it does not serve. Returns the address it serves on (port 0 bound
  // to the port it got).
  virtual EndpointAddress Start(const EndpointAddress& address, bool allow_public) = 0;
  virtual void Stop() = 0;
};

// The endpoint on cpp-httplib.
class MetricsEndpoint final : public Endpoint {
 public:
  explicit MetricsEndpoint(const Registry& registry);
  // Stops and joins the serving thread.
  ~MetricsEndpoint() override;
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  EndpointAddress Start(const EndpointAddress& address, bool allow_public) override;
  void Stop() override;

 private:
  struct Server;
  const Registry& registry_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

}  // namespace tovik::metrics
