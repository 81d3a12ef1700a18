// The quote connection through SOCKS proxies: a real dante server for SOCKS4
// and SOCKS5 (with and without a login), and scripted proxies on the test's
// own loopback peer where the exact request bytes matter (SOCKS4A, which
// dante does not speak, and the host name that SOCKS5 hands to the proxy).
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "session/quote_connection.h"
#include "session/quote_connection_test_peer.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tovik::session {
namespace {

using namespace std::chrono_literals;
using testing::ByteVector;
using testing::LoopbackPeer;
using testing::Pattern;
using Clock = std::chrono::steady_clock;

constexpr const char* kDante = "/usr/sbin/danted";
constexpr const char* kProxyHost = "127.0.0.1";
constexpr const char* kServerHost = "127.0.0.52";
// The account that scripts/setup-test-env.sh makes for dante's login check.
constexpr const char* kSocksUser = "tovik-socks";
constexpr const char* kSocksPassword = "tovik-socks-test";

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

std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool PortAccepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = testing::LoopbackAddress(kProxyHost, port);
  const bool accepted =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

// A dante server of its own for one test: configuration, log and pid file in
// the test's folder, clients and destinations on 127.0.0.0/8 only. Started
// in a process group of its own, so that its helper processes end with it.
class DanteServer {
 public:
  enum class Login { kNone, kUserName };

  DanteServer(const std::filesystem::path& folder, Login login) : folder_(folder) {
    port_ = testing::UnusedPort(kProxyHost);
    WriteConfig(login);
    Start();
  }
  ~DanteServer() { Stop(); }
  DanteServer(const DanteServer&) = delete;
  DanteServer& operator=(const DanteServer&) = delete;

  std::uint16_t port() const { return port_; }
  bool running() const { return pid_ > 0; }
  std::string Log() const {
    return ReadText(folder_ / "danted.log") + ReadText(folder_ / "danted.out");
  }

 private:
  void WriteConfig(Login login) {
    std::ofstream config(folder_ / "danted.conf");
    config << "logoutput: " << (folder_ / "danted.log").string() << "\n"
           << "internal: " << kProxyHost << " port = " << port_ << "\n"
           << "external: 127.0.0.1\n"
           << "clientmethod: none\n"
           << "socksmethod: " << (login == Login::kUserName ? "username" : "none") << "\n";
    if (::geteuid() == 0) config << "user.privileged: root\nuser.unprivileged: nobody\n";
    // dante reads one keyword a line inside a rule.
    config << "client pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  log: error\n}\n"
           << "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n"
           << "  log: error\n}\n";
    for (const char* rule : {"client block", "socks block"}) {
      config << rule << " {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: error\n}\n";
    }
  }

