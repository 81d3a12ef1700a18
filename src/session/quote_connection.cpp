#include "session/quote_connection.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "metrics/metrics.h"

namespace tovik::session {

// libcurl's socket callbacks: every socket that curl opens for the proxy is
// registered, so that Disconnect can shut it down during the handshake, and
// forgotten before curl closes it, so that Disconnect never touches a
// descriptor number that may already belong to someone else.
struct CurlSocketHooks {
  static curl_socket_t Open(void* self, curlsocktype /*purpose*/, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (!static_cast<QuoteConnection*>(self)->RegisterSocket(fd)) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }
  static int Close(void* self, curl_socket_t fd) {
    static_cast<QuoteConnection*>(self)->ForgetSocket(fd);
    return ::close(fd);
  }
};

namespace {

using Clock = std::chrono::steady_clock;

struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

std::string ErrnoText(int error) { return std::system_category().message(error); }

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Milliseconds left until deadline, at least 1 so that a poll or a curl
// time limit never means "wait forever" or "no limit".
long RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<long>(std::clamp<std::int64_t>(left, 1, 24 * 3600 * 1000));
}

bool IsIpv6Literal(const std::string& host) {
  in6_addr ignored{};
  return ::inet_pton(AF_INET6, host.c_str(), &ignored) == 1;
}

// The host as it may stand in the URL and proxy text handed to curl: a name
// or an IPv4 address as typed, an IPv6 address in brackets. Anything that
// could change how curl reads the text ('@', '/', blanks, ...) refuses.
std::optional<std::string> UrlHost(const std::string& host) {
  if (host.empty() || host.find('\0') != std::string::npos) return std::nullopt;
  if (IsIpv6Literal(host)) return "[" + host + "]";
  for (const char c : host) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    if (!fits) return std::nullopt;
  }
  return host;
}

// Numeric addresses without asking the resolver; a name through
// getaddrinfo (the user chose it). Empty when nothing resolves.
std::vector<Address> Resolve(const std::string& host, std::uint16_t port) {
  std::vector<Address> addresses;
  if (host.find('\0') != std::string::npos) return addresses;

  Address numeric;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&numeric.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    numeric.size = sizeof(sockaddr_in);
    addresses.push_back(numeric);
    return addresses;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return addresses;
  }
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.size = entry->ai_addrlen;
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

// Waits until the socket is ready for events (or has failed or been shut
// down, which the next call on it tells); 0 then, else the error, ETIMEDOUT
// when the deadline comes first.
int WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    if (Clock::now() >= deadline) return ETIMEDOUT;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(RemainingMs(deadline)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready > 0) return 0;
    // Nothing yet: the loop head decides whether time is up.
  }
}

