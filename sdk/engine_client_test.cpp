#include "tovik_sdk/engine_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "fake_main_window.h"
#include "platform/registry_store.h"
#include "support/temp_dir.h"
#include "test_frames.h"

namespace tovik::sdk {
namespace {

using fakes::ClientMessage;
using fakes::CopyData;
using fakes::FakeMainWindow;
using fakes::ReceivedMessage;
using test_frames::ByteVector;

// Frames as the client's handler got them, copied during the call.
class FrameLog {
 public:
  EngineClient::FrameHandler Handler() {
    return [this](std::uint32_t type, std::span<const std::uint8_t> frame) {
      std::lock_guard lock(mutex_);
      frames_.push_back({type, ByteVector(frame.begin(), frame.end())});
    };
  }
  std::vector<std::pair<std::uint32_t, ByteVector>> Frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, ByteVector>> frames_;
};

class EngineClientTest : public ::testing::Test {
 protected:
  EngineClientOptions Options() const {
    EngineClientOptions options;
    options.state_dir = home_.path();
    options.runtime_dir = runtime_.path() / "bus";
    return options;
  }
  std::unique_ptr<EngineClient> Client(EngineClientOptions options) {
    return std::make_unique<EngineClient>(std::move(options), log_.Handler());
  }
  std::unique_ptr<EngineClient> Client() { return Client(Options()); }

  tovik::testing::TempDir home_;
  tovik::testing::TempDir runtime_;
  FakeMainWindow main_{home_.path(), runtime_.path() / "bus"};
  FrameLog log_;
};

TEST_F(EngineClientTest, RegistersWithItsRecordThenKeepsItselfAlive) {
  auto options = Options();
  options.package_kind = 5;
  options.host_exe_name = "foxtrader.exe";
  auto client = Client(options);
  ASSERT_TRUE(client->Register());
  EXPECT_TRUE(client->Registered());
  EXPECT_FALSE(client->Rejected());
  EXPECT_EQ(client->MainWindow(), main_.window());
  ASSERT_NE(client->Window(), 0u);

  const auto registrations = main_.WaitFor(CopyData(9000));
  ASSERT_EQ(registrations.size(), 1u);
  ASSERT_EQ(registrations[0].data.size(), 975u);
  const wire::EngineClientSlot slot = registrations[0].Slot();
  EXPECT_EQ(slot.InterfaceVersion(), 278);
  EXPECT_EQ(slot.ClientWnd(), client->Window());
  EXPECT_EQ(slot.PackageKind(), 5);
  EXPECT_EQ(slot.HostExeName(), "foxtrader.exe");
  EXPECT_EQ(slot.PackageFolder(), "");
  EXPECT_EQ(slot.RequestFlag(), 0);

  // The program closes 20 s after its start without a keep-alive, so the
  // first one follows the registration at once.
  const auto keep_alives = main_.WaitFor(ClientMessage(8000));
  ASSERT_EQ(keep_alives.size(), 1u);
  EXPECT_EQ(keep_alives[0].lparam, client->Window());
}

TEST_F(EngineClientTest, OnlyKindSevenSendsItsPackageFolder) {
  struct Case {
    std::int32_t kind;
    std::string expected_folder;
  };
  const Case kCases[] = {{7, "D:\\YM\\"}, {5, ""}, {0, ""}};
  for (const auto& c : kCases) {
    auto options = Options();
    options.package_kind = c.kind;
    options.package_folder = "D:\\YM\\";
    EXPECT_EQ(Client(options)->RegistrationRecord().PackageFolder(), c.expected_folder)
        << "kind " << c.kind;
  }
}

TEST_F(EngineClientTest, BlocksReachTheHandlerByteForByte) {
  auto client = Client();
  ASSERT_TRUE(client->Register());
  const ByteVector report = test_frames::ReportFrame(41, test_frames::kTwoQuotes);
  const ByteVector ticks = test_frames::TickFrame(42, 12.0f, {{93001, 12.5f, 1, -1}});
  EXPECT_EQ(main_.SendToClient(client->Window(), 3000, 0x3F001234, report), 0);
  EXPECT_EQ(main_.SendToClient(client->Window(), 3000, 0x3F001301, ticks), 0);
  EXPECT_EQ(main_.SendToClient(client->Window(), 3000, 0x3F001234, report), 0);

  // Sends are synchronous: the handler has run when each returns.
  const auto frames = log_.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], std::make_pair(0x3F001234u, report));
  EXPECT_EQ(frames[1], std::make_pair(0x3F001301u, ticks));
  EXPECT_EQ(frames[2], std::make_pair(0x3F001234u, report));
  EXPECT_EQ(client->FrameCounts(),
            (std::map<std::uint32_t, std::uint64_t>{{0x3F001234u, 2}, {0x3F001301u, 1}}));
}

