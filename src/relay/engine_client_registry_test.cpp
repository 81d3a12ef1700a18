#include "relay/engine_client_registry.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>

#include "platform/manual_ui_loop.h"
#include "relay/forwarder.h"
#include "settings/settings_catalogue.h"
#include "support/raw_window.h"
#include "support/state_relay_hooks.h"
#include "support/temp_dir.h"
#include "wire/market_blocks.h"
#include "wire/session_header.h"

namespace tovik::relay {
namespace {

using platform::WindowHandle;

// An engine library's window: records what the main window sends it.
class FakeClient {
 public:
  explicit FakeClient(platform::WindowBus& bus) : bus_(bus) {
    window_ = bus.CreateWindow("", [this](const platform::WindowMessage& m) {
      std::lock_guard lock(mutex_);
      codes_.push_back(m.wparam);
      lparams_.push_back(m.lparam);
      if (m.wparam == wire::kToClientBlock) {
        frames_.emplace_back(m.data.begin(), m.data.end());
        data_types_.push_back(m.dw_data);
      }
      return 0;
    });
  }
  ~FakeClient() { bus_.DestroyWindow(window_); }
  WindowHandle window() const { return window_; }
  std::vector<std::uint32_t> codes() const {
    std::lock_guard lock(mutex_);
    return codes_;
  }
  std::vector<std::vector<std::uint8_t>> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // The lParam of every message, beside codes().
  std::vector<std::uint32_t> lparams() const {
    std::lock_guard lock(mutex_);
    return lparams_;
  }

 private:
  platform::WindowBus& bus_;
  WindowHandle window_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> codes_;
  std::vector<std::uint32_t> lparams_;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::vector<std::uint32_t> data_types_;
};

// The program's side, its facts kept in a SharedState.
class RecordingHooks : public testing::StateRelayHooks {
 public:
  using StateRelayHooks::StateRelayHooks;
  void RestartSession() override { ++restarts; }
  void Disconnect() override { ++disconnects; }
  void MainClose() override { ++closes; }
  void StartYmUpkeep() override { ++ym_upkeeps; }
  bool YmUpkeepRunning() override { return ym_upkeep_running; }
  void KillProcesses(std::string_view name) override { killed.emplace_back(name); }
  void StartVersionErrorTimer() override { ++version_errors; }
  int restarts = 0, disconnects = 0, closes = 0, ym_upkeeps = 0, version_errors = 0;
  bool ym_upkeep_running = false;
  std::vector<std::string> killed;
};

class RecordingWindow : public RelayWindow {
 public:
  void ShowMainWindow() override { visible = true; }
  void HideMainWindow() override { visible = false; }
  bool AutoFsxChecked() override { return fsx; }
  bool AutoFBChecked() override { return fb; }
  bool visible = true;
  bool fsx = true, fb = true;
};

wire::EngineClientSlot Record(WindowHandle window, std::int32_t kind = 0,
                              std::string exe = "Zentaq.exe", std::int32_t version = 278) {
  wire::EngineClientSlot r;
  r.SetSlotIndex(77);  // overwritten by the registry
  r.SetInterfaceVersion(version);
  r.SetClientWnd(window);
  r.SetPackageKind(kind);
  r.SetHostExeName(exe);
  return r;
}

// Everything one case needs; a table case can make a fresh one.
struct Harness {
  Harness() { state_.SetCurrentPackageName("tovik"); }

  void Register(const FakeClient& c, std::int32_t kind = 0, std::string exe = "Zentaq.exe",
                std::int32_t version = 278) {
    registry_.Register(Record(c.window(), kind, std::move(exe), version).bytes);
  }
  std::unique_ptr<FakeClient> NewClient() { return std::make_unique<FakeClient>(client_bus_); }
  // The one-second sweep, n times.
  void Seconds(int n) { loop_.AdvanceBy(static_cast<std::uint64_t>(n) * 1000); }