// Waits for a non-blocking connect; 0 when it succeeded, else the error.
int WaitConnected(int fd, Clock::time_point deadline) {
  if (const int error = WaitReady(fd, POLLOUT, deadline); error != 0) return error;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

// Blocking from here on: reads wait without a time limit, and no request
// is held back to be merged with the next.
bool PrepareForSession(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  const int on = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

// The proxy kinds whose handshake libcurl makes.
std::optional<long> CurlProxyType(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::kSocks4: return CURLPROXY_SOCKS4;
    case ProxyKind::kSocks4A: return CURLPROXY_SOCKS4A;
    case ProxyKind::kSocks5:
    case ProxyKind::kNone: break;
  }
  return std::nullopt;
}

// --- SOCKS5 (RFC 1928), with the user name and password login of RFC 1929.
//
// The handshake is made here rather than by libcurl because libcurl offers
// "no login" next to the login in its greeting, and a proxy that lets guests
// in takes that and never sees the user name and password. Here the greeting
// offers exactly one method: the login when one is set, "no login" otherwise.

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kSocks5Version = 5;
constexpr std::uint8_t kMethodNoLogin = 0x00;
constexpr std::uint8_t kMethodUserPassword = 0x02;
constexpr std::uint8_t kMethodNoneAcceptable = 0xff;
constexpr std::uint8_t kLoginVersion = 1;
constexpr std::uint8_t kLoginAccepted = 0;
constexpr std::uint8_t kCommandConnect = 1;
constexpr std::uint8_t kReplySucceeded = 0;
constexpr std::uint8_t kAddressIpv4 = 1;
constexpr std::uint8_t kAddressName = 3;
constexpr std::uint8_t kAddressIpv6 = 4;
// Names, user names and passwords go with a one-byte size, and none may be
// empty.
constexpr std::size_t kMaxFieldSize = 255;

bool FitsOneByteSize(const std::string& field) {
  return !field.empty() && field.size() <= kMaxFieldSize;
}

void AppendSized(Bytes& bytes, const std::string& field) {
  bytes.push_back(static_cast<std::uint8_t>(field.size()));
  bytes.insert(bytes.end(), field.begin(), field.end());
}

std::string WaitFailure(int error) {
  return error == ETIMEDOUT ? "the proxy did not answer in time" : ErrnoText(error);
}

// The handshake's sends and receives: each completes before the deadline
// or says why not (empty when it completed).
std::string SendBefore(int fd, const Bytes& bytes, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (const int error = WaitReady(fd, POLLOUT, deadline); error != 0) return WaitFailure(error);
    const ssize_t sent =
        ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (sent < 0) return "sending to the proxy failed: " + ErrnoText(errno);
    done += static_cast<std::size_t>(sent);
  }
  return {};
}

std::string ReceiveBefore(int fd, std::span<std::uint8_t> out, Clock::time_point deadline) {
  while (!out.empty()) {
    if (const int error = WaitReady(fd, POLLIN, deadline); error != 0) return WaitFailure(error);
    const ssize_t got = ::recv(fd, out.data(), out.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got == 0) return "the proxy closed the connection during the handshake";
    if (got < 0) return "reading from the proxy failed: " + ErrnoText(errno);
    out = out.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

std::string WrongVersion(std::uint8_t version) {
  return "the proxy answered with version " + std::to_string(version) + ", not SOCKS5";
}

// Greeting: version, one method. Answer: version, the method chosen.
std::string Socks5AgreeOnMethod(int fd, std::uint8_t method, Clock::time_point deadline) {
  if (std::string why = SendBefore(fd, {kSocks5Version, 1, method}, deadline); !why.empty()) {
    return why;
  }
  std::array<std::uint8_t, 2> answer{};
  if (std::string why = ReceiveBefore(fd, answer, deadline); !why.empty()) return why;
  if (answer[0] != kSocks5Version) return WrongVersion(answer[0]);
  if (answer[1] == kMethodNoneAcceptable) {
    return "the proxy accepts none of the offered login methods";
  }
  if (answer[1] != method) {
    return "the proxy chose method " + std::to_string(answer[1]) + ", which was not offered";
  }
  return {};
}

// Login: version 1, user name and password, each with its size. Answer:
// version 1, status (0 accepted). Both fields fit (checked before
// connecting).
std::string Socks5LogIn(int fd, const std::string& user, const std::string& password,
                        Clock::time_point deadline) {
  Bytes login = {kLoginVersion};
  AppendSized(login, user);
  AppendSized(login, password);
  if (std::string why = SendBefore(fd, login, deadline); !why.empty()) return why;
  std::array<std::uint8_t, 2> answer{};
  if (std::string why = ReceiveBefore(fd, answer, deadline); !why.empty()) return why;
  if (answer[0] != kLoginVersion) {
    return "the proxy answered the login with version " + std::to_string(answer[0]) + ", not 1";
  }
  if (answer[1] != kLoginAccepted) {
    return "the proxy refused the user name or password (status " + std::to_string(answer[1]) + ")";
  }
  return {};
}

// Connect request: version, command, reserved 0, the server's address, its
// port (big-endian). An IPv4 or IPv6 address goes as one; a name goes as it
// is, for the proxy to resolve (it fits, checked before connecting).
Bytes Socks5ConnectRequest(const std::string& host, std::uint16_t port) {
  Bytes request = {kSocks5Version, kCommandConnect, 0};
  std::array<std::uint8_t, sizeof(in6_addr)> address{};
  if (::inet_pton(AF_INET, host.c_str(), address.data()) == 1) {
    request.push_back(kAddressIpv4);
    request.insert(request.end(), address.begin(), address.begin() + sizeof(in_addr));
  } else if (::inet_pton(AF_INET6, host.c_str(), address.data()) == 1) {
    request.push_back(kAddressIpv6);
    request.insert(request.end(), address.begin(), address.end());
  } else {
    request.push_back(kAddressName);
    AppendSized(request, host);
  }
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xff));
  return request;
}

