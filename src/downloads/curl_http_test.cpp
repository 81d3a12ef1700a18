// The HTTP client against the test quote server's web side over loopback.
// The test thread is the UI thread of the manual loop; DrainUntil runs the
// posted events while the helper thread works, so every wait is bounded and
// nothing sleeps. The limits are small, so that a stall or a trickle fails
// in about a second.
#include "downloads/curl_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/code_signature.h"
#include "platform/manual_ui_loop.h"
#include "quote-sim/web_server.h"
#include "support/temp_dir.h"

namespace tovik::downloads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quotesim::WebFault;
using quotesim::WebServer;

constexpr std::uint64_t kMemoryCap = 256 * 1024;
constexpr std::uint64_t kFileCap = 512 * 1024;
constexpr const char* kFinPath = "/zentaqdata/QUORVEX.FIN";

HttpLimits SmallLimits() {
  HttpLimits limits;
  limits.connect_timeout = 5s;
  limits.low_speed_bytes = 64;
  limits.low_speed_time = 1s;
  limits.max_memory_body = kMemoryCap;
  limits.max_file_body = kFileCap;
  return limits;
}

// Limits that would take 30 seconds to notice anything.
HttpLimits PatientLimits() {
  HttpLimits limits = SmallLimits();
  limits.low_speed_time = 30s;
  limits.connect_timeout = 30s;
  return limits;
}

std::vector<std::uint8_t> Bytes(std::size_t count) { return quotesim::PatternBytes(0, count); }

std::string Text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> NamesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class CurlHttpTest : public ::testing::Test {
 protected:
  CurlHttpTest() {
    server_.Start();
    fs::create_directories(home_);
    fs::create_directories(state_);
  }

  // The events of the transfer, in the order they ran: "begins N", "work",
  // "ends", "done"; the bytes of each work event apart.
  HttpProgress Recording() {
    return HttpProgress{
        [this](std::uint64_t total) { events_.push_back("begins " + std::to_string(total)); },
        [this](std::uint64_t bytes) {
          if (events_.empty() || events_.back() != "work") events_.push_back("work");
          works_.push_back(bytes);
        },
        [this] { events_.push_back("ends"); }};
  }
  std::function<void(HttpResult)> Recorder() {
    return [this](HttpResult result) {
      events_.push_back("done");
      result_ = std::move(result);
    };
  }
  bool WaitForDone() {
    return loop_.DrainUntil([this] { return result_.has_value(); }, 20s);
  }
  // As WaitForDone, with the loop's clock moved on by `step_ms` after each
  // work event, as the clock goes on while a slow body comes.
  bool WaitForDoneAsTimePasses(std::uint64_t step_ms) {
    while (!result_) {
      const std::size_t seen = works_.size();
      if (!loop_.DrainUntil([&] { return result_.has_value() || works_.size() > seen; }, 20s)) {
        return false;
      }
      loop_.AdvanceBy(step_ms);
    }
    return true;
  }

  HttpResult Get(const std::string& path) {
    http_.Get(server_.Url(path), Recording(), Recorder());
    EXPECT_TRUE(WaitForDone());
    return result_.value_or(HttpResult{});
  }
  void StartToFile(const std::string& path) {
    http_.GetToFile(server_.Url(path), area_, target_, Recording(), Recorder());
  }
  HttpResult GetToFile(const std::string& path) {
    StartToFile(path);
    EXPECT_TRUE(WaitForDone());
    return result_.value_or(HttpResult{});
  }
  void PlantOldTarget() {
    fs::create_directories(target_.parent_path());
    std::ofstream(target_) << "old";
  }

  platform::ManualUiLoop loop_;
  WebServer server_{quotesim::WebOptions{"127.0.0.1", 0, 64 * 1024, 0}};
  CurlHttp http_{loop_, SmallLimits()};
  testing::TempDir dir_;
  fs::path home_ = dir_ / "home";
  fs::path state_ = dir_ / "home.state";
  platform::PeerFileArea area_{home_, state_};
  fs::path target_ = home_ / "Data" / "fin.dat";
  std::vector<std::string> events_;
  std::vector<std::uint64_t> works_;
  std::optional<HttpResult> result_;
};