  void Start() {
    const std::string config = (folder_ / "danted.conf").string();
    const std::string pid_file = (folder_ / "danted.pid").string();
    const std::string output = (folder_ / "danted.out").string();
    std::vector<std::string> args = {kDante, "-f", config, "-p", pid_file, "-N", "1"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    const int error = posix_spawn(&pid_, kDante, &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      pid_ = -1;
      return;
    }
    // Bounded wait until dante takes connections, or gives up.
    const auto deadline = Clock::now() + 10s;
    while (!PortAccepts(port_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      if (Clock::now() > deadline) {
        Stop();
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    // Waits without reaping, so that the group's number cannot pass to
    // another process before the stragglers of the group are killed.
    const auto deadline = Clock::now() + 5s;
    siginfo_t info{};
    while (Clock::now() < deadline) {
      info.si_pid = 0;
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid != 0) {
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::filesystem::path folder_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

const char* const kSetupHint =
    " (install dante-server with scripts/install-deps.sh and run scripts/setup-test-env.sh as "
    "root; scripts/test.sh does both)";

class DanteTest : public ::testing::Test {
 protected:
  void StartDante(DanteServer::Login login) {
    ASSERT_EQ(::access(kDante, X_OK), 0) << kDante << " is missing" << kSetupHint;
    if (login == DanteServer::Login::kUserName) {
      ASSERT_NE(::getpwnam(kSocksUser), nullptr)
          << "the test account " << kSocksUser << " is missing" << kSetupHint;
      ASSERT_EQ(::geteuid(), 0u) << "dante checks passwords only when it runs as root";
    }
    dante_ = std::make_unique<DanteServer>(folder_.path(), login);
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
  ASSERT_NO_FATAL_FAILURE(StartDante(DanteServer::Login::kNone));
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

TEST_F(DanteTest, Socks5LoginWithTheRightPasswordOnly) {
  ASSERT_NO_FATAL_FAILURE(StartDante(DanteServer::Login::kUserName));
  ProxySettings login = Proxy(ProxyKind::kSocks5);
  login.needs_login = true;
  login.user = kSocksUser;
  login.password = kSocksPassword;
  ProxySettings wrong_password = login;
  wrong_password.password = "wrong";

  QuoteConnection connection;
  Aim(connection, server_.host(), server_.port(), login);
  ASSERT_TRUE(connection.Connect()) << connection.LastConnectError() << "\n" << dante_->Log();
  ExpectRoundTrip(connection);

  for (const ProxySettings& refused : {wrong_password, Proxy(ProxyKind::kSocks5)}) {
    QuoteConnection other;
    Aim(other, server_.host(), server_.port(), refused);
    EXPECT_FALSE(other.Connect());
    EXPECT_FALSE(other.Connected());
    EXPECT_EQ(other.LastConnectError().find(kSocksPassword), std::string::npos);
  }
}

TEST(QuoteConnectionProxy, NothingListeningAtTheProxyFails) {
  ProxySettings proxy;
  proxy.kind = ProxyKind::kSocks5;
  proxy.host = kProxyHost;
  proxy.port = testing::UnusedPort(kProxyHost);
  QuoteConnection connection;
  Aim(connection, kServerHost, 3743, proxy);
  EXPECT_FALSE(connection.Connect());
  EXPECT_FALSE(connection.LastConnectError().empty());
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

TEST(QuoteConnectionProxy, Socks5LogsInAndLetsTheProxyResolveTheName) {
  ByteVector greeting;
  ByteVector login;
  ByteVector request;
  ProxySettings proxy;
  proxy.kind = ProxyKind::kSocks5;
  proxy.needs_login = true;
  proxy.user = "user-5";
  proxy.password = "pass:word@5";
  {
    LoopbackPeer scripted(kServerHost, [&](int fd) {
      greeting = testing::Receive(fd, 2);
      if (greeting.size() != 2) return;
      const ByteVector methods = testing::Receive(fd, greeting[1]);
      greeting.insert(greeting.end(), methods.begin(), methods.end());
      testing::SendAll(fd, {5, 2});  // user name and password
      login = testing::Receive(fd, 2);
      if (login.size() != 2) return;
      const ByteVector user = testing::Receive(fd, login[1]);
      const ByteVector password_size = testing::Receive(fd, 1);
      if (password_size.size() != 1) return;
      const ByteVector password = testing::Receive(fd, password_size[0]);
      login.insert(login.end(), user.begin(), user.end());
      login.insert(login.end(), password_size.begin(), password_size.end());
      login.insert(login.end(), password.begin(), password.end());
      testing::SendAll(fd, {1, 0});  // accepted
      request = testing::Receive(fd, 5);
      if (request.size() != 5) return;
      const ByteVector rest = testing::Receive(fd, std::size_t{request[4]} + 2);
      request.insert(request.end(), rest.begin(), rest.end());
      testing::SendAll(fd, {5, 0, 0, 1, 127, 0, 0, 52, 0x0e, 0x9f});  // succeeded
      AnswerOneRequest(fd);
    });
    proxy.host = scripted.host();
    proxy.port = scripted.port();
    QuoteConnection connection;
    Aim(connection, "localhost", 3743, proxy);
    ASSERT_TRUE(connection.Connect()) << connection.LastConnectError();
    ExpectRoundTrip(connection);
  }
  ASSERT_GE(greeting.size(), 3u);
  EXPECT_EQ(greeting[0], 5);
  EXPECT_NE(std::find(greeting.begin() + 2, greeting.end(), 2), greeting.end());
  const std::string user = "user-5";
  const std::string password = "pass:word@5";
  ByteVector expected_login = {1, static_cast<std::uint8_t>(user.size())};
  expected_login.insert(expected_login.end(), user.begin(), user.end());
  expected_login.push_back(static_cast<std::uint8_t>(password.size()));
  expected_login.insert(expected_login.end(), password.begin(), password.end());
  EXPECT_EQ(login, expected_login);
  // Connect to a domain name ("localhost"), port 3743: the proxy resolves it.
  const ByteVector expected_request = {5,   1,   0,   3,   9,   'l', 'o',  'c',
                                       'a', 'l', 'h', 'o', 's', 't', 0x0e, 0x9f};
  EXPECT_EQ(request, expected_request);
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
    EXPECT_LT(Clock::now() - start, 3s) << name;
  }
}

TEST(QuoteConnectionProxy, DisconnectEndsAProxyHandshakeInProgress) {
  LoopbackPeer silent(kServerHost, [](int fd) { testing::DrainUntilClosed(fd); });
  ProxySettings proxy{ProxyKind::kSocks5, silent.host(), silent.port(), false, "", ""};
  QuoteConnection connection;
  Aim(connection, kServerHost, 3743, proxy);
  connection.SetConnectTimeout(60s);
  EXPECT_TRUE(testing::DisconnectEndsTheConnect(connection));
}

}  // namespace
}  // namespace tovik::session
