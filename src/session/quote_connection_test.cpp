#include "session/quote_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "session/quote_connection_test_peer.h"

namespace tovik::session {
namespace {

using namespace std::chrono_literals;
using testing::ByteVector;
using testing::LoopbackPeer;
using testing::Pattern;

constexpr const char* kPeerHost = "127.0.0.41";
constexpr std::size_t kHeaderSize = 65;
// Larger than any socket buffer the system grants by default, so that a
// transfer of this size takes many send and recv calls.
constexpr std::size_t kLargeSize = 16 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

bool Connect(QuoteConnection& connection, const LoopbackPeer& peer) {
  connection.SetTarget(peer.host(), peer.port());
  return connection.Connect();
}

ByteVector ReadExact(QuoteConnection& connection, std::size_t size) {
  ByteVector bytes(size);
  connection.ReadExact(bytes);
  return bytes;
}

TEST(QuoteConnection, RequestAndReplyRoundTrip) {
  const ByteVector request = Pattern(kHeaderSize, 1);
  const ByteVector reply_header = Pattern(kHeaderSize, 2);
  const ByteVector payload = Pattern(1000, 3);
  ByteVector received;
  {
    LoopbackPeer peer(kPeerHost, [&](int fd) {
      received = testing::Receive(fd, kHeaderSize);
      testing::SendAll(fd, reply_header);
      testing::SendAll(fd, payload);
      testing::DrainUntilClosed(fd);
    });
    QuoteConnection connection;
    ASSERT_TRUE(Connect(connection, peer)) << connection.LastConnectError();
    EXPECT_TRUE(connection.Connected());
    EXPECT_TRUE(connection.LastConnectError().empty());

    connection.WriteAll(request);
    EXPECT_EQ(ReadExact(connection, kHeaderSize), reply_header);
    EXPECT_EQ(ReadExact(connection, payload.size()), payload);
    connection.Disconnect();
  }
  EXPECT_EQ(received, request);
}

TEST(QuoteConnection, ReadExactTakesWhatIsAskedHoweverTheBytesArrive) {
  const ByteVector large = Pattern(kLargeSize, 4);
  LoopbackPeer peer(kPeerHost, [&](int fd) {
    // Pieces that do not line up with the reads below.
    testing::SendAll(fd, {'a', 'b', 'c'});
    testing::SendAll(fd, {'d', 'e', 'f', 'g', 'h'});
    testing::SendAll(fd, {'i', 'j'});
    testing::SendAll(fd, large);
    testing::DrainUntilClosed(fd);
  });
  QuoteConnection connection;
  ASSERT_TRUE(Connect(connection, peer)) << connection.LastConnectError();

  EXPECT_EQ(ReadExact(connection, 4), (ByteVector{'a', 'b', 'c', 'd'}));
  EXPECT_EQ(ReadExact(connection, 6), (ByteVector{'e', 'f', 'g', 'h', 'i', 'j'}));
  EXPECT_TRUE(ReadExact(connection, large.size()) == large);
  ByteVector nothing;
  connection.ReadExact(nothing);
}

TEST(QuoteConnection, WriteAllSendsALargeBufferWhole) {
  const ByteVector large = Pattern(kLargeSize, 5);
  std::promise<ByteVector> received;
  LoopbackPeer peer(kPeerHost,
                    [&](int fd) { received.set_value(testing::Receive(fd, large.size())); });
  QuoteConnection connection;
  ASSERT_TRUE(Connect(connection, peer)) << connection.LastConnectError();
  connection.WriteAll(large);

  // WriteAll returns once the system holds the bytes; the peer reads on.
  std::future<ByteVector> peer_got = received.get_future();
  ASSERT_EQ(peer_got.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(peer_got.get() == large);
}

TEST(QuoteConnection, PeerClosingEndsTheConnection) {
  LoopbackPeer peer(kPeerHost, [](int fd) { testing::SendAll(fd, {1, 2, 3}); });
  QuoteConnection connection;
  ASSERT_TRUE(Connect(connection, peer)) << connection.LastConnectError();

  EXPECT_THROW(ReadExact(connection, 10), ConnectionError);
  EXPECT_FALSE(connection.Connected());
  EXPECT_THROW(ReadExact(connection, 1), ConnectionError);
  EXPECT_THROW(connection.WriteAll(Pattern(10, 0)), ConnectionError);
}

TEST(QuoteConnection, ConnectedTurnsFalseOnceThePeerHasClosedAndAllIsRead) {
  LoopbackPeer peer(kPeerHost, [](int fd) { testing::SendAll(fd, {7}); });
  QuoteConnection connection;
  ASSERT_TRUE(Connect(connection, peer)) << connection.LastConnectError();

  // The byte sent before the close is still there to read.
  const auto deadline = Clock::now() + 5s;
  EXPECT_EQ(ReadExact(connection, 1), ByteVector{7});
  while (connection.Connected() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(connection.Connected());
}

TEST(QuoteConnection, DisconnectFromAnotherThreadEndsABlockedReadAtOnce) {
  LoopbackPeer peer(kPeerHost, [](int fd) {
    testing::DrainUntilClosed(fd);  // sends nothing: the read below waits
  });
  QuoteConnection connection;
  ASSERT_TRUE(Connect(connection, peer)) << connection.LastConnectError();

  std::future<void> reader =
      std::async(std::launch::async, [&] { ReadExact(connection, kHeaderSize); });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);  // it does wait
  const Clock::time_point asked = Clock::now();
  std::thread([&] { connection.Disconnect(); }).join();

  // Without the disconnect the read would wait for ever: an end at all is
  // the point, and the bound is one that holds on a busy machine.
  ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
  EXPECT_LT(Clock::now() - asked, 30s);
  EXPECT_THROW(reader.get(), ConnectionError);
  EXPECT_FALSE(connection.Connected());
  EXPECT_THROW(connection.WriteAll(Pattern(1, 0)), ConnectionError);

  // The owner can connect again; the old socket is closed on the way.
  ASSERT_TRUE(Connect(connection, peer)) << connection.LastConnectError();
  EXPECT_TRUE(connection.Connected());
}

TEST(QuoteConnection, ConnectFailsQuietlyWithoutAServer) {
  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    ProxySettings proxy;
  };
  const std::uint16_t unused = testing::UnusedPort(kPeerHost);
  ProxySettings unknown_kind;
  unknown_kind.kind = static_cast<ProxyKind>(7);
  unknown_kind.host = "127.0.0.1";
  unknown_kind.port = 1080;
  ProxySettings proxy_without_port{ProxyKind::kSocks5, "127.0.0.1", 0, false, "", ""};
  ProxySettings proxy_without_host{ProxyKind::kSocks4, "", 1080, false, "", ""};
  ProxySettings proxy_host_with_userinfo{ProxyKind::kSocks5, "u:p@127.0.0.1", 1080, false, "", ""};

  const Case cases[] = {
      {"empty host", "", 3743, {}},
      {"port 0", kPeerHost, 0, {}},
      {"refused", kPeerHost, unused, {}},
      {"host with a NUL", std::string("127.0.0.1\0x", 11), unused, {}},
      {"unknown proxy kind", kPeerHost, unused, unknown_kind},
      {"proxy without port", kPeerHost, unused, proxy_without_port},
      {"proxy without host", kPeerHost, unused, proxy_without_host},
      {"proxy host that is not a host", kPeerHost, unused, proxy_host_with_userinfo},
  };
  for (const Case& c : cases) {
    QuoteConnection connection;
    connection.SetTarget(c.host, c.port);
    connection.SetProxy(c.proxy);
    EXPECT_FALSE(connection.Connect()) << c.name;
    EXPECT_FALSE(connection.Connected()) << c.name;
    EXPECT_FALSE(connection.LastConnectError().empty()) << c.name;
    EXPECT_THROW(ReadExact(connection, 1), ConnectionError) << c.name;
  }
}

TEST(QuoteConnection, ConnectGivesUpAtItsTimeLimit) {
  testing::SilentListener silent(kPeerHost);
  QuoteConnection connection;
  connection.SetTarget(silent.host(), silent.port());
  connection.SetConnectTimeout(300ms);

  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(connection.Connect());
  const Clock::duration took = Clock::now() - start;
  EXPECT_GE(took, 290ms);
  // A connect that ignored its limit would wait for the system's own (minutes).
  EXPECT_LT(took, 60s);
}

TEST(QuoteConnection, DisconnectEndsAConnectInProgress) {
  testing::SilentListener silent(kPeerHost);
  QuoteConnection connection;
  connection.SetTarget(silent.host(), silent.port());
  connection.SetConnectTimeout(60s);
  EXPECT_TRUE(testing::DisconnectEndsTheConnect(connection));
}

}  // namespace
}  // namespace tovik::session
