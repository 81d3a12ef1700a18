#include "quote-sim/web_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "quote-sim/quote_server.h"

namespace tovik::quotesim {
namespace {

using Clock = std::chrono::steady_clock;

// The largest piece written at once: large enough for full speed on
// loopback, small enough that a paced or cut body moves in steps.
constexpr std::size_t kMaxPiece = 64 * 1024;
// The speed test counts only progress steps above 3000 bytes, so a paced
// speed file never moves in smaller pieces.
constexpr std::size_t kMinSpeedPiece = 4096;
// The pattern repeats every 251 bytes (a prime, so it never lines up with
// a buffer size and a misplaced piece shows).
constexpr std::size_t kPatternPeriod = 251;

// Headers the HTTP library adds to a request itself; not the client's.
constexpr std::array<std::string_view, 4> kLibraryHeaders = {"REMOTE_ADDR", "REMOTE_PORT",
                                                             "LOCAL_ADDR", "LOCAL_PORT"};

// kMaxPiece bytes of the pattern from every offset below the period.
const std::vector<std::uint8_t>& PatternBlock() {
  static const std::vector<std::uint8_t> block = PatternBytes(0, kMaxPiece + kPatternPeriod);
  return block;
}

const char* PatternAt(std::uint64_t offset) {
  return reinterpret_cast<const char*>(PatternBlock().data() + offset % kPatternPeriod);
}

// When the byte at `offset` is due, from the body's start, at `rate` bytes a second.
Clock::duration DueAfter(std::uint64_t offset, std::uint64_t rate) {
  const std::uint64_t seconds = offset / rate;
  const std::uint64_t rest_ns = (offset % rate) * 1'000'000'000ull / rate;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds) +
                                                     std::chrono::nanoseconds(rest_ns));
}

std::size_t SpeedPiece(std::uint64_t rate) {
  if (rate == 0) return kMaxPiece;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(rate / 10, kMinSpeedPiece, kMaxPiece));
}

bool IsLibraryHeader(std::string_view name) {
  return std::find(kLibraryHeaders.begin(), kLibraryHeaders.end(), name) != kLibraryHeaders.end();
}

// The dotted address and port of one end of an IPv4 socket.
std::optional<std::pair<std::string, int>> EndOf(int fd, bool peer) {
  sockaddr_in end{};
  socklen_t length = sizeof end;
  auto* address = reinterpret_cast<sockaddr*>(&end);
  const int got = peer ? getpeername(fd, address, &length) : getsockname(fd, address, &length);
  if (got != 0 || end.sin_family != AF_INET) return std::nullopt;
  std::array<char, INET_ADDRSTRLEN> text{};
  if (inet_ntop(AF_INET, &end.sin_addr, text.data(), text.size()) == nullptr) return std::nullopt;
  return std::pair<std::string, int>(text.data(), ntohs(end.sin_port));
}

// Ends a connection before a byte of the reply. The HTTP library keeps a
// connection's socket to itself and hands a handler only the addresses of
// its two ends; with this server's port they name exactly one socket of
// this process. It is shut down, not closed: the library still owns the
// descriptor, and its reply then fails to go out.
void ShutDownConnection(const httplib::Request& request, std::uint16_t port) {
  namespace fs = std::filesystem;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    const std::string name = entry.path().filename();
    int fd = -1;
    const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (parsed != std::errc() || end != name.data() + name.size()) continue;
    const auto local = EndOf(fd, false);
    const auto remote = EndOf(fd, true);
    if (local && remote && local->second == port && remote->first == request.remote_addr &&
        remote->second == request.remote_port) {
      shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

// The listener reuses a lingering address (a test run after another) but
// never shares a port with a second listener, as the library's default
// (SO_REUSEPORT) would.
void ReuseAddress(int fd) {
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

}  // namespace

// How one body goes out: `sent` bytes of it (of the file, or of the
// pattern), paced at `rate`, then the end, a close or a stall.
struct WebServer::Delivery {
  enum class After { kEnd, kClose, kStall };
  std::shared_ptr<const std::vector<std::uint8_t>> file;  // null: the pattern
  std::uint64_t announced = 0;                            // the Content-Length
  std::uint64_t sent = 0;
  After after = After::kEnd;
  std::uint64_t rate = 0;  // bytes a second; 0: unpaced
  std::size_t piece = kMaxPiece;
  Clock::time_point start{};  // of the body, taken at its first piece
};

std::string WebRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0) {
      return value;
    }
  }
  return {};
}

std::vector<std::uint8_t> PatternBytes(std::uint64_t offset, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<std::uint8_t>((offset + i) % kPatternPeriod);
  }
  return bytes;
}

WebServer::WebServer(WebOptions options) : options_(std::move(options)), port_(options_.port) {
  if (!IsLoopbackAddress(options_.address)) {
    throw std::invalid_argument("the web server binds loopback addresses only, not " +
                                options_.address);
  }
}

WebServer::~WebServer() { Stop(); }

