// The quote connection through SOCKS proxies: a real dante server for SOCKS4
// and SOCKS5 without a login, a real microsocks server for the SOCKS5 login,
// and scripted proxies on the test's own loopback peer where the exact bytes
// matter (SOCKS4A, which dante does not speak, and every step of the SOCKS5
// handshake, good and bad).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>

#include "session/quote_connection.h"
#include "session/quote_connection_test_peer.h"
#include "support/socks_servers.h"
#include "support/temp_dir.h"

namespace tovik::session {
namespace {

using namespace std::chrono_literals;
using testing::ByteVector;
using testing::LoopbackPeer;
using testing::Pattern;
using Clock = std::chrono::steady_clock;

constexpr const char* kDante = tovik::testing::kDantePath;
constexpr const char* kMicrosocks = tovik::testing::kMicrosocksPath;
constexpr const char* kInstallHint = tovik::testing::kSocksInstallHint;
constexpr const char* kProxyHost = "127.0.0.1";
constexpr const char* kMicrosocksHost = "127.0.0.53";
constexpr const char* kServerHost = "127.0.0.52";
// The login that the test's own microsocks is started with.
constexpr const char* kSocksUser = "quote-user";
constexpr const char* kSocksPassword = "proxy-secret-7";

constexpr std::size_t kRequestSize = 65;
constexpr std::size_t kReplySize = 2000;

// The quote server's side of one cycle: a request in, a reply out, then
// wait for the client to leave.
void AnswerOneRequest(int fd) {
  const ByteVector request = testing::Receive(fd, kRequestSize);
  if (request.size() != kRequestSize) return;
  testing::SendAll(fd, Pattern(kReplySize, request[0]));
  testing::DrainUntilClosed(fd);
}

// One request and its reply over a connection that stands.
void ExpectRoundTrip(QuoteConnection& connection) {
  const ByteVector request = Pattern(kRequestSize, 9);
  connection.WriteAll(request);
  ByteVector reply(kReplySize);
  connection.ReadExact(reply);
  EXPECT_EQ(reply, Pattern(kReplySize, request[0]));
}

void Aim(QuoteConnection& connection, const std::string& host, std::uint16_t port,
         const ProxySettings& proxy) {
  connection.SetTarget(host, port);
  connection.SetProxy(proxy);
  connection.SetConnectTimeout(5s);
}

using tovik::testing::DanteServer;
using tovik::testing::MicrosocksServer;

class DanteTest : public ::testing::Test {
 protected:
  void StartDante() {
    ASSERT_EQ(::access(kDante, X_OK), 0) << kDante << " is missing" << kInstallHint;
    dante_ = std::make_unique<DanteServer>(folder_.path());
    ASSERT_TRUE(dante_->running()) << "dante did not start:\n" << dante_->Log();
  }

  ProxySettings Proxy(ProxyKind kind) const {
    ProxySettings proxy;
    proxy.kind = kind;
    proxy.host = kProxyHost;
    proxy.port = dante_->port();
    return proxy;
  }