std::string ConnectReplyText(std::uint8_t reply) {
  switch (reply) {
    case 1: return "general proxy failure";
    case 2: return "connection not allowed by the proxy's rules";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "time to live expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "reply " + std::to_string(reply);
  }
}

// Reply: version, reply code, reserved, then the address the proxy bound,
// of the size its type gives, and a port. Every byte of it is read and
// none more: the session's bytes follow.
std::string Socks5ReadConnectReply(int fd, Clock::time_point deadline) {
  std::array<std::uint8_t, 4> head{};
  if (std::string why = ReceiveBefore(fd, head, deadline); !why.empty()) return why;
  if (head[0] != kSocks5Version) return WrongVersion(head[0]);
  if (head[1] != kReplySucceeded) {
    return "the proxy could not connect to the server: " + ConnectReplyText(head[1]);
  }
  std::size_t address_size = 0;
  switch (head[3]) {
    case kAddressIpv4: address_size = sizeof(in_addr); break;
    case kAddressIpv6: address_size = sizeof(in6_addr); break;
    case kAddressName: {
      std::array<std::uint8_t, 1> name_size{};
      if (std::string why = ReceiveBefore(fd, name_size, deadline); !why.empty()) return why;
      address_size = name_size[0];
      break;
    }
    default: return "the proxy's reply has the unknown address type " + std::to_string(head[3]);
  }
  Bytes bound(address_size + 2);  // the address and the port
  return ReceiveBefore(fd, bound, deadline);
}

}  // namespace

QuoteConnection::QuoteConnection() = default;

QuoteConnection::~QuoteConnection() { CloseSocket(); }

void QuoteConnection::SetTarget(std::string host, std::uint16_t port) {
  host_ = std::move(host);
  port_ = port;
}

void QuoteConnection::SetProxy(const ProxySettings& proxy) { proxy_ = proxy; }

void QuoteConnection::SetConnectTimeout(std::chrono::milliseconds limit) {
  connect_timeout_ = limit;
}

bool QuoteConnection::Connect() {
  CloseSocket();
  {
    platform::MutexLock lock(mutex_);
    owner_ = std::this_thread::get_id();
    disconnect_requested_ = false;
  }
  last_error_.clear();
  if (host_.empty() || port_ == 0) return Fail("no server address");

  const Clock::time_point deadline = Clock::now() + connect_timeout_;
  const bool made =
      proxy_.kind == ProxyKind::kNone ? ConnectDirect(deadline) : ConnectThroughProxy(deadline);
  if (!made) {
    CloseSocket();
    return false;
  }
  {
    platform::MutexLock lock(mutex_);
    if (!disconnect_requested_) {
      established_ = true;
      return true;
    }
  }
  CloseSocket();
  return Fail("disconnected while connecting");
}

bool QuoteConnection::ConnectDirect(Clock::time_point deadline) {
  return ConnectToHost(host_, port_, deadline) >= 0;
}

int QuoteConnection::ConnectToHost(const std::string& host, std::uint16_t port,
                                   Clock::time_point deadline) {
  const std::vector<Address> addresses = Resolve(host, port);
  if (addresses.empty()) {
    Fail("cannot resolve " + host);
    return -1;
  }
  for (const Address& address : addresses) {
    const int fd =
        ConnectTo(reinterpret_cast<const sockaddr*>(&address.storage), address.size, deadline);
    if (fd >= 0) return fd;
  }
  const std::string why = last_error_;
  Fail("connect to " + host + ":" + std::to_string(port) + ": " + why);
  return -1;
}

