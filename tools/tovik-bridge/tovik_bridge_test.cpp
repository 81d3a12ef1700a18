// tovik-bridge between a stand-in main window (which relays numbered blocks
// as the program does) and a nats-server of the test's own on a loopback
// address: a JetStream consumer gets every record in order, once, across a
// bridge restart and a server restart. Skipped where nats-server is missing.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_records.h"
#include "fake_main_window.h"
#include "jetstream_publisher.h"
#include "nats_test_server.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "test_frames.h"
#include "tovik_sdk/frame_decoder.h"

namespace tovik::bridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSession = 0x5E55A0;
// One past the five-minute code: no market-data code.
constexpr std::uint32_t kNextToFiveMinute = sdk::test_frames::kFiveMinute + 1;

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `done` every 20 ms until it holds or `limit` passed (real processes).
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (NatsServerPath().empty()) GTEST_SKIP() << "nats-server is not installed";
    main_.SetRelaySession(kSession);
    StartServer();
  }
  void TearDown() override {
    if (bridge_ != 0) StopProcess(bridge_, SIGKILL);
  }

  void StartServer() { ASSERT_TRUE(server_.Start()) << server_.Log(); }
  void StopProcess(pid_t& pid, int signal) {
    EndProcess(pid, signal);
    pid = 0;
  }
  std::string Url() const { return server_.Url(); }

  // Starts the bridge and waits until it is registered (its first
  // keep-alive follows the 1000); returns its window.
  platform::WindowHandle StartBridge() {
    bridge_ = SpawnLogged({TOVIK_BRIDGE_PATH, "--nats", Url(), "--stream", "TEST", "--state",
                           home_.path().string(), "--runtime", (runtime_ / "bus").string()},
                          home_ / "bridge.log");
    const auto keep_alives =
        main_.WaitFor(sdk::fakes::ClientMessage(wire::kClientKeepAlive), ++registrations_);
    EXPECT_EQ(keep_alives.size(), registrations_) << ReadFile(home_ / "bridge.log");
    return keep_alives.size() == registrations_ ? keep_alives.back().lparam : 0;
  }
  // Relays blocks [first, last] of two records each, numbered as the
  // program does: every tenth block two five-minute bars, the others two quotes.
  void Relay(platform::WindowHandle bridge, std::uint32_t first, std::uint32_t last) {
    for (std::uint32_t n = first; n <= last; ++n) {
      const auto seq = static_cast<std::int32_t>(n);
      const bool bars = n % 10 == 0;
      const auto frame = bars ? sdk::test_frames::FiveMinuteFrame(seq, 2, 2)
                              : sdk::test_frames::ReportFrame(seq, sdk::test_frames::kTwoQuotes);
      const std::uint32_t code = bars ? sdk::test_frames::kFiveMinute : sdk::test_frames::kReport;
      ASSERT_EQ(main_.SendToClient(bridge, wire::kToClientBlock, code, frame, n), 0) << n;
    }
  }

  // The message ids of the stream's messages, in stream order (waits until
  // `count` are there, or 30 s).
  std::vector<std::string> StreamIds(std::size_t count) {
    std::vector<std::string> ids;
    natsConnection* connection = nullptr;
    jsCtx* js = nullptr;
    natsSubscription* sub = nullptr;
    EXPECT_EQ(natsConnection_ConnectTo(&connection, Url().c_str()), NATS_OK);
    if (connection == nullptr) return ids;
    EXPECT_EQ(natsConnection_JetStream(&js, connection, nullptr), NATS_OK);
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = "TEST";
    options.Ordered = true;
    // The bridge makes the stream once it has connected, which a few
    // blocks relayed at once may not have waited for.
    EXPECT_TRUE(WaitFor(
        [&] {
          return js_SubscribeSync(&sub, js, "tovik.>", nullptr, &options, nullptr) == NATS_OK;
        },
        30s));
    const auto end = Clock::now() + 30s;
    while (sub != nullptr && ids.size() < count && Clock::now() < end) {
      natsMsg* msg = nullptr;
      if (natsSubscription_NextMsg(&msg, sub, 1000) != NATS_OK) continue;
      const char* id = nullptr;
      natsMsgHeader_Get(msg, "Nats-Msg-Id", &id);
      ids.emplace_back(id != nullptr ? id : "");
      subjects_.emplace_back(natsMsg_GetSubject(msg));
      natsMsg_Destroy(msg);
    }
    // A moment more: nothing beyond `count` must come.
    natsMsg* extra = nullptr;
    if (sub != nullptr && natsSubscription_NextMsg(&extra, sub, 300) == NATS_OK) {
      ids.emplace_back("extra");
      natsMsg_Destroy(extra);
    }
    natsSubscription_Destroy(sub);
    jsCtx_Destroy(js);
    natsConnection_Destroy(connection);
    return ids;
  }

  // Where two id lists part, for a readable failure.
  static std::string Difference(const std::vector<std::string>& got,
                                const std::vector<std::string>& expected) {
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    if (at == got.size() && at == expected.size()) return "same";
    return "got " + std::to_string(got.size()) + " ids, expected " +
           std::to_string(expected.size()) + "; first difference at " + std::to_string(at) + ": " +
           (at < got.size() ? got[at] : "(end)") + " vs " +
           (at < expected.size() ? expected[at] : "(end)");
  }

  static std::vector<std::string> ExpectedIds(std::uint32_t first, std::uint32_t last) {
    std::vector<std::string> ids;
    char session[9];
    std::snprintf(session, sizeof session, "%08x", kSession);
    for (std::uint32_t n = first; n <= last; ++n) {
      for (int i = 0; i < 2; ++i)
        ids.push_back(std::string(session) + "-" + std::to_string(n) + "-" + std::to_string(i));
    }
    return ids;
  }

  tovik::testing::TempDir home_;
  tovik::testing::TempDir runtime_;
  sdk::fakes::FakeMainWindow main_{home_.path(), runtime_.path() / "bus"};
  NatsTestServer server_;
  pid_t bridge_ = 0;
  std::size_t registrations_ = 0;
  std::vector<std::string> subjects_;  // of the messages StreamIds read, in stream order
};