  tovik::testing::TempDir folder_;
  LoopbackPeer server_{kServerHost, AnswerOneRequest};
  std::unique_ptr<DanteServer> dante_;
};

TEST_F(DanteTest, Socks4AndSocks5WithoutLoginReachTheServer) {
  ASSERT_NO_FATAL_FAILURE(StartDante());
  ProxySettings socks4_with_user_id = Proxy(ProxyKind::kSocks4);
  socks4_with_user_id.needs_login = true;
  socks4_with_user_id.user = "someone";
  socks4_with_user_id.password = "never sent";

  for (const ProxySettings& proxy :
       {Proxy(ProxyKind::kSocks4), socks4_with_user_id, Proxy(ProxyKind::kSocks5)}) {
    QuoteConnection connection;
    Aim(connection, server_.host(), server_.port(), proxy);
    ASSERT_TRUE(connection.Connect())
        << static_cast<int>(proxy.kind) << ": " << connection.LastConnectError() << "\n"
        << dante_->Log();
    EXPECT_TRUE(connection.Connected());
    ExpectRoundTrip(connection);
  }
}

TEST(MicrosocksTest, Socks5LoginWithTheRightPasswordOnly) {
  ASSERT_EQ(::access(kMicrosocks, X_OK), 0) << kMicrosocks << " is missing" << kInstallHint;
  tovik::testing::TempDir folder;
  LoopbackPeer server(kServerHost, AnswerOneRequest);
  MicrosocksServer microsocks(folder.path(), kMicrosocksHost, kSocksUser, kSocksPassword);
  ASSERT_TRUE(microsocks.running()) << "microsocks did not start:\n" << microsocks.Log();

  ProxySettings no_login;
  no_login.kind = ProxyKind::kSocks5;
  no_login.host = kMicrosocksHost;
  no_login.port = microsocks.port();
  ProxySettings login = no_login;
  login.needs_login = true;
  login.user = kSocksUser;
  login.password = kSocksPassword;
  ProxySettings wrong_password = login;
  wrong_password.password = "not-the-password-3";

  QuoteConnection connection;
  Aim(connection, server.host(), server.port(), login);
  ASSERT_TRUE(connection.Connect()) << connection.LastConnectError() << "\n" << microsocks.Log();
  ExpectRoundTrip(connection);

  const std::vector<std::pair<ProxySettings, std::string>> refusals = {
      {wrong_password, "refused the user name or password"},
      {no_login, "accepts none of the offered login methods"},
  };
  for (const auto& [refused, why] : refusals) {
    QuoteConnection other;
    Aim(other, server.host(), server.port(), refused);
    EXPECT_FALSE(other.Connect()) << why;
    EXPECT_FALSE(other.Connected());
    const std::string& error = other.LastConnectError();
    EXPECT_NE(error.find(why), std::string::npos) << error;
    EXPECT_EQ(error.find(kSocksPassword), std::string::npos) << error;
    EXPECT_EQ(error.find(wrong_password.password), std::string::npos) << error;
  }
}

TEST(QuoteConnectionProxy, NothingListeningAtTheProxyFails) {
  for (const ProxyKind kind : {ProxyKind::kSocks4, ProxyKind::kSocks5}) {
    ProxySettings proxy;
    proxy.kind = kind;
    proxy.host = kProxyHost;
    proxy.port = testing::UnusedPort(kProxyHost);
    QuoteConnection connection;
    Aim(connection, kServerHost, 3743, proxy);
    EXPECT_FALSE(connection.Connect()) << static_cast<int>(kind);
    EXPECT_FALSE(connection.LastConnectError().empty()) << static_cast<int>(kind);
  }
}

// --- Scripted proxies -------------------------------------------------------

// Reads a NUL-terminated field of a SOCKS4 request (at most 255 bytes).
std::string ReceiveField(int fd) {
  std::string field;
  for (int i = 0; i < 256; ++i) {
    const ByteVector byte = testing::Receive(fd, 1);
    if (byte.empty() || byte[0] == 0) return field;
    field.push_back(static_cast<char>(byte[0]));
  }
  return field;
}

std::uint16_t PortAt(const ByteVector& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

TEST(QuoteConnectionProxy, Socks4aHandsTheHostNameAndUserIdToTheProxy) {
  ByteVector head;
  std::string user_id;
  std::string host_name;
  ProxySettings proxy;
  proxy.kind = ProxyKind::kSocks4A;
  proxy.needs_login = true;
  proxy.user = "user-7";
  proxy.password = "not for socks4";
  {
    LoopbackPeer scripted(kServerHost, [&](int fd) {
      head = testing::Receive(fd, 8);
      user_id = ReceiveField(fd);
      host_name = ReceiveField(fd);
      testing::SendAll(fd, {0, 0x5a, 0, 0, 0, 0, 0, 0});  // granted
      AnswerOneRequest(fd);
    });
    proxy.host = scripted.host();
    proxy.port = scripted.port();
    QuoteConnection connection;
    Aim(connection, "localhost", 3743, proxy);
    ASSERT_TRUE(connection.Connect()) << connection.LastConnectError();
    ExpectRoundTrip(connection);
  }
  ASSERT_EQ(head.size(), 8u);
  EXPECT_EQ(head[0], 4);  // version
  EXPECT_EQ(head[1], 1);  // connect
  EXPECT_EQ(PortAt(head, 2), 3743);
  EXPECT_EQ((ByteVector{head[4], head[5], head[6]}),
            (ByteVector{0, 0, 0}));  // 0.0.0.x: a name follows
  EXPECT_NE(head[7], 0);
  EXPECT_EQ(user_id, "user-7");
  EXPECT_EQ(host_name, "localhost");
}

// --- Scripted SOCKS5 proxies ----------------------------------------------

void Append(ByteVector& bytes, const ByteVector& more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
}

ByteVector Bytes(const std::string& text) { return ByteVector(text.begin(), text.end()); }

// The methods of a SOCKS5 greeting; empty when none came.
ByteVector ReceiveGreeting(int fd) {
  const ByteVector head = testing::Receive(fd, 2);
  if (head.size() != 2 || head[0] != 5) return {};
  return testing::Receive(fd, head[1]);
}

// A whole user name and password login: version, then user and password,
// each with its size byte in front.
ByteVector ReceiveLogin(int fd) {
  ByteVector login = testing::Receive(fd, 2);
  if (login.size() != 2) return login;
  const std::size_t user_end = 2 + std::size_t{login[1]};
  Append(login, testing::Receive(fd, std::size_t{login[1]} + 1));
  if (login.size() != user_end + 1) return login;
  Append(login, testing::Receive(fd, login[user_end]));
  return login;
}

// A whole connect request: head, the address as its type says, port.
ByteVector ReceiveRequest(int fd) {
  ByteVector request = testing::Receive(fd, 4);
  if (request.size() != 4) return request;
  std::size_t address_size = request[3] == 1 ? 4 : request[3] == 4 ? 16 : 0;
  if (request[3] == 3) {
    Append(request, testing::Receive(fd, 1));
    if (request.size() != 5) return request;
    address_size = request[4];
  }
  Append(request, testing::Receive(fd, address_size + 2));
  return request;
}

// The login message of RFC 1929 for user and password.
ByteVector LoginBytes(const std::string& user, const std::string& password) {
  ByteVector login = {1, static_cast<std::uint8_t>(user.size())};
  Append(login, Bytes(user));
  login.push_back(static_cast<std::uint8_t>(password.size()));
  Append(login, Bytes(password));
  return login;
}

// "Succeeded", bound to 127.0.0.52:3743.
const ByteVector kConnectSucceeded = {5, 0, 0, 1, 127, 0, 0, 52, 0x0e, 0x9f};

// What a scripted SOCKS5 proxy saw of the client's handshake.
struct Socks5Seen {
  ByteVector methods;
  ByteVector login;
  ByteVector request;
};

// A proxy that takes whatever the client offers, "no login" first, as a
// proxy does that lets in guests and users alike, then answers the connect
// request with connect_reply and plays the quote server itself.
LoopbackPeer::Handler PermissiveSocks5(Socks5Seen& seen,
                                       ByteVector connect_reply = kConnectSucceeded) {
  return [&seen, connect_reply](int fd) {
    seen.methods = ReceiveGreeting(fd);
    const auto offered = [&](std::uint8_t method) {
      return std::find(seen.methods.begin(), seen.methods.end(), method) != seen.methods.end();
    };
    if (offered(0)) {
      testing::SendAll(fd, {5, 0});
    } else if (offered(2)) {
      testing::SendAll(fd, {5, 2});
      seen.login = ReceiveLogin(fd);
      testing::SendAll(fd, {1, 0});  // any user is welcome
    } else {
      testing::SendAll(fd, {5, 0xff});
      return;
    }
    seen.request = ReceiveRequest(fd);
    testing::SendAll(fd, connect_reply);
    AnswerOneRequest(fd);
  };
}

ProxySettings Socks5At(const LoopbackPeer& proxy) {
  return ProxySettings{ProxyKind::kSocks5, proxy.host(), proxy.port(), false, "", ""};
}

ProxySettings Socks5LoginAt(const LoopbackPeer& proxy, std::string user, std::string password) {
  return ProxySettings{ProxyKind::kSocks5, proxy.host(),       proxy.port(), true,
                       std::move(user),    std::move(password)};
}

TEST(QuoteConnectionProxy, Socks5LoginOffersOnlyUserAndPasswordSoTheProxyMustCheckThem) {
  Socks5Seen seen;
  {
    LoopbackPeer scripted(kServerHost, PermissiveSocks5(seen));
    QuoteConnection connection;
    Aim(connection, "localhost", 3743, Socks5LoginAt(scripted, "user-5", "pass:word@5"));
    ASSERT_TRUE(connection.Connect()) << connection.LastConnectError();
    ExpectRoundTrip(connection);
  }
  EXPECT_EQ(seen.methods, ByteVector{2});
  EXPECT_EQ(seen.login, LoginBytes("user-5", "pass:word@5"));
  // Connect to a domain name ("localhost"), port 3743: the proxy resolves it.
  const ByteVector expected_request = {5,   1,   0,   3,   9,   'l', 'o',  'c',
                                       'a', 'l', 'h', 'o', 's', 't', 0x0e, 0x9f};
  EXPECT_EQ(seen.request, expected_request);
}

TEST(QuoteConnectionProxy, Socks5LoginWithAnEmptyPasswordSendsItsUserName) {
  Socks5Seen seen;
  {
    LoopbackPeer scripted(kServerHost, PermissiveSocks5(seen));
    QuoteConnection connection;
    Aim(connection, "localhost", 3743, Socks5LoginAt(scripted, "user-5", ""));
    ASSERT_TRUE(connection.Connect()) << connection.LastConnectError();
  }
  EXPECT_EQ(seen.methods, ByteVector{2});
  EXPECT_EQ(seen.login, LoginBytes("user-5", ""));
}

TEST(QuoteConnectionProxy, Socks5NamesTheServerAsTypedWithoutLogin) {
  struct Case {
    const char* host;
    ByteVector address;  // type and address as the request carries them
  };
  const std::vector<Case> cases = {
      {"localhost", {3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'}},
      {"127.0.0.52", {1, 127, 0, 0, 52}},
      {"::1", {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    Socks5Seen seen;
    {
      LoopbackPeer scripted(kServerHost, PermissiveSocks5(seen));
      QuoteConnection connection;
      Aim(connection, c.host, 3743, Socks5At(scripted));
      ASSERT_TRUE(connection.Connect()) << c.host << ": " << connection.LastConnectError();
      ExpectRoundTrip(connection);
    }
    EXPECT_EQ(seen.methods, ByteVector{0}) << c.host;
    EXPECT_TRUE(seen.login.empty()) << c.host;
    ByteVector expected_request = {5, 1, 0};
    Append(expected_request, c.address);
    Append(expected_request, {0x0e, 0x9f});
    EXPECT_EQ(seen.request, expected_request) << c.host;
  }
}

TEST(QuoteConnectionProxy, Socks5ReplyWithAnyBoundAddressIsReadToItsEnd) {
  ByteVector longest_name = {5, 0, 0, 3, 255};
  Append(longest_name, ByteVector(255, 'n'));
  Append(longest_name, {0x0e, 0x9f});
  const std::vector<std::pair<const char*, ByteVector>> replies = {
      {"ipv4", kConnectSucceeded},
      {"ipv6", {5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x0e, 0x9f}},
      {"name of 255 bytes", longest_name},
      {"empty name", {5, 0, 0, 3, 0, 0x0e, 0x9f}},
  };
  for (const auto& [name, reply] : replies) {
    Socks5Seen seen;
    LoopbackPeer scripted(kServerHost, PermissiveSocks5(seen, reply));
    QuoteConnection connection;
    Aim(connection, "localhost", 3743, Socks5LoginAt(scripted, "user", "password"));
    ASSERT_TRUE(connection.Connect()) << name << ": " << connection.LastConnectError();
    // Every byte of the reply was taken, and none of the session's.
    ExpectRoundTrip(connection);
  }
}

TEST(QuoteConnectionProxy, Socks5HandshakeGoneWrongFailsTheConnection) {
  const auto chose_login = [](int fd) {
    ReceiveGreeting(fd);
    testing::SendAll(fd, {5, 2});
  };
  const auto read_login = [chose_login](int fd) {
    chose_login(fd);
    ReceiveLogin(fd);
  };
  const auto logged_in = [read_login](int fd) {
    read_login(fd);
    testing::SendAll(fd, {1, 0});
  };
  const auto requested = [logged_in](int fd) {
    logged_in(fd);
    ReceiveRequest(fd);
  };
  const auto then_wait = [](std::function<void(int)> step, ByteVector answer) {
    return [step, answer](int fd) {
      step(fd);
      testing::SendAll(fd, answer);
      testing::DrainUntilClosed(fd);
    };
  };
  const auto then_close = [](std::function<void(int)> step, ByteVector answer) {
    return [step, answer](int fd) {
      step(fd);
      testing::SendAll(fd, answer);
    };
  };
  ByteVector name_cut_short = {5, 0, 0, 3, 255};
  Append(name_cut_short, ByteVector(100, 'n'));

  struct Case {
    const char* name;
    LoopbackPeer::Handler proxy;
    const char* error;  // part of LastConnectError
  };
  const std::vector<Case> cases = {
      {"method reply of another version", then_wait(ReceiveGreeting, {4, 2}), "version 4"},
      {"no acceptable method", then_wait(ReceiveGreeting, {5, 0xff}),
       "accepts none of the offered login methods"},
      {"no login chosen though only a login was offered", then_wait(ReceiveGreeting, {5, 0}),
       "chose method 0"},
      {"login refused", then_wait(read_login, {1, 1}), "refused the user name or password"},
      {"login reply of another version", then_wait(read_login, {5, 0}), "version 5"},
      {"connect refused", then_wait(requested, {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}),
       "connection refused"},
      {"connect reply of another version", then_wait(requested, {4, 0, 0, 1, 0, 0, 0, 0, 0, 0}),
       "version 4"},
      {"unknown bound address type", then_wait(requested, {5, 0, 0, 2, 0, 0, 0, 0, 0, 0}),
       "address type 2"},
      {"short method reply", then_close(ReceiveGreeting, {5}), "closed"},
      {"short login reply", then_close(read_login, {1}), "closed"},
      {"short connect reply", then_close(requested, {5, 0, 0, 1, 127, 0}), "closed"},
      {"bound name cut short", then_close(requested, name_cut_short), "closed"},
      {"closed after the greeting", [](int fd) { ReceiveGreeting(fd); }, "closed"},
      {"closed after the login", read_login, "closed"},
      {"never answers", [](int fd) { testing::DrainUntilClosed(fd); }, "in time"},
      {"stops answering after the login", then_wait(logged_in, {}), "in time"},
  };
  const std::string password = "secret-password-9";
  for (const Case& c : cases) {
    LoopbackPeer scripted(kServerHost, c.proxy);
    QuoteConnection connection;
    Aim(connection, kServerHost, 3743, Socks5LoginAt(scripted, "user", password));
    // A short limit where the proxy falls silent; elsewhere a long one,
    // of which the answer must take less than half, however slowly a busy
    // machine runs the scripted proxy.
    const bool silent = std::string(c.error) == "in time";
    connection.SetConnectTimeout(silent ? 300ms : 60s);
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(connection.Connect()) << c.name;
    EXPECT_LT(Clock::now() - start, 30s) << c.name;
    EXPECT_FALSE(connection.Connected()) << c.name;
    const std::string& error = connection.LastConnectError();
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(error.find(password), std::string::npos) << c.name << ": " << error;
  }
}

TEST(QuoteConnectionProxy, Socks5NamesThatDoNotFitAreRefusedBeforeConnecting) {
  // A proxy that lets anything in: a client that cut the names short to
  // make them fit would get through.
  Socks5Seen seen;
  LoopbackPeer scripted(kServerHost, PermissiveSocks5(seen));
  const std::string too_long(256, 'x');
  struct Case {
    const char* name;
    std::string server;
    ProxySettings proxy;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"user name too long", "localhost", Socks5LoginAt(scripted, too_long, "pw"),
       "user name must be 1 to 255 bytes"},
      {"empty user name", "localhost", Socks5LoginAt(scripted, "", "pw"),
       "user name must be 1 to 255 bytes"},
      {"password too long", "localhost", Socks5LoginAt(scripted, "user", too_long),
       "password must be at most 255 bytes"},
      {"server name too long", too_long, Socks5At(scripted), "server name must be 1 to 255 bytes"},
  };
  for (const Case& c : cases) {
    QuoteConnection connection;
    Aim(connection, c.server, 3743, c.proxy);
    EXPECT_FALSE(connection.Connect()) << c.name;
    const std::string& error = connection.LastConnectError();
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(error.find(too_long), std::string::npos) << c.name << ": " << error;
  }
}

TEST(QuoteConnectionProxy, RefusalOrSilenceOfTheProxyFails) {
  const std::vector<std::pair<const char*, LoopbackPeer::Handler>> proxies = {
      {"socks4 rejected",
       [](int fd) {
         testing::Receive(fd, 8);
         ReceiveField(fd);
         testing::SendAll(fd, {0, 0x5b, 0, 0, 0, 0, 0, 0});
         testing::DrainUntilClosed(fd);
       }},
      {"never answers", [](int fd) { testing::DrainUntilClosed(fd); }},
      {"closes at once", [](int) {}},
  };
  for (const auto& [name, handler] : proxies) {
    LoopbackPeer scripted(kServerHost, handler);
    ProxySettings proxy{ProxyKind::kSocks4, scripted.host(), scripted.port(), false, "", ""};
    QuoteConnection connection;
    Aim(connection, kServerHost, 3743, proxy);
    connection.SetConnectTimeout(300ms);
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(connection.Connect()) << name;
    // Never longer than the limit: a connect that ignored it would wait on.
    EXPECT_LT(Clock::now() - start, 30s) << name;
  }
}

TEST(QuoteConnectionProxy, DisconnectEndsAProxyHandshakeInProgress) {
  LoopbackPeer silent(kServerHost, [](int fd) { testing::DrainUntilClosed(fd); });
  for (const ProxyKind kind : {ProxyKind::kSocks4, ProxyKind::kSocks5}) {
    ProxySettings proxy{kind, silent.host(), silent.port(), false, "", ""};
    QuoteConnection connection;
    Aim(connection, kServerHost, 3743, proxy);
    connection.SetConnectTimeout(60s);
    EXPECT_TRUE(testing::DisconnectEndsTheConnect(connection)) << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace tovik::session
