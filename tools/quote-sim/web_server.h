// The quote server's web side, for tests and the demo: the speed test's file
// at a chosen size and pace, the vendor's files by URL path, and, on request,
// the ways a web server lets a client down (not found, a cut, a stall, a
// trickle, an endless or a short body, no reply at all). It listens on a
// loopback address only, answers one request per connection, sets a
// cookie (kWebCookie) with every reply and records every request. Start() and Stop() belong to the
// owner's thread; every other public method may be called from any thread. Stop() (and the
// destructor) ends every paced or stalled response at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tovik::quotesim {

// The file every quote server offers for the speed test.
inline constexpr std::string_view kSpeedTestPath = "/data/testspeed.rar";

// The cookie every reply sets, which a client that keeps cookies sends back.
inline constexpr std::string_view kWebCookie = "visitor=quote-sim";

struct WebOptions {
  std::string address = "127.0.0.1";  // a numeric address of 127.0.0.0/8
  std::uint16_t port = 80;            // 0: a free port, chosen at Start()
  std::uint64_t speed_file_size = 1 << 20;
  // Bytes a second for the speed file; 0: as fast as the client takes it.
  std::uint64_t speed_rate = 0;
};

enum class WebFault {
  kNone,
  kNotFound,           // status 404
  kCutMidBody,         // half the body, then the connection closes
  kStallAfterHeaders,  // the headers, then nothing until the server stops
  kStallMidBody,       // half the body, then nothing until the server stops
  kTrickle,            // the body at a few bytes a second (SetFault's rate)
  kEndless,            // a chunked body that never ends
  kShortBody,          // a Content-Length above the body, which comes whole; then a close
  kNoReply,            // the connection closes before a byte of reply
  kNoContent,          // status 204, no body
  kRedirectNowhere,    // status 302 without a Location
};

struct WebRequest {
  std::string path;
  // As the client sent them, sorted by name.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header of that name (in any case); empty when none.
  std::string Header(std::string_view name) const;
};

// The bytes of the speed file, and of the endless body, from `offset` on:
// a pattern that a test can check a download against.
std::vector<std::uint8_t> PatternBytes(std::uint64_t offset, std::size_t count);

class WebServer {
 public:
  // std::invalid_argument for a non-loopback address.
  explicit WebServer(WebOptions options);
  ~WebServer();  // Stop()
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds (SO_REUSEADDR), listens and starts serving; std::system_error
  // when the address cannot be bound, std::logic_error when started.
  void Start();
  // Ends every response, closes the listener and joins every thread.
  // Idempotent; the server may be started again.
  void Stop();

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return options_.address; }
  // "http://<address>:<port>" + path.
  std::string Url(std::string_view path) const;

  // Serves these bytes at the URL path (replacing what was there).
  void SetFile(const std::string& path, std::vector<std::uint8_t> bytes);
  // The way requests for the path go wrong from now on; kNone for none.
  // `trickle_rate` is kTrickle's bytes a second.
  void SetFault(const std::string& path, WebFault fault, std::uint64_t trickle_rate = 1);

  std::vector<WebRequest> Requests() const;

 private:
  struct Fault {
    WebFault kind = WebFault::kNone;
    std::uint64_t trickle_rate = 1;
  };
  struct Delivery;

  void Serve(const httplib::Request& request, httplib::Response& response);
  void Record(const httplib::Request& request);
  void Deliver(std::shared_ptr<Delivery> delivery, httplib::Response& response);
  void SendEndless(httplib::Response& response);
  // Waits until `deadline` (for ever: time_point::max()); false when the
  // server stops first.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

  const WebOptions options_;
  std::atomic<std::uint16_t> port_;
  std::unique_ptr<httplib::Server> http_;  // owner thread
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable stopping_cv_;
  // Guarded by mu_:
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<const std::vector<std::uint8_t>>> files_;
  std::map<std::string, Fault> faults_;
  std::vector<WebRequest> requests_;
};

}  // namespace tovik::quotesim
