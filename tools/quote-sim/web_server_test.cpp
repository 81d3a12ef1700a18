// The web side from a raw socket: what goes on the wire, and that every
// reply that would go on for ever ends when the server stops. The HTTP
// client's tests use the same server for the ways a download fails.
#include "quote-sim/web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace tovik::quotesim {
namespace {

// A blocking client whose reads give up after a few seconds, so that a
// server that never ends a reply fails the test instead of hanging it.
class RawClient {
 public:
  RawClient(const WebServer& server, const std::string& path) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port());
    inet_pton(AF_INET, server.address().c_str(), &to.sin_addr);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      const int error = errno;
      if (fd_ >= 0) close(fd_);
      throw std::system_error(error, std::generic_category(), "connect");
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: sim\r\n\r\n";
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("send failed");
    }
  }
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Reads until the text holds `until` (empty: until the server closes);
  // false when the read limit passes first.
  bool ReadUntil(const std::string& until = "") {
    while (until.empty() || received_.find(until) == std::string::npos) {
      char buffer[65536];
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got == 0) return until.empty();
      if (got < 0) return false;
      received_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }
  const std::string& received() const { return received_; }
  std::string Body() const { return received_.substr(received_.find("\r\n\r\n") + 4); }

 private:
  int fd_ = -1;
  std::string received_;
};

TEST(WebServer, BindsLoopbackAddressesOnly) {
  for (const char* address : {"10.0.0.1", "0.0.0.0", "localhost", "::1"}) {
    EXPECT_THROW(WebServer(WebOptions{address, 0}), std::invalid_argument) << address;
  }
}

TEST(WebServer, SpeedFileComesWholeWithItsLengthAndPattern) {
  WebServer server(WebOptions{"127.0.0.3", 0, 300'000, 0});
  server.Start();
  RawClient client(server, std::string(kSpeedTestPath));
  ASSERT_TRUE(client.ReadUntil());
  EXPECT_EQ(client.received().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(client.received().find("Content-Length: 300000\r\n"), std::string::npos);
  const std::vector<std::uint8_t> pattern = PatternBytes(0, 300'000);
  EXPECT_EQ(client.Body(), std::string(pattern.begin(), pattern.end()));
}

TEST(WebServer, NoReplyClosesBeforeAByte) {
  WebServer server(WebOptions{"127.0.0.3", 0});
  server.SetFault("/x", WebFault::kNoReply);
  server.Start();
  RawClient client(server, "/x");
  ASSERT_TRUE(client.ReadUntil());
  EXPECT_EQ(client.received(), "");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].path, "/x");
  EXPECT_EQ(server.Requests()[0].Header("host"), "sim");
}

// Replies that would never end by themselves: Stop ends them, and the
// client sees the connection close.
struct OpenEnded {
  const char* name;
  WebFault fault;
};

class WebServerStopTest : public ::testing::TestWithParam<OpenEnded> {};

TEST_P(WebServerStopTest, StopEndsAReplyThatWouldGoOnForEver) {
  auto server = std::make_unique<WebServer>(WebOptions{"127.0.0.3", 0});
  server->SetFile("/data/MarlCltSetup.exe", std::vector<std::uint8_t>(10'000, 'x'));
  server->SetFault("/data/MarlCltSetup.exe", GetParam().fault, 1);
  server->Start();
  RawClient client(*server, "/data/MarlCltSetup.exe");
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n"));
  // The client goes on reading meanwhile, as a client does.
  std::thread stop([&server] { server.reset(); });
  EXPECT_TRUE(client.ReadUntil());
  stop.join();
}

INSTANTIATE_TEST_SUITE_P(Faults, WebServerStopTest,
                         ::testing::Values(OpenEnded{"StallAfterHeaders",
                                                     WebFault::kStallAfterHeaders},
                                           OpenEnded{"StallMidBody", WebFault::kStallMidBody},
                                           OpenEnded{"Trickle", WebFault::kTrickle},
                                           OpenEnded{"Endless", WebFault::kEndless}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace tovik::quotesim