TEST_F(EngineClientTest, MessagesToTheMainWindow) {
  auto client = Client();
  ASSERT_TRUE(client->Register());
  const std::uint32_t window = client->Window();
  struct Case {
    const char* name;
    std::function<bool(EngineClient&)> call;
    std::uint32_t wparam;
  };
  const Case kCases[] = {
      {"keep-alive", [](EngineClient& c) { return c.KeepAlive(); }, 8000},
      {"show", [](EngineClient& c) { return c.ShowMainWindow(); }, 1},
      {"hide", [](EngineClient& c) { return c.HideMainWindow(); }, 2},
      {"leave", [](EngineClient& c) { return c.Leave(); }, 886},
  };
  for (const auto& c : kCases) {
    const std::size_t before = main_.Messages().size();
    EXPECT_TRUE(c.call(*client)) << c.name;
    const ReceivedMessage last = main_.Messages().back();
    EXPECT_EQ(main_.Messages().size(), before + 1) << c.name;
    EXPECT_EQ(last.message, 0x113Cu) << c.name;
    EXPECT_EQ(last.wparam, c.wparam) << c.name;
    EXPECT_EQ(last.lparam, window) << c.name;
  }
  EXPECT_FALSE(client->Registered());  // after leaving
}

TEST_F(EngineClientTest, DataRequestCarriesTheStockInTheRecord) {
  auto options = Options();
  options.package_kind = 3;
  auto client = Client(options);
  ASSERT_TRUE(client->Register());
  ASSERT_TRUE(client->RequestData("SH", "600100", 101));
  const auto requests = main_.WaitFor(CopyData(9001));
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].data.size(), 975u);
  const wire::EngineClientSlot slot = requests[0].Slot();
  EXPECT_EQ(slot.RequestFlag(), 1);
  EXPECT_EQ(slot.RequestMarket(), "SH");
  EXPECT_EQ(slot.RequestCode(), "600100");
  EXPECT_EQ(slot.RequestKind(), 101);
  EXPECT_EQ(slot.ClientWnd(), client->Window());
  EXPECT_EQ(slot.PackageKind(), 3);
}

TEST_F(EngineClientTest, WrongVersionIsRejected) {
  auto options = Options();
  options.interface_version = 277;
  auto client = Client(options);
  EXPECT_FALSE(client->Register());
  EXPECT_TRUE(client->Rejected());
  EXPECT_FALSE(client->Registered());
  EXPECT_EQ(main_.WaitFor(CopyData(9000))[0].Slot().InterfaceVersion(), 277);
}

TEST_F(EngineClientTest, ExitNoticeEndsTheRegistration) {
  auto client = Client();
  ASSERT_TRUE(client->Register());
  EXPECT_EQ(main_.SendToClient(client->Window(), 886), 0);
  EXPECT_TRUE(client->Rejected());
  EXPECT_FALSE(client->Registered());
}

