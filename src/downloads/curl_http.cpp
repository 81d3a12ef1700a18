#include "downloads/curl_http.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/code_signature.h"

namespace tovik::downloads {
namespace {

constexpr long kMaxRedirects = 3;
// curl's receive buffer. Its default (16 KiB) costs a callback, a write and
// a progress step every 16 KiB; larger pieces keep a fast local download at
// the speed of curl's own command.
constexpr long kReceiveBufferBytes = 256 * 1024;
// The least time between two work events posted, on the loop's clock: the
// progress moves 50 times a second, and a fast download does not wake the
// UI thread for every piece (each wake costs the helper a system call and
// the UI thread a turn of its loop; over loopback, a wake for every piece
// took about a quarter of the transfer's time).
constexpr std::uint64_t kWorkIntervalMs = 20;
// The longest the helper sleeps in curl's poll when curl has no timer due
// sooner; a stop wakes it at once, so this only bounds a lost wake-up.
constexpr int kPollMs = 1000;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The request headers every request carries besides the User-Agent.
HeaderList RequestHeaders() {
  HeaderList list(nullptr, &curl_slist_free_all);
  for (const std::string& header :
       {"Accept: " + std::string(kAccept), "Content-Type: " + std::string(kContentType)}) {
    curl_slist* head = curl_slist_append(list.get(), header.c_str());
    if (head == nullptr) throw std::bad_alloc();
    (void)list.release();  // the same list, or its first entry
    list.reset(head);
  }
  return list;
}

bool IsEndOfHeaders(std::string_view line) { return line == "\r\n" || line == "\n"; }

}  // namespace

// The client's curl handles: one easy handle (its cookies and connections)
// driven through a multi handle, whose poll a stop can wake.
struct CurlHttp::Handles {
  explicit Handles(const HttpLimits& limits) {
    InitCurlOnce();
    easy.reset(curl_easy_init());
    multi.reset(curl_multi_init());
    if (easy == nullptr || multi == nullptr) {
      throw std::runtime_error("libcurl cannot make a handle");
    }
    headers = RequestHeaders();
    Configure(limits);
  }

  // The options every transfer shares, set once: only the address and the
  // callbacks' transfer change. (Resetting the handle and setting the
  // cookie engine's option again for each transfer leaks in curl 7.88.)
  void Configure(const HttpLimits& limits);
  // The helper thread's: runs the transfer to its end, or until a stop;
  // nothing when curl gave no result (a stop, or curl's own failure).
  std::optional<CURLcode> Perform(Transfer& t);
  std::string FailureText(const Transfer& t, std::optional<CURLcode> code) const;

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy{nullptr, &curl_easy_cleanup};
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi{nullptr, &curl_multi_cleanup};
  HeaderList headers{nullptr, &curl_slist_free_all};
  // curl may write an error here whenever it handles the easy handle.
  std::array<char, CURL_ERROR_SIZE> error_text{};
};

// One transfer, shared by the UI thread, the helper thread and the events
// posted for it.
struct CurlHttp::Transfer : std::enable_shared_from_this<Transfer> {
  struct FileTarget {
    platform::PeerFileArea area;
    std::filesystem::path path;
  };

  Transfer(platform::UiLoop& ui_loop, std::string request_url, HttpProgress events,
           std::function<void(HttpResult)> on_done, std::uint64_t body_limit,
           const HttpLimits& limits)
      : loop(ui_loop),
        url(std::move(request_url)),
        progress(std::move(events)),
        done(std::move(on_done)),
        max_body(body_limit),
        min_average(limits.min_average_bytes),
        average_after(limits.average_after) {}

