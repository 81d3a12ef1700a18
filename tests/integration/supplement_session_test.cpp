// The supplement page on the main-window model with the real session worker
// against the test quote server: what the worker sends while a supplement
// runs, and when a server's "finished" ends it. The worker's clock is
// virtual and shared with the page, so the time between the start and the
// server's report is set exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/manual_ui_loop.h"
#include "quote-sim/quote_server.h"
#include "session/session_worker.h"
#include "shell/main_window_model.h"
#include "support/temp_dir.h"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using quotesim::QuoteServer;
using quotesim::Reply;
using quotesim::ServerOptions;
using wire::SessionHeader;

// A weekday evening: no market-hours question.
const platform::DateTime kNow = platform::EncodeDateTime(2009, 5, 13, 20, 0, 0, 0);

constexpr int kDaily = 2;

// The program's wiring of the worker's stop to the page.
class PageHooks : public session::SessionHooks {
 public:
  explicit PageHooks(shell::MainWindowModel& window) : window_(window) {}
  void GetHost_Port(int, std::string& h, std::uint16_t& p) override {
    h = host;
    p = port;
  }
  void StopSupplement() override { window_.supplement.Label_TZXZClick(); }

  std::string host;
  std::uint16_t port = 0;

 private:
  shell::MainWindowModel& window_;
};

struct EndCase {
  std::uint64_t ms_after_start;  // when the server's "finished" is taken
  bool ends;
};

class SupplementSessionTest : public ::testing::TestWithParam<EndCase> {
 protected:
  SupplementSessionTest() {
    server_.Start();
    hooks_.host = server_.address();
    hooks_.port = server_.port();
    window_.ComboBox_IP = {{"测试主站"}, 0};
    window_.LabeledEdit_ID.text = "guest";
    // No automatic requests: every request that asks for data is the page's.
    window_.CheckBox_Autopwr.checked = false;
    window_.CheckBox_AutoFin.checked = false;
  }
  ~SupplementSessionTest() override {
    if (thread_.joinable()) Finish();
    server_.Stop();
  }

  void Start() {
    worker_ = std::make_unique<session::SessionWorker>(session::WorkerDeps{
        loop_, window_, hooks_, state_, settings_, connection_, buffers_, clock_, shell_,
        session::SessionFolders{
            home_.path(), home_ / "data", home_ / "windows", home_ / "windows/system", {}},
        [] { return kNow; }, [] { return std::string("127.0.0.1"); },
        [] { return std::uint8_t{1}; }});
    thread_ = std::thread([this] {
      worker_->Run();
      done_ = true;
    });
  }
  bool WaitForRequests(std::size_t n) {
    return loop_.DrainUntil([&] { return server_.Requests().size() >= n; }, 10s);
  }
  void Finish() {
    worker_->Stop();
    connection_.Disconnect();
    EXPECT_TRUE(loop_.DrainUntil([&] { return done_.load(); }, 10s));
    thread_.join();
    loop_.RunPending();
  }

  testing::TempDir home_;
  platform::ManualUiLoop loop_;
  session::SharedState state_;
  settings::SettingsStore settings_{home_.path()};
  platform::ScriptedDialogs dialogs_;
  platform::VirtualSleepClock clock_;
  platform::RecordingShellAction shell_;
  shell::MainWindowModel window_{loop_,  state_, dialogs_,           settings_,
                                 clock_, shell_, [] { return kNow; }};
  PageHooks hooks_{window_};
  session::QuoteConnection connection_;
  session::ReceiveBuffers buffers_;
  // Stamp 0: the worker never waits, so its clock stands still between the
  // start and the server's report.
  QuoteServer server_{ServerOptions{
      .address = "127.0.0.1", .port = 0, .stamp_ms = 0, .client_address = "127.0.0.1"}};
  std::unique_ptr<session::SessionWorker> worker_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_P(SupplementSessionTest, ServerFinishedEndsItOnlyAfterMoreThanFourSeconds) {
  const EndCase& c = GetParam();
  supplement::SupplementPanel& page = window_.supplement;
  Start();
  ASSERT_TRUE(WaitForRequests(4));

  // The worker waits for this thread to read the controls, so nothing it
  // sends is built while the page starts.
  page.RadioGroup_ZLZLClick(kDaily);
  page.RadioGroup_SJL.index = 1;
  page.Label_KSXZClick();
  ASSERT_TRUE(window_.supplement.supplement_active);
  const std::size_t at_start = server_.Requests().size();
  clock_.Advance(c.ms_after_start);

  Reply finished = server_.QuoteReply(3);
  finished.header.req_state = 2;
  finished.header.progress_max = 5;
  finished.header.progress_pos = 5;
  server_.Enqueue(finished);
  // The reply goes to one of the next two requests; the one after it shows
  // that the worker has acted on it.
  ASSERT_TRUE(WaitForRequests(at_start + 3));
  loop_.RunPending();

  EXPECT_EQ(!window_.supplement.supplement_active, c.ends);
  EXPECT_EQ(!page.Label_KSXZ.grey && page.Label_KSXZ.visible, c.ends);
  EXPECT_EQ(page.Label_TZXZ.grey && !page.Label_TZXZ.visible, c.ends);
  EXPECT_EQ(page.RadioGroup_ZLZL.enabled, c.ends);

  // Until it ended, the page's kind and amount went out with ReqState 1.
  const auto requests = server_.Requests();
  int asking = 0;
  for (std::size_t i = at_start; i < requests.size(); ++i) {
    const SessionHeader r = *wire::ReadSessionHeader(requests[i]);
    if (r.req_state != 1) continue;
    ++asking;
    EXPECT_EQ(r.kind, kDaily) << i;
    EXPECT_EQ(r.amount, 1) << i;
  }
  EXPECT_GE(asking, 1);
  Finish();
  EXPECT_FALSE(page.Label_KSXZ.grey);  // a session's end stops it in any case
}

INSTANTIATE_TEST_SUITE_P(AroundFourSeconds, SupplementSessionTest,
                         ::testing::Values(EndCase{0, false}, EndCase{4000, false},
                                           EndCase{4001, true}, EndCase{60'000, true}));

}  // namespace
}  // namespace tovik
