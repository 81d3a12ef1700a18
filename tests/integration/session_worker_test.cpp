// The session worker on the main-window model, against the test quote
// server over loopback. The UI thread is the test thread on the manual loop;
// the worker's sleeps run on a virtual clock, so waits of seconds cost
// nothing and are checked by their recorded lengths.
#include "session/session_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/code_signature.h"
#include "platform/failing_disk.h"
#include "platform/manual_ui_loop.h"
#include "quote-sim/quote_server.h"
#include "settings/settings_catalogue.h"
#include "shell/main_window_model.h"
#include "support/socks_servers.h"
#include "support/temp_dir.h"
#include "support/test_log.h"
#include "wire/encodings.h"
#include "wire/market_blocks.h"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using quotesim::Misbehaviour;
using quotesim::QuoteServer;
using quotesim::Reply;
using quotesim::ServerOptions;
using session::SessionWorker;
using wire::SessionHeader;

class RecordingHooks : public session::SessionHooks {
 public:
  void RelayBlock(wire::Bytes block, std::uint32_t data_type, std::uint32_t sequence) override {
    std::lock_guard lock(mutex_);
    relayed.push_back({data_type, sequence, block.size()});
  }
  void PlanInfoNote(const std::filesystem::path& note) override {
    std::lock_guard lock(mutex_);
    info_files.push_back(note);
    ++planned_;
  }
  void WritePlannedInfoNotes() override {
    std::lock_guard lock(mutex_);
    info_filing_calls.push_back(planned_);
    planned_ = 0;
  }
  void News2todayNews(wire::Bytes) override { ++news; }
  void GetHost_Port(int, std::string& h, std::uint16_t& p) override {
    h = host;
    p = port;
  }
  void StopSupplement() override {
    ++supplement_stops;
    if (on_supplement_stop) on_supplement_stop();
  }
  void Disconnect() override { ++disconnects; }
  void ServerSwitchAsked() override { switch_asked = true; }
  void SessionEnded(bool connected) override { ended_connected.push_back(connected); }
  void SetPendingWebNotice(const std::string& url) override { web_notices.push_back(url); }
  void SetPendingMessageFile(const std::filesystem::path& file) override {
    messages.push_back(file);
  }
  void RequestWritten(wire::Bytes) override {
    std::lock_guard lock(mutex_);
    if (clock) request_times.push_back(clock->NowMs());
  }
  // The worker's clock between one request and the next.
  std::vector<std::uint64_t> RequestGaps() {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> gaps;
    for (std::size_t i = 1; i < request_times.size(); ++i) {
      gaps.push_back(request_times[i] - request_times[i - 1]);
    }
    return gaps;
  }

  struct Relayed {
    std::uint32_t data_type;
    std::uint32_t sequence;
    std::size_t size;
  };
  std::vector<Relayed> Relays() {
    std::lock_guard lock(mutex_);
    return relayed;
  }
  std::vector<std::filesystem::path> InfoFiles() {
    std::lock_guard lock(mutex_);
    return info_files;
  }
  std::vector<std::size_t> InfoFilingCalls() {
    std::lock_guard lock(mutex_);
    return info_filing_calls;
  }

  const platform::SleepClock* clock = nullptr;  // set before the worker runs
  std::string host;
  std::uint16_t port = 0;
  std::atomic<int> news{0};
  std::atomic<int> supplement_stops{0};
  std::function<void()> on_supplement_stop;  // UI thread
  std::atomic<int> disconnects{0};
  bool switch_asked = false;                    // UI thread
  std::vector<bool> ended_connected;            // UI thread: each session's end
  std::vector<std::string> web_notices;         // UI thread
  std::vector<std::filesystem::path> messages;  // UI thread

 private:
  std::mutex mutex_;
  std::vector<Relayed> relayed;
  std::vector<std::filesystem::path> info_files;
  std::vector<std::size_t> info_filing_calls;  // the notes of each write
  std::size_t planned_ = 0;                    // since the last write
  std::vector<std::uint64_t> request_times;    // the worker's clock at each request
};

// 2009-05-13 10:30:00 local (Beijing) time.
const platform::DateTime kNow = platform::EncodeDateTime(2009, 5, 13, 10, 30, 0, 0);

class SessionWorkerTest : public ::testing::Test {
 protected:
  SessionWorkerTest() {
    server_.Start();
    hooks_.host = server_.address();
    hooks_.port = server_.port();
    window_.ComboBox_IP = {{"测试主站"}, 0};
    window_.LabeledEdit_ID.text = "8001234";
    window_.LabeledEdit_Pswd.text = "pw";
    window_.window_visible = true;
    state_.SetCurrentPackageName("tovik");
  }

  ~SessionWorkerTest() override {
    if (thread_.joinable()) Finish();
    server_.Stop();
  }

  void Start() {
    MakeWorker();
    RunWorker();
  }
  void MakeWorker(platform::Disk& disk = platform::RealDisk()) {
    session::WorkerDeps deps{loop_,
                             window_,
                             hooks_,
                             state_,
                             settings_,
                             connection_,
                             buffers_,
                             clock_,
                             shell_,
                             folders_,
                             [] { return kNow; },
                             [] { return std::string("10.20.30.40"); },
                             [] { return std::uint8_t{5}; },
                             disk};
    deps.next_reply_wait = next_reply_wait_;
    worker_ = std::make_unique<SessionWorker>(std::move(deps));
  }
  void RunWorker() {
    done_ = false;
    thread_ = std::thread([this] {
      worker_->Run();
      done_ = true;
    });
  }

  // Serves the worker's calls and posts until done() holds (or 10 s pass).
  bool RunUntil(const std::function<bool()>& done) { return loop_.DrainUntil(done, 10s); }
  bool WaitForRequests(std::size_t n) {
    return RunUntil([&] { return server_.Requests().size() >= n; });
  }
  bool WaitForEnd() {
    return RunUntil([&] { return done_.load(); });
  }

  // What the user's disconnect does: the worker ends and is joined.
  void Finish() {
    worker_->Stop();
    connection_.Disconnect();
    EXPECT_TRUE(WaitForEnd());
    thread_.join();
    loop_.RunPending();
  }

  SessionHeader Request(std::size_t i) {
    const auto all = server_.Requests();
    EXPECT_GT(all.size(), i);
    return *wire::ReadSessionHeader(all.at(i));
  }

