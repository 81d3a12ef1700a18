// The program's HTTP client: plain GETs of the vendor's files, the speed
// test's file and web pages, never through the quote connection's proxy.
// A transfer runs off the UI thread; its progress events and its end are
// posted to the UI loop in order, so the UI thread never blocks on the
// network. A stop from the UI thread ends the transfer at once: it ends as
// aborted. One transfer at a time per client.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/peer_files.h"

namespace tovik::downloads {

// The request headers every request carries (as the vendor's servers have
// always seen them); cookies the server sets are kept for the client's life.
inline constexpr std::string_view kAccept = "text/html, */*";
inline constexpr std::string_view kContentType = "text/html";
inline constexpr std::string_view kUserAgent = "Mozilla/3.0 (compatible; Indy Library)";

struct HttpLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  // A transfer that moves fewer than low_speed_bytes a second for
  // low_speed_time fails (a stalled server).
  long low_speed_bytes = 64;
  std::chrono::seconds low_speed_time{30};
  // The whole transfer's deadline, connect included; zero for none.
  std::chrono::milliseconds max_transfer_time{0};
  // A transfer whose average since its start stays below min_average_bytes
  // a second once average_after has passed fails: a server that trickles
  // just above the low-speed rule does not hold it for ever.
  std::uint64_t min_average_bytes = 0;
  std::chrono::milliseconds average_after{60'000};
  // The most a body taken into memory may hold; a larger one fails.
  std::uint64_t max_memory_body = 64ull << 20;
  // The most a body written to a file may hold; a larger one fails.
  std::uint64_t max_file_body = 1ull << 31;
};

enum class HttpOutcome {
  kDone,     // a whole body with a status below 400
  kAborted,  // stopped by Disconnect() (or the client's destruction)
  kFailed,   // no connection, a status of 400 or above, a cut or oversize body, a limit;
             // for a file, anything but a 200 with a body
};

struct HttpResult {
  HttpOutcome outcome = HttpOutcome::kFailed;
  long status = 0;               // the HTTP status, 0 when none came
  std::string error;             // why it failed, for the log
  std::string body;              // Get only, kDone only
  std::uint64_t bytes = 0;       // body bytes received
  bool deadline_passed = false;  // kFailed at max_transfer_time
};

// The progress events of a transfer, on the UI thread: work begins once
// (with the announced length, 0 when none), then work with the bytes
// received so far, then work ends; the done callback comes last.
struct HttpProgress {
  std::function<void(std::uint64_t total)> work_begins;
  std::function<void(std::uint64_t bytes)> work;
  std::function<void()> work_ends;
};

// What a client is for; each has limits that fit it.
enum class HttpJob {
  kDownloads,  // the financial files, the program update, notices and messages
  kSpeedTest,  // the home page and each server's test file, for a measured time
};

// A download may take long over a slow line but never trickle for ever; a
// speed test measures each server for a bounded time.
HttpLimits LimitsFor(HttpJob job);

class Http {
 public:
  virtual ~Http() = default;
  // GET into memory.
  virtual void Get(std::string url, HttpProgress progress,
                   std::function<void(HttpResult)> done) = 0;
  // GET into a file below the area's base: written to a temporary file
  // beside `path` and renamed over it only when the whole body came, so a
  // failed or stopped download never leaves a partial file where a package
  // looks.
  virtual void GetToFile(std::string url, platform::PeerFileArea area, std::filesystem::path path,
                         HttpProgress progress, std::function<void(HttpResult)> done) = 0;
  // Stops the running transfer at once (it ends as kAborted); nothing when
  // none runs.
  virtual void Disconnect() = 0;
  virtual bool Busy() const = 0;
};

}  // namespace tovik::downloads