TEST_F(CurlHttpTest, GetTakesTheBodyIntoMemory) {
  const std::vector<std::uint8_t> content = Bytes(100'000);
  server_.SetFile(kFinPath, content);
  const HttpResult result = Get(kFinPath);
  EXPECT_EQ(result.outcome, HttpOutcome::kDone) << result.error;
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.bytes, content.size());
  EXPECT_EQ(result.body, Text(content));
  EXPECT_FALSE(http_.Busy());
}

TEST_F(CurlHttpTest, GetToFileRenamesTheWholeFileIntoPlace) {
  PlantOldTarget();
  const std::vector<std::uint8_t> content = Bytes(300'000);
  server_.SetFile(kFinPath, content);
  const HttpResult result = GetToFile(kFinPath);
  EXPECT_EQ(result.outcome, HttpOutcome::kDone) << result.error;
  EXPECT_EQ(result.bytes, content.size());
  EXPECT_TRUE(result.body.empty());
  EXPECT_EQ(ReadText(target_), Text(content));
  EXPECT_EQ(NamesIn(target_.parent_path()), std::vector<std::string>{"fin.dat"});
}

TEST_F(CurlHttpTest, EventsComeInOrderWithTheBytesRising) {
  // The speed file, paced, so that the body comes in many pieces (five of
  // 40 KB, 100 ms apart), each after the work events' interval.
  WebServer paced(quotesim::WebOptions{"127.0.0.2", 0, 200'000, 400'000});
  paced.Start();
  http_.Get(paced.Url(quotesim::kSpeedTestPath), Recording(), Recorder());
  ASSERT_TRUE(WaitForDoneAsTimePasses(20));
  EXPECT_EQ(result_->outcome, HttpOutcome::kDone) << result_->error;
  EXPECT_EQ(events_, (std::vector<std::string>{"begins 200000", "work", "ends", "done"}));
  EXPECT_GT(works_.size(), 2u);
  EXPECT_TRUE(std::is_sorted(works_.begin(), works_.end(), std::less_equal<>()));
  EXPECT_EQ(works_.back(), 200'000u);
  EXPECT_EQ(result_->body, Text(quotesim::PatternBytes(0, 200'000)));
}

// However many pieces the body comes in, the UI loop gets a work event at
// most every 20 ms of its clock; the last, before work_ends, has every byte.
TEST_F(CurlHttpTest, WorkEventsComeAtMostEveryTwentyMillisecondsOfTheLoopsClock) {
  WebServer paced(quotesim::WebOptions{"127.0.0.2", 0, 200'000, 400'000});
  paced.Start();
  struct Case {
    const char* name;
    std::uint64_t step_ms;  // the loop's clock moves on this much after each work event
  };
  // The clock never reaches the interval after the first piece's event: the
  // next is the last one.
  for (const Case& c : {Case{"clock standing", 0}, Case{"clock short of the interval", 19}}) {
    events_.clear();
    works_.clear();
    result_.reset();
    http_.Get(paced.Url(quotesim::kSpeedTestPath), Recording(), Recorder());
    ASSERT_TRUE(WaitForDoneAsTimePasses(c.step_ms)) << c.name;
    EXPECT_EQ(result_->outcome, HttpOutcome::kDone) << c.name << ": " << result_->error;
    EXPECT_EQ(events_, (std::vector<std::string>{"begins 200000", "work", "ends", "done"}))
        << c.name;
    EXPECT_LE(works_.size(), 2u) << c.name;
    ASSERT_FALSE(works_.empty()) << c.name;
    EXPECT_EQ(works_.back(), 200'000u) << c.name;
  }
}

TEST_F(CurlHttpTest, RequestsCarryTheClientsHeadersAndItsCookieButNoProxy) {
  // A proxy named by the environment is not used: it does not exist.
  const char* old_proxy = getenv("http_proxy");
  const std::string saved = old_proxy != nullptr ? old_proxy : "";
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  server_.SetFile(kFinPath, Bytes(10));
  const HttpResult first = Get(kFinPath);
  result_.reset();
  const HttpResult second = Get(kFinPath);
  if (old_proxy != nullptr) {
    setenv("http_proxy", saved.c_str(), 1);
  } else {
    unsetenv("http_proxy");
  }

  EXPECT_EQ(first.outcome, HttpOutcome::kDone) << first.error;
  EXPECT_EQ(second.outcome, HttpOutcome::kDone) << second.error;
  const std::vector<quotesim::WebRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.path, kFinPath);
    EXPECT_EQ(request.Header("Accept"), kAccept);
    EXPECT_EQ(request.Header("Content-Type"), kContentType);
    EXPECT_EQ(request.Header("User-Agent"), kUserAgent);
  }
  EXPECT_EQ(requests[1].Header("Cookie"), quotesim::kWebCookie);
  std::vector<std::string> names;
  for (const auto& [name, value] : requests[0].headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Content-Type", "Host", "User-Agent"}));
}

struct FailureCase {
  const char* name;
  WebFault fault;
  bool to_file;
  std::size_t file_size;
  const char* why;          // words the error text holds
  std::uint64_t max_bytes;  // the most that may have come
};

class CurlHttpFailureTest : public CurlHttpTest,
                            public ::testing::WithParamInterface<FailureCase> {};

// Every failure ends as kFailed with work_ends and done, names the address
// in its error, and leaves the old file alone with nothing beside it.
TEST_P(CurlHttpFailureTest, FailsAndLeavesTheOldFile) {
  const FailureCase& c = GetParam();
  PlantOldTarget();
  server_.SetFile(kFinPath, Bytes(c.file_size));
  server_.SetFault(kFinPath, c.fault, 10);
  const HttpResult result = c.to_file ? GetToFile(kFinPath) : Get(kFinPath);

  EXPECT_EQ(result.outcome, HttpOutcome::kFailed);
  EXPECT_NE(result.error.find(server_.Url(kFinPath)), std::string::npos) << result.error;
  EXPECT_NE(result.error.find(c.why), std::string::npos) << result.error;
  EXPECT_TRUE(result.body.empty());
  EXPECT_LE(result.bytes, c.max_bytes);
  ASSERT_GE(events_.size(), 2u);
  EXPECT_EQ(std::vector(events_.end() - 2, events_.end()),
            (std::vector<std::string>{"ends", "done"}));
  EXPECT_EQ(ReadText(target_), "old");
  EXPECT_EQ(NamesIn(target_.parent_path()), std::vector<std::string>{"fin.dat"});
  EXPECT_FALSE(http_.Busy());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CurlHttpFailureTest,
    ::testing::Values(
        FailureCase{"NotFound", WebFault::kNotFound, true, 1000, "404", 0},
        FailureCase{"CutMidBody", WebFault::kCutMidBody, true, 200'000, "transfer closed", 100'000},
        FailureCase{"StallAfterHeaders", WebFault::kStallAfterHeaders, true, 1000, "too slow", 0},
        // Small, as curl averages the speed over the last seconds.
        FailureCase{"StallMidBody", WebFault::kStallMidBody, true, 100, "too slow", 50},
        FailureCase{"Trickle", WebFault::kTrickle, false, 1000, "too slow", 1000},
        FailureCase{"EndlessIntoMemory", WebFault::kEndless, false, 0, "above the limit",
                    kMemoryCap},
        FailureCase{"EndlessIntoAFile", WebFault::kEndless, true, 0, "above the limit", kFileCap},
        // Refused on the announced length, before a byte of the body.
        FailureCase{"AnnouncedAboveTheMemoryCap", WebFault::kNone, false, kMemoryCap + 1,
                    "announces", 0},
        FailureCase{"AnnouncedAboveTheFileCap", WebFault::kNone, true, kFileCap + 1, "announces",
                    0},
        FailureCase{"ShortBody", WebFault::kShortBody, true, 1000, "transfer closed", 1000},
        FailureCase{"NoReply", WebFault::kNoReply, true, 1000, "Empty reply", 0},
        // Only a 200 with a body is a file: nothing else replaces the old one.
        FailureCase{"NoContent", WebFault::kNoContent, true, 1000, "HTTP status 204, no file", 0},
        FailureCase{"EmptyBody", WebFault::kNone, true, 0, "200 with an empty body", 0},
        FailureCase{"RedirectToNowhere", WebFault::kRedirectNowhere, true, 1000,
                    "HTTP status 302, no file", 0}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A server sending 100 bytes a second passes the low-speed rule (64 a
// second) for ever; the deadline and the least average end it.
TEST_F(CurlHttpTest, ATrickleAboveTheLowSpeedRuleEndsAtTheDeadlineOrTheLeastAverage) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;
    std::uint64_t min_average;
    const char* why;
    bool deadline_passed;
  };
  const Case kCases[] = {{"deadline", 1500ms, 0, "timed out", true},
                         {"least average", 0ms, 1000, "below the least of 1000", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The stall rule stays out of it: a trickle of one 100-byte piece a
    // second can leave a one-second window empty on a busy machine.
    HttpLimits limits = PatientLimits();
    limits.max_transfer_time = c.deadline;
    limits.min_average_bytes = c.min_average;
    limits.average_after = 1s;
    CurlHttp http(loop_, limits);
    PlantOldTarget();
    server_.SetFile(kFinPath, Bytes(100'000));
    server_.SetFault(kFinPath, WebFault::kTrickle, 100);
    result_.reset();
    http.GetToFile(server_.Url(kFinPath), area_, target_, Recording(), Recorder());
    ASSERT_TRUE(WaitForDone());
    EXPECT_EQ(result_->outcome, HttpOutcome::kFailed);
    EXPECT_NE(result_->error.find(c.why), std::string::npos) << result_->error;
    EXPECT_EQ(result_->deadline_passed, c.deadline_passed) << result_->error;
    EXPECT_EQ(ReadText(target_), "old");
  }
}

TEST_F(CurlHttpTest, EachJobHasADeadlineAndTheDownloadsALeastAverage) {
  for (const HttpJob job : {HttpJob::kDownloads, HttpJob::kSpeedTest}) {
    const HttpLimits limits = LimitsFor(job);
    EXPECT_GT(limits.max_transfer_time.count(), 0);
    EXPECT_GE(limits.min_average_bytes, job == HttpJob::kDownloads ? 1024u : 0u);
  }
  // A download is never larger than the signature check will read.
  EXPECT_EQ(LimitsFor(HttpJob::kDownloads).max_file_body, platform::kMaxSignedFileSize);
}

TEST_F(CurlHttpTest, NoServerFails) {
  server_.Stop();
  http_.Get(server_.Url(kFinPath), Recording(), Recorder());
  ASSERT_TRUE(WaitForDone());
  EXPECT_EQ(result_->outcome, HttpOutcome::kFailed);
  EXPECT_EQ(result_->status, 0);
  EXPECT_EQ(events_, (std::vector<std::string>{"ends", "done"}));
}

// A listener whose queue of connections not yet accepted is full, so that
// the kernel drops further connection requests and a connect waits.
class FullListener {
 public:
  FullListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.4", &address.sin_addr);
    socklen_t length = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener_, any, sizeof address) != 0 || listen(listener_, 0) != 0 ||
        getsockname(listener_, any, &length) != 0) {
      throw std::system_error(errno, std::generic_category(), "listen");
    }
    port_ = ntohs(address.sin_port);
    for (int& fd : fillers_) {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(fd, any, sizeof address);  // the first is queued, the second waits
    }
  }
  ~FullListener() {
    for (const int fd : fillers_) close(fd);
    close(listener_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  std::string Url() const { return "http://127.0.0.4:" + std::to_string(port_) + "/x"; }

 private:
  int listener_ = -1;
  std::array<int, 2> fillers_{};
  std::uint16_t port_ = 0;
};

struct StopCase {
  const char* name;
  WebFault fault;  // kNone: the connect waits
};

class CurlHttpStopTest : public CurlHttpTest, public ::testing::WithParamInterface<StopCase> {};

// The limits would take 30 seconds to notice; the stop ends the transfer
// at once, whether bytes are moving or curl waits for them.
TEST_P(CurlHttpStopTest, DisconnectEndsTheTransferAsAbortedAtOnce) {
  CurlHttp http(loop_, PatientLimits());
  PlantOldTarget();
  server_.SetFile(kFinPath, Bytes(100'000));
  server_.SetFault(kFinPath, GetParam().fault, 2000);
  const FullListener full;
  const bool connecting = GetParam().fault == WebFault::kNone;
  http.GetToFile(connecting ? full.Url() : server_.Url(kFinPath), area_, target_, Recording(),
                 Recorder());
  if (connecting) {
    // No event tells when curl waits in its connect: give it the time.
    EXPECT_FALSE(loop_.DrainUntil([this] { return !events_.empty(); }, 300ms));
  } else {
    ASSERT_TRUE(loop_.DrainUntil([this] { return !events_.empty(); }, 20s));
  }
  EXPECT_TRUE(http.Busy());
  EXPECT_THROW(http.Get(server_.Url(kFinPath), {}, {}), std::logic_error);

  const std::vector<std::string> before = events_;
  http.Disconnect();
  ASSERT_TRUE(loop_.DrainUntil([this] { return result_.has_value(); }, 10s));
  EXPECT_EQ(result_->outcome, HttpOutcome::kAborted);
  std::vector<std::string> expected = before;
  expected.push_back("ends");
  expected.push_back("done");
  EXPECT_EQ(events_, expected);
  EXPECT_FALSE(http.Busy());
  EXPECT_EQ(ReadText(target_), "old");
  EXPECT_EQ(NamesIn(target_.parent_path()), std::vector<std::string>{"fin.dat"});
}

INSTANTIATE_TEST_SUITE_P(Transfers, CurlHttpStopTest,
                         ::testing::Values(StopCase{"Trickling", WebFault::kTrickle},
                                           StopCase{"Stalled", WebFault::kStallAfterHeaders},
                                           StopCase{"Connecting", WebFault::kNone}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(CurlHttpTest, AClientDestroyedMidTransferRunsNoMoreEventsAndLeavesNoFile) {
  PlantOldTarget();
  server_.SetFile(kFinPath, Bytes(1000));
  server_.SetFault(kFinPath, WebFault::kStallMidBody);
  {
    CurlHttp http(loop_, PatientLimits());
    http.GetToFile(server_.Url(kFinPath), area_, target_, Recording(), Recorder());
    ASSERT_TRUE(loop_.DrainUntil([this] { return !works_.empty(); }, 20s));
  }
  const std::vector<std::string> before = events_;
  loop_.RunPending();
  EXPECT_EQ(events_, before);
  EXPECT_FALSE(result_.has_value());
  EXPECT_EQ(ReadText(target_), "old");
  EXPECT_EQ(NamesIn(target_.parent_path()), std::vector<std::string>{"fin.dat"});
}

TEST_F(CurlHttpTest, ARefusedTargetFailsWithoutARequest) {
  fs::create_directory_symlink(state_, home_ / "Data");
  server_.SetFile(kFinPath, Bytes(10));
  const HttpResult result = GetToFile(kFinPath);
  EXPECT_EQ(result.outcome, HttpOutcome::kFailed);
  EXPECT_NE(result.error.find("refused"), std::string::npos) << result.error;
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(fs::is_empty(state_));
}

}  // namespace
}  // namespace tovik::downloads