void WebServer::Start() {
  if (thread_.joinable()) throw std::logic_error("web server already started");
  auto http = std::make_unique<httplib::Server>();
  http->set_socket_options(ReuseAddress);
  // One request per connection: an idle kept-alive connection would hold
  // Stop() up for the library's keep-alive time.
  http->set_keep_alive_max_count(1);
  http->set_read_timeout(2, 0);
  http->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Serve(request, response);
  });
  errno = 0;
  const int port = options_.port == 0
                       ? http->bind_to_any_port(options_.address)
                       : (http->bind_to_port(options_.address, options_.port) ? options_.port : -1);
  if (port <= 0) {
    throw std::system_error(errno != 0 ? errno : EADDRNOTAVAIL, std::generic_category(),
                            "listen on " + options_.address + ":" + std::to_string(options_.port));
  }
  port_ = static_cast<std::uint16_t>(port);
  {
    const std::lock_guard lock(mu_);
    stopping_ = false;
  }
  http_ = std::move(http);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([server = http_.get(), ended] {
    server->listen_after_bind();
    *ended = true;
  });
  // The library's stop() does nothing until its loop has begun, and the loop
  // marks itself running before it can block: wait for that (or for a loop
  // that ended at once), so that a Stop() right after this one works.
  while (!http_->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void WebServer::Stop() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  http_->stop();
  thread_.join();
  http_.reset();
}

std::string WebServer::Url(std::string_view path) const {
  return "http://" + options_.address + ":" + std::to_string(port_) + std::string(path);
}

void WebServer::SetFile(const std::string& path, std::vector<std::uint8_t> bytes) {
  auto file = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  const std::lock_guard lock(mu_);
  files_[path] = std::move(file);
}

void WebServer::SetFault(const std::string& path, WebFault fault, std::uint64_t trickle_rate) {
  const std::lock_guard lock(mu_);
  faults_[path] = Fault{fault, std::max<std::uint64_t>(trickle_rate, 1)};
}

std::vector<WebRequest> WebServer::Requests() const {
  const std::lock_guard lock(mu_);
  return requests_;
}

void WebServer::Record(const httplib::Request& request) {
  WebRequest record{request.path, {}};
  for (const auto& [name, value] : request.headers) {
    if (!IsLibraryHeader(name)) record.headers.emplace_back(name, value);
  }
  const std::lock_guard lock(mu_);
  requests_.push_back(std::move(record));
}

void WebServer::Serve(const httplib::Request& request, httplib::Response& response) {
  Record(request);
  Fault fault;
  std::shared_ptr<const std::vector<std::uint8_t>> file;
  {
    const std::lock_guard lock(mu_);
    if (const auto found = faults_.find(request.path); found != faults_.end())
      fault = found->second;
    if (const auto found = files_.find(request.path); found != files_.end()) file = found->second;
  }
  const bool speed_file = !file && request.path == kSpeedTestPath;
  response.set_header("Set-Cookie", std::string(kWebCookie) + "; Path=/");
  if (fault.kind == WebFault::kNoReply) {
    ShutDownConnection(request, port_);
    return;
  }
  if (fault.kind == WebFault::kEndless) {
    SendEndless(response);
    return;
  }
  if (fault.kind == WebFault::kNoContent || fault.kind == WebFault::kRedirectNowhere) {
    response.status = fault.kind == WebFault::kNoContent ? 204 : 302;
    return;
  }
  if (fault.kind == WebFault::kNotFound || (!file && !speed_file)) {
    response.status = 404;
    response.set_content("not found", "text/plain");
    return;
  }

  auto delivery = std::make_shared<Delivery>();
  const std::uint64_t size = file ? file->size() : options_.speed_file_size;
  delivery->file = file;
  delivery->announced = size;
  delivery->sent = size;
  if (speed_file) {
    delivery->rate = options_.speed_rate;
    delivery->piece = SpeedPiece(options_.speed_rate);
  }
  using After = Delivery::After;
  switch (fault.kind) {
    case WebFault::kCutMidBody:
      delivery->sent = size / 2;
      delivery->after = After::kClose;
      break;
    case WebFault::kStallAfterHeaders:
      delivery->sent = 0;
      delivery->after = After::kStall;
      break;
    case WebFault::kStallMidBody:
      delivery->sent = size / 2;
      delivery->after = After::kStall;
      break;
    case WebFault::kTrickle:
      delivery->rate = fault.trickle_rate;
      delivery->piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(fault.trickle_rate, kMaxPiece));
      break;
    case WebFault::kShortBody:
      delivery->announced = 2 * size + 1;
      delivery->after = After::kClose;
      break;
    default: break;
  }
  Deliver(std::move(delivery), response);
}

void WebServer::Deliver(std::shared_ptr<Delivery> delivery, httplib::Response& response) {
  response.status = 200;
  if (delivery->announced == 0) {
    response.set_content("", "application/octet-stream");
    return;
  }
  const std::uint64_t announced = delivery->announced;
  response.set_content_provider(
      announced, "application/octet-stream",
      [this, delivery](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        Delivery& d = *delivery;
        if (offset >= d.sent) {
          if (d.after == Delivery::After::kStall) WaitUntil(Clock::time_point::max());
          return false;  // the library closes the connection
        }
        if (offset == 0) d.start = Clock::now();
        if (d.rate > 0 && !WaitUntil(d.start + DueAfter(offset, d.rate))) return false;
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(d.piece, d.sent - offset));
        const char* data =
            d.file ? reinterpret_cast<const char*>(d.file->data()) + offset : PatternAt(offset);
        return sink.write(data, size);
      });
}

void WebServer::SendEndless(httplib::Response& response) {
  response.status = 200;
  response.set_chunked_content_provider("application/octet-stream",
                                        [this](std::size_t offset, httplib::DataSink& sink) {
                                          {
                                            const std::lock_guard lock(mu_);
                                            if (stopping_) return false;
                                          }
                                          return sink.write(PatternAt(offset), kMaxPiece);
                                        });
}

bool WebServer::WaitUntil(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (deadline == Clock::time_point::max()) {
    stopping_cv_.wait(lock, [this] { return stopping_; });
  } else {
    stopping_cv_.wait_until(lock, deadline, [this] { return stopping_; });
  }
  return !stopping_;
}

}  // namespace tovik::quotesim