  testing::TempDir home_;
  testing::TempDir runtime_;
  platform::ManualUiLoop loop_;
  platform::WindowBus bus_{runtime_.path(), [](const std::function<void()>& f) { f(); }};
  // The clients' handlers run on the receiving threads (as the SDK's do).
  platform::WindowBus client_bus_{runtime_.path(), platform::Dispatcher{}};
  session::SharedState state_;
  settings::SettingsStore settings_{home_.path()};
  RecordingWindow window_;
  RecordingHooks hooks_{state_};
  EngineClientRegistry registry_{RegistryDeps{
      loop_, bus_, settings_, window_, hooks_, {"/opt/tovik", "/opt/tovik/tovik", 42}}};
};

class RegistryTest : public ::testing::Test, public Harness {};

TEST_F(RegistryTest, NewClientTakesTheLowestSlotAndIsTold) {
  auto a = NewClient();
  state_.shutting_down = true;
  Register(*a);
  EXPECT_EQ(registry_.Slot(0).ClientWnd(), a->window());
  EXPECT_EQ(registry_.Slot(0).SlotIndex(), 0);
  EXPECT_EQ(registry_.Slot(0).TimeToLive(), 180);
  EXPECT_EQ(registry_.RegisteredCount(), 1);
  EXPECT_EQ(registry_.LiveClient(0), a->window());
  EXPECT_EQ(a->codes(), std::vector<std::uint32_t>{1000});
  EXPECT_EQ(state_.CurrentPackageName(), "Zentaq");
  EXPECT_FALSE(state_.shutting_down);
  EXPECT_EQ(registry_.ClientListHint(), "软件列表\r\nZentaq.exe");
  EXPECT_EQ(hooks_.restarts, 0);
}

// While a program update installs, the host program of every live client
// is asked to close; a client without a host window, or one that left, is
// not.
TEST_F(RegistryTest, HostsOfLiveClientsAreAskedToClose) {
  std::mutex mutex;
  std::vector<std::uint32_t> host_messages;
  const WindowHandle host = client_bus_.CreateWindow("", [&](const platform::WindowMessage& m) {
    std::lock_guard lock(mutex);
    host_messages.push_back(m.message);
    return 0;
  });
  auto with_host = NewClient();
  auto without_host = NewClient();
  auto gone = NewClient();
  wire::EngineClientSlot record = Record(with_host->window());
  record.SetHostWnd(host);
  registry_.Register(record.bytes);
  Register(*without_host);
  wire::EngineClientSlot gone_record = Record(gone->window());
  gone_record.SetHostWnd(host);
  registry_.Register(gone_record.bytes);
  registry_.TovikDLLUnReg(gone->window());

  registry_.AskHostsToClose();
  // A marker posted after them over the same connection: once it is in,
  // every message the registry posted to the host is in before it.
  constexpr std::uint32_t kMarker = 0x0400;
  platform::WindowMessage marker;
  marker.message = kMarker;
  ASSERT_TRUE(bus_.PostMessage(host, marker));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex);
      if (!host_messages.empty() && host_messages.back() == kMarker) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(host_messages, (std::vector<std::uint32_t>{platform::WM_CLOSE, kMarker}));
  client_bus_.DestroyWindow(host);
}

TEST_F(RegistryTest, RepeatedRegistrationKeepsItsSlotWithoutASecondWelcome) {
  auto a = NewClient();
  Register(*a, 0, "First.exe");
  Seconds(5);
  Register(*a, 9, "Second.exe", 277);  // no version check on a repeat
  EXPECT_EQ(registry_.Slot(0).PackageKind(), 9);
  EXPECT_EQ(registry_.Slot(0).HostExeName(), "Second.exe");
  EXPECT_EQ(registry_.Slot(0).TimeToLive(), 180);
  EXPECT_EQ(a->codes(), std::vector<std::uint32_t>{1000});
  EXPECT_EQ(hooks_.version_errors, 0);
  EXPECT_EQ(registry_.RegisteredCount(), 1);
}

TEST_F(RegistryTest, SixthClientIsRefusedAndAFreedSlotIsReused) {
  std::vector<std::unique_ptr<FakeClient>> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(NewClient());
  for (int i = 0; i < 6; ++i) Register(*clients[static_cast<std::size_t>(i)]);
  EXPECT_EQ(registry_.RegisteredCount(), 5);
  EXPECT_TRUE(clients[5]->codes().empty());
  EXPECT_EQ(registry_.HandleMessage(
                {wire::WM_ENGINECLIENT, wire::kClientLeave, clients[0]->window(), 0, {}}),
            0);
  EXPECT_EQ(registry_.LiveClient(0), 0u);
  EXPECT_EQ(registry_.Slot(0).ClientWnd(), 0u);
  Register(*clients[5]);
  EXPECT_EQ(registry_.Slot(0).ClientWnd(), clients[5]->window());
  EXPECT_EQ(clients[5]->codes(), std::vector<std::uint32_t>{1000});
}

TEST_F(RegistryTest, SecondClientRestartsTheSessionOnEveryRegistration) {
  hooks_.session_running = true;
  auto a = NewClient(), b = NewClient();
  Register(*a);
  loop_.RunPending();
  EXPECT_EQ(hooks_.restarts, 0);
  Register(*b);
  // The restart is posted: the registration is answered first.
  EXPECT_EQ(hooks_.restarts, 0);
  EXPECT_EQ(b->codes(), std::vector<std::uint32_t>{1000});
  loop_.RunPending();
  EXPECT_EQ(hooks_.restarts, 1);
  EXPECT_TRUE(hooks_.status_texts_held);
  Register(*a);  // a repeat while both are registered
  loop_.RunPending();
  EXPECT_EQ(hooks_.restarts, 2);
}

TEST_F(RegistryTest, OnlyARestartOfARunningSessionFreezesTheStatusTexts) {
  auto a = NewClient(), b = NewClient();
  Register(*a);
  Register(*b);  // no session runs: nothing to restart
  loop_.RunPending();
  EXPECT_FALSE(hooks_.status_texts_held);
  EXPECT_EQ(hooks_.restarts, 0);
  hooks_.session_running = true;
  Register(*b);
  loop_.RunPending();
  EXPECT_TRUE(hooks_.status_texts_held);
  EXPECT_EQ(hooks_.restarts, 1);
}

TEST_F(RegistryTest, WindowHandleZeroIsNeverAClient) {
  // A registration naming no window takes no slot and gets no reply.
  registry_.Register(Record(0).bytes);
  EXPECT_EQ(registry_.RegisteredCount(), 0);
  EXPECT_EQ(registry_.Slot(0).TimeToLive(), 0);
  // A keep-alive from handle 0 revives no free slot (their ClientWnd is 0)
  // and keeps nothing alive.
  Seconds(5);
  const std::int32_t countdown = registry_.HostCountdown();
  registry_.HandleMessage({wire::WM_ENGINECLIENT, wire::kClientKeepAlive, 0, 0, {}});
  EXPECT_EQ(registry_.LiveClient(0), 0u);
  EXPECT_EQ(registry_.Slot(0).TimeToLive(), 0);
  EXPECT_EQ(registry_.HostCountdown(), countdown);
  Seconds(1);
  EXPECT_EQ(registry_.RegisteredCount(), 0);
  // A real client keeps its slot; a vacated slot (ClientWnd 0) stays free.
  auto a = NewClient(), b = NewClient();
  Register(*a);
  Register(*b);
  registry_.TovikDLLUnReg(a->window());
  registry_.HandleMessage({wire::WM_ENGINECLIENT, wire::kClientKeepAlive, 0, 0, {}});
  EXPECT_EQ(registry_.LiveClient(0), 0u);
  EXPECT_EQ(registry_.RegisteredCount(), 1);
  // Nothing holds the program open: the countdown runs out after the last leave.
  registry_.TovikDLLUnReg(b->window());
  Seconds(3);
  EXPECT_GT(hooks_.closes, 0);
}

TEST_F(RegistryTest, WrongVersionIsWelcomedThenRejected) {
  auto a = NewClient();
  Register(*a, 0, "Old.exe", 277);
  EXPECT_EQ(a->codes(), (std::vector<std::uint32_t>{1000, 886}));
  EXPECT_EQ(hooks_.disconnects, 1);
  EXPECT_EQ(hooks_.version_errors, 1);
  EXPECT_FALSE(registry_.TimeWhile().Enabled());
}

TEST_F(RegistryTest, PackageKindEffects) {
  auto zentaq = NewClient(), ym = NewClient();
  Register(*zentaq, 3);
  EXPECT_EQ(hooks_.killed, std::vector<std::string>{"hypzentaq.exe"});
  wire::EngineClientSlot r = Record(ym->window(), 7, "Ym.exe");
  r.SetPackageFolder("D:\\Ym");
  registry_.Register(r.bytes);
  // A Windows-style folder lies under the home's drives folder.
  EXPECT_EQ(state_.YmPackageFolder(), "/opt/tovik/drives/d/Ym");
  EXPECT_EQ(settings_.ReadSettingString(settings::kYmStock), "/opt/tovik/drives/d/Ym");
  registry_.TovikDLLUnReg(ym->window());
  EXPECT_EQ(hooks_.ym_upkeeps, 1);
}

TEST_F(RegistryTest, AYmPackageFolderFollowsTheFolderRule) {
  struct Case {
    std::string text;
    std::string kept;  // "" refused
  } cases[] = {
      {"D:\\Ym\\Pkg", "/opt/tovik/drives/d/Ym/Pkg"},
      {"\\Ym", "/opt/tovik/drives/c/Ym"},
      {"/srv/ym", "/srv/ym"},
      {"D:\\Ym\\..\\..\\..\\etc", ""},
      {"\\\\server\\share\\Ym", ""},
      {"\\\\?\\C:\\Ym", ""},
      {"C:Ym", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Harness fresh;
    auto ym = fresh.NewClient();
    wire::EngineClientSlot r = Record(ym->window(), 7, "Ym.exe");
    r.SetPackageFolder(c.text);
    fresh.registry_.Register(r.bytes);
    EXPECT_EQ(fresh.state_.YmPackageFolder(), c.kept);
    EXPECT_EQ(fresh.settings_.ReadSettingString(settings::kYmStock), c.kept);
  }
}

TEST_F(RegistryTest, ShortRecordsAreDropped) {
  auto a = NewClient();
  const auto r = Record(a->window());
  registry_.Register(wire::Bytes(r.bytes.data(), 974));
  EXPECT_EQ(registry_.RegisteredCount(), 0);
  EXPECT_TRUE(a->codes().empty());
}

TEST_F(RegistryTest, SilentClientTimesOutAfter180Seconds) {
  state_.test_mode = true;  // keeps the program alive meanwhile
  auto a = NewClient();
  Register(*a);
  Seconds(179);
  EXPECT_EQ(registry_.LiveClient(0), a->window());
  EXPECT_EQ(registry_.Slot(0).TimeToLive(), 1);
  Seconds(1);
  EXPECT_EQ(registry_.LiveClient(0), 0u);
  EXPECT_EQ(registry_.RegisteredCount(), 0);
  // A time-out gets none of the leave handling.
  EXPECT_EQ(hooks_.disconnects, 0);
  EXPECT_TRUE(window_.visible);
}

TEST_F(RegistryTest, KeepAliveRefreshesTheSlotAndTheCountdown) {
  auto a = NewClient();
  Register(*a);
  Seconds(100);  // the countdown ran out long ago; MainClose was asked every second
  EXPECT_GT(hooks_.closes, 0);
  hooks_.closes = 0;
  registry_.HandleMessage({wire::WM_ENGINECLIENT, wire::kClientKeepAlive, a->window(), 0, {}});
  EXPECT_EQ(registry_.HostCountdown(), 180);
  EXPECT_EQ(registry_.Slot(0).TimeToLive(), 180);
  // An unknown window still resets the countdown.
  Seconds(10);
  registry_.HandleMessage({wire::WM_ENGINECLIENT, wire::kClientKeepAlive, 12345, 0, {}});
  EXPECT_EQ(registry_.HostCountdown(), 180);
  EXPECT_EQ(hooks_.closes, 0);
}

TEST_F(RegistryTest, CountdownTable) {
  struct Case {
    const char* name;
    std::function<void(Harness&, FakeClient&)> setup;
    int closes_after;  // seconds until the first MainClose; 0: none within 400 s
  } cases[] = {
      {"nobody registers: 20 s", [](Harness&, FakeClient&) {}, 21},
      {"keep-alive: 180 s",
       [](Harness& t, FakeClient& c) {
         t.registry_.HandleMessage(
             {wire::WM_ENGINECLIENT, wire::kClientKeepAlive, c.window(), 0, {}});
       },
       181},
      {"last leave: 2 s",
       [](Harness& t, FakeClient& c) {
         t.Register(c);
         t.registry_.TovikDLLUnReg(c.window());
       },
       3},
      {"last leave with upkeep: 6 s",
       [](Harness& t, FakeClient& c) {
         t.hooks_.ym_upkeep_running = true;
         t.Register(c);
         t.registry_.TovikDLLUnReg(c.window());
       },
       7},
      {"test mode: never", [](Harness& t, FakeClient&) { t.state_.test_mode = true; }, 0},
      {"test mode ends with the last leave",
       [](Harness& t, FakeClient& c) {
         t.state_.test_mode = true;
         t.Register(c);
         t.registry_.TovikDLLUnReg(c.window());
       },
       3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness fresh;
    auto client = fresh.NewClient();
    c.setup(fresh, *client);
    int seconds = 0;
    while (fresh.hooks_.closes == 0 && seconds < 400) {
      fresh.Seconds(1);
      ++seconds;
    }
    EXPECT_EQ(fresh.hooks_.closes == 0 ? 0 : seconds, c.closes_after);
  }
}

TEST_F(RegistryTest, LastLeaveDisconnectsAndHides) {
  auto a = NewClient(), b = NewClient();
  Register(*a);
  Register(*b);
  registry_.TovikDLLUnReg(a->window());
  EXPECT_EQ(hooks_.disconnects, 0);
  EXPECT_TRUE(window_.visible);
  registry_.TovikDLLUnReg(b->window());
  EXPECT_EQ(hooks_.disconnects, 1);
  EXPECT_TRUE(window_.visible);  // a moment for the session's end first
  loop_.AdvanceBy(100);
  EXPECT_FALSE(window_.visible);
  EXPECT_EQ(registry_.HostCountdown(), 2);
}

TEST_F(RegistryTest, ProgramValuesAreWrittenEveryTenthSecond) {
  state_.test_mode = true;
  Seconds(10);
  EXPECT_EQ(settings_.ReadSettingString(settings::kInstallPath), "/opt/tovik");
  EXPECT_EQ(settings_.ReadSettingString(settings::kTovikStock), "/opt/tovik/tovik");
  EXPECT_EQ(settings_.ReadSettingInteger(settings::kHndl), 42);
}

TEST_F(RegistryTest, DataRequestTable) {
  struct Case {
    std::uint8_t flag;
    std::string market, code;
    std::int32_t kind;
    bool fsx, fb;
    std::optional<std::uint8_t> sent;
  } cases[] = {
      {1, "SH", "600100", 1, true, true, wire::kKindTodayMinutes},
      {1, "SZ", "000001", 5, false, false, wire::kKindTicks},
      {1, "SH", "600100", 101, true, true, wire::kKindTicks},
      {1, "SH", "600100", 101, true, false, wire::kKindTodayMinutes},
      {1, "SH", "600100", 101, false, true, wire::kKindTicks},
      {1, "SH", "600100", 101, false, false, std::nullopt},
      {1, "sh", "600100", 1, true, true, std::nullopt},
      {0, "SH", "600100", 1, true, true, std::nullopt},
      {1, "SH", "600100", 7, true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.market + " " + std::to_string(c.kind));
    state_.TakeOneStock();
    window_.fsx = c.fsx;
    window_.fb = c.fb;
    wire::EngineClientSlot r;
    r.SetRequestFlag(c.flag);
    r.SetRequestMarket(c.market);
    r.SetRequestCode(c.code);
    r.SetRequestKind(c.kind);
    registry_.HandleMessage({platform::WM_COPYDATA, 0, 0, wire::kDataRequestDwData, r.bytes});
    const auto taken = state_.TakeOneStock();
    ASSERT_EQ(taken.has_value(), c.sent.has_value());
    if (taken) {
      EXPECT_EQ(taken->code, c.market + c.code);
      EXPECT_EQ(taken->kind, *c.sent);
    }
  }
}

TEST_F(RegistryTest, ForwardingSendsOneFrameToEveryLiveSlotInOrder) {
  auto a = NewClient(), b = NewClient(), c = NewClient();
  Register(*a);
  Register(*b);
  Register(*c);
  registry_.TovikDLLUnReg(b->window());  // slots 0 and 2 stay live
  Forwarder forwarder(bus_, registry_, state_.shutting_down);

  std::vector<wire::QuoteRecord> quotes(2);
  quotes[0].code = "600100";
  quotes[1].code = "000001";
  std::vector<std::uint8_t> block = wire::BuildReportBlock(quotes);
  block.resize(block.size() + 17, 0xEE);  // bytes beyond the records are not sent
  EXPECT_EQ(forwarder.RelayBlock(block, wire::RCV_REPORT, 0x01020304), 2);

  std::vector<std::uint8_t> expected(4 + 4 + 2 * 110);
  wire::PutU32(expected, 0, 0x01020304);  // the sequence, little-endian
  std::copy(block.begin(), block.begin() + 4 + 2 * 110, expected.begin() + 4);
  ASSERT_EQ(a->frames().size(), 1u);
  EXPECT_EQ(a->frames()[0].size(), 228u);
  EXPECT_EQ(a->frames()[0], expected);
  EXPECT_EQ(c->frames(), a->frames());
  EXPECT_TRUE(b->frames().empty());

  // Not market data, or counts beyond the bytes: nothing is sent.
  EXPECT_EQ(forwarder.RelayBlock(block, 0x12345678, 1), 0);
  EXPECT_EQ(forwarder.RelayBlock(wire::Bytes(block.data(), 100), wire::RCV_REPORT, 1), 0);
  EXPECT_EQ(a->frames().size(), 1u);
}

TEST_F(RegistryTest, BlocksFramedForSendingAreNumberedAndTheWelcomeNamesTheSession) {
  auto a = NewClient();
  Register(*a);
  ASSERT_NE(registry_.RelaySession(), 0u);
  EXPECT_EQ(a->lparams(), std::vector<std::uint32_t>{registry_.RelaySession()});
  Forwarder forwarder(bus_, registry_, state_.shutting_down);
  std::vector<wire::QuoteRecord> quotes(1);
  quotes[0].code = "600100";
  const std::vector<std::uint8_t> block = wire::BuildReportBlock(quotes);
  forwarder.RelayBlock(block, wire::RCV_REPORT, 77);
  forwarder.RelayBlock(block, 0x12345678, 78);  // not framed: not numbered
  forwarder.RelayBlock(block, wire::RCV_REPORT, 79);
  // A client that registers mid-stream gets the next number; the frame
  // bytes still begin with the reply's own sequence.
  auto b = NewClient();
  Register(*b);
  forwarder.RelayBlock(block, wire::RCV_REPORT, 80);
  const std::uint32_t session = registry_.RelaySession();
  EXPECT_EQ(a->lparams(), (std::vector<std::uint32_t>{session, 1, 2, 3}));
  EXPECT_EQ(b->lparams(), (std::vector<std::uint32_t>{session, 3}));
  EXPECT_EQ(wire::GetU32(b->frames()[0], 0), 80u);
  EXPECT_EQ(forwarder.LastRelaySequence(), 3u);

  // Every start of the program has its own session; a given one is kept.
  Harness another;
  EXPECT_NE(another.registry_.RelaySession(), session);
  EngineClientRegistry given{RegistryDeps{another.loop_,
                                          another.bus_,
                                          another.settings_,
                                          another.window_,
                                          another.hooks_,
                                          {"/opt/tovik", "/opt/tovik/tovik", 43, 0xC0FFEE}}};
  EXPECT_EQ(given.RelaySession(), 0xC0FFEEu);
}

// A client window seen at the byte level: an endpoint of its own whose
// thread answers every send frame and records the `from` field of each.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& runtime)
      : endpoint_(runtime, 0x7A110000),
        listen_fd_(endpoint_.listen_fd()),
        handle_(endpoint_.handle()),
        thread_([this] { Serve(); }) {}
  ~RawClient() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    stopping_ = true;
    {
      std::lock_guard lock(mutex_);
      if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
    }
    thread_.join();
  }
  WindowHandle window() const { return handle_; }
  // wparam and `from` of every send, in order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> Seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  static std::uint32_t U32(const std::uint8_t* at) {
    return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
  }
  static bool ReadAll(int fd, std::uint8_t* into, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::recv(fd, into, size, 0);
      if (n <= 0) return false;
      into += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  void Serve() {
    while (!stopping_) {
      pollfd entry{listen_fd_, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mutex_);
        connection_ = fd;
        if (stopping_) ::shutdown(fd, SHUT_RDWR);
      }
      for (;;) {
        std::array<std::uint8_t, 32> header{};
        if (!ReadAll(fd, header.data(), header.size())) break;
        const std::uint8_t flags = header[5];
        const std::uint32_t cb_data = U32(&header[28]);
        // Data on the socket, or the shared frame's offset; a region's
        // data is not read.
        std::vector<std::uint8_t> rest(flags == 0 ? cb_data : flags == 2 ? 4 : 0);
        if (!ReadAll(fd, rest.data(), rest.size())) break;
        {
          std::lock_guard lock(mutex_);
          seen_.emplace_back(U32(&header[16]), U32(&header[8]));
        }
        if (header[4] != 1) continue;
        std::array<std::uint8_t, 32> reply = header;
        reply[4] = 3;
        reply[5] = 0;
        for (std::size_t i = 0; i < 4; ++i)
          reply[8 + i] = static_cast<std::uint8_t>(handle_ >> (8 * i));
        std::memset(&reply[24], 0, 8);
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != 32) break;
      }
      {
        std::lock_guard lock(mutex_);
        connection_ = -1;
      }
      ::close(fd);
    }
  }

  tovik::testing::RawWindowEndpoint endpoint_;
  const int listen_fd_;
  const WindowHandle handle_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  int connection_ = -1;  // guarded by mutex_
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen_;
  std::thread thread_;
};

