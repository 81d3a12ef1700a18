// The whole relay over loopback: the test quote server feeds the session
// worker, the worker hands every block to the forwarder, and engine clients
// on the window-message bus receive the frames. The test thread is the UI
// thread on the manual loop; it runs the main window's messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "platform/manual_ui_loop.h"
#include "platform/window_bus.h"
#include "quote-sim/quote_server.h"
#include "relay/engine_client_registry.h"
#include "relay/forwarder.h"
#include "session/session_worker.h"
#include "settings/settings_catalogue.h"
#include "shell/main_window_model.h"
#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/state_relay_hooks.h"
#include "support/temp_dir.h"
#include "tovik_sdk/engine_client.h"
#include "tovik_sdk/frame_text.h"
#include "wire/engine_client_slot.h"
#include "wire/market_blocks.h"

namespace tovik {
namespace {

using namespace std::chrono_literals;

// The frames one client received, in order.
class FrameLog {
 public:
  void Add(std::uint32_t code, std::span<const std::uint8_t> frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back({code, std::vector<std::uint8_t>(frame.begin(), frame.end())});
  }
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> Frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> frames_;
};

// The gaps and restarts one client reported.
class RelayNumbering {
 public:
  void Into(sdk::EngineClientOptions& options) {
    options.on_gap = [this](std::uint32_t first, std::uint32_t count) {
      std::lock_guard lock(mutex_);
      for (std::uint32_t n = 0; n < count; ++n) missed_.push_back(first + n);
      ++gaps_;
    };
    options.on_restart = [this](std::uint32_t, std::uint32_t) {
      std::lock_guard lock(mutex_);
      ++restarts_;
    };
  }
  // The relay numbers of every block reported missing, in order.
  std::vector<std::uint32_t> Missed() const {
    std::lock_guard lock(mutex_);
    return missed_;
  }
  int Gaps() const {
    std::lock_guard lock(mutex_);
    return gaps_;
  }
  int Restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> missed_;
  int gaps_ = 0;
  int restarts_ = 0;
};

// The relay numbers (1 for the first block sent) of the frames of `sent`
// that are not in `got`, which holds the rest in order.
std::vector<std::uint32_t> MissingNumbers(
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& sent,
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& got) {
  std::vector<std::uint32_t> missing;
  std::size_t next = 0;
  for (std::size_t k = 0; k < sent.size(); ++k) {
    if (next < got.size() && got[next] == sent[k]) {
      ++next;
    } else {
      missing.push_back(static_cast<std::uint32_t>(k + 1));
    }
  }
  EXPECT_EQ(next, got.size()) << "frames not sent, or out of order";
  return missing;
}

// What the program's hooks do for the relay: every block goes to the forwarder,
// and a copy of each frame sent is kept for comparison.
class ForwardingHooks : public session::SessionHooks {
 public:
  explicit ForwardingHooks(relay::Forwarder& forwarder) : forwarder_(forwarder) {}
  void RelayBlock(wire::Bytes block, std::uint32_t data_type, std::uint32_t sequence) override {
    const auto framed = wire::FrameOfBlock(data_type, block);
    if (framed.status == wire::FrameStatus::kOk) {
      std::vector<std::uint8_t> frame(4);
      wire::PutU32(frame, 0, sequence);
      const auto body = wire::FramedBytes(block, framed.frame);
      frame.insert(frame.end(), body.begin(), body.end());
      sent.Add(data_type, frame);
    }
    forwarder_.RelayBlock(block, data_type, sequence);
  }
  void GetHost_Port(int, std::string& h, std::uint16_t& p) override {
    h = host;
    p = port;
  }
  FrameLog sent;
  std::string host;
  std::uint16_t port = 0;