  Reply DataReply(std::uint8_t f10, std::uint8_t init, std::uint8_t minute) {
    Reply r = server_.QuoteReply(3);
    r.header.want_f10 = f10;
    r.header.want_init = init;
    r.header.want_minute = minute;
    return r;
  }

  testing::TempDir home_;
  testing::TempDir state_dir_;
  session::SessionFolders folders_{
      home_.path(), home_ / "data", home_ / "windows", home_ / "windows/system", {}};
  platform::ManualUiLoop loop_;
  session::SharedState state_;
  settings::SettingsStore settings_{state_dir_.path()};
  platform::ScriptedDialogs dialogs_;
  platform::VirtualSleepClock clock_;
  platform::RecordingShellAction shell_;
  shell::MainWindowModel window_{loop_,  state_, dialogs_,           settings_,
                                 clock_, shell_, [] { return kNow; }};
  RecordingHooks hooks_;
  session::QuoteConnection connection_;
  session::ReceiveBuffers buffers_;
  QuoteServer server_{ServerOptions{
      .address = "127.0.0.1", .port = 0, .stamp_ms = 0, .client_address = "10.20.30.40"}};
  // Long enough for any reply of the server here to come in time.
  std::chrono::milliseconds next_reply_wait_ = 60s;
  std::unique_ptr<SessionWorker> worker_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(SessionWorkerTest, LoginAcceptedShowsConnectedAndRuns) {
  window_.window_visible = true;
  Start();
  ASSERT_TRUE(WaitForRequests(3));
  EXPECT_EQ(window_.panels[0], "测试主站2");
  EXPECT_EQ(window_.tray.tip, window_.branding.title + " - 连接");
  EXPECT_FALSE(window_.LabelDCnt.grey);
  EXPECT_TRUE(window_.Label_TestSpeed.grey);  // no speed test while a session runs
  EXPECT_TRUE(window_.Timer_AutoReCnt->Enabled());
  EXPECT_EQ(window_.Timer_AutoReCnt->Interval(), 10000u);
  EXPECT_TRUE(window_.Timer_P110CS->Enabled());
  EXPECT_FALSE(window_.window_visible);  // the window was not wanted: it hides
  Finish();
  EXPECT_EQ(window_.panels[0], "未连接 1");
  // The login watchdog ends with its attempt, so it never fires into the
  // next attempt's login.
  EXPECT_FALSE(window_.Timer_P110CS->Enabled());
  EXPECT_EQ(window_.tray.tip, window_.branding.title + " - 断开");
  EXPECT_FALSE(window_.Label_TestSpeed.grey);
  EXPECT_EQ(hooks_.ended_connected, std::vector<bool>{true});
}

struct RefusalCase {
  std::int8_t status;
  std::string panel2;
  bool reconnects;  // Timer_AutoReCnt still enabled afterwards
  std::uint32_t reconnect_interval;
  bool brings_window_up;  // Timer_show
  bool switches_server;
};

class LoginRefusalTest : public SessionWorkerTest,
                         public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LoginRefusalTest, StatusTextsAndTimers) {
  const RefusalCase& c = GetParam();
  server_.SetLoginStatus(c.status);
  Start();
  ASSERT_TRUE(WaitForEnd());
  thread_.join();
  loop_.RunPending();
  EXPECT_EQ(window_.panels[2], " " + c.panel2);
  EXPECT_EQ(window_.panels[0], "未连接 1");
  EXPECT_EQ(window_.Timer_AutoReCnt->Enabled(), c.reconnects);
  if (c.reconnects) {
    EXPECT_EQ(window_.Timer_AutoReCnt->Interval(), c.reconnect_interval);
  }
  EXPECT_EQ(window_.Timer_show->Enabled(), c.brings_window_up);
  EXPECT_EQ(hooks_.switch_asked, c.switches_server);
  EXPECT_EQ(hooks_.ended_connected, std::vector<bool>{true});  // it had connected
  EXPECT_EQ(server_.Requests().size(), 1u);
  if (c.status == -1) {
    ASSERT_EQ(dialogs_.shown().size(), 1u);
    EXPECT_EQ(dialogs_.shown()[0].caption, window_.caption + " - 提示");
    EXPECT_NE(dialogs_.shown()[0].text.find("你目前使用的用户号已经在另一台电脑使用"),
              std::string::npos);
  } else {
    EXPECT_TRUE(dialogs_.shown().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachStatus, LoginRefusalTest,
    ::testing::Values(RefusalCase{-1, "连接失败:另一相同用户号正在使用！", false, 0, true, false},
                      RefusalCase{-2, "用户号或者密码错误！      ", false, 0, true, false},
                      RefusalCase{-3, "该用户号尚未注册！     ", false, 0, true, false},
                      RefusalCase{-5, "无法登陆服务器！      ", false, 0, true, false},
                      RefusalCase{-9, "QZQH", true, 1800, false, true},
                      RefusalCase{-7, "无法登陆服务器！", true, 10000, false, false}));

TEST_F(SessionWorkerTest, LoginRequestCarriesAddressVersionOsAndEdition) {
  state_.auto_news_minute = 7;
  state_.edition_code = 101;
  window_.LabeledEdit_ID.text = "800123456789";  // 12 characters: the first 10 go out
  window_.LabeledEdit_Pswd.text = "0123456789";
  Start();
  ASSERT_TRUE(WaitForRequests(1));
  Finish();
  const SessionHeader login = Request(0);
  EXPECT_EQ(login.sequence, 0x0A141E28u);
  EXPECT_EQ(login.req_type, wire::RT_LOGIN);
  EXPECT_EQ(login.text_arg, "2.7807");
  EXPECT_EQ(login.req_state, 5);
  EXPECT_EQ(login.data_len, 101u);
  EXPECT_EQ(login.user_no, "8001234567");
  EXPECT_EQ(login.password, "01234567");
  EXPECT_EQ(login.progress_max, wire::kProgressIdle);
}

TEST_F(SessionWorkerTest, SecondRequestCarriesPackageIndexOptionAndSessionCounter) {
  for (const bool index_letters : {true, false}) {
    SCOPED_TRACE(index_letters);
    state_.SetCurrentPackageName("averyverylongpackage");
    settings_.WriteSettingInteger(settings::PackageSessionCounter("averyverylongpackage"), 0x12345);
    window_.CheckBox_DM1A0001.checked = index_letters;
    const std::size_t before = server_.Requests().size();
    Start();
    ASSERT_TRUE(WaitForRequests(before + 2));
    Finish();
    const SessionHeader second = Request(before + 1);
    EXPECT_EQ(second.sequence, 2u);
    EXPECT_EQ(second.req_type, wire::RT_QUOTES);
    EXPECT_EQ(second.user_no, "averyveryl");
    EXPECT_EQ(second.data_type, index_letters ? 1u : 0u);
    EXPECT_EQ(second.progress_max, 0x2345);
    const auto count = state_.SessionCounter();
    ASSERT_TRUE(count);
    EXPECT_EQ(count->package, "averyverylongpackage");
    EXPECT_EQ(count->counter, 0x2346);
  }
}

TEST_F(SessionWorkerTest, AutomaticRequestsSixTenAndTwelve) {
  struct Case {
    bool auto_pwr, auto_fin, ym_known;
    std::uint8_t kind6, kind10, kind12;
  } cases[] = {
      {true, true, true, 4, 10, 11}, {true, true, false, 4, 0, 0},  {false, true, true, 0, 0, 11},
      {true, false, true, 4, 10, 0}, {false, false, true, 0, 0, 0},
  };
  // A request without an automatic kind carries the page's kind (0 here).
  window_.supplement.RadioGroup_ZLZL.index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.auto_pwr) + std::to_string(c.auto_fin) +
                 std::to_string(c.ym_known));
    window_.CheckBox_Autopwr.checked = c.auto_pwr;
    window_.CheckBox_AutoFin.checked = c.auto_fin;
    state_.SetYmPackageFolder(c.ym_known ? "/pkg/ym" : "");
    const std::size_t before = server_.Requests().size();
    Start();
    ASSERT_TRUE(WaitForRequests(before + 12));
    Finish();
    const std::pair<std::size_t, std::uint8_t> expected[] = {
        {6, c.kind6}, {10, c.kind10}, {12, c.kind12}};
    for (const auto& [number, kind] : expected) {
      const SessionHeader r = Request(before + number - 1);
      EXPECT_EQ(r.kind, kind) << "request " << number;
      EXPECT_EQ(r.req_state, kind != 0 ? 1 : 0) << "request " << number;
      EXPECT_EQ(r.amount, 0) << "request " << number;
      EXPECT_EQ(r.progress_max, wire::kProgressIdle) << "request " << number;
      EXPECT_EQ(r.progress_pos, 0) << "request " << number;
    }
  }
}

