// The session's TCP client: connects to a quote server, directly or through
// a SOCKS 4, 4A or 5 proxy, and then moves whole buffers: a write sends all
// of its bytes, a read waits, with no time limit, for exactly the bytes
// asked for. Through a SOCKS 4 or 4A proxy, libcurl makes the connection
// and the handshake (CONNECT_ONLY); a SOCKS5 handshake is made here, on a
// connection opened as a direct one is, so that a login offers the proxy
// nothing but the user name and password. Either way the session then reads
// and writes the socket itself.
//
// Threads: one owner thread (the one that calls Connect; the session worker)
// calls everything. Any other thread may call Disconnect and Connected at any
// time. Disconnect from another thread shuts the socket down, which ends a
// blocked Connect, ReadExact or WriteAll at once with a failure; the socket
// itself is closed only by the owner thread (Disconnect there, the next
// Connect or the destructor), so a descriptor is never closed, and its number
// never reused, while the owner may still be inside a call on it. Destroy the
// object only when no other thread can still call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/thread_annotations.h"

struct sockaddr;

namespace tovik::session {

// The stored ProxyIndex values.
enum class ProxyKind { kNone = 0, kSocks4 = 1, kSocks4A = 2, kSocks5 = 3 };

// SOCKS4 sends the target's address, resolved here; SOCKS4A and SOCKS5 send
// a host name as it is and let the proxy resolve it, which is what a user
// behind a firewall without outside name service needs. With needs_login,
// SOCKS4 and 4A send user as their user id (they have no password) and
// SOCKS5 logs in with user and password, each 1 to 255 bytes, and offers the
// proxy no other way in; without it no login is offered.
struct ProxySettings {
  ProxyKind kind = ProxyKind::kNone;
  std::string host;
  std::uint16_t port = 0;
  bool needs_login = false;
  std::string user;
  std::string password;
};

// A failed read or write: the server closed the connection, the socket
// failed, or Disconnect was called.
class ConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class QuoteConnection {
 public:
  static constexpr std::chrono::milliseconds kDefaultConnectTimeout{10'000};

  QuoteConnection();
  ~QuoteConnection();
  QuoteConnection(const QuoteConnection&) = delete;
  QuoteConnection& operator=(const QuoteConnection&) = delete;

  // Settings for the next Connect; they do not touch a connection that stands.
  void SetTarget(std::string host, std::uint16_t port);
  void SetProxy(const ProxySettings& proxy);
  void SetConnectTimeout(std::chrono::milliseconds limit);

  // Closes any previous connection, then connects within the time limit.
  // Whether the connection stands afterwards; never throws. False for port 0
  // or an empty host (or proxy host or port when a proxy is set), a host that
  // does not resolve, a refused or unreachable server, a proxy that refuses
  // or fails the handshake or the login, the time limit, and a Disconnect
  // from another thread while connecting.
  bool Connect();
  // Whether a connection stands: made, not disconnected, no read or write
  // has failed, and the peer has not closed it (data it sent before closing
  // still counts as standing until it is read).
  bool Connected() const;

  // Sends every byte, however many send calls it takes. ConnectionError when
  // not connected or the connection fails.
  void WriteAll(std::span<const std::uint8_t> bytes);
  // Fills out completely, however the bytes arrive, and takes no byte more.
  // ConnectionError when not connected, when the peer closes first, when the
  // socket fails and when Disconnect is called.
  void ReadExact(std::span<std::uint8_t> out);

  // Whether a read would find bytes within `limit` (or are there already),
  // or the connection's end, which the read then reports. It takes no byte.
  // Owner thread; ConnectionError when not connected.
  bool BytesArriveWithin(std::chrono::milliseconds limit);

  // Ends the connection, or the connection attempt under way, from any
  // thread; a later Connect starts afresh (a Disconnect that comes before
  // Connect has begun does not stop it). On the owner thread the socket is
  // also closed at once.
  void Disconnect();

  // Why the last Connect failed, for the log and the tests; empty after a
  // success. It never holds the proxy password. Owner thread only.
  const std::string& LastConnectError() const { return last_error_; }

 private:
  bool ConnectDirect(std::chrono::steady_clock::time_point deadline);
  // A TCP connection to host:port (each address in turn), registered and
  // prepared for the session; the socket, or -1 with the reason in
  // last_error_.
  int ConnectToHost(const std::string& host, std::uint16_t port,
                    std::chrono::steady_clock::time_point deadline);
  int ConnectTo(const sockaddr* address, std::uint32_t size,
                std::chrono::steady_clock::time_point deadline);
  bool ConnectThroughProxy(std::chrono::steady_clock::time_point deadline);
  bool ConnectThroughSocks5(std::chrono::steady_clock::time_point deadline);
  bool ConnectThroughCurl(std::chrono::steady_clock::time_point deadline);
  bool Fail(std::string why);

  // The socket being connected or in use, shared with Disconnect. Register
  // refuses once Disconnect has been asked for.
  bool RegisterSocket(int fd);
  void ForgetSocket(int fd);
  void CloseSocket();
  int SocketForIo();
  [[noreturn]] void Broken(const std::string& what);

  friend struct CurlSocketHooks;  // libcurl's socket callbacks use the two above

  // Owner thread only.
  std::string host_;
  std::uint16_t port_ = 0;
  ProxySettings proxy_;
  std::chrono::milliseconds connect_timeout_ = kDefaultConnectTimeout;
  void* curl_ = nullptr;  // CURL*: owns the socket of a proxied connection
  std::string last_error_;

  mutable platform::Mutex mutex_;
  int fd_ GUARDED_BY(mutex_) = -1;
  bool established_ GUARDED_BY(mutex_) = false;
  bool disconnect_requested_ GUARDED_BY(mutex_) = false;
  std::thread::id owner_ GUARDED_BY(mutex_);
};

}  // namespace tovik::session