TEST_F(BridgeTest, EveryRecordOfAThousandBlocksArrivesInOrderOnce) {
  const auto bridge = StartBridge();
  Relay(bridge, 1, 1000);
  EXPECT_EQ(Difference(StreamIds(2000), ExpectedIds(1, 1000)), "same")
      << ReadFile(home_ / "bridge.log");
  ASSERT_GE(subjects_.size(), 20u);
  EXPECT_EQ(subjects_[0], "tovik.quote.SH.600000");
  EXPECT_EQ(subjects_[1], "tovik.quote.SZ.000001");
  EXPECT_EQ(subjects_[18], "tovik.fivemin");  // block 10
  EXPECT_EQ(subjects_[19], "tovik.fivemin");
}

TEST_F(BridgeTest, ABridgeRestartLosesAndDoublesNothing) {
  auto bridge = StartBridge();
  Relay(bridge, 1, 500);
  StopProcess(bridge_, SIGTERM);  // publishes what waits, then leaves
  bridge = StartBridge();
  // The new bridge gets some blocks again (same numbers): the stream keeps one copy.
  Relay(bridge, 491, 1000);
  EXPECT_EQ(Difference(StreamIds(2000), ExpectedIds(1, 1000)), "same")
      << ReadFile(home_ / "bridge.log");
}

TEST_F(BridgeTest, ANatsServerRestartIsSurvived) {
  const auto bridge = StartBridge();
  Relay(bridge, 1, 300);
  server_.Stop(SIGTERM);
  Relay(bridge, 301, 600);  // waits in the bridge
  StartServer();
  Relay(bridge, 601, 1000);
  EXPECT_EQ(Difference(StreamIds(2000), ExpectedIds(1, 1000)), "same")
      << ReadFile(home_ / "bridge.log");
}