// Without a host window of its own, the client stands for its host: the
// program's close request to the host reaches the callback.
TEST_F(EngineClientTest, CloseRequestToTheHostReachesTheCallback) {
  std::promise<void> asked;
  EngineClientOptions options = Options();
  options.on_close_request = [&asked] { asked.set_value(); };
  auto client = Client(options);
  ASSERT_TRUE(client->Register());
  const auto registration =
      main_.WaitFor([](const ReceivedMessage& m) { return m.dw_data == wire::kRegisterDwData; }, 1);
  ASSERT_EQ(registration.size(), 1u);
  const platform::WindowHandle host = registration[0].Slot().HostWnd();
  EXPECT_EQ(host, client->Window());
  platform::WindowMessage close;
  close.message = platform::WM_CLOSE;
  ASSERT_TRUE(main_.bus().PostMessage(host, close, main_.window()));
  EXPECT_EQ(asked.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(EngineClientTest, RepeatedRegistrationKeepsTheSlotWithoutASecondReply) {
  auto client = Client();
  ASSERT_TRUE(client->Register());
  const std::uint32_t window = client->Window();
  ASSERT_TRUE(client->Register());  // the fake, like the program, sends no second 1000
  EXPECT_EQ(client->Window(), window);
  const auto registrations = main_.WaitFor(CopyData(9000), 2);
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[1].Slot().ClientWnd(), window);
}

TEST_F(EngineClientTest, NoReplyMeansNotRegistered) {
  main_.SetAnswering(false);
  auto options = Options();
  options.register_wait = std::chrono::milliseconds(50);
  auto client = Client(options);
  EXPECT_FALSE(client->Register());
  EXPECT_FALSE(client->Registered());
  EXPECT_FALSE(client->Rejected());
}

TEST_F(EngineClientTest, WithoutAProgramNothingIsSentOrCreated) {
  tovik::testing::TempDir empty_home;
  tovik::testing::TempDir hndl_missing;
  platform::RegistryStore(platform::RegistryStore::FileIn(hndl_missing.path()))
      .CreateKey(platform::RegistryRoot::kLocalMachine, "Software\\MarlStockclt");
  tovik::testing::TempDir hndl_text;
  platform::RegistryStore(platform::RegistryStore::FileIn(hndl_text.path()))
      .Write(platform::RegistryRoot::kLocalMachine, "Software\\MarlStockclt", "HNDL",
             std::string("12"));
  struct Case {
    const char* name;
    std::filesystem::path home;
  };
  const Case kCases[] = {{"no registry", empty_home.path()},
                         {"no HNDL", hndl_missing.path()},
                         {"HNDL of the wrong type", hndl_text.path()},
                         {"home that does not exist", empty_home.path() / "missing"}};
  for (const auto& c : kCases) {
    auto options = Options();
    options.state_dir = c.home;
    auto client = Client(options);
    EXPECT_FALSE(client->Register()) << c.name;
    EXPECT_EQ(client->Window(), 0u) << c.name;
    EXPECT_FALSE(client->KeepAlive()) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(platform::RegistryStore::FileIn(empty_home.path())));
  EXPECT_TRUE(main_.Messages().empty());
}

TEST_F(EngineClientTest, ANegativeHndlIsAHandleOfTwoToTheThirtyFirstOrMore) {
  tovik::testing::TempDir other_home;
  settings::SettingsStore(other_home.path()).WriteSettingInteger(settings::kHndl, -2);
  auto options = Options();
  options.state_dir = other_home.path();
  auto client = Client(options);
  EXPECT_FALSE(client->Register());  // no such window
  EXPECT_EQ(client->MainWindow(), 0xFFFFFFFEu);
}

TEST_F(EngineClientTest, HandleOfAVanishedProgramFailsAtOnce) {
  tovik::testing::TempDir gone_home;
  { FakeMainWindow gone(gone_home.path(), runtime_.path() / "bus"); }
  auto options = Options();
  options.state_dir = gone_home.path();
  options.register_wait = std::chrono::seconds(30);  // a failed send must not wait for a reply
  auto client = Client(options);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->Register());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(EngineClientTest, KeepAlivesRepeatOnTheirOwn) {
  auto options = Options();
  options.keep_alive_every = std::chrono::milliseconds(10);
  auto client = Client(options);
  ASSERT_TRUE(client->Register());
  const auto keep_alives = main_.WaitFor(ClientMessage(8000), 4);
  ASSERT_EQ(keep_alives.size(), 4u);
  for (const auto& m : keep_alives) EXPECT_EQ(m.lparam, client->Window());
}

TEST_F(EngineClientTest, ClosingARegisteredClientLeaves) {
  auto client = Client();
  ASSERT_TRUE(client->Register());
  const std::uint32_t window = client->Window();
  client.reset();
  const auto leaves = main_.Messages();
  ASSERT_FALSE(leaves.empty());
  EXPECT_EQ(leaves.back().message, 0x113Cu);
  EXPECT_EQ(leaves.back().wparam, 886u);
  EXPECT_EQ(leaves.back().lparam, window);
}

TEST_F(EngineClientTest, ClosingAnUnregisteredClientSendsNothing) {
  main_.SetAnswering(false);
  auto options = Options();
  options.register_wait = std::chrono::milliseconds(1);
  auto client = Client(options);
  EXPECT_FALSE(client->Register());
  client.reset();
  const auto messages = main_.Messages();
  EXPECT_TRUE(std::none_of(messages.begin(), messages.end(), ClientMessage(886)));
}

// What a client's continuity callbacks reported, in order, as text.
class ContinuityLog {
 public:
  void Into(EngineClientOptions& options) {
    options.on_gap = [this](std::uint32_t first, std::uint32_t count) {
      Add("gap " + std::to_string(first) + "+" + std::to_string(count));
    };
    options.on_restart = [this](std::uint32_t old_session, std::uint32_t session) {
      Add("restart " + std::to_string(old_session) + "->" + std::to_string(session));
    };
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void Add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// A block numbered by the relay: the program's sends are synchronous, so
// the client has checked the number when this returns.
void SendNumbered(FakeMainWindow& main, const EngineClient& client, std::uint32_t sequence) {
  static const ByteVector kReport = test_frames::ReportFrame(1, test_frames::kTwoQuotes);
  EXPECT_EQ(main.SendToClient(client.Window(), 3000, 0x3F001234, kReport, sequence), 0);
}

TEST_F(EngineClientTest, SkippedRelayNumbersAreReportedAsOneGapEach) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> sequences;  // the first comes right after registering
    std::vector<std::string> events;
    std::uint64_t missed;
  };
  const Case kCases[] = {
      {"in order", {1, 2, 3, 4}, {}, 0},
      {"registered mid-stream", {500, 501}, {}, 0},
      {"blocks skipped while slow", {7, 8, 12, 13}, {"gap 9+3"}, 3},
      {"two gaps", {1, 3, 4, 10}, {"gap 2+1", "gap 5+5"}, 6},
      {"unnumbered blocks", {0, 0, 0}, {}, 0},
      {"over the wrap (0 is never a number)", {0xFFFFFFFEu, 0xFFFFFFFFu, 1}, {}, 0},
      {"a gap over the wrap", {0xFFFFFFFEu, 3}, {"gap 4294967295+3"}, 3},
  };
  main_.SetRelaySession(0xA1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ContinuityLog events;
    auto options = Options();
    events.Into(options);
    auto client = Client(options);
    ASSERT_TRUE(client->Register());
    for (const std::uint32_t sequence : c.sequences) SendNumbered(main_, *client, sequence);
    EXPECT_EQ(events.Events(), c.events);
    const RelayContinuity seen = client->Continuity();
    EXPECT_EQ(seen.session, 0xA1u);
    EXPECT_EQ(seen.last_sequence, c.sequences.back());
    EXPECT_EQ(seen.gaps, c.events.size());
    EXPECT_EQ(seen.missed_blocks, c.missed);
    EXPECT_EQ(seen.restarts, 0u);
  }
}

TEST_F(EngineClientTest, ARegistrationStartsTheCountAfreshAndANewSessionIsARestart) {
  main_.SetRelaySession(0xA1);
  ContinuityLog events;
  auto options = Options();
  events.Into(options);
  auto client = Client(options);
  ASSERT_TRUE(client->Register());
  SendNumbered(main_, *client, 1);
  SendNumbered(main_, *client, 2);
  // Registered again with the same program (its slot had lapsed): the
  // blocks meanwhile were not meant for this client.
  main_.SendToClient(client->Window(), 1000, 0, {}, 0xA1);
  SendNumbered(main_, *client, 40);
  EXPECT_EQ(events.Events(), std::vector<std::string>{});
  // The program started again: a new session, whose numbering starts at 1.
  main_.SendToClient(client->Window(), 1000, 0, {}, 0xB2);
  SendNumbered(main_, *client, 1);
  SendNumbered(main_, *client, 2);
  EXPECT_EQ(events.Events(), std::vector<std::string>{"restart 161->178"});
  const RelayContinuity seen = client->Continuity();
  EXPECT_EQ(seen.session, 0xB2u);
  EXPECT_EQ(seen.restarts, 1u);
  EXPECT_EQ(seen.gaps, 0u);
  // After the restart a skip is a gap again.
  SendNumbered(main_, *client, 5);
  EXPECT_EQ(events.Events().back(), "gap 3+2");
}

TEST_F(EngineClientTest, AProgramThatNamesNoSessionIsNeverARestart) {
  ContinuityLog events;
  auto options = Options();
  events.Into(options);
  auto client = Client(options);
  ASSERT_TRUE(client->Register());  // the fake main window's 1000 carries 0
  main_.SendToClient(client->Window(), 1000, 0, {}, 0);
  EXPECT_EQ(client->Continuity().session, 0u);
  EXPECT_EQ(client->Continuity().restarts, 0u);
  EXPECT_TRUE(events.Events().empty());
}

TEST_F(EngineClientTest, MainWindowAliveFollowsTheProgramsWindow) {
  auto client = Client();
  EXPECT_FALSE(client->MainWindowAlive());  // not registered yet
  ASSERT_TRUE(client->Register());
  EXPECT_TRUE(client->MainWindowAlive());
  main_.bus().DestroyWindow(main_.window());
  EXPECT_FALSE(client->MainWindowAlive());
}

}  // namespace
}  // namespace tovik::sdk