int QuoteConnection::ConnectTo(const sockaddr* address, std::uint32_t size,
                               Clock::time_point deadline) {
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Fail("socket: " + ErrnoText(errno));
    return -1;
  }
  if (!RegisterSocket(fd)) {
    ::close(fd);
    Fail("disconnected while connecting");
    return -1;
  }
  int error = 0;
  if (::connect(fd, address, size) != 0) {
    error = errno == EINPROGRESS ? WaitConnected(fd, deadline) : errno;
  }
  if (error == 0 && !PrepareForSession(fd)) error = errno;
  if (error != 0) {
    ForgetSocket(fd);
    ::close(fd);
    Fail(ErrnoText(error));
    return -1;
  }
  return fd;
}

bool QuoteConnection::ConnectThroughProxy(Clock::time_point deadline) {
  if (proxy_.port == 0) return Fail("no proxy port");
  if (proxy_.kind == ProxyKind::kSocks5) return ConnectThroughSocks5(deadline);
  return ConnectThroughCurl(deadline);
}

bool QuoteConnection::ConnectThroughSocks5(Clock::time_point deadline) {
  if (proxy_.host.empty()) return Fail("no usable proxy address");
  // Checked before anything is sent: a field cut short to fit would log in
  // as someone else or reach another server.
  if (!FitsOneByteSize(host_)) {
    return Fail("the server name must be 1 to 255 bytes long to go through a SOCKS5 proxy");
  }
  if (proxy_.needs_login && !FitsOneByteSize(proxy_.user)) {
    return Fail("the proxy user name must be 1 to 255 bytes long");
  }
  // An empty password goes as a zero length: proxies that check a user
  // name alone are set up that way.
  if (proxy_.needs_login && proxy_.password.size() > kMaxFieldSize) {
    return Fail("the proxy password must be at most 255 bytes long");
  }

  const std::string proxy_name = proxy_.host + ":" + std::to_string(proxy_.port);
  const int fd = ConnectToHost(proxy_.host, proxy_.port, deadline);
  if (fd < 0) return Fail("through proxy: " + last_error_);

  std::string why =
      Socks5AgreeOnMethod(fd, proxy_.needs_login ? kMethodUserPassword : kMethodNoLogin, deadline);
  if (why.empty() && proxy_.needs_login) {
    why = Socks5LogIn(fd, proxy_.user, proxy_.password, deadline);
  }
  if (why.empty()) why = SendBefore(fd, Socks5ConnectRequest(host_, port_), deadline);
  if (why.empty()) why = Socks5ReadConnectReply(fd, deadline);
  if (!why.empty()) return Fail("through proxy " + proxy_name + ": " + why);
  return true;
}

bool QuoteConnection::ConnectThroughCurl(Clock::time_point deadline) {
  const std::optional<long> type = CurlProxyType(proxy_.kind);
  if (!type) return Fail("unknown proxy kind");
  const std::optional<std::string> proxy_host = UrlHost(proxy_.host);
  if (!proxy_host) return Fail("no usable proxy address");
  const std::optional<std::string> target_host = UrlHost(host_);
  if (!target_host) return Fail("server address unusable through a proxy: " + host_);

  InitCurl();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Fail("libcurl failed to start");
  curl_ = curl;  // cleaned up by CloseSocket, which also closes the socket

  const std::string url = "http://" + *target_host + ":" + std::to_string(port_) + "/";
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy_host->c_str());
  curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(proxy_.port));
  curl_easy_setopt(curl, CURLOPT_PROXYTYPE, *type);
  // An empty list overrides any no_proxy in the environment: this
  // connection goes through the proxy the user chose, always.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  // SOCKS4 and 4A have no password: the user name goes as the user id.
  if (proxy_.needs_login) curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy_.user.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, RemainingMs(deadline));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &CurlSocketHooks::Open);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &CurlSocketHooks::Close);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));

  const CURLcode result = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (result != CURLE_OK) {
    return Fail("through proxy " + *proxy_host + ":" + std::to_string(proxy_.port) + ": " +
                (error_text[0] != '\0' ? error_text : curl_easy_strerror(result)));
  }
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) {
    return Fail("the proxy connection has no socket");
  }
  // curl may have tried more than one address of the proxy; the one in use
  // is the one Disconnect must reach.
  if (!RegisterSocket(fd)) return Fail("disconnected while connecting");
  if (!PrepareForSession(fd)) return Fail("socket: " + ErrnoText(errno));
  return true;
}