  // The helper thread's, while curl runs.
  std::size_t OnHeader(std::string_view line);
  std::size_t OnBody(std::span<const std::uint8_t> data);
  void PostWork(bool last);
  void SyncFile(HttpResult& result);
  bool AverageTooLow();
  static std::size_t HeaderCallback(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t BodyCallback(char* data, std::size_t size, std::size_t count, void* self);
  static int ProgressCallback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  // The UI thread's, for the posted events.
  bool Silenced() const { return dropped || abort; }
  void RunWork();

  // Set before the helper starts, read-only after.
  platform::UiLoop& loop;
  const std::string url;
  HttpProgress progress;
  std::function<void(HttpResult)> done;
  const std::uint64_t max_body;
  const std::uint64_t min_average;
  const std::chrono::milliseconds average_after;
  std::optional<FileTarget> target;
  std::chrono::steady_clock::time_point started;  // set as the helper starts

  std::atomic<bool> abort{false};  // set by Disconnect, on the UI thread

  // The helper thread's until it posts the end, the UI thread's after.
  CURL* easy = nullptr;
  std::string body;
  std::unique_ptr<platform::PeerFileStream> file;
  std::uint64_t bytes = 0;
  bool began = false;   // the final response's headers are in
  std::string refusal;  // why a callback of ours stopped the transfer

  // The queued work event reads the latest count when it runs.
  std::atomic<std::uint64_t> latest{0};
  std::atomic<bool> work_queued{false};
  std::optional<std::uint64_t> work_posted_ms;  // the helper's: when it last posted one

  // The UI thread's.
  std::uint64_t shown = 0;  // the bytes of the last work event run
  bool dropped = false;     // the client is gone: posted events do nothing
};

std::size_t CurlHttp::Transfer::HeaderCallback(char* data, std::size_t size, std::size_t count,
                                               void* self) {
  return static_cast<Transfer*>(self)->OnHeader(std::string_view(data, size * count));
}

std::size_t CurlHttp::Transfer::BodyCallback(char* data, std::size_t size, std::size_t count,
                                             void* self) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  return static_cast<Transfer*>(self)->OnBody(std::span(bytes, size * count));
}

// curl calls this often while it moves data and at least once a second
// while it waits; a stop between polls ends the transfer here.
int CurlHttp::Transfer::ProgressCallback(void* self, curl_off_t, curl_off_t, curl_off_t,
                                         curl_off_t) {
  auto& t = *static_cast<Transfer*>(self);
  if (t.abort) return 1;
  return t.AverageTooLow() ? 1 : 0;
}

// The average since the start, once the grace has passed; sets the refusal.
bool CurlHttp::Transfer::AverageTooLow() {
  if (min_average == 0) return false;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (elapsed < average_after) return false;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double average = static_cast<double>(bytes) / seconds;
  if (average >= static_cast<double>(min_average)) return false;
  refusal = "averaged " + std::to_string(static_cast<std::uint64_t>(average)) +
            " bytes a second, below the least of " + std::to_string(min_average);
  return true;
}

// At the end of each header block: a redirect that curl follows and an
// interim reply pass; the final reply's status and announced length decide
// whether its body is taken.
std::size_t CurlHttp::Transfer::OnHeader(std::string_view line) {
  if (!IsEndOfHeaders(line)) return line.size();
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  char* redirect = nullptr;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect);
  if (status < 200 || (status >= 300 && status < 400 && redirect != nullptr)) return line.size();
  if (status >= 400) {
    refusal = "HTTP status " + std::to_string(status);
    return 0;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  const std::uint64_t total = length > 0 ? static_cast<std::uint64_t>(length) : 0;
  if (total > max_body) {
    refusal = "announces " + std::to_string(total) + " bytes, above the limit of " +
              std::to_string(max_body);
    return 0;
  }
  if (!file) body.reserve(total);
  began = true;
  loop.Post([self = shared_from_this(), total] {
    if (!self->Silenced() && self->progress.work_begins) self->progress.work_begins(total);
  });
  return line.size();
}

std::size_t CurlHttp::Transfer::OnBody(std::span<const std::uint8_t> data) {
  // The body of a redirect that curl follows is not the download.
  if (!began) return data.size();
  if (data.size() > max_body - bytes) {
    refusal = "the body goes above the limit of " + std::to_string(max_body) + " bytes";
    return 0;
  }
  if (file) {
    try {
      file->Write(data);
    } catch (const std::runtime_error& error) {
      refusal = error.what();
      return 0;
    }
  } else {
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
  }
  bytes += data.size();
  PostWork(false);
  return data.size();
}

// At most one work event is queued at a time, and one is posted at most
// every kWorkIntervalMs: the UI thread sees the latest count when it gets to
// it, however fast the bytes come. The last one, after the body, is posted
// whatever the time, so the count shown before work_ends is the whole.
void CurlHttp::Transfer::PostWork(bool last) {
  latest = bytes;
  const std::uint64_t now_ms = loop.UptimeMs();
  if (!last && work_posted_ms && now_ms - *work_posted_ms < kWorkIntervalMs) return;
  if (work_queued.exchange(true)) return;
  work_posted_ms = now_ms;
  loop.Post([self = shared_from_this()] { self->RunWork(); });
}

void CurlHttp::Transfer::RunWork() {
  work_queued = false;
  const std::uint64_t now = latest;
  if (Silenced() || now <= shown) return;
  shown = now;
  if (progress.work) progress.work(now);
}

CurlHttp::CurlHttp(platform::UiLoop& loop, HttpLimits limits)
    : loop_(loop), limits_(limits), handles_(std::make_unique<Handles>(limits)) {}

CurlHttp::~CurlHttp() {
  if (current_) {
    current_->dropped = true;
    current_->abort = true;
    curl_multi_wakeup(handles_->multi.get());
  }
  if (thread_.joinable()) thread_.join();
  // An unfinished download's temporary file goes now, not with the last
  // of its posted events.
  if (current_) current_->file.reset();
}

void CurlHttp::Get(std::string url, HttpProgress progress, std::function<void(HttpResult)> done) {
  Start(std::make_shared<Transfer>(loop_, std::move(url), std::move(progress), std::move(done),
                                   limits_.max_memory_body, limits_));
}

void CurlHttp::GetToFile(std::string url, platform::PeerFileArea area, std::filesystem::path path,
                         HttpProgress progress, std::function<void(HttpResult)> done) {
  auto transfer = std::make_shared<Transfer>(loop_, std::move(url), std::move(progress),
                                             std::move(done), limits_.max_file_body, limits_);
  transfer->target = Transfer::FileTarget{std::move(area), std::move(path)};
  Start(std::move(transfer));
}

void CurlHttp::Disconnect() {
  if (!current_) return;
  current_->abort = true;
  curl_multi_wakeup(handles_->multi.get());
}

bool CurlHttp::Busy() const { return current_ != nullptr; }

void CurlHttp::Start(std::shared_ptr<Transfer> transfer) {
  if (Busy()) throw std::logic_error("an HTTP transfer is running: " + current_->url);
  // The last transfer's thread has posted its done, which has run: it is
  // ending, if it has not ended.
  if (thread_.joinable()) thread_.join();
  current_ = transfer;
  thread_ = std::thread([this, transfer = std::move(transfer)] { Run(transfer); });
}

void CurlHttp::Run(const std::shared_ptr<Transfer>& transfer) {
  Transfer& t = *transfer;
  t.started = std::chrono::steady_clock::now();
  HttpResult result;
  if (t.target) {
    try {
      t.file = std::make_unique<platform::PeerFileStream>(t.target->area, t.target->path);
    } catch (const std::runtime_error& error) {
      result.error = "GET " + t.url + ": " + error.what();
      PostEnd(transfer, std::move(result));
      return;
    }
  }
  const std::optional<CURLcode> code = handles_->Perform(t);
  if (t.began) t.PostWork(true);
  long status = 0;
  curl_easy_getinfo(handles_->easy.get(), CURLINFO_RESPONSE_CODE, &status);
  result.status = status;
  result.bytes = t.bytes;
  if (code == CURLE_OK && t.began && t.file && (status != 200 || t.bytes == 0)) {
    // A file is a 200 with a body: a 204, an empty 200 or a redirect
    // to nowhere would replace a good file with nothing.
    result.error = "GET " + t.url + ": HTTP status " + std::to_string(status) +
                   (status == 200 ? " with an empty body" : "") + ", no file";
  } else if (code == CURLE_OK && t.began) {
    result.outcome = HttpOutcome::kDone;
    if (!t.file) result.body = std::move(t.body);
  } else if (!t.abort) {
    result.error = "GET " + t.url + ": " + handles_->FailureText(t, code);
    // libcurl times the deadline on a clock of its own, which can run a
    // little ahead of ours: a time-out this close to the deadline is it,
    // not the stall rule.
    constexpr auto kClockSlack = std::chrono::milliseconds(50);
    result.deadline_passed =
        code == CURLE_OPERATION_TIMEDOUT && limits_.max_transfer_time.count() > 0 &&
        std::chrono::steady_clock::now() - t.started + kClockSlack >= limits_.max_transfer_time;
  }
  if (t.file && result.outcome == HttpOutcome::kDone && !t.abort) t.SyncFile(result);
  // A file that will not be renamed into place is removed here, not on the
  // UI thread: a large one takes a while.
  if (t.file && (result.outcome != HttpOutcome::kDone || t.abort)) t.file.reset();
  PostEnd(transfer, std::move(result));
}

// The whole body is put on the disk here, so that the commit on the UI
// thread only renames it.
void CurlHttp::Transfer::SyncFile(HttpResult& result) {
  try {
    file->Sync();
  } catch (const std::runtime_error& error) {
    result.outcome = HttpOutcome::kFailed;
    result.error = "GET " + url + ": " + error.what();
  }
}

std::optional<CURLcode> CurlHttp::Handles::Perform(Transfer& t) {
  error_text.fill('\0');
  t.easy = easy.get();
  curl_easy_setopt(easy.get(), CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, static_cast<void*>(&t));
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, static_cast<void*>(&t));
  curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) return std::nullopt;
  std::optional<CURLcode> code;
  int running = 1;
  while (running > 0 && !t.abort) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running > 0 && !t.abort) curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
  }
  int queued = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  }
  curl_multi_remove_handle(multi.get(), easy.get());
  return code;
}