 private:
  relay::Forwarder& forwarder_;
};

class RelayEndToEndTest : public ::testing::Test {
 protected:
  RelayEndToEndTest() {
    settings_.WriteSettingInteger(settings::kHndl, static_cast<std::int32_t>(main_window_));
    server_.Start();
    hooks_.host = server_.address();
    hooks_.port = server_.port();
    window_.ComboBox_IP = {{"测试主站"}, 0};
    window_.LabeledEdit_ID.text = "guest";
    state_.window_wanted = true;
    state_.test_mode = true;
  }
  ~RelayEndToEndTest() override {
    if (worker_thread_.joinable()) StopWorker();
    // Clients leave through the main window's handler, which runs here.
    std::atomic<bool> gone{false};
    std::thread leaving([&] {
      clients_.clear();
      gone = true;
    });
    loop_.DrainUntil([&] { return gone.load(); }, 20s);
    leaving.join();
    server_.Stop();
  }

  // Registers a client; its registration and the 1000 reply pass through the
  // main window's handler on this (UI) thread.
  sdk::EngineClient& Client(FrameLog& log, const std::string& exe,
                            sdk::EngineClient::FrameHandler also = {},
                            RelayNumbering* numbering = nullptr) {
    sdk::EngineClientOptions options;
    if (numbering != nullptr) numbering->Into(options);
    options.state_dir = home_.path();
    options.runtime_dir = runtime_.path();
    options.host_exe_name = exe;
    auto client = std::make_unique<sdk::EngineClient>(
        options, [&log, also](std::uint32_t code, std::span<const std::uint8_t> frame) {
          log.Add(code, frame);
          if (also) also(code, frame);
        });
    std::atomic<bool> registered{false};
    std::thread registering([&] { registered = client->Register(); });
    loop_.DrainUntil([&] { return registered.load(); }, 10s);
    registering.join();
    EXPECT_TRUE(registered);
    clients_.push_back(std::move(client));
    return *clients_.back();
  }

  // A tovik-tap process registering as `exe`, its standard output in `out`;
  // ended and reaped when the returned object goes, however the test ends.
  std::unique_ptr<testing::ChildProcess> SpawnTap(const std::string& exe,
                                                  const std::filesystem::path& out,
                                                  std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        TOVIK_TAP_PATH, "--state", home_.path().string(), "--runtime", runtime_.path().string(),
        "--exe",        exe};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<testing::ChildProcess>(
        args, testing::ChildProcess::Options{out, home_ / (exe + ".err")});
  }
  // Ends the taps the way a user would (SIGTERM: they leave, then exit),
  // running the main window's messages meanwhile.
  void StopTaps(const std::vector<std::unique_ptr<testing::ChildProcess>>& taps) {
    for (const auto& tap : taps) tap->Signal(SIGTERM);
    RunUntil([&] {
      return std::none_of(taps.begin(), taps.end(), [](const auto& tap) { return tap->Running(); });
    });
    for (const auto& tap : taps) EXPECT_EQ(tap->Wait(0ms), 0) << tap->Describe();
  }

  void StartWorker() {
    worker_done_ = false;
    worker_ = std::make_unique<session::SessionWorker>(session::WorkerDeps{
        loop_, window_, hooks_, state_, settings_, connection_, buffers_, clock_, shell_,
        session::SessionFolders{
            home_.path(), home_ / "data", home_ / "windows", home_ / "windows/system", {}},
        platform::NowLocal, [] { return std::string("127.0.0.1"); },
        [] { return std::uint8_t{1}; }});
    worker_thread_ = std::thread([this] {
      worker_->Run();
      worker_done_ = true;
    });
  }
  void StopWorker() {
    worker_->Stop();
    connection_.Disconnect();
    loop_.DrainUntil([&] { return worker_done_.load(); }, 10s);
    worker_thread_.join();
  }
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    return loop_.DrainUntil(done, limit);
  }