// A block of a code the bridge does not know is never published, even when
// its bytes would read as five-minute bars; the blocks around it are, and
// the log names the dropped one and, at exit, how many were dropped.
TEST_F(BridgeTest, ABlockOfAnUnknownCodeIsDroppedAndSaid) {
  const auto bridge = StartBridge();
  Relay(bridge, 1, 1);
  ASSERT_EQ(main_.SendToClient(bridge, wire::kToClientBlock, kNextToFiveMinute,
                               sdk::test_frames::FiveMinuteFrame(2, 2, 2), 2),
            0);
  Relay(bridge, 3, 3);
  std::vector<std::string> expected = ExpectedIds(1, 1);
  for (const auto& id : ExpectedIds(3, 3)) expected.push_back(id);
  EXPECT_EQ(Difference(StreamIds(4), expected), "same") << ReadFile(home_ / "bridge.log");
  EXPECT_EQ(subjects_,
            (std::vector<std::string>{"tovik.quote.SH.600000", "tovik.quote.SZ.000001",
                                      "tovik.quote.SH.600000", "tovik.quote.SZ.000001"}));
  StopProcess(bridge_, SIGTERM);
  const std::string log = ReadFile(home_ / "bridge.log");
  EXPECT_NE(log.find("tovik-bridge: dropped block 2: unknown code 0x20061016\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("tovik-bridge: dropped 1 blocks it could not read\n"), std::string::npos)
      << log;
}

// A bad command line exits 2 with a word on standard error, before any
// connection; --help and --version answer and exit 0.
TEST(BridgeCommandLineTest, AnswersAndUsageErrorsExitAtOnce) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output_start;
  };
  const Case kCases[] = {
      {{"--help"}, 0, "usage: tovik-bridge "},
      {{"--stream", "S", "-h"}, 0, "usage: tovik-bridge "},
      {{"--version"}, 0, "tovik-bridge " TOVIK_VERSION "\n"},
      {{"--bogus"}, 2, "tovik-bridge: unknown option --bogus\nusage: tovik-bridge "},
      {{"--state", "/x", "--nats"}, 2, "tovik-bridge: --nats needs a value\nusage: "},
      {{"--nats", ""}, 2, "tovik-bridge: --nats needs a value\nusage: "},
      {{"--prefix", "a.b"}, 2, "tovik-bridge: --prefix takes A-Z a-z 0-9 _ - only\n"},
  };
  for (const Case& c : kCases) {
    tovik::testing::TempDir dir;
    std::vector<std::string> args = {TOVIK_BRIDGE_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const pid_t bridge = SpawnLogged(args, dir / "out");
    int status = -1;
    const bool ended = WaitFor([&] { return waitpid(bridge, &status, WNOHANG) == bridge; }, 30s);
    if (!ended) EndProcess(bridge, SIGKILL);
    ASSERT_TRUE(ended) << c.args[0];
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.args[0];
    const std::string output = ReadFile(dir / "out");
    EXPECT_TRUE(output.starts_with(c.output_start)) << c.args[0] << ": " << output;
  }
}

// With no server, records wait up to the bound; the rest are dropped and
// counted. The stop does not wait for the server beyond the drain wait.
TEST(JetStreamPublisherTest, PastTheBoundRecordsAreDroppedAndCounted) {
  PublisherOptions options;
  options.url = "nats://127.0.0.1:9";  // nothing listens: the connection keeps retrying
  options.max_queued = 5;
  options.drain_wait = 0ms;
  JetStreamPublisher publisher(options);
  std::vector<BridgeRecord> records(8, BridgeRecord{"tovik.quote.SH.600000", "{}", "id"});
  publisher.Enqueue(records);
  publisher.Enqueue({records[0]});
  EXPECT_EQ(publisher.Queued(), 5u);
  EXPECT_EQ(publisher.Dropped(), 4u);
  EXPECT_EQ(publisher.Published(), 0u);
}

TEST(BridgeRecordsTest, SubjectsAndIdsOfReportAndFiveMinuteFrames) {
  const auto frame = sdk::test_frames::ReportFrame(9, sdk::test_frames::kTwoQuotes);
  const auto records = RecordsOfFrame(sdk::DecodeFrame(0x3F001234, frame), "mkt", 0xAB, 77);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].subject, "mkt.quote.SH.600000");
  EXPECT_EQ(records[1].subject, "mkt.quote.SZ.000001");
  EXPECT_EQ(records[0].message_id, "000000ab-77-0");
  EXPECT_EQ(records[1].message_id, "000000ab-77-1");
  EXPECT_NE(records[0].json.find("\"stock\":\"SH600000\""), std::string::npos);
  // Each record names its block as its id does: the server's reply number
  // alone repeats across quote sessions.
  EXPECT_TRUE(records[0].json.starts_with(R"({"seq":9,"relay":77,"session":"000000ab",)"))
      << records[0].json;

  // Five-minute bars: one message per bar, on one subject, its bytes in hex.
  const auto bars = RecordsOfFrame(
      sdk::DecodeFrame(sdk::test_frames::kFiveMinute, sdk::test_frames::FiveMinuteFrame(9, 2, 2)),
      "mkt", 0xAB, 78);
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[0].subject, "mkt.fivemin");
  EXPECT_EQ(bars[1].subject, "mkt.fivemin");
  EXPECT_EQ(bars[0].message_id, "000000ab-78-0");
  EXPECT_EQ(bars[1].message_id, "000000ab-78-1");
  EXPECT_EQ(bars[1].json,
            R"({"seq":9,"relay":78,"session":"000000ab","kind":"fivemin_bar",)"
            R"("header":"08090A0B0C0D0E0F10111213",)"
            R"("record":"3435363738393A3B3C3D3E3F404142434445464748494A4B4C4D4E4F50515253"})");

  EXPECT_EQ(DropReason(sdk::DecodeFrame(sdk::test_frames::kReport, frame)), std::nullopt);
  EXPECT_EQ(SubjectToken("a.b*c>d e"), "a_b_c_d_e");
  EXPECT_EQ(SubjectToken(""), "_");
}

// What the bridge cannot read it publishes as nothing, and says why: a
// code it does not know is not taken for the kind its bytes resemble.
TEST(BridgeRecordsTest, UnreadableFramesPublishNothingAndSayWhy) {
  using namespace sdk::test_frames;
  struct Case {
    const char* name;
    std::uint32_t code;
    ByteVector frame;
    std::string reason;
  };
  const Case kCases[] = {
      {"five-minute bytes under another code", kNextToFiveMinute, FiveMinuteFrame(9, 2, 2),
       "unknown code 0x20061016"},
      {"report bytes under a request code", 0x1F2F003F, ReportFrame(9, kTwoQuotes),
       "unknown code 0x1F2F003F"},
      {"report one record short", kReport, Resized(ReportFrame(9, kTwoQuotes), 118),
       "malformed REPORT: count 2 needs 228 bytes, frame has 118"},
  };
  for (const Case& c : kCases) {
    const sdk::DecodedFrame decoded = sdk::DecodeFrame(c.code, c.frame);
    EXPECT_EQ(DropReason(decoded), c.reason) << c.name;
    EXPECT_TRUE(RecordsOfFrame(decoded, "mkt", 0xAB, 79).empty()) << c.name;
  }
}

}  // namespace
}  // namespace tovik::bridge