TEST_F(SessionWorkerTest, EchoFlagsAndTheF10UpdateTime) {
  const std::int32_t now = wire::ToUnixSeconds(8, kNow);
  const auto lafd = settings::PackageLastF10Update("tovik");
  struct Case {
    std::int32_t stored;
    std::uint8_t want_f10;
  } cases[] = {{now - 7 * 3600, 0}, {now - 9 * 3600, 1}, {now + 3600, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    settings_.WriteSettingInteger(lafd, c.stored);
    server_.Enqueue(DataReply(c.want_f10, 0, 1));  // reply 2 keeps the client's F10 wish
    server_.Enqueue(DataReply(0, 0, 0));           // reply 3: F10 and minute data complete
    const std::size_t before = server_.Requests().size();
    Start();
    ASSERT_TRUE(WaitForRequests(before + 4));
    Finish();
    const SessionHeader r1 = Request(before), r2 = Request(before + 1), r3 = Request(before + 2),
                        r4 = Request(before + 3);
    EXPECT_EQ(std::vector<int>({r1.want_f10, r1.want_init, r1.want_minute}),
              std::vector<int>({c.want_f10, 1, 1}));
    // A login reply's flags are ignored: request 2 still sends the start flags.
    EXPECT_EQ(std::vector<int>({r2.want_f10, r2.want_init, r2.want_minute}),
              std::vector<int>({c.want_f10, 1, 1}));
    EXPECT_EQ(std::vector<int>({r3.want_f10, r3.want_init, r3.want_minute}),
              std::vector<int>({c.want_f10, 0, 1}));
    EXPECT_EQ(std::vector<int>({r4.want_f10, r4.want_init, r4.want_minute}),
              std::vector<int>({0, 0, 0}));
    // Renewed only when a request that wanted F10 got an answer that ended it.
    EXPECT_EQ(settings_.ReadSettingInteger(lafd), c.want_f10 == 1 ? now : c.stored);
  }
}

TEST_F(SessionWorkerTest, SingleStockRequestWaitsForRequestFour) {
  state_.RequestOneStock({"sh600100", wire::kKindTicks});
  Start();
  ASSERT_TRUE(WaitForRequests(5));
  Finish();
  for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(Request(i).text_arg, "") << i;
  const SessionHeader fourth = Request(3);
  EXPECT_EQ(fourth.text_arg, "SH600100");
  EXPECT_EQ(fourth.req_state, 1);
  EXPECT_EQ(fourth.kind, wire::kKindTicks);
  EXPECT_EQ(Request(4).text_arg, "");
  EXPECT_FALSE(state_.OneStockPending());
}

TEST_F(SessionWorkerTest, TheServersPaceSetsTheWait) {
  struct Case {
    std::uint32_t stamp;
    std::uint32_t step;  // 0: no wait at all
  } cases[] = {{8000, 801}, {8001, 6}, {0, 0}, {200, 21}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    server_.SetStamp(c.stamp);
    clock_.ClearSleeps();
    const std::size_t before = server_.Requests().size();
    Start();
    ASSERT_TRUE(WaitForRequests(before + 4));
    Finish();
    // The start and login sleeps are 100, 1000 and 800 ms; the rest are
    // the steps of the waits between cycles.
    auto sleeps = clock_.Sleeps();
    ASSERT_GE(sleeps.size(), 3u);
    EXPECT_EQ(std::vector<std::uint32_t>(sleeps.begin(), sleeps.begin() + 3),
              std::vector<std::uint32_t>({100, 1000, 800}));
    sleeps.erase(sleeps.begin(), sleeps.begin() + 3);
    if (c.step == 0) {
      EXPECT_TRUE(sleeps.empty());
      continue;
    }
    // Two whole waits lie between requests 2, 3 and 4, each of the delay
    // rounded up to whole steps.
    const std::uint32_t delay = c.stamp > 8000 ? 50 : c.stamp;
    ASSERT_GE(sleeps.size(), 2 * ((delay + c.step - 1) / c.step));
    for (std::uint32_t s : sleeps) EXPECT_EQ(s, c.step);
  }
}

// The supplement page's watchdog asks for a pause of two steps while the
// worker waits out the server's eight seconds: that wait ends after two
// steps, and the next reply's pace holds again.
TEST_F(SessionWorkerTest, APauseAskedForCutsTheWaitInProgressUntilTheNextReply) {
  server_.SetStamp(8000);
  hooks_.clock = &clock_;
  std::atomic<bool> asked{false};
  clock_.OnSleep([&](std::uint32_t ms) {
    if (ms == 801 && !asked.exchange(true)) state_.AskForPause(2 * 801);
  });
  Start();
  ASSERT_TRUE(WaitForRequests(6));
  Finish();
  const std::vector<std::uint64_t> gaps = hooks_.RequestGaps();
  const auto cut = std::find(gaps.begin(), gaps.end(), 2 * 801);
  ASSERT_NE(cut, gaps.end()) << ::testing::PrintToString(gaps);
  ASSERT_NE(cut + 1, gaps.end());
  EXPECT_EQ(*(cut + 1), 10 * 801) << ::testing::PrintToString(gaps);
}

// A single-stock request made while the worker waits out the server's
// eight seconds ends the wait at the next step and goes out.
TEST_F(SessionWorkerTest, ASingleStockRequestCutsTheWaitInProgress) {
  server_.SetStamp(8000);
  hooks_.clock = &clock_;
  std::atomic<bool> asked{false};
  clock_.OnSleep([&](std::uint32_t ms) {
    if (ms == 801 && !asked.exchange(true)) state_.RequestOneStock({"SH600100", 1});
  });
  Start();
  ASSERT_TRUE(WaitForRequests(6));
  Finish();
  const std::vector<std::uint64_t> gaps = hooks_.RequestGaps();
  EXPECT_NE(std::find(gaps.begin(), gaps.end(), 801), gaps.end()) << ::testing::PrintToString(gaps);
  const auto all = server_.Requests();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const auto& bytes) {
    return wire::ReadSessionHeader(bytes)->text_arg == "SH600100";
  }));
}