HttpLimits LimitsFor(HttpJob job) {
  HttpLimits limits;
  switch (job) {
    case HttpJob::kDownloads:
      // No larger than the signature check reads: a bigger installer could
      // never run, and 2 GiB would pass through the disk and memory first.
      limits.max_file_body = platform::kMaxSignedFileSize;
      limits.max_transfer_time = std::chrono::hours(1);
      limits.min_average_bytes = 1024;
      limits.average_after = std::chrono::minutes(1);
      break;
    case HttpJob::kSpeedTest: limits.max_transfer_time = std::chrono::seconds(20); break;
  }
  return limits;
}

void CurlHttp::Handles::Configure(const HttpLimits& limits) {
  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Downloads connect directly, whatever proxy the environment names.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(limits.low_speed_time.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.max_transfer_time.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text.data());
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Transfer::HeaderCallback);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Transfer::BodyCallback);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Transfer::ProgressCallback);
}

// Ours when a callback of ours stopped the transfer, else curl's.
std::string CurlHttp::Handles::FailureText(const Transfer& t, std::optional<CURLcode> code) const {
  if (!t.refusal.empty()) return t.refusal;
  if (error_text[0] != '\0') return error_text.data();
  if (!code) return "libcurl could not run the transfer";
  if (*code == CURLE_OK) return "no final reply";
  return curl_easy_strerror(*code);
}

void CurlHttp::PostEnd(const std::shared_ptr<Transfer>& transfer, HttpResult result) {
  loop_.Post([transfer] {
    if (!transfer->dropped && transfer->progress.work_ends) transfer->progress.work_ends();
  });
  loop_.Post([this, transfer, result = std::move(result)]() mutable {
    if (!transfer->dropped) Finish(*transfer, std::move(result));
  });
}

void CurlHttp::Finish(Transfer& t, HttpResult result) {
  if (t.abort) {
    result = HttpResult{
        HttpOutcome::kAborted, result.status, "GET " + t.url + ": stopped", {}, result.bytes};
  } else if (result.outcome == HttpOutcome::kDone && t.file) {
    try {
      t.file->Commit();  // synced on the helper: only the rename is left
    } catch (const std::runtime_error& error) {
      result.outcome = HttpOutcome::kFailed;
      result.error = "GET " + t.url + ": " + error.what();
    }
  }
  t.file.reset();
  current_.reset();
  const auto done = std::move(t.done);
  if (done) done(std::move(result));
}

}  // namespace tovik::downloads