  testing::TempDir home_;
  testing::TempDir runtime_;
  platform::ManualUiLoop loop_;
  // A short header deadline, so that idle connections go quickly.
  platform::WindowBus bus_{runtime_.path(),
                           [this](const std::function<void()>& f) { loop_.Call(f); },
                           platform::WindowBusOptions{.header_deadline = 500ms}};
  // Made before the registry that handles its messages: the registry names
  // it as the sender of its own messages. No message comes before the
  // registry is there, since nobody knows the window yet.
  platform::WindowHandle main_window_ = bus_.CreateWindow(
      "TForm_TovikMain",
      [this](const platform::WindowMessage& m) { return registry_.HandleMessage(m); });
  session::SharedState state_;
  settings::SettingsStore settings_{home_.path()};
  platform::ScriptedDialogs dialogs_;
  platform::VirtualSleepClock clock_;
  platform::RecordingShellAction shell_;
  shell::MainWindowModel window_{loop_, state_, dialogs_, settings_, clock_, shell_};
  testing::StateRelayHooks relay_hooks_{state_};
  relay::EngineClientRegistry registry_{relay::RegistryDeps{
      loop_,
      bus_,
      settings_,
      window_,
      relay_hooks_,
      {home_.path().string(), "tovik", static_cast<std::int32_t>(main_window_)}}};
  relay::Forwarder forwarder_{bus_, registry_, state_.shutting_down};
  ForwardingHooks hooks_{forwarder_};
  session::QuoteConnection connection_;
  session::ReceiveBuffers buffers_;
  quotesim::QuoteServer server_{quotesim::ServerOptions{
      .address = "127.0.0.1", .port = 0, .stamp_ms = 0, .client_address = "127.0.0.1"}};
  std::unique_ptr<session::SessionWorker> worker_;
  std::atomic<bool> worker_done_{false};
  std::thread worker_thread_;
  std::vector<std::unique_ptr<sdk::EngineClient>> clients_;
};

TEST_F(RelayEndToEndTest, EveryBlockReachesEveryClientInOrderByteForByte) {
  FrameLog logs[3];
  Client(logs[0], "PkgA.exe");
  Client(logs[1], "PkgB.exe");
  Client(logs[2], "PkgC.exe");
  EXPECT_EQ(registry_.RegisteredCount(), 3);
  StartWorker();
  constexpr std::size_t kBlocks = 2000;
  ASSERT_TRUE(RunUntil([&] { return hooks_.sent.Size() >= kBlocks; }, 120s));
  StopWorker();
  const auto sent = hooks_.sent.Frames();
  ASSERT_GE(sent.size(), kBlocks);
  std::map<std::uint32_t, int> kinds;
  for (const auto& [code, frame] : sent) ++kinds[code];
  EXPECT_GE(kinds.size(), 2u);  // quotes and at least one other kind of block
  for (const FrameLog& log : logs) {
    EXPECT_EQ(log.Frames(), sent);  // none lost, none reordered, byte for byte
  }
}

TEST_F(RelayEndToEndTest, ThreeTapProcessesSeeEveryFrameInOrder) {
  std::vector<std::unique_ptr<testing::ChildProcess>> taps;
  for (int i = 0; i < 3; ++i) {
    taps.push_back(SpawnTap("Tap" + std::to_string(i) + ".exe",
                            home_ / ("tap" + std::to_string(i) + ".out"), {"--digest"}));
  }
  ASSERT_TRUE(RunUntil([&] { return registry_.RegisteredCount() == 3; }, 30s))
      << taps[0]->Describe() << taps[1]->Describe() << taps[2]->Describe();
  StartWorker();
  ASSERT_TRUE(RunUntil([&] { return hooks_.sent.Size() >= 1000; }, 120s));
  StopWorker();
  StopTaps(taps);
  const auto sent = hooks_.sent.Frames();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::ifstream out(home_ / ("tap" + std::to_string(i) + ".out"));
    std::vector<std::string> digests;
    for (std::string line; std::getline(out, line);) {
      const auto at = line.find("digest=");
      if (at != std::string::npos) digests.push_back(line.substr(at + 7));
    }
    ASSERT_EQ(digests.size(), sent.size());
    for (std::size_t k = 0; k < sent.size(); ++k) {
      ASSERT_EQ(digests[k], sdk::FrameDigestText(sent[k].second)) << "frame " << k;
    }
  }
}