// A disconnect that comes while the worker is still getting ready (its
// controls read, its server chosen) is not undone by the connect.
TEST_F(SessionWorkerTest, ASessionStoppedBeforeItConnectsNeverConnects) {
  MakeWorker();
  worker_->Stop();
  RunWorker();
  ASSERT_TRUE(WaitForEnd());
  thread_.join();
  loop_.RunPending();
  EXPECT_EQ(hooks_.ended_connected, std::vector<bool>{false});
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(SessionWorkerTest, ProtocolErrorsEndTheSession) {
  const Misbehaviour cases[] = {Misbehaviour::kBadMagic, Misbehaviour::kStatusZero,
                                Misbehaviour::kOversizeLength, Misbehaviour::kDropMidPayload};
  for (const Misbehaviour m : cases) {
    SCOPED_TRACE(static_cast<int>(m));
    Reply bad = server_.QuoteReply(50);
    bad.misbehave = m;
    server_.Enqueue(bad);
    const std::size_t before = server_.Requests().size();
    Start();
    ASSERT_TRUE(WaitForEnd());
    thread_.join();
    loop_.RunPending();
    EXPECT_EQ(server_.Requests().size(),
              before + 2);  // login, then the request that got the bad reply
    EXPECT_EQ(window_.panels[2], " ");
    EXPECT_EQ(window_.panels[0], "未连接 1");
    EXPECT_FALSE(connection_.Connected());
  }
}

TEST_F(SessionWorkerTest, CorruptPayloadCountsAsAnEmptyReply) {
  Reply bad = server_.QuoteReply(50);
  bad.misbehave = Misbehaviour::kCorruptZlib;
  server_.Enqueue(bad);
  server_.Enqueue(server_.QuoteReply(5));
  Start();
  ASSERT_TRUE(WaitForRequests(4));
  Finish();
  const auto relays = hooks_.Relays();
  ASSERT_FALSE(relays.empty());
  EXPECT_EQ(relays.front().sequence, 3u);  // reply 2 was not relayed; reply 3 was
  EXPECT_EQ(relays.front().data_type, wire::RCV_REPORT);
}

TEST_F(SessionWorkerTest, StalledServerEndsWithTheDisconnect) {
  Reply stall = server_.QuoteReply(1);
  stall.misbehave = Misbehaviour::kStall;
  server_.Enqueue(stall);
  Start();
  ASSERT_TRUE(WaitForRequests(2));
  // The worker is now blocked in its read; the disconnect ends it at once.
  Finish();
  EXPECT_TRUE(done_);
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(SessionWorkerTest, QuoteBlocksAreRelayedAndCounted) {
  server_.Enqueue(server_.QuoteReply(100));
  Start();
  ASSERT_TRUE(WaitForRequests(3));
  RunUntil([&] { return window_.panels[2].find("收到 行情数据 2") != std::string::npos; });
  Finish();
  const auto relays = hooks_.Relays();
  ASSERT_FALSE(relays.empty());
  EXPECT_EQ(relays.front().data_type, wire::RCV_REPORT);
  EXPECT_EQ(relays.front().sequence, 2u);
  EXPECT_EQ(relays.front().size, 4 + 100 * wire::kQuoteRecordSize);
}

TEST_F(SessionWorkerTest, QuotesPerMinuteAndHeartbeat) {
  std::vector<std::string> heartbeat;
  window_.on_status_changed = [&](int panel, const std::string& text) {
    // The connected status blanks the design's star first.
    if (panel == 1 && !text.empty()) heartbeat.push_back(text);
  };
  server_.Enqueue(server_.QuoteReply(100));
  Start();
  ASSERT_TRUE(WaitForRequests(4));
  RunUntil([&] { return window_.panels[3] == " CHG:99   "; });
  EXPECT_EQ(window_.panels[3], " CHG:99   ");  // 100 records count as 99
  Finish();
  // Login, then replies 2 (even) and 3 (odd); the end clears the panel.
  ASSERT_GE(heartbeat.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(heartbeat.begin(), heartbeat.begin() + 3),
            std::vector<std::string>({"☆", "★", "☆"}));
}

TEST_F(SessionWorkerTest, ThirtySecondsWithoutDataShowIdle) {
  std::vector<std::pair<int, std::string>> changes;
  window_.on_status_changed = [&](int panel, const std::string& text) {
    changes.emplace_back(panel, text);
  };
  Reply empty;
  empty.header.req_type = wire::RT_QUOTES;
  empty.header.stamp = 8000;
  server_.Enqueue(server_.QuoteReply(10));
  // Reply 7 is the first empty one that comes after four waits of 8 s.
  for (int i = 0; i < 5; ++i) server_.Enqueue(empty);
  server_.Enqueue(server_.QuoteReply(10));
  Start();
  ASSERT_TRUE(WaitForRequests(9));
  Finish();
  const auto idle =
      std::find(changes.begin(), changes.end(), std::make_pair(4, std::string("空闲")));
  ASSERT_NE(idle, changes.end());
  // Panels 2 and 3 were emptied for it, and the next data filled panel 2 again.
  EXPECT_NE(std::find(changes.begin(), idle, std::make_pair(2, std::string(" "))), idle);
  EXPECT_NE(std::find_if(idle, changes.end(),
                         [](const auto& c) {
                           return c.first == 2 &&
                                  c.second.find("收到 行情数据 8") != std::string::npos;
                         }),
            changes.end());
}

TEST_F(SessionWorkerTest, SupplementProgressAndItsEnd) {
  // No automatic ex-rights request: its reply stops a supplement too, and a
  // worker that runs ahead on a busy machine would reach it before the checks.
  window_.CheckBox_Autopwr.checked = false;
  window_.supplement.Label_KSXZ.grey = true;  // the supplement panel shows it running
  window_.supplement.supplement_start_ms =
      100'000;                       // far from the worker's clock: the end is taken
  hooks_.on_supplement_stop = [&] {  // what the supplement panel's stop does
    window_.supplement.Label_KSXZ.grey = false;
    window_.supplement.supplement_active = false;
  };
  Reply working = server_.QuoteReply(3);
  working.header.req_state = 1;
  working.header.progress_max = 5;
  working.header.progress_pos = 2;
  Reply finished = server_.QuoteReply(3);
  finished.header.req_state = 2;
  finished.header.progress_max = 5;
  finished.header.progress_pos = 5;
  server_.Enqueue(working);
  server_.Enqueue(finished);
  Start();
  // The worker clears the flag as it starts; the user starts the supplement
  // while the session runs. Request 3 is built only after the next drain.
  ASSERT_TRUE(WaitForRequests(2));
  window_.supplement.supplement_active = true;
  ASSERT_TRUE(WaitForRequests(4));
  RunUntil([&] { return hooks_.supplement_stops >= 1; });
  EXPECT_EQ(window_.supplement.Gauge1.max, 5);
  EXPECT_EQ(window_.supplement.Gauge1.position, 2);  // a finished reply sets only the maximum
  // While the supplement runs, requests carry ReqState 1 and echo the progress.
  const SessionHeader third = Request(2);
  EXPECT_EQ(third.req_state, 1);
  EXPECT_EQ(third.progress_max, 5);
  EXPECT_EQ(third.progress_pos, 2);
  EXPECT_EQ(hooks_.supplement_stops, 1);
  Finish();
  EXPECT_EQ(hooks_.supplement_stops, 2);  // and once more by the end steps
}

std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class PushedFileTest : public SessionWorkerTest {
 protected:
  PushedFileTest() : keys_(platform::MakeSigningKeys()) {
    std::ofstream(state_dir_ / "publisher.pub") << keys_.public_key_hex << "\n";
  }
  // A script signed for `purpose` at `version` (by default an update one
  // version past this program's).
  std::vector<std::uint8_t> Program(
      bool good_signature,
      platform::SignedPurpose purpose = platform::SignedPurpose::kProgramUpdate,
      std::uint32_t version = platform::RunningProgramVersion() + 1) {
    const std::string script = "#!/bin/sh\nexit 0\n";
    auto signed_bytes = platform::SignBytes(
        std::span(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()),
        keys_.secret_key, purpose, version);
    if (!good_signature) signed_bytes[3] ^= 0x20;
    return signed_bytes;
  }
  void RunWith(Reply reply) {
    server_.Enqueue(std::move(reply));
    Start();
    ASSERT_TRUE(WaitForRequests(3));
    Finish();
  }
  platform::SigningKeys keys_;
};

TEST_F(PushedFileTest, SignedUpdateRunsWithAutoAndDisconnects) {
  RunWith(server_.PushedFileReply(5, wire::kTargetSetup, 3, "", "setup.sh", Program(true)));
  const auto path = home_ / "data" / "temp" / "setup.sh";
  ASSERT_EQ(shell_.Opened().size(), 1u);
  EXPECT_EQ(shell_.Opened()[0].target, path);
  EXPECT_EQ(shell_.Opened()[0].args, std::vector<std::string>{"AUTO"});
  EXPECT_EQ(hooks_.disconnects, 1);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(PushedFileTest, BadSignatureIsStoredButNotRun) {
  RunWith(server_.PushedFileReply(5, wire::kTargetSetup, 3, "", "setup.sh", Program(false)));
  EXPECT_TRUE(shell_.Opened().empty());
  EXPECT_EQ(hooks_.disconnects, 0);
  EXPECT_TRUE(std::filesystem::exists(home_ / "data" / "temp" / "setup.sh"));
}

// A pushed update runs only when signed as an update newer than this
// program: the same publisher's older update, or a file signed as a pushed
// program, is stored but never run. (One session per test: a worker runs once.)
class RefusedUpdateTest : public PushedFileTest,
                          public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(RefusedUpdateTest, IsStoredButNotRun) {
  const auto [purpose, version_step] = GetParam();
  RunWith(server_.PushedFileReply(
      5, wire::kTargetSetup, 3, "", "setup.sh",
      Program(true, static_cast<platform::SignedPurpose>(purpose),
              static_cast<std::uint32_t>(static_cast<int>(platform::RunningProgramVersion()) +
                                         version_step))));
  EXPECT_TRUE(shell_.Opened().empty());
  EXPECT_EQ(hooks_.disconnects, 0);
  EXPECT_TRUE(std::filesystem::exists(home_ / "data" / "temp" / "setup.sh"));
}

// (purpose, version - the running one): the running version, an older one,
// and a newer file signed as a pushed program.
INSTANTIATE_TEST_SUITE_P(NotNewerOrAnotherPurpose, RefusedUpdateTest,
                         ::testing::Values(std::pair{1, 0}, std::pair{1, -1}, std::pair{2, 1}));

TEST_F(PushedFileTest, OtherProgramRunsWithoutArgumentAndIsDeleted) {
  RunWith(server_.PushedFileReply(
      4, 0, 2, "", "tool.sh",
      Program(true, platform::SignedPurpose::kPushedProgram, platform::RunningProgramVersion())));
  ASSERT_EQ(shell_.Opened().size(), 1u);
  EXPECT_TRUE(shell_.Opened()[0].args.empty());
  EXPECT_FALSE(std::filesystem::exists(home_ / "data" / "tool.sh"));  // Action 4 deletes it
}

TEST_F(PushedFileTest, ServerFolderIsMappedAndEscapesRefused) {
  const std::vector<std::uint8_t> data = {'h', 'i'};
  server_.Enqueue(server_.PushedFileReply(1, 0, 1, "D:\\Stock\\Data", "a.txt", data));
  server_.Enqueue(server_.PushedFileReply(1, 0, 1, "D:\\..\\..\\etc", "b.txt", data));
  Start();
  ASSERT_TRUE(WaitForRequests(4));
  Finish();
  EXPECT_TRUE(std::filesystem::exists(home_ / "drives" / "d" / "Stock" / "Data" / "a.txt"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "b.txt"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "etc" / "b.txt"));
}

TEST_F(PushedFileTest, MessageTextIsCopiedForDisplayAndDeleted) {
  const std::string text = "通知";
  RunWith(server_.PushedFileReply(2, wire::kTargetMessage, 2, "", "msg.txt",
                                  std::vector<std::uint8_t>(text.begin(), text.end())));
  const auto copy = home_ / "data" / "temp" / (wire::StampText(kNow) + "msg.txt");
  EXPECT_EQ(hooks_.messages, std::vector<std::filesystem::path>{copy});
  EXPECT_TRUE(window_.Timer_ShowMsg->Enabled());
  EXPECT_EQ(std::filesystem::file_size(copy), text.size());
  EXPECT_FALSE(std::filesystem::exists(home_ / "data" / "msg.txt"));  // deleted a second later
}

TEST_F(PushedFileTest, InfoNoteIsStagedAndHandedOn) {
  const std::vector<std::uint8_t> note(200, 'x');
  RunWith(server_.PushedFileReply(1, 0, 2, "", "600100.tovikx", note));
  const auto staged = home_ / "data" / "temp" / "600100.tovikx";
  ASSERT_EQ(hooks_.InfoFiles(), std::vector<std::filesystem::path>{staged});
  EXPECT_EQ(std::filesystem::file_size(staged), 200u);
  EXPECT_FALSE(std::filesystem::exists(home_ / "data" / "600100.tovikx"));
}

// Each note is handed on as its reply comes. The notes of replies that
// follow at once are written together at the session's end (or at 64);
// with the server's pace between replies each is written before the pause.
TEST_F(PushedFileTest, NotesOfRepliesWithNoPauseAreWrittenTogether) {
  struct Case {
    std::uint32_t stamp;
    std::vector<std::size_t> writes;
  } cases[] = {{0, {4}}, {200, {1, 1, 1, 1}}};
  const std::vector<std::uint8_t> note(200, 'x');
  const auto staged = home_ / "data" / "temp";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    const std::size_t writes_before = hooks_.InfoFilingCalls().size();
    server_.SetStamp(c.stamp);
    for (const char* name : {"600100.tovikx", "600200.tovikx", "600100.tovikx", "600300.tovikx"}) {
      server_.Enqueue(server_.PushedFileReply(1, 0, 2, "", name, note));
    }
    Start();
    ASSERT_TRUE(WaitForRequests(server_.Requests().size() + 6));
    Finish();
    const auto writes = hooks_.InfoFilingCalls();
    EXPECT_EQ(std::vector<std::size_t>(writes.begin() + static_cast<std::ptrdiff_t>(writes_before),
                                       writes.end()),
              c.writes);
    const auto files = hooks_.InfoFiles();
    ASSERT_GE(files.size(), 4u);
    EXPECT_EQ(
        std::vector<std::filesystem::path>(files.end() - 4, files.end()),
        (std::vector<std::filesystem::path>{staged / "600100.tovikx", staged / "600200.tovikx",
                                            staged / "600100.tovikx", staged / "600300.tovikx"}));
  }
}

// A reply that does not follow at once leaves no note waiting for it: the
// notes planned before are written while the worker waits.
TEST_F(PushedFileTest, NotesAreWrittenWhileTheNextReplyIsSlowToCome) {
  next_reply_wait_ = 20ms;
  const std::vector<std::uint8_t> note(200, 'x');
  server_.Enqueue(server_.PushedFileReply(1, 0, 2, "", "600100.tovikx", note));
  server_.Enqueue(server_.PushedFileReply(1, 0, 2, "", "600200.tovikx", note));
  Reply never = server_.QuoteReply(3);
  never.misbehave = Misbehaviour::kStall;
  server_.Enqueue(never);
  Start();
  EXPECT_TRUE(RunUntil([&] { return !hooks_.InfoFilingCalls().empty(); }));
  EXPECT_EQ(hooks_.InfoFilingCalls(), std::vector<std::size_t>{2});
  Finish();
  EXPECT_EQ(hooks_.InfoFilingCalls(), std::vector<std::size_t>{2});
}

// A staged note goes beside its place and is renamed into it, unsynced:
// the filing syncs the note's texts itself before any index points at them.
// Any other pushed file is synced before its rename.
TEST_F(PushedFileTest, OnlyAStoredFileIsSyncedNotAStagedNote) {
  struct Case {
    const char* name;
    int syncs;
  } cases[] = {{"600100.tovikx", 0}, {"plain.txt", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FailingDisk disk;  // healthy: it only counts
    server_.Enqueue(server_.PushedFileReply(1, 0, 2, "", c.name, std::vector<std::uint8_t>(9, 1)));
    const std::size_t requests = server_.Requests().size() + 3;
    MakeWorker(disk);
    RunWorker();
    ASSERT_TRUE(WaitForRequests(requests));
    Finish();
    EXPECT_EQ(disk.Reached().syncs, c.syncs);
    EXPECT_EQ(disk.Reached().renames, 1);
  }
}

TEST_F(PushedFileTest, InfoNoteNamingAFolderThatCannotBeMappedIsStillFiled) {
  const std::vector<std::uint8_t> note(200, 'x');
  RunWith(server_.PushedFileReply(1, 0, 1, "\\\\server\\share", "600100.tovikx", note));
  const auto staged = home_ / "data" / "temp" / "600100.tovikx";
  EXPECT_EQ(hooks_.InfoFiles(), std::vector<std::filesystem::path>{staged});
}

TEST_F(SessionWorkerTest, ABlockTheRelayDropsAsTruncatedIsNotCounted) {
  Reply cut = server_.QuoteReply(3);
  cut.payload.resize(cut.payload.size() - 10);  // three records claimed, not all there
  server_.Enqueue(cut);
  std::vector<std::string> activity;
  window_.on_status_changed = [&](int panel, const std::string& text) {
    if (panel == 2) activity.push_back(text);
  };
  Start();
  ASSERT_TRUE(WaitForRequests(4));
  Finish();
  // The cut block answers request 2; the default feed's whole blocks follow.
  for (const std::string& text : activity)
    EXPECT_EQ(text.find("收到 行情数据 2 "), std::string::npos) << text;
  EXPECT_TRUE(std::any_of(activity.begin(), activity.end(), [](const std::string& text) {
    return text.find("收到 行情数据 3 ") != std::string::npos;
  }));
  EXPECT_FALSE(hooks_.Relays().empty());  // handed to the relay, which drops it
}

TEST_F(PushedFileTest, InfoNoteIsDroppedWhenNotWanted) {
  window_.CheckBox_AddZentaqInfo.checked = false;
  std::vector<std::string> activity;
  window_.on_status_changed = [&](int panel, const std::string& text) {
    if (panel == 2) activity.push_back(text);
  };
  RunWith(
      server_.PushedFileReply(1, 0, 2, "", "600100.tovikx", std::vector<std::uint8_t>(20, 'x')));
  EXPECT_TRUE(hooks_.InfoFiles().empty());
  EXPECT_FALSE(std::filesystem::exists(home_ / "data" / "temp" / "600100.tovikx"));
  EXPECT_EQ(std::count_if(activity.begin(), activity.end(),
                          [](const std::string& t) { return t == " 10:30:00 收到新闻公告 2"; }),
            1);
}

// The files that hold the program's own state, by every name they have,
// pushed into every folder a server can name: none of them reaches the state
// folder, and the settings, the password and the key stay as they were.
TEST_F(PushedFileTest, StateFilesPushedIntoEveryFolderLeaveTheStateAlone) {
  folders_.package = home_ / "drives" / "c" / "hui";
  settings_.WriteSettingString(settings::kPswd, "s3cret!");
  const std::string key_before = ReadText(state_dir_ / "protect.key");
  const std::vector<std::uint8_t> zero_key(32, 0);
  std::size_t pushes = 0;
  for (const char* name : {"registry.db", "protect.key", "tovik.log", "main-window.lock",
                           "publisher.pub", "registry.db-wal"}) {
    for (std::uint8_t folder = 0; folder <= 6; ++folder) {
      server_.Enqueue(server_.PushedFileReply(1, 0, folder, "C:\\", name, zero_key));
      ++pushes;
    }
    server_.Enqueue(server_.PushedFileReply(1, wire::kTargetDataFolderA, 2, "", name, zero_key));
    ++pushes;
  }
  Start();
  ASSERT_TRUE(WaitForRequests(pushes + 2));
  Finish();
  EXPECT_EQ(ReadText(state_dir_ / "protect.key"), key_before);
  EXPECT_EQ(settings_.ReadSettingString(settings::kPswd), "s3cret!");
  for (const auto& entry : std::filesystem::directory_iterator(state_dir_.path())) {
    const std::string file = entry.path().filename().string();
    EXPECT_TRUE(file.starts_with("registry.db") || file == "protect.key" || file == "publisher.pub")
        << file;
  }
  EXPECT_EQ(ReadText(state_dir_ / "publisher.pub"), keys_.public_key_hex + "\n");
  // They went where the server asked, inside the program's folders.
  EXPECT_EQ(std::filesystem::file_size(home_ / "data" / "protect.key"), 32u);
  EXPECT_EQ(std::filesystem::file_size(home_ / "drives" / "c" / "hui" / "registry.db"), 32u);
}

// A data root or package folder that leads into the state folder (a value of
// the store pointed it there, or a link was planted), and a link in a data
// folder that leads out of the program's folders: every push through them is
// refused and logged, and the session goes on.
TEST_F(PushedFileTest, LinksAndFoldersIntoTheStateFolderOrOutsideAreRefused) {
  testing::TempDir outside;
  std::filesystem::create_directories(home_ / "data");
  std::filesystem::create_directory_symlink(state_dir_.path(), home_ / "data" / "Data");
  std::filesystem::create_directories(home_ / "drives" / "c");
  std::filesystem::create_directory_symlink(outside.path(), home_ / "drives" / "c" / "out");
  folders_.package = state_dir_.path();
  const std::vector<std::uint8_t> bytes(32, 0);
  server_.Enqueue(
      server_.PushedFileReply(1, wire::kTargetDataFolderA, 2, "", "registry.db", bytes));
  server_.Enqueue(server_.PushedFileReply(1, 0, 6, "", "protect.key", bytes));
  server_.Enqueue(server_.PushedFileReply(1, 0, 1, "C:\\out", "x.txt", bytes));
  server_.Enqueue(server_.PushedFileReply(1, 0, 1, "C:\\out\\deeper", "y.txt", bytes));
  server_.Enqueue(server_.QuoteReply(3));
  settings_.WriteSettingString(settings::kPswd, "s3cret!");
  const std::string key_before = ReadText(state_dir_ / "protect.key");
  Start();
  ASSERT_TRUE(WaitForRequests(8));
  Finish();
  EXPECT_EQ(ReadText(state_dir_ / "protect.key"), key_before);
  EXPECT_EQ(settings_.ReadSettingString(settings::kPswd), "s3cret!");
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_TRUE(tovik::test::LogHas("inside the state folder"));
  EXPECT_TRUE(tovik::test::LogHas("out is not a plain folder"));
}

// Only the build or publisher.pub in the state folder names the publisher:
// a key in the store (which engine clients and, before, pushed stores could
// write) never makes a program run.
TEST_F(PushedFileTest, AKeyInTheStoreNeverMakesAProgramRun) {
  std::filesystem::remove(state_dir_ / "publisher.pub");
  settings_.WriteSettingString(platform::RegistryRoot::kLocalMachine, settings::kSettingsKey,
                               "PublisherKey", keys_.public_key_hex);
  RunWith(server_.PushedFileReply(5, 0, 2, "", "tool.sh", Program(true)));
  EXPECT_TRUE(shell_.Opened().empty());
  EXPECT_TRUE(std::filesystem::exists(home_ / "data" / "tool.sh"));
}

TEST_F(PushedFileTest, AFileThatCannotBeWrittenIsSkippedAndTheSessionGoesOn) {
  std::filesystem::create_directories(home_ / "data" / "busy.txt");  // a folder in its place
  server_.Enqueue(
      server_.PushedFileReply(1, 0, 2, "", "busy.txt", std::vector<std::uint8_t>(4, 1)));
  server_.Enqueue(server_.QuoteReply(3));
  Start();
  ASSERT_TRUE(WaitForRequests(5));
  EXPECT_EQ(server_.ConnectionCount(), 1);
  Finish();
  EXPECT_TRUE(tovik::test::LogHas("busy.txt"));
  EXPECT_EQ(hooks_.ended_connected, std::vector<bool>{true});  // one session, to its end
}

// Action 2 deletes, and Action 4 runs and deletes, only what this session
// stored: an info note is never stored as such, so an older file at its path
// stays untouched.
TEST_F(PushedFileTest, OnlyAFileThisSessionStoredIsRunOrDeleted) {
  std::filesystem::create_directories(home_ / "data");
  std::ofstream(home_ / "data" / "600100.tovikx") << "an older file";
  window_.CheckBox_AddZentaqInfo.checked = false;
  server_.Enqueue(server_.PushedFileReply(4, 0, 2, "", "600100.tovikx", Program(true)));
  server_.Enqueue(server_.PushedFileReply(2, 0, 2, "", "600100.tovikx", Program(true)));
  Start();
  ASSERT_TRUE(WaitForRequests(4));
  Finish();
  EXPECT_TRUE(shell_.Opened().empty());
  EXPECT_EQ(ReadText(home_ / "data" / "600100.tovikx"), "an older file");
}

TEST_F(PushedFileTest, OnlyTheNewestMessageTextsStay) {
  for (int i = 0; i < 9; ++i) {
    const std::string text = "通知 " + std::to_string(i);
    server_.Enqueue(server_.PushedFileReply(2, wire::kTargetMessage, 2, "",
                                            "m" + std::to_string(i) + ".txt",
                                            std::vector<std::uint8_t>(text.begin(), text.end())));
  }
  Start();
  ASSERT_TRUE(WaitForRequests(11));
  Finish();
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(home_ / "data" / "temp")) {
    kept.push_back(entry.path().filename().string());
  }
  std::sort(kept.begin(), kept.end());
  const std::string stamp = wire::StampText(kNow);
  EXPECT_EQ(kept, (std::vector<std::string>{stamp + "m4.txt", stamp + "m5.txt", stamp + "m6.txt",
                                            stamp + "m7.txt", stamp + "m8.txt"}));
}

TEST_F(SessionWorkerTest, WebNoticeIsTakenOnce) {
  server_.Enqueue(server_.WebNoticeReply(42, "http://127.0.0.1/n.htm"));
  server_.Enqueue(server_.WebNoticeReply(42, "http://127.0.0.1/n.htm"));
  Start();
  ASSERT_TRUE(WaitForRequests(4));
  Finish();
  EXPECT_EQ(hooks_.web_notices, std::vector<std::string>{"http://127.0.0.1/n.htm"});
  EXPECT_EQ(settings_.ReadSettingInteger(settings::kLsid), 42);
  EXPECT_TRUE(window_.Timer_WebMsg->Enabled());
}

// The proxy panel as a user fills it reaches the real connection: each
// session start applies the panel's settings of that moment, through real
// proxies whose outgoing addresses the quote server sees.
TEST_F(SessionWorkerTest, EachSessionStartConnectsAsTheProxyPanelThenSays) {
  for (const char* program : {testing::kDantePath, testing::kMicrosocksPath}) {
    ASSERT_EQ(::access(program, X_OK), 0) << program << " is missing" << testing::kSocksInstallHint;
  }
  testing::TempDir proxies;
  const testing::DanteServer dante(proxies.path(), "127.0.0.1", "127.0.0.62");
  ASSERT_TRUE(dante.running()) << "dante did not start:\n" << dante.Log();
  const testing::MicrosocksServer microsocks(proxies.path(), "127.0.0.63", "proxy-user",
                                             "proxy-pass-5", "127.0.0.64");
  ASSERT_TRUE(microsocks.running()) << "microsocks did not start:\n" << microsocks.Log();

  struct Panel {
    int kind;  // the ComboBox_Net choice
    const testing::DanteServer* dante;
    bool login;
    std::string seen_from;  // the client address the quote server sees
  };
  const std::vector<Panel> sessions = {
      {3, &dante, false, "127.0.0.62"},  // Socks5 through dante
      {0, &dante, false, "127.0.0.1"},   // no proxy, though the boxes are filled
      {1, &dante, false, "127.0.0.62"},  // Socks4 through dante
      {3, nullptr, true, "127.0.0.64"},  // Socks5 with its login, through microsocks
      {0, nullptr, true, "127.0.0.1"},   // no proxy, with the login box checked
  };
  bool running = false;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const Panel& panel = sessions[i];
    // Changed while the previous session runs: it goes on where it is.
    window_.ComboBox_NetChange(panel.kind);
    window_.LbEdit_IPChange(panel.dante ? dante.host() : microsocks.host());
    window_.LbEdit_PortChange(std::to_string(panel.dante ? dante.port() : microsocks.port()));
    window_.CheckBox_ChkPswClick(panel.login);
    window_.LbEdit_UserIDChange("proxy-user");
    window_.LbEdit_UserPswChange("proxy-pass-5");
    if (running) {
      const std::size_t seen = server_.Requests().size();
      ASSERT_TRUE(WaitForRequests(seen + 1));
      EXPECT_EQ(server_.ClientAddresses().size(), i) << "a panel change reconnected";
      Finish();
    }
    Start();
    running = true;
    const std::size_t before = server_.Requests().size();
    ASSERT_TRUE(WaitForRequests(before + 2)) << "session " << i << ": " << window_.panels[2] << "\n"
                                             << dante.Log() << microsocks.Log();
    const std::vector<std::string> clients = server_.ClientAddresses();
    ASSERT_EQ(clients.size(), i + 1);
    EXPECT_EQ(clients.back(), panel.seen_from) << "session " << i;
  }
  Finish();
}

}  // namespace
}  // namespace tovik