bool QuoteConnection::Fail(std::string why) {
  last_error_ = std::move(why);
  return false;
}

bool QuoteConnection::Connected() const {
  platform::MutexLock lock(mutex_);
  if (!established_ || fd_ < 0) return false;
  char byte = 0;
  const ssize_t peeked = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked == 0) return false;  // closed by the peer, nothing left unread
  return peeked > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

namespace {
metrics::Counter& BytesIn() {
  static metrics::Counter& counter = metrics::Process().AddCounter(
      "tovik_session_bytes_in_total", "Bytes read from the quote server.");
  return counter;
}
metrics::Counter& BytesOut() {
  static metrics::Counter& counter = metrics::Process().AddCounter(
      "tovik_session_bytes_out_total", "Bytes written to the quote server.");
  return counter;
}
}  // namespace

void QuoteConnection::WriteAll(std::span<const std::uint8_t> bytes) {
  const int fd = SocketForIo();
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) Broken("sending to the server failed: " + ErrnoText(errno));
    BytesOut().Add(static_cast<std::uint64_t>(sent));
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
}

void QuoteConnection::ReadExact(std::span<std::uint8_t> out) {
  const int fd = SocketForIo();
  while (!out.empty()) {
    const ssize_t got = ::recv(fd, out.data(), out.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) Broken("the server closed the connection");
    if (got < 0) Broken("reading from the server failed: " + ErrnoText(errno));
    BytesIn().Add(static_cast<std::uint64_t>(got));
    out = out.subspan(static_cast<std::size_t>(got));
  }
}

bool QuoteConnection::BytesArriveWithin(std::chrono::milliseconds limit) {
  pollfd watched{SocketForIo(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::nanoseconds(0)));
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A closed or failed connection is for the read to report.
    return ready > 0;
  }
}

void QuoteConnection::Disconnect() {
  bool on_owner_thread = false;
  {
    platform::MutexLock lock(mutex_);
    disconnect_requested_ = true;
    established_ = false;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    on_owner_thread = owner_ == std::this_thread::get_id();
  }
  // The owner cannot be inside a read or write while it is here.
  if (on_owner_thread) CloseSocket();
}

bool QuoteConnection::RegisterSocket(int fd) {
  platform::MutexLock lock(mutex_);
  if (disconnect_requested_) return false;
  fd_ = fd;
  return true;
}

void QuoteConnection::ForgetSocket(int fd) {
  platform::MutexLock lock(mutex_);
  if (fd_ == fd) fd_ = -1;
}

void QuoteConnection::CloseSocket() {
  int fd = -1;
  {
    platform::MutexLock lock(mutex_);
    fd = fd_;
    fd_ = -1;
    established_ = false;
  }
  if (curl_ != nullptr) {
    curl_easy_cleanup(static_cast<CURL*>(curl_));  // closes its socket
    curl_ = nullptr;
  } else if (fd >= 0) {
    ::close(fd);
  }
}

int QuoteConnection::SocketForIo() {
  platform::MutexLock lock(mutex_);
  if (established_ && fd_ >= 0) return fd_;
  throw ConnectionError(disconnect_requested_ ? "disconnected" : "not connected");
}

void QuoteConnection::Broken(const std::string& what) {
  bool requested = false;
  {
    platform::MutexLock lock(mutex_);
    established_ = false;
    requested = disconnect_requested_;
  }
  throw ConnectionError(requested ? "disconnected" : what);
}

}  // namespace tovik::session