TEST_F(RelayEndToEndTest, KilledClientCostsTheOthersNothingLater) {
  // A tovik-tap process in slot 0, killed mid-stream without leaving.
  const auto tap = SpawnTap("Tap.exe", "/dev/null");
  ASSERT_TRUE(RunUntil([&] { return registry_.RegisteredCount() == 1; }, 30s)) << tap->Describe();

  FrameLog log;
  Client(log, "PkgB.exe");
  StartWorker();
  ASSERT_TRUE(RunUntil([&] { return log.Size() >= 50; }));
  tap->Signal(SIGKILL);
  EXPECT_EQ(tap->Wait(), 128 + SIGKILL);
  const std::size_t before = log.Size();
  ASSERT_TRUE(RunUntil([&] { return log.Size() >= before + 500; }, 20s));
  // The dead client's sends fail at once: no time-out is waited for. (Counted
  // rather than timed, which a loaded machine would make flaky.)
  EXPECT_EQ(forwarder_.TimedOutSends(), 0u);
  StopWorker();
  EXPECT_EQ(log.Frames(), hooks_.sent.Frames());
  EXPECT_NE(registry_.LiveClient(0), 0u);  // the slot stays until the sweep frees it
}

TEST_F(RelayEndToEndTest, AFloodOfIdleConnectionsDoesNotKeepANewTapFromRegistering) {
  // This process keeps as many idle connections to the main window open as
  // a window takes, opening a new one for each that the window closes.
  char name[16];
  std::snprintf(name, sizeof name, "w-%08x", main_window_);
  const std::filesystem::path endpoint = runtime_ / name;
  std::atomic<bool> flooding{true};
  std::atomic<int> opened{0};
  std::thread flood([&] {
    std::vector<int> idle;
    while (flooding) {
      std::erase_if(idle, [](int fd) {
        pollfd entry{fd, POLLIN, 0};
        std::uint8_t byte = 0;
        if (::poll(&entry, 1, 0) <= 0 || ::recv(fd, &byte, 1, MSG_DONTWAIT) > 0) return false;
        ::close(fd);
        return true;
      });
      while (idle.size() < 64) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, endpoint.c_str(), sizeof address.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
          ::close(fd);
          break;
        }
        idle.push_back(fd);
        ++opened;
      }
      std::this_thread::sleep_for(5ms);
    }
    for (const int fd : idle) ::close(fd);
  });
  ASSERT_TRUE(RunUntil([&] { return opened.load() >= 64; }, 10s));

  // A new tap registers and receives frames meanwhile.
  const std::filesystem::path out = home_ / "tap.out";
  std::vector<std::unique_ptr<testing::ChildProcess>> taps;
  taps.push_back(SpawnTap("Tap.exe", out));
  const bool registered = RunUntil([&] { return registry_.RegisteredCount() == 1; }, 30s);
  if (registered) {
    StartWorker();
    RunUntil([&] {
      std::ifstream lines(out);
      return std::count(std::istreambuf_iterator<char>(lines), {}, '\n') >= 20;
    });
    StopWorker();
  }
  const int flood_connections = opened.load();
  flooding = false;
  flood.join();
  StopTaps(taps);
  EXPECT_TRUE(registered) << taps[0]->Describe();
  std::ifstream lines(out);
  EXPECT_GE(std::count(std::istreambuf_iterator<char>(lines), {}, '\n'), 20);
  // The window kept closing the idle connections.
  EXPECT_GT(flood_connections, 64);
}

TEST_F(RelayEndToEndTest, TickRequestFromAClientReachesTheServer) {
  FrameLog log;
  window_.CheckBox_AutoFsx.checked = true;
  window_.CheckBox_AutoFB.checked = true;
  // The page stands on all daily bars: a tick request must not take its amount.
  window_.supplement.RadioGroup_ZLZL.index = wire::kKindDaily;
  window_.supplement.RadioGroup_SJL.index = 2;
  sdk::EngineClient& a = Client(log, "PkgA.exe");
  StartWorker();
  ASSERT_TRUE(RunUntil([&] { return server_.Requests().size() >= 2; }));
  std::thread asking([&] { a.RequestData("SH", "600100", wire::kRequestByOptions); });
  RunUntil([&] { return state_.OneStockPending() || server_.Requests().size() > 50; });
  asking.join();
  ASSERT_TRUE(RunUntil([&] {
    for (const auto& bytes : server_.Requests()) {
      const auto h = wire::ReadSessionHeader(bytes);
      if (h && h->text_arg == "SH600100") return true;
    }
    return false;
  }));
  StopWorker();
  const auto requests = server_.Requests();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto h = wire::ReadSessionHeader(requests[i]);
    ASSERT_TRUE(h);
    if (h->text_arg != "SH600100") continue;
    EXPECT_GE(h->sequence, 4u);
    EXPECT_EQ(h->kind, wire::kKindTicks);
    EXPECT_EQ(h->amount, 0) << "today's ticks";
    EXPECT_EQ(h->req_state, 1);
  }
}

