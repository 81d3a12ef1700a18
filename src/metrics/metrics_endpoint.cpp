#include "metrics/metrics_endpoint.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace tovik::metrics {

struct MetricsEndpoint::Server {
  httplib::Server http;
};

MetricsEndpoint::MetricsEndpoint(const Registry& registry) : registry_(registry) {}

MetricsEndpoint::~MetricsEndpoint() { Stop(); }

EndpointAddress MetricsEndpoint::Start(const EndpointAddress& address, bool allow_public) {
  if (server_) throw std::logic_error("metrics endpoint started twice");
  if (!allow_public && !IsLoopbackHost(address.host)) {
    throw std::runtime_error("metrics address " + address.Text() +
                             " is not a loopback address; add --metrics-public to serve on it");
  }
  auto server = std::make_unique<Server>();
  const Registry& registry = registry_;
  server->http.Get("/metrics", [&registry](const httplib::Request&, httplib::Response& response) {
    response.set_content(registry.Render(), kTextContentType);
  });
  // Only GET is served: any other method on /metrics is 405, on any other path 404.
  auto refuse = [](const httplib::Request& request, httplib::Response& response) {
    response.status = request.path == "/metrics" ? 405 : 404;
    if (response.status == 405) response.set_header("Allow", "GET");
  };
  server->http.Post(".*", refuse);
  server->http.Put(".*", refuse);
  server->http.Delete(".*", refuse);
  server->http.Patch(".*", refuse);
  server->http.Options(".*", refuse);
  EndpointAddress bound = address;
  if (address.port == 0) {
    const int port = server->http.bind_to_any_port(address.host);
    if (port > 0) bound.port = static_cast<std::uint16_t>(port);
  } else if (!server->http.bind_to_port(address.host, address.port)) {
    bound.port = 0;
  }
  if (bound.port == 0) {
    throw std::runtime_error("metrics address " + address.Text() + " cannot be bound");
  }
  server_ = std::move(server);
  thread_ = std::thread([http = &server_->http] { http->listen_after_bind(); });
  // A stop before the thread listens would be missed and the join would
  // wait for ever: Start returns once it listens.
  while (!server_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

void MetricsEndpoint::Stop() {
  if (!server_) return;
  server_->http.stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace tovik::metrics