TEST_F(RegistryTest, TheProgramsMessagesNameTheMainWindowAsTheirSender) {
  RawClient client(runtime_.path());
  ASSERT_NE(client.window(), 0u);
  registry_.Register(Record(client.window(), 0, "Raw.exe", 277).bytes);  // 1000, then 886
  Forwarder forwarder(bus_, registry_, state_.shutting_down);
  std::vector<wire::QuoteRecord> quotes(1);
  quotes[0].code = "600100";
  EXPECT_EQ(forwarder.RelayBlock(wire::BuildReportBlock(quotes), wire::RCV_REPORT, 1), 1);
  const auto seen = client.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, wire::kToClientRegistered);
  EXPECT_EQ(seen[1].first, wire::kToClientRejected);
  EXPECT_EQ(seen[2].first, wire::kToClientBlock);
  for (const auto& [code, from] : seen) {
    SCOPED_TRACE(code);
    EXPECT_EQ(from, 42u);  // the main window of this harness's identity
  }
}

TEST_F(RegistryTest, AHungClientCostsTheOthersOneTimeOutNotOnePerBlock) {
  using namespace std::chrono_literals;
  constexpr auto kTimeOut = 300ms;
  bus_.SetSendTimeout(kTimeOut);
  // Slot 0: a client whose frame handler hangs while its keep-alives still come.
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::atomic<int> hung_blocks{0};
  std::vector<std::uint32_t> hung_numbers;
  const WindowHandle hung = client_bus_.CreateWindow("", [&](const platform::WindowMessage& m) {
    if (m.wparam == wire::kToClientBlock) {
      ++hung_blocks;
      std::unique_lock lock(mutex);
      hung_numbers.push_back(m.lparam);
      changed.wait_for(lock, 60s, [&] { return released; });
    }
    return 0;
  });
  auto healthy = NewClient();
  registry_.Register(Record(hung).bytes);
  Register(*healthy);
  ASSERT_EQ(registry_.RegisteredCount(), 2);
  Forwarder forwarder(bus_, registry_, state_.shutting_down);
  std::vector<wire::QuoteRecord> quotes(1);
  quotes[0].code = "600100";
  const std::vector<std::uint8_t> block = wire::BuildReportBlock(quotes);

  constexpr int kBlocks = 1000;
  int sent = 0;
  for (; sent < kBlocks; ++sent) {
    // Every hundredth block, the hung client's keep-alive: its next block is tried.
    if (sent % 100 == 50) {
      registry_.HandleMessage({wire::WM_ENGINECLIENT, wire::kClientKeepAlive, hung, 0, {}});
      EXPECT_FALSE(registry_.Slow(0));
    }
    forwarder.RelayBlock(block, wire::RCV_REPORT, static_cast<std::uint32_t>(sent));
    // Counted, not timed: one time-out per block would show here at once.
    if (forwarder.TimedOutSends() > 2) break;
  }
  EXPECT_EQ(sent, kBlocks);
  EXPECT_EQ(healthy->frames().size(), static_cast<std::size_t>(kBlocks));
  EXPECT_LE(forwarder.TimedOutSends(), 2u);
  EXPECT_GE(forwarder.SkippedBlocks(), static_cast<std::uint64_t>(kBlocks - 2));
  EXPECT_TRUE(registry_.Slow(0));
  EXPECT_EQ(hung_blocks.load(), 1);

  // Once it answers again (its late reply has come), blocks reach it again.
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  bus_.SetSendTimeout(5s);
  bool reached = false;
  for (int i = 0; i < 200 && !reached; ++i) {
    registry_.HandleMessage({wire::WM_ENGINECLIENT, wire::kClientKeepAlive, hung, 0, {}});
    reached = forwarder.RelayBlock(block, wire::RCV_REPORT, 0) == 2;
    if (!reached) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(reached);
  client_bus_.DestroyWindow(hung);
  // The skipped client's numbers: the block it hung on, then the one that
  // reached it; every block between is one gap. The healthy one missed none.
  std::vector<std::uint32_t> expected_healthy(forwarder.LastRelaySequence());
  std::iota(expected_healthy.begin(), expected_healthy.end(), 1u);
  std::vector<std::uint32_t> healthy_numbers = healthy->lparams();
  healthy_numbers.erase(healthy_numbers.begin());  // the 1000's session
  EXPECT_EQ(healthy_numbers, expected_healthy);
  std::lock_guard lock(mutex);
  EXPECT_EQ(hung_numbers, (std::vector<std::uint32_t>{1, forwarder.LastRelaySequence()}));
  // The relay's own count of that gap, as the client saw it.
  EXPECT_EQ(forwarder.ClientGaps(), 1u);
  EXPECT_EQ(forwarder.MissedBlocks(), forwarder.LastRelaySequence() - 2);
}

// A client window that takes connections and never answers: an endpoint
// that listens and is never accepted from.
class SilentClient {
 public:
  explicit SilentClient(const std::filesystem::path& runtime) : endpoint_(runtime, 0x5E1E0000) {}
  WindowHandle window() const { return endpoint_.handle(); }

 private:
  tovik::testing::RawWindowEndpoint endpoint_;
};

TEST_F(RegistryTest, ASilentClientCostsTheUiThreadOneTimeOut) {
  using namespace std::chrono_literals;
  // Long enough that the work besides the one time-out stays well under it
  // on a busy machine: a second time-out would double the time.
  constexpr auto kTimeOut = 2s;
  bus_.SetSendTimeout(kTimeOut);
  SilentClient silent(runtime_.path());
  ASSERT_NE(silent.window(), 0u);
  const auto start = std::chrono::steady_clock::now();
  // 1000 (times out), then 886 for the wrong version (fails at once).
  registry_.Register(Record(silent.window(), 0, "Old.exe", 277).bytes);
  EXPECT_EQ(hooks_.version_errors, 1);
  // The Exit command's 886 and the blocks fail at once too.
  registry_.TellClientsExiting();
  Forwarder forwarder(bus_, registry_, state_.shutting_down);
  std::vector<wire::QuoteRecord> quotes(1);
  quotes[0].code = "600100";
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(forwarder.RelayBlock(wire::BuildReportBlock(quotes), wire::RCV_REPORT, 1), 0);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kTimeOut);
  EXPECT_LT(took, 2 * kTimeOut);
  EXPECT_EQ(forwarder.TimedOutSends(), 0u);  // the bus knew it slow already
  EXPECT_TRUE(registry_.Slow(0));
}

}  // namespace
}  // namespace tovik::relay
