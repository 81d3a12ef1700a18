#include "relay/engine_client_registry.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/manual_ui_loop.h"
#include "relay/forwarder.h"
#include "settings/settings_catalogue.h"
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

 private:
  platform::WindowBus& bus_;
  WindowHandle window_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> codes_;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::vector<std::uint32_t> data_types_;
};

class RecordingHooks : public RelayHooks {
 public:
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
  platform::WindowBus client_bus_{runtime_.path(), [](const std::function<void()>& f) { f(); }};
  session::SharedState state_;
  settings::SettingsStore settings_{home_.path()};
  RecordingWindow window_;
  RecordingHooks hooks_;
  EngineClientRegistry registry_{
      RegistryDeps{loop_, bus_, state_, settings_, window_, hooks_, {"/opt/tovik", "/opt/tovik/tovik", 42}}};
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
  EXPECT_EQ(registry_.HandleMessage({wire::WM_ENGINECLIENT, wire::kClientLeave, clients[0]->window(), 0, {}}), 0);
  EXPECT_EQ(registry_.LiveClient(0), 0u);
  EXPECT_EQ(registry_.Slot(0).ClientWnd(), 0u);
  Register(*clients[5]);
  EXPECT_EQ(registry_.Slot(0).ClientWnd(), clients[5]->window());
  EXPECT_EQ(clients[5]->codes(), std::vector<std::uint32_t>{1000});
}

TEST_F(RegistryTest, SecondClientRestartsTheSessionOnEveryRegistration) {
  auto a = NewClient(), b = NewClient();
  Register(*a);
  EXPECT_EQ(hooks_.restarts, 0);
  Register(*b);
  EXPECT_EQ(hooks_.restarts, 1);
  EXPECT_TRUE(state_.suppress_status_text);
  Register(*a);  // a repeat while both are registered
  EXPECT_EQ(hooks_.restarts, 2);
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
  EXPECT_EQ(state_.YmPackageFolder(), "D:\\Ym");
  EXPECT_EQ(settings_.ReadSettingString(settings::kYmStock), "D:\\Ym");
  registry_.TovikDLLUnReg(ym->window());
  EXPECT_EQ(hooks_.ym_upkeeps, 1);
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
         t.registry_.HandleMessage({wire::WM_ENGINECLIENT, wire::kClientKeepAlive, c.window(), 0, {}});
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
  Forwarder forwarder(bus_, registry_, state_);

  std::vector<wire::QuoteRecord> quotes(2);
  quotes[0].code = "600100";
  quotes[1].code = "000001";
  std::vector<std::uint8_t> block = wire::BuildReportBlock(quotes);
  block.resize(block.size() + 17, 0xEE);  // bytes beyond the records are not sent
  EXPECT_EQ(forwarder.SendData2TovikDLL(block, wire::RCV_REPORT, 0x01020304), 2);

  std::vector<std::uint8_t> expected = {0x04, 0x03, 0x02, 0x01};
  expected.insert(expected.end(), block.begin(), block.begin() + 4 + 2 * 110);
  ASSERT_EQ(a->frames().size(), 1u);
  EXPECT_EQ(a->frames()[0].size(), 228u);
  EXPECT_EQ(a->frames()[0], expected);
  EXPECT_EQ(c->frames(), a->frames());
  EXPECT_TRUE(b->frames().empty());

  // Not market data, or counts beyond the bytes: nothing is sent.
  EXPECT_EQ(forwarder.SendData2TovikDLL(block, 0x12345678, 1), 0);
  EXPECT_EQ(forwarder.SendData2TovikDLL(wire::Bytes(block.data(), 100), wire::RCV_REPORT, 1), 0);
  EXPECT_EQ(a->frames().size(), 1u);
}

}  // namespace
}  // namespace tovik::relay