TEST_F(RelayEndToEndTest, AStalledClientReportsExactlyTheBlocksItMissed) {
  bus_.SetSendTimeout(300ms);
  FrameLog healthy_log, stalled_log;
  RelayNumbering healthy_numbers, stalled_numbers;
  // The stalled client's handler stops at its 100th frame until released.
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::atomic<int> stalled_frames{0};
  Client(healthy_log, "PkgA.exe", {}, &healthy_numbers);
  sdk::EngineClient& stalled = Client(
      stalled_log, "PkgB.exe",
      [&](std::uint32_t, std::span<const std::uint8_t>) {
        if (++stalled_frames != 100) return;
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 60s, [&] { return released; });
      },
      &stalled_numbers);
  StartWorker();
  ASSERT_TRUE(RunUntil([&] { return forwarder_.TimedOutSends() >= 1; }));
  ASSERT_TRUE(RunUntil([&] { return forwarder_.SkippedBlocks() >= 200; }));
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  // Its keep-alives (on another thread: the main window's handler runs
  // here) make the relay try it again until a block reaches it.
  const std::size_t before = stalled_log.Size();
  std::atomic<bool> reached{false};
  std::thread keeping_alive([&] {
    while (!reached) {
      stalled.KeepAlive();
      std::this_thread::sleep_for(20ms);
    }
  });
  const bool resumed = RunUntil([&] { return stalled_log.Size() >= before + 50; });
  reached = true;
  RunUntil([] { return true; });
  keeping_alive.join();
  ASSERT_TRUE(resumed);
  StopWorker();

  const auto sent = hooks_.sent.Frames();
  EXPECT_EQ(healthy_log.Frames(), sent);
  EXPECT_EQ(healthy_numbers.Gaps(), 0);
  const std::vector<std::uint32_t> missing = MissingNumbers(sent, stalled_log.Frames());
  EXPECT_GE(missing.size(), 200u);
  EXPECT_EQ(stalled_numbers.Missed(), missing);
  EXPECT_GE(stalled_numbers.Gaps(), 1);
  EXPECT_EQ(stalled_numbers.Restarts(), 0);
  // The relay counted the same gaps on its side.
  EXPECT_EQ(forwarder_.ClientGaps(), static_cast<std::uint64_t>(stalled_numbers.Gaps()));
  EXPECT_EQ(forwarder_.MissedBlocks(), missing.size());
}

TEST_F(RelayEndToEndTest, ADroppedQuoteConnectionIsNoGap) {
  FrameLog logs[2];
  RelayNumbering numbering[2];
  Client(logs[0], "PkgA.exe", {}, &numbering[0]);
  Client(logs[1], "PkgB.exe", {}, &numbering[1]);
  StartWorker();
  ASSERT_TRUE(RunUntil([&] { return hooks_.sent.Size() >= 300; }));
  // The server drops the connection; the session ends and a new one starts.
  server_.CloseConnection();
  ASSERT_TRUE(RunUntil([&] { return worker_done_.load(); }));
  worker_thread_.join();
  const std::size_t before = hooks_.sent.Size();
  StartWorker();
  ASSERT_TRUE(RunUntil([&] { return hooks_.sent.Size() >= before + 300; }));
  StopWorker();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(logs[i].Frames(), hooks_.sent.Frames());
    EXPECT_EQ(numbering[i].Gaps(), 0);
    EXPECT_EQ(numbering[i].Restarts(), 0);
  }
  EXPECT_EQ(forwarder_.LastRelaySequence(), hooks_.sent.Size());
  EXPECT_EQ(forwarder_.ClientGaps(), 0u);
}

}  // namespace
}  // namespace tovik
