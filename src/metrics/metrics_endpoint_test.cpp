#include "metrics/metrics_endpoint.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <stdexcept>

namespace tovik::metrics {
namespace {

// A loopback address of the test's own, on a port the system picks.
constexpr const char* kHost = "127.61.0.1";

class MetricsEndpointTest : public ::testing::Test {
 protected:
  MetricsEndpointTest() : endpoint_(registry_) {
    registry_.AddCounter("tovik_replies_total", "Replies.", {{"kind", "quotes"}}).Add(7);
    bound_ = endpoint_.Start({kHost, 0}, false);
  }
  httplib::Client Client() const { return httplib::Client(bound_.host, bound_.port); }

  Registry registry_;
  MetricsEndpoint endpoint_;
  EndpointAddress bound_;
};

TEST_F(MetricsEndpointTest, GetMetricsServesTheCurrentCounters) {
  EXPECT_EQ(bound_.host, kHost);
  EXPECT_NE(bound_.port, 0);
  registry_.AddCounter("tovik_replies_total", "Replies.", {{"kind", "quotes"}}).Add();
  auto client = Client();
  const auto result = client.Get("/metrics");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), kTextContentType);
  EXPECT_NE(result->body.find("tovik_replies_total{kind=\"quotes\"} 8\n"), std::string::npos)
      << result->body;
}

TEST_F(MetricsEndpointTest, OnlyGetOnMetricsIsServed) {
  auto client = Client();
  struct Case {
    const char* what;
    httplib::Result result;
    int status;
  };
  Case cases[] = {
      {"POST /metrics", client.Post("/metrics", "x", "text/plain"), 405},
      {"PUT /metrics", client.Put("/metrics", "x", "text/plain"), 405},
      {"GET /", client.Get("/"), 404},
      {"GET /metrics/x", client.Get("/metrics/x"), 404},
      {"POST /other", client.Post("/other", "x", "text/plain"), 404},
  };
  for (Case& c : cases) {
    ASSERT_TRUE(c.result) << c.what;
    EXPECT_EQ(c.result->status, c.status) << c.what;
    EXPECT_EQ(c.result->body.find("tovik_replies_total"), std::string::npos) << c.what;
  }
}

TEST_F(MetricsEndpointTest, StopEndsServing) {
  endpoint_.Stop();
  auto client = Client();
  client.set_connection_timeout(1, 0);
  EXPECT_FALSE(client.Get("/metrics"));
}

TEST(MetricsEndpoint, AnAddressOffLoopbackIsRefusedWithoutPublic) {
  Registry registry;
  MetricsEndpoint endpoint(registry);
  for (const char* host : {"0.0.0.0", "192.0.2.1", "::", "example.org"}) {
    try {
      endpoint.Start({host, 0}, false);
      ADD_FAILURE() << host << " was served";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("--metrics-public"), std::string::npos);
    }
  }
}

TEST(MetricsEndpoint, Addresses) {
  struct Case {
    const char* text;
    bool valid;
    const char* host;
    std::uint16_t port;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", true, "127.0.0.1", 9464, true},
      {"127.200.3.4:0", true, "127.200.3.4", 0, true},
      {"[::1]:80", true, "::1", 80, true},
      {"localhost:1", true, "localhost", 1, true},
      {"0.0.0.0:9464", true, "0.0.0.0", 9464, false},
      {"128.0.0.1:1", true, "128.0.0.1", 1, false},
      {"[::]:1", true, "::", 1, false},
      {"127.0.0.1", false, "", 0, false},
      {"127.0.0.1:", false, "", 0, false},
      {":9464", false, "", 0, false},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:9x", false, "", 0, false},
      {"::1:80", false, "", 0, false},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseEndpointAddress(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
    EXPECT_EQ(IsLoopbackHost(parsed->host), c.loopback) << c.text;
  }
}

}  // namespace
}  // namespace tovik::metrics
