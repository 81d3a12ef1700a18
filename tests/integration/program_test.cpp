// The whole program on the manual loop: start-up, the connection supervisor
// with real session workers against the test quote server (or addresses
// where nothing listens), and the ways the program ends. Timers move in
// virtual time; the workers' waits run on a virtual clock.
#include "shell/program.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "downloads/scripted_http.h"
#include "platform/data_protection.h"
#include "platform/manual_ui_loop.h"
#include "platform/registry_store.h"
#include "quote-sim/quote_server.h"
#include "servers/server_table.h"
#include "settings/settings_catalogue.h"
#include "shell/branding_file.h"
#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/loopback_address.h"
#include "support/temp_dir.h"
#include "support/test_log.h"
#include "tovik_sdk/engine_client.h"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using quotesim::Misbehaviour;
using quotesim::QuoteServer;
using quotesim::ServerOptions;

constexpr std::uint16_t kPort2 = 22223;  // port choice 1, the default

// A 127.a.b. prefix of this test's own, so that parallel tests never meet on
// the real ports: servers are prefix + "1" .. prefix + "5".
std::string OwnLoopbackPrefix() {
  static std::atomic<int> counter{0};
  return testing::FreeLoopbackPrefix(1 + (counter++ % 250), kPort2, 5);
}

// The steps that later parts of the program add, recorded.
class RecordingHooks : public shell::ProgramHooks {
 public:
  void KillProcesses(std::string_view exe_name) override { killed.emplace_back(exe_name); }
  bool UpkeepBusy() override {
    if (on_upkeep_busy) on_upkeep_busy();
    return upkeep_busy;
  }
  std::vector<std::string> killed;
  bool upkeep_busy = false;
  std::function<void()> on_upkeep_busy;
};

// One connection attempt as the status bar showed it.
struct Attempt {
  int server_line;  // 0-based
  int port_choice;
  std::uint64_t at_ms;
  bool operator==(const Attempt&) const = default;
};

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    for (int i = 0; i < 5; ++i) {
      settings_.WriteSettingString(*kAddresses[i], prefix_ + std::to_string(i + 1));
    }
  }
  ~ProgramTest() override {
    Destroy();
    for (auto& server : servers_) server->Stop();
  }

  // Ends the sessions in real time first: the program's own bounded wait
  // runs in virtual time here and could give up on a worker still running.
  void Destroy() {
    if (!program_) return;
    program_->state().shutting_down = true;
    program_->runner().Disconnect();
    loop_.DrainUntil([&] { return program_->runner().Alive() == 0; }, 20s);
    program_.reset();
  }

  void Make(std::vector<std::string> arguments = {}) {
    https_.clear();
    const std::filesystem::path executable = executable_;
    program_ = std::make_unique<shell::Program>(shell::ProgramEnvironment{
        loop_, dialogs_,
        platform::ProgramFolders{home_.path(), home_ / "windows", home_ / "windows/system",
                                 state_dir_.path(), runtime_.path()},
        std::move(arguments), executable, clock_, shell_, hooks_, platform::NowLocal,
        [this] { ++quits_; }, [this] { ++halts_; }, [] { return 7u; },
        [this](downloads::HttpJob) {
          auto http = std::make_unique<downloads::ScriptedHttp>();
          https_.push_back(http.get());
          return http;
        },
        desktop_.path()});
    program_->window().on_status_changed = [this](int panel, const std::string& text) {
      if (panel != 0) return;
      panel0_.push_back(text);
      if (text.starts_with("连接... ")) {
        attempts_.push_back({std::stoi(text.substr(std::string("连接... ").size())) - 1,
                             program_->window().RadioGroup_PortSL.index, loop_.UptimeMs()});
      }
    };
  }

  // Start-up, then the deferred step and its second of waiting: connects
  // when automatic connection is on. Without engine clients the program
  // would close after 20 seconds; tests of longer runs start it in test mode.
  void StartUp(std::vector<std::string> arguments = {}) {
    Make(std::move(arguments));
    program_->Start();
    loop_.AdvanceBy(50 + 1'000);
  }

  // Runs the loop in virtual time until the program has told it to quit:
  // the steps of a way to end take their waits there.
  bool RunUntilQuit(std::uint64_t limit_ms = 20'000) {
    const std::uint64_t start = loop_.UptimeMs();
    while (quits_ == 0 && loop_.UptimeMs() - start < limit_ms) loop_.AdvanceBy(10);
    return quits_ > 0;
  }
  void StartUpForLongRun() {
    StartUp({"Test"});
    DrainUntil([&] { return !attempts_.empty(); });
  }

  QuoteServer& Server(int number, std::uint16_t port = kPort2) {
    servers_.push_back(std::make_unique<QuoteServer>(ServerOptions{
        .address = prefix_ + std::to_string(number), .port = port, .stamp_ms = 8000}));
    servers_.back()->Start();
    return *servers_.back();
  }

  // Every value of the registry as one text, to see that nothing changed.
  std::string RegistryValues() const {
    sqlite3* db = nullptr;
    const std::string file = platform::RegistryStore::FileIn(state_dir_.path()).string();
    std::string all;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* rows = nullptr;
      sqlite3_prepare_v2(db,
                         "SELECT k.root, k.path, v.name, v.kind, quote(v.data) FROM "
                         "registry_values v JOIN keys k ON k.id = v.key_id ORDER BY 1, 2, 3",
                         -1, &rows, nullptr);
      while (rows && sqlite3_step(rows) == SQLITE_ROW) {
        for (int column = 0; column < 5; ++column) {
          const unsigned char* text = sqlite3_column_text(rows, column);
          all += text ? reinterpret_cast<const char*>(text) : "NULL";
          all += column < 4 ? "|" : "\n";
        }
      }
      sqlite3_finalize(rows);
    }
    sqlite3_close(db);
    return all;
  }

  // Lets the workers run until none is left and the window shows it.
  void DrainWorkers() {
    ASSERT_TRUE(loop_.DrainUntil(
        [&] { return program_->runner().Alive() == 0 && !program_->window().LabelCnt.grey; }, 20s));
  }
  bool DrainUntil(const std::function<bool()>& done) { return loop_.DrainUntil(done, 20s); }
  // Serves the loop and lets virtual time pass in small steps until done()
  // holds, for what another process starts and a loop timer step finishes;
  // at most limit_ms of virtual time.
  bool AdvanceUntil(const std::function<bool()>& done, std::uint64_t limit_ms = 2'000) {
    const std::uint64_t start = loop_.UptimeMs();
    while (!loop_.DrainUntil(done, 50ms)) {
      if (loop_.UptimeMs() - start >= limit_ms) return false;
      loop_.AdvanceBy(10);
    }
    return true;
  }

  // The next tick of the reconnection timer, and what the worker it starts does.
  void NextReconnection() {
    loop_.AdvanceBy(10'000);
    DrainWorkers();
  }

  servers::ConnectionSupervisor& supervisor() { return program_->supervisor(); }
  shell::MainWindowModel& window() { return program_->window(); }
  session::SharedState& state() { return program_->state(); }

  static inline const settings::StringSetting* kAddresses[5] = {
      &settings::kServerAddress1, &settings::kServerAddress2, &settings::kServerAddress3,
      &settings::kServerAddress4, &settings::kServerAddress5};

  testing::TempDir home_;
  std::filesystem::path executable_ = home_ / "bin/tovik";
  testing::TempDir runtime_;
  testing::TempDir state_dir_;
  settings::SettingsStore settings_{state_dir_.path()};
  platform::ManualUiLoop loop_;
  platform::ScriptedDialogs dialogs_;
  platform::VirtualSleepClock clock_;
  platform::RecordingShellAction shell_;
  RecordingHooks hooks_;
  std::string prefix_ = OwnLoopbackPrefix();
  std::vector<std::unique_ptr<QuoteServer>> servers_;
  std::unique_ptr<shell::Program> program_;
  std::vector<std::string> panel0_;
  std::vector<Attempt> attempts_;
  int quits_ = 0;
  int halts_ = 0;
  // The HTTP clients the program made: the speed test's, then the downloads'.
  std::vector<downloads::ScriptedHttp*> https_;
  testing::TempDir desktop_;
};

// --- start-up ----------------------------------------------------------------

TEST_F(ProgramTest, EmptyRegistryLogsInAsGuestOnPortChoiceOneAndStaysInTheTray) {
  QuoteServer& server = Server(1);
  StartUp();
  EXPECT_EQ(window().LabeledEdit_ID.text, "guest");
  EXPECT_EQ(window().LabeledEdit_Pswd.text, settings::GuestPassword());
  EXPECT_EQ(window().RadioGroup_PortSL.index, 1);
  EXPECT_EQ(window().ComboBox_IP.index, 0);
  ASSERT_TRUE(DrainUntil([&] { return window().panels[0].starts_with("主站1"); }));
  // The connection came one second after the deferred step began.
  ASSERT_EQ(attempts_.size(), 1u);
  EXPECT_EQ(attempts_[0], (Attempt{0, 1, 1050}));
  EXPECT_FALSE(window().window_visible);
  EXPECT_TRUE(window().tray_shown);
  const auto login = wire::ReadSessionHeader(server.Requests().at(0));
  EXPECT_EQ(login->user_no, "guest");
  // What start-up leaves for other programs.
  EXPECT_EQ(settings_.ReadSettingString(settings::kInstallPath), home_.path().string());
  EXPECT_EQ(settings_.ReadSettingInteger(settings::kHndl),
            static_cast<std::int32_t>(program_->main_window()));
  EXPECT_EQ(settings_.ReadSettingString(settings::kVersion), "2.78");
  EXPECT_EQ(settings_.ReadSettingString(settings::kName), "guest");
  EXPECT_TRUE(std::filesystem::is_directory(program_->data_root() / "temp"));
  EXPECT_TRUE(std::filesystem::is_directory(program_->data_root() / "Data"));
  EXPECT_EQ(hooks_.killed, std::vector<std::string>{"QvodTerminal.exe"});
}

// A partner's branding file in the program folder renames the window and
// makes the login report the partner's edition; the Windows folder's file
// is not read when the program folder has one.
TEST_F(ProgramTest, BrandingFileInTheProgramFolderSetsTheTitleAndTheLoginsEdition) {
  QuoteServer& server = Server(1);
  std::filesystem::create_directories(home_ / "windows");
  // "Tovik Pelmar行情" in GBK.
  std::ofstream(home_ / std::string(shell::kBrandingFileName), std::ios::binary)
      << "biaoti=Tovik Pelmar\xD0\xD0\xC7\xE9\r\nqq=778899\r\n";
  std::ofstream(home_ / "windows" / std::string(shell::kBrandingFileName), std::ios::binary)
      << "biaoti=Other\r\n";
  StartUp();
  EXPECT_EQ(window().caption, "Tovik Pelmar行情 V2.78");
  EXPECT_EQ(window().branding.qq, "778899");
  EXPECT_FALSE(window().Nav(3).visible);
  ASSERT_TRUE(DrainUntil([&] { return window().panels[0].starts_with("主站1"); }));
  EXPECT_EQ(window().tray.tip, "Tovik Pelmar行情 - 连接");
  const auto login = wire::ReadSessionHeader(server.Requests().at(0));
  EXPECT_EQ(login->data_len, 101u);
}

// One stored value that cannot be read as its kind costs only itself: the
// program starts, connects, and its log names the value.
struct BadValueCase {
  const char* name;
  std::function<void(const settings::SettingsStore&, const std::filesystem::path& state)> plant;
  const char* logged;
};

class BadStoredValueTest : public ProgramTest,
                           public ::testing::WithParamInterface<BadValueCase> {};

TEST_P(BadStoredValueTest, TheProgramStartsConnectsAndLogsTheValue) {
  QuoteServer& server = Server(1);
  GetParam().plant(settings_, state_dir_.path());
  StartUp();
  ASSERT_TRUE(DrainUntil([&] { return window().panels[0].starts_with("主站1"); }));
  EXPECT_TRUE(window().tray_shown);
  EXPECT_TRUE(window().startup_done);
  EXPECT_GE(server.Requests().size(), 1u);
  EXPECT_TRUE(tovik::test::LogHas(GetParam().logged)) << GetParam().name;
}

void PlantText(const settings::SettingsStore& store, const settings::SettingName& value,
               const char* text) {
  store.WriteSettingString(value.root, value.key, value.name, text);
}
void PlantNumber(const settings::SettingsStore& store, const settings::SettingName& value, int n) {
  store.WriteSettingInteger(value.root, value.key, value.name, n);
}

INSTANTIATE_TEST_SUITE_P(
    EachKind, BadStoredValueTest,
    ::testing::Values(
        BadValueCase{"TextStoredAsNumber",
                     [](const auto& s, const auto&) { PlantNumber(s, settings::kName, 5); },
                     "Name read as its default"},
        BadValueCase{"NumberStoredAsText",
                     [](const auto& s, const auto&) { PlantText(s, settings::kPortSL, "two"); },
                     "PortSL read as its default"},
        BadValueCase{"SwitchStoredAsText",
                     [](const auto& s, const auto&) { PlantText(s, settings::kAutoCnt, "yes"); },
                     "AutoCNT read as its default"},
        BadValueCase{
            "FolderStoredAsNumber",
            [](const auto& s, const auto&) { PlantNumber(s, settings::kHuitianqiInstPath, 3); },
            "Huitianqi\\Quorvex\\InstPath read as its default"},
        BadValueCase{
            "DamagedProtectedPassword",
            [](const auto& s, const auto&) { PlantText(s, settings::kPswd, "dp1:AAAA!!"); },
            "Pswd does not unprotect"},
        BadValueCase{"KeyFileOfTheWrongSize",
                     [](const auto& s, const std::filesystem::path& state) {
                       s.WriteSettingString(settings::kPswd, "s3cret!");
                       std::ofstream(platform::DataProtection::KeyFileIn(state), std::ios::trunc)
                           << "short";
                     },
                     "Pswd taken as clear text"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(ProgramTest, ADamagedStoreIsMovedAsideAndTheProgramStartsWithDefaults) {
  // The new store has none of the fixture's server addresses: the program
  // tries the built-in ones.
  std::ofstream(platform::RegistryStore::FileIn(state_dir_.path()), std::ios::binary)
      << std::string(4096, '\x7f');
  StartUp();
  ASSERT_TRUE(DrainUntil([&] { return !attempts_.empty(); }));
  EXPECT_EQ(window().LabeledEdit_ID.text, "guest");
  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(state_dir_.path())) {
    if (entry.path().filename().string().starts_with("registry.db.damaged-"))
      aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(aside[0]), 4096u);
  ASSERT_FALSE(dialogs_.shown().empty());
  const std::string& text = dialogs_.shown()[0].text;
  EXPECT_NE(text.find(aside[0].string()), std::string::npos) << text;
  EXPECT_NE(text.find(platform::RegistryStore::FileIn(state_dir_.path()).string()),
            std::string::npos);
  EXPECT_TRUE(tovik::test::LogHas("is damaged"));
}

// Texts a server pushed wait in the temp folders until shown; what is still
// there a day later is cleared at the next start.
TEST_F(ProgramTest, TempFilesOlderThanADayAreClearedAtStart) {
  const auto temp = home_ / "temp";
  std::filesystem::create_directories(temp);
  std::ofstream(temp / "20090101000000old.txt") << "old";
  std::ofstream(temp / "20090513102900new.txt") << "new";
  std::filesystem::last_write_time(
      temp / "20090101000000old.txt",
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(25));
  StartUp();
  EXPECT_FALSE(std::filesystem::exists(temp / "20090101000000old.txt"));
  EXPECT_TRUE(std::filesystem::exists(temp / "20090513102900new.txt"));
}

TEST_F(ProgramTest, SetupSwitchIgnoresCaseAndMakesNoConnection) {
  settings_.WriteSettingString(settings::kZentaqInstPath, (home_ / "zentaq").string());
  dialogs_.Answer(platform::MessageAnswer::kNo);
  StartUp({"SETUP"});
  loop_.AdvanceBy(30'000);
  DrainWorkers();
  EXPECT_TRUE(state().setup_mode);
  EXPECT_TRUE(program_->setup_dialog()->visible);
  EXPECT_TRUE(attempts_.empty());
  // MainClose does nothing in setup mode.
  program_->MainClose();
  EXPECT_EQ(quits_, 0);
  // Closing the installer ends setup mode and the program.
  program_->setup_dialog()->Close();
  EXPECT_TRUE(RunUntilQuit());
  EXPECT_EQ(quits_, 1);
}

// A scripted install: the offer replaces the driver, and the installer and
// the program close by themselves; with nothing to serve, the program just
// ends.
TEST_F(ProgramTest, SetupReplacesTheDriverAndEnds) {
  std::filesystem::create_directories(home_ / "bin");
  std::ofstream(home_ / "bin/Stock.dll") << "ENGINE";
  std::filesystem::create_directories(home_ / "zentaq");
  std::ofstream(home_ / "zentaq/Stockdrv.dll") << "DRIVER";
  settings_.WriteSettingString(settings::kZentaqInstPath, (home_ / "zentaq").string());
  StartUp({"setup"});
  loop_.AdvanceBy(2000);
  EXPECT_TRUE(RunUntilQuit());
  EXPECT_EQ(quits_, 1);
  std::ifstream driver(home_ / "zentaq/Stockdrv.dll");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(driver), {}), "ENGINE");
  EXPECT_TRUE(std::filesystem::exists(desktop_.path() / "Zentaq2006版.desktop"));
  EXPECT_EQ(hooks_.killed,
            (std::vector<std::string>{"QvodTerminal.exe", "hypzentaq.exe", "QuorvexN.exe"}));

  Destroy();
  settings_.WriteSettingString(settings::kZentaqInstPath, "");
  quits_ = 0;
  StartUp({"setup"});
  EXPECT_TRUE(RunUntilQuit(2'000));
  EXPECT_EQ(quits_, 1);
}

TEST_F(ProgramTest, TestSwitchSetsTestModeIgnoringCase) {
  StartUp({"test"});
  EXPECT_TRUE(state().test_mode);
}

TEST_F(ProgramTest, NoEngineClientForTwentySecondsClosesTheProgramUnlessTesting) {
  for (const bool testing_mode : {false, true}) {
    SCOPED_TRACE(testing_mode);
    Destroy();
    quits_ = 0;
    settings_.WriteSettingBool(settings::kAutoCnt, false);
    StartUp(testing_mode ? std::vector<std::string>{"Test"} : std::vector<std::string>{});
    loop_.AdvanceBy(19'000);
    EXPECT_EQ(quits_, 0);
    loop_.AdvanceBy(3'000);
    EXPECT_EQ(RunUntilQuit(5'000), !testing_mode);
    EXPECT_EQ(program_->closed(), !testing_mode);
  }
}

TEST_F(ProgramTest, StoredServerBeyondTheListSelectsTheFirst) {
  settings_.WriteSettingInteger(settings::kSvr, 9);
  settings_.WriteSettingBool(settings::kAutoCnt, false);
  StartUp();
  EXPECT_EQ(window().ComboBox_IP.index, 0);
  EXPECT_EQ(window().ComboBox_IP.items.size(), 5u);
}

// The window starts in the tray unless FShow asks for it, or unless the
// desktop has no notification area to hide it in.
TEST_F(ProgramTest, WindowStartsHiddenUnlessShownByChoiceOrForWantOfATray) {
  settings_.WriteSettingBool(settings::kAutoCnt, false);
  struct Case {
    int fshow;
    bool tray;
    bool shown;
  };
  for (const Case c : {Case{0, true, false}, Case{1, true, true}, Case{0, false, true}}) {
    Destroy();
    settings_.WriteSettingInteger(settings::kFShow, c.fshow);
    Make();
    window().tray_available = c.tray;
    program_->Start();
    loop_.AdvanceBy(50);
    EXPECT_EQ(window().window_visible, c.shown) << c.fshow << c.tray;
    EXPECT_TRUE(window().Panel_1);
    EXPECT_EQ(window().CheckBox_Ver2.hint, "较老的股票软件，需要使用3档行情");
  }
}

// With no session, the connection view comes back every half second unless
// the notices or the update view show.
TEST_F(ProgramTest, WithoutASessionTheConnectionViewReturns) {
  settings_.WriteSettingBool(settings::kAutoCnt, false);
  StartUp();
  struct Case {
    int view;
    bool session;
    int after;
  };
  for (const Case c : {Case{2, false, 1}, Case{0, false, 1}, Case{4, false, 4}, Case{5, false, 5},
                       Case{2, true, 2}}) {
    window().PanelShow(c.view);
    supervisor().HoldConnections(c.session);  // as a session or a speed test holds the line
    loop_.AdvanceBy(500);
    EXPECT_EQ(window().ShownView(), c.after) << c.view << c.session;
  }
  supervisor().HoldConnections(false);
  program_->MainClose();
  window().PanelShow(2);
  loop_.AdvanceBy(1000);
  EXPECT_EQ(window().ShownView(), 2);  // stopped by the shutdown
}

// The speed test takes the line: its panel shows, the labels that start a
// test and a connection grey, and the reconnection timers stop and stay off
// once it is over. While a session is under way no test starts.
TEST_F(ProgramTest, TheSpeedTestTakesTheLineAndLeavesReconnectionOff) {
  QuoteServer& server = Server(1);
  StartUp();
  ASSERT_FALSE(https_.empty());
  downloads::ScriptedHttp& http = *https_.front();
  ASSERT_TRUE(DrainUntil([&] { return server.ConnectionCount() > 0; }));
  program_->Label_TestSpeedClick();
  loop_.AdvanceBy(1000);
  EXPECT_TRUE(http.urls.empty());
  EXPECT_FALSE(window().Panel_Speed);
  supervisor().LabelDCntClick();
  ASSERT_TRUE(DrainUntil([&] { return !supervisor().connection().worker_running; }));
  ASSERT_FALSE(window().Label_TestSpeed.grey);

  window().Timer_AutoReCnt->SetEnabled(true);
  window().Timer_Auto_DCnt_Cnt->SetEnabled(true);
  program_->Label_TestSpeedClick();
  EXPECT_TRUE(window().Panel_Speed);
  EXPECT_FALSE(window().Panel_Set || window().Panel_Net);
  EXPECT_TRUE(window().Label_TestSpeed.grey && window().Label_TestSpeed2.grey);
  EXPECT_TRUE(window().LabelCnt.grey);
  EXPECT_FALSE(window().Timer_AutoReCnt->Enabled() || window().Timer_Auto_DCnt_Cnt->Enabled());
  loop_.AdvanceBy(500);
  EXPECT_FALSE(window().Panel6);
  ASSERT_EQ(http.urls.size(), 1u);  // the home page
  program_->Label_testspeed_exitClick();
  EXPECT_TRUE(window().Panel_Set);
  EXPECT_FALSE(window().Panel_Speed);
  loop_.AdvanceBy(2000);
  EXPECT_EQ(http.urls.size(), 1u);
  EXPECT_FALSE(window().Label_TestSpeed.grey || window().Label_TestSpeed2.grey);
  EXPECT_FALSE(window().LabelCnt.grey);
  EXPECT_TRUE(window().Panel6);
  EXPECT_FALSE(window().Timer_AutoReCnt->Enabled() || window().Timer_Auto_DCnt_Cnt->Enabled());
}

// The info editor starts only when it is a program the user installed: a
// file pushed into the data root carries no execute bit.
TEST_F(ProgramTest, InfoEditorStartsOnlyAnInstalledProgram) {
  settings_.WriteSettingBool(settings::kAutoCnt, false);
  StartUp();
  const std::filesystem::path editor = program_->data_root() / "TovikInfo";
  window().ShowMainWindow();
  program_->Label_3Click();
  EXPECT_FALSE(window().window_visible);
  EXPECT_TRUE(shell_.Opened().empty());  // none there

  std::ofstream(editor) << "#!/bin/sh\n";
  program_->Label_3Click();
  EXPECT_TRUE(shell_.Opened().empty());  // not executable
  std::filesystem::permissions(editor, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  program_->Label_3Click();
  ASSERT_EQ(shell_.Opened().size(), 1u);
  EXPECT_EQ(shell_.Opened()[0].target, editor);
  EXPECT_EQ(shell_.Opened()[0].args, std::vector<std::string>{"/s"});

  // A stored path wins; a Windows-style one maps through the drive folders.
  settings_.WriteSettingString(settings::kTovikInfo, "D:\\Info\\Editor");
  const std::filesystem::path stored = home_ / "drives/d/Info/Editor";
  std::filesystem::create_directories(stored.parent_path());
  std::ofstream(stored) << "#!/bin/sh\n";
  std::filesystem::permissions(stored, std::filesystem::perms::owner_all);
  program_->Label_3Click();
  ASSERT_EQ(shell_.Opened().size(), 2u);
  EXPECT_EQ(shell_.Opened()[1].target, stored);
}

// The update's download stops with the program and leaves nothing.
TEST_F(ProgramTest, ExitStopsARunningUpdateDownload) {
  settings_.WriteSettingBool(settings::kAutoCnt, false);
  StartUp();
  ASSERT_EQ(https_.size(), 2u);
  downloads::ScriptedHttp& http = *https_[1];
  program_->Label5Click();
  EXPECT_EQ(http.RunningUrl(), "http://127.0.0.1/data/MarlCltSetup.exe");
  EXPECT_EQ(window().Label5.text, "停止下载");
  program_->pmnExitClick();
  EXPECT_TRUE(RunUntilQuit());
  EXPECT_EQ(http.disconnects, 1);
  EXPECT_FALSE(http.Busy());
  EXPECT_TRUE(dialogs_.shown().empty());  // a stop says nothing
  EXPECT_FALSE(std::filesystem::exists(program_->data_root() / "temp/Setup.exe"));
}

// A message file from the server shows in the notice view and brings the
// window up; the financial download after a login asks the vendor's server.
TEST_F(ProgramTest, MessagesAndFinancialDataReachTheirViews) {
  settings_.WriteSettingBool(settings::kAutoCnt, false);
  StartUp();
  const std::filesystem::path file = program_->data_root() / "temp/msg.txt";
  std::ofstream(file, std::ios::binary) << "\xCD\xA8\xD6\xAA\r\nbody";  // "通知"
  program_->web_notices()->SetPendingMessageFile(file);
  window().Timer_ShowMsg->SetEnabled(true);
  loop_.AdvanceBy(300);
  EXPECT_TRUE(window().RichEdit1);
  EXPECT_TRUE(window().window_visible);
  EXPECT_EQ(window().RichEdit1_text, "通知\r\nbody");

  window().Timer_XZFin->SetEnabled(true);
  loop_.AdvanceBy(5000);
  EXPECT_EQ(https_[1]->RunningUrl(), "http://127.0.0.1/zentaqdata/QUORVEX.FIN");
}

// The YM package's files come in a session, wait for the package's client
// to leave, and are then installed into the package.
TEST_F(ProgramTest, ReceivedYmFilesAreInstalledWhenThePackageLeaves) {
  QuoteServer& server = Server(1);
  const std::string ex_rights = "ex-rights of the day";
  const std::string fundamentals = "fundamentals of the day";
  server.Enqueue(server.YmFileReply(
      "YFP.dat", {reinterpret_cast<const std::uint8_t*>(ex_rights.data()), ex_rights.size()}));
  server.Enqueue(server.YmFileReply(
      "YFM.dat",
      {reinterpret_cast<const std::uint8_t*>(fundamentals.data()), fundamentals.size()}));
  StartUpForLongRun();
  const std::filesystem::path received = program_->data_root() / "Data";
  ASSERT_TRUE(DrainUntil([&] {
    return std::filesystem::exists(received / "YFP.dat") &&
           std::filesystem::exists(received / "YFM.dat");
  }));
  // The YM package: a tovik-tap registering as kind 7 with its folder.
  const std::filesystem::path ym = home_ / "ym";
  std::filesystem::create_directories(ym);
  std::vector<std::string> args = {TOVIK_TAP_PATH,
                                   "--state",
                                   state_dir_.path().string(),
                                   "--runtime",
                                   runtime_.path().string(),
                                   "--kind",
                                   "7",
                                   "--exe",
                                   "ym.exe",
                                   "--folder",
                                   ym.string(),
                                   "--seconds",
                                   "60"};
  testing::ChildProcess tap(args, {home_ / "tap.out"});
  ASSERT_TRUE(DrainUntil([&] { return state().YmPackageFolder() == ym.string(); }))
      << tap.Describe();
  tap.Signal(SIGTERM);  // the package closes: its client leaves
  ASSERT_TRUE(AdvanceUntil([&] { return program_->upkeep()->YmUpkeepBusy(); }));
  loop_.AdvanceBy(2000);
  std::ifstream fhsp(ym / "Data/FHSP.dat", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(fhsp), {}), ex_rights);
  std::ifstream jbm(ym / "Data/JBM.dat", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(jbm), {}), fundamentals);
  EXPECT_FALSE(std::filesystem::exists(received / "YFP.dat"));
  EXPECT_FALSE(program_->upkeep()->YmUpkeepBusy());
  EXPECT_EQ(tap.Wait(), 0) << tap.Describe();
}

// --- shutdown ----------------------------------------------------------------

TEST_F(ProgramTest, MainCloseWaitsAtMostTenSecondsForUpkeep) {
  settings_.WriteSettingBool(settings::kAutoCnt, false);
  StartUp();
  hooks_.upkeep_busy = true;
  const std::uint64_t start = loop_.UptimeMs();
  program_->MainClose();
  EXPECT_EQ(quits_, 0);  // the handler returns; the waits are timer steps
  EXPECT_TRUE(RunUntilQuit());
  const std::uint64_t waited = loop_.UptimeMs() - start;
  EXPECT_GE(waited, 10'000u);
  EXPECT_LT(waited, 12'500u);  // and the exit sequence's own waits
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(halts_, 0);
}

// A Foxtrader job still pending (its client has not left) holds the
// shutdown at most ten seconds.
TEST_F(ProgramTest, MainCloseWaitsForAPendingPackageJob) {
  settings_.WriteSettingBool(settings::kAutoCnt, false);
  StartUp();
  program_->upkeep()->FoxUpkeepNeeded();
  const std::uint64_t start = loop_.UptimeMs();
  program_->MainClose();
  EXPECT_TRUE(RunUntilQuit());
  EXPECT_GE(loop_.UptimeMs() - start, 10'000u);
  EXPECT_LT(loop_.UptimeMs() - start, 12'000u);
  EXPECT_EQ(quits_, 1);
}

TEST_F(ProgramTest, HaltTimerEndsAHungShutdown) {
  settings_.WriteSettingBool(settings::kAutoCnt, false);
  StartUp();
  hooks_.upkeep_busy = true;
  // An upkeep check that hangs: the halt watchdog fires inside it.
  hooks_.on_upkeep_busy = [&] {
    if (halts_ == 0) loop_.Pump(20'000);
  };
  program_->MainClose();
  RunUntilQuit();
  EXPECT_EQ(halts_, 1);
  EXPECT_FALSE(window().tray_shown);
}

TEST_F(ProgramTest, ExitSequenceLeavesTheRegistryAsOtherProgramsExpect) {
  settings_.WriteSettingBool(settings::kAutoCnt, false);
  settings_.WriteSettingString(settings::kYmStock, "/packages/ym");
  settings_.WriteSettingString(settings::kFoxPath, "/packages/fox");
  StartUp();
  settings_.WriteSettingInteger(settings::kSTKSWID, 5);
  state().SetSessionCounter({"tovik", 42});  // as a login leaves it
  program_->pmnExitClick();
  EXPECT_TRUE(RunUntilQuit());
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(settings_.ReadSettingInteger(settings::kSTKSWID), 0);
  EXPECT_EQ(settings_.ReadSettingInteger(settings::kHndl), 0);
  EXPECT_EQ(settings_.ReadSettingString(settings::kYmStock, "deleted"), "deleted");
  EXPECT_EQ(settings_.ReadSettingString(settings::kFoxPath, "unset"), "");
  EXPECT_EQ(settings_.ReadSettingInteger(settings::PackageSessionCounter("tovik")), 42);
  EXPECT_EQ(settings_.ReadSettingInteger(settings::kHuitianqiShowInfoMask), -1);
}

TEST_F(ProgramTest, PackageCounterGoesBackUnderThePackageItWasReadFor) {
  settings_.WriteSettingBool(settings::kAutoCnt, false);
  StartUp();
  state().SetSessionCounter({"Zentaq", 42});   // a login while Zentaq's client was the last
  state().SetCurrentPackageName("Foxtrader");  // a client that registered later
  program_->pmnExitClick();
  EXPECT_TRUE(RunUntilQuit());
  EXPECT_EQ(settings_.ReadSettingInteger(settings::PackageSessionCounter("Zentaq")), 42);
  EXPECT_EQ(settings_.ReadSettingInteger(settings::PackageSessionCounter("Foxtrader"), -1), -1);
}

TEST_F(ProgramTest, ExitWithoutALoginKeepsThePackageCounter) {
  settings_.WriteSettingBool(settings::kAutoCnt, false);
  settings_.WriteSettingInteger(settings::PackageSessionCounter("tovik"), 17);
  StartUp();
  program_->Close();
  EXPECT_TRUE(RunUntilQuit());
  EXPECT_EQ(settings_.ReadSettingInteger(settings::PackageSessionCounter("tovik")), 17);
}

TEST_F(ProgramTest, VersionErrorTellsTheUserAndExits) {
  settings_.WriteSettingBool(settings::kAutoCnt, false);
  StartUp();
  program_->Timer_VerError().SetEnabled(true);
  loop_.AdvanceBy(50);
  ASSERT_EQ(dialogs_.shown().size(), 1u);
  EXPECT_NE(dialogs_.shown()[0].text.find("子程序版本错误"), std::string::npos);
  EXPECT_TRUE(RunUntilQuit());
}

// An exit may come at any moment: before the deferred start-up step, in
// its second before connecting, while connected, in each wait of MainClose
// and of the exit sequence itself (a second request then changes nothing).
// Whatever the moment, the program ends once, leaves nothing connected,
// starts no worker and writes no setting after the exit sequence's values.
TEST_F(ProgramTest, AnExitAtAnyStepEndsOnceAndNothingRunsAfterIt) {
  QuoteServer& server = Server(1);
  struct Moment {
    std::string name;
    std::function<void()> before_exit;
  };
  const auto start_up = [&](std::uint64_t advance_ms) {
    Make();
    program_->Start();
    loop_.AdvanceBy(advance_ms);
  };
  const auto connected = [&] {
    const int before = server.ConnectionCount();
    start_up(1'050);
    ASSERT_TRUE(DrainUntil([&] { return server.ConnectionCount() > before; }));
  };
  const std::vector<Moment> moments = {
      {"before the deferred step", [&] { start_up(0); }},
      {"in the deferred step's second", [&] { start_up(500); }},
      {"connected", connected},
      {"in MainClose's first wait",
       [&] {
         connected();
         program_->MainClose();
         loop_.AdvanceBy(50);
       }},
      {"in MainClose's wait for the package jobs",
       [&] {
         connected();
         hooks_.upkeep_busy = true;
         program_->MainClose();
         loop_.AdvanceBy(3'000);
       }},
      {"in the exit sequence's first wait",
       [&] {
         connected();
         program_->Close();
         loop_.AdvanceBy(50);
       }},
      {"in the exit sequence's second wait",
       [&] {
         connected();
         program_->Close();
         loop_.AdvanceBy(300);
       }},
      {"in the exit sequence's last wait",
       [&] {
         connected();
         program_->Close();
         loop_.AdvanceBy(800);
       }},
  };
  for (const bool tray_exit : {true, false}) {
    for (const Moment& moment : moments) {
      SCOPED_TRACE(moment.name + (tray_exit ? ", the tray's Exit" : ", a close request"));
      Destroy();
      quits_ = 0;
      attempts_.clear();
      hooks_.upkeep_busy = false;
      moment.before_exit();
      if (tray_exit) {
        program_->pmnExitClick();
      } else {
        program_->Close();
      }
      ASSERT_TRUE(RunUntilQuit());
      EXPECT_EQ(program_->phase(), shell::LifePhase::kExited);
      EXPECT_EQ(settings_.ReadSettingInteger(settings::kHndl), 0);
      const std::string written = RegistryValues();
      const std::size_t attempts = attempts_.size();
      const int connections = server.ConnectionCount();

      ASSERT_TRUE(DrainUntil([&] { return program_->runner().Alive() == 0; }));
      for (int i = 0; i < 60; ++i) loop_.AdvanceBy(500);
      EXPECT_EQ(quits_, 1);
      EXPECT_EQ(RegistryValues(), written);
      EXPECT_EQ(attempts_.size(), attempts);
      EXPECT_EQ(server.ConnectionCount(), connections);
      EXPECT_EQ(program_->runner().Alive(), 0);
      EXPECT_FALSE(program_->runner().connection().Connected());
    }
  }
}

// --- the connection supervisor ------------------------------------------------

TEST_F(ProgramTest, AutomaticChangeRotatesUnreachableServersAndThenThePort) {
  settings_.WriteSettingInteger(settings::kSvr, 4);
  StartUpForLongRun();
  DrainWorkers();
  for (int i = 0; i < 6; ++i) NextReconnection();
  const std::vector<Attempt> expected = {
      {4, 1, 1'050},
      {0, 1, 11'050},
      {1, 1, 21'050},
      {2, 1, 31'050},
      {3, 1, 41'050},
      // The sixth start in a row without a connection moves the port on.
      {4, 2, 51'050},
      {0, 2, 61'050}};
  EXPECT_EQ(attempts_, expected);
  EXPECT_EQ(settings_.ReadSettingInteger(settings::kPortSL), 2);
  EXPECT_EQ(settings_.ReadSettingInteger(settings::kSvr), 0);
}

TEST_F(ProgramTest, WithoutAutomaticChangeTheSameServerIsTriedAgain) {
  settings_.WriteSettingBool(settings::kAutoChangeServer, false);
  settings_.WriteSettingInteger(settings::kSvr, 2);
  StartUpForLongRun();
  DrainWorkers();
  NextReconnection();
  NextReconnection();
  ASSERT_EQ(attempts_.size(), 3u);
  for (const Attempt& a : attempts_) EXPECT_EQ(a.server_line, 2);
}

TEST_F(ProgramTest, LoginResultMinusNineMovesToTheNextServerAfter1800ms) {
  settings_.WriteSettingBool(settings::kAutoChangeServer, false);
  QuoteServer& first = Server(1);
  first.SetLoginStatus(-9);
  StartUpForLongRun();
  DrainWorkers();
  loop_.AdvanceBy(1'800);
  DrainWorkers();
  ASSERT_EQ(attempts_.size(), 2u);
  EXPECT_EQ(attempts_[1], (Attempt{1, 1, 1'050 + 1'800}));
}

TEST_F(ProgramTest, NineDroppedSessionsOnPortOneMoveTheTenthStartToPortTwo) {
  settings_.WriteSettingBool(settings::kAutoChangeServer, false);
  settings_.WriteSettingInteger(settings::kPortSL, 0);
  QuoteServer& server = Server(1, 3743);
  server.MisbehaveNext(Misbehaviour::kDropMidPayload);
  StartUpForLongRun();
  DrainWorkers();
  for (int dropped = 1; dropped < 9; ++dropped) {
    server.MisbehaveNext(Misbehaviour::kDropMidPayload);
    NextReconnection();
  }
  EXPECT_EQ(supervisor().connection().failed_sessions, 9);
  NextReconnection();
  ASSERT_EQ(attempts_.size(), 10u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(attempts_[static_cast<std::size_t>(i)].port_choice, 0);
  EXPECT_EQ(attempts_[9].port_choice, 1);
  EXPECT_EQ(supervisor().connection().failed_sessions, 0);
}

TEST_F(ProgramTest, UnansweredLoginMovesThePortAndRestartsAfterFiveSeconds) {
  QuoteServer& server = Server(1);
  server.MisbehaveNext(Misbehaviour::kStall);
  StartUpForLongRun();
  ASSERT_TRUE(DrainUntil([&] { return window().panels[0] == "验证身份"; }));
  loop_.AdvanceBy(10'000);      // the login watchdog
  loop_.AdvanceBy(50 + 5'000);  // the disconnect's moment and the restart's delay
  DrainWorkers();
  ASSERT_EQ(attempts_.size(), 2u);
  // Disconnect (50 ms), five seconds, then the reconnection step moves on.
  EXPECT_EQ(attempts_[1], (Attempt{1, 2, 1'050 + 10'000 + 50 + 5'000}));
  EXPECT_FALSE(window().Timer_P110CS->Enabled());
}

// The restart's wait is a timer step: the user's disconnect in the
// meantime drops it, where a pumped wait would have gone on to connect.
TEST_F(ProgramTest, ADisconnectDuringTheRestartsWaitDropsTheRestart) {
  QuoteServer& server = Server(1);
  server.MisbehaveNext(Misbehaviour::kStall);
  StartUpForLongRun();
  ASSERT_TRUE(DrainUntil([&] { return window().panels[0] == "验证身份"; }));
  loop_.AdvanceBy(10'000);  // the login watchdog: a restart five seconds on
  DrainWorkers();
  loop_.AdvanceBy(1'000);
  program_->LabelDCntClick();
  loop_.AdvanceBy(30'000);
  DrainWorkers();
  EXPECT_EQ(attempts_.size(), 1u);
  EXPECT_EQ(server.ConnectionCount(), 1);
  EXPECT_FALSE(window().Timer_AutoReCnt->Enabled());
}

TEST_F(ProgramTest, StalledSessionIsCutAndRestartedThreeSecondsLater) {
  struct Case {
    std::size_t stall_at_request;  // counting the login as request 0
    std::uint32_t watchdog_ms;
  };
  for (const Case c : {Case{1, 600'000}, Case{5, 120'000}}) {
    SCOPED_TRACE(c.stall_at_request);
    Destroy();
    servers_.clear();
    attempts_.clear();
    settings_.WriteSettingBool(settings::kAutoChangeServer, false);
    QuoteServer& server = Server(1);
    StartUpForLongRun();
    ASSERT_TRUE(DrainUntil([&] { return server.Requests().size() >= c.stall_at_request; }));
    server.MisbehaveNext(Misbehaviour::kStall);
    const std::size_t stalled = server.Requests().size() + 1;
    ASSERT_TRUE(DrainUntil([&] {
      return server.Requests().size() >= stalled &&
             window().Timer_Auto_DCnt_Cnt->Interval() == c.watchdog_ms;
    }));
    loop_.RunPending();
    EXPECT_TRUE(window().Timer_Auto_DCnt_Cnt->Enabled());
    const std::uint64_t start = loop_.UptimeMs();
    loop_.AdvanceBy(c.watchdog_ms);
    loop_.AdvanceBy(50 + 3'000);  // the disconnect's moment and the restart's delay
    ASSERT_TRUE(DrainUntil([&] { return attempts_.size() == 2; }));
    EXPECT_EQ(attempts_[1].at_ms, start + c.watchdog_ms + 50 + 3'000);
    EXPECT_TRUE(DrainUntil([&] { return server.ConnectionCount() == 2; }));
  }
}

TEST_F(ProgramTest, ManualServerChangeReconnectsToThatServerAfter3800ms) {
  Server(2);
  settings_.WriteSettingInteger(settings::kSvr, 1);
  StartUpForLongRun();
  ASSERT_TRUE(DrainUntil([&] { return window().panels[0].starts_with("主站2"); }));
  const std::uint64_t start = loop_.UptimeMs();
  supervisor().ComboBox_IPChange(3);
  EXPECT_TRUE(supervisor().connection().server_pinned);
  DrainWorkers();
  loop_.AdvanceBy(50 + 3'800);  // the disconnect's moment, then the change's delay
  DrainWorkers();
  ASSERT_EQ(attempts_.size(), 2u);
  // Pinned: no rotation past the chosen server.
  EXPECT_EQ(attempts_[1], (Attempt{3, 1, start + 50 + 3'800}));
  EXPECT_EQ(settings_.ReadSettingInteger(settings::kSvr), 3);
}

TEST_F(ProgramTest, DisconnectStopsReconnectingUntilTheNextConnect) {
  QuoteServer& server = Server(1);
  StartUpForLongRun();
  ASSERT_TRUE(DrainUntil([&] { return window().panels[0].starts_with("主站1"); }));
  supervisor().LabelDCntClick();
  DrainWorkers();
  loop_.AdvanceBy(60'000);
  DrainWorkers();
  EXPECT_EQ(attempts_.size(), 1u);
  EXPECT_FALSE(window().Timer_AutoReCnt->Enabled());
  EXPECT_TRUE(state().window_wanted);
  EXPECT_EQ(supervisor().connection().failed_sessions, 0);  // the user ended it
  supervisor().LabelCntClick();
  ASSERT_TRUE(DrainUntil([&] { return server.ConnectionCount() == 2; }));
  EXPECT_EQ(attempts_.size(), 2u);
}

TEST_F(ProgramTest, TwoConnectsInARowStartOneWorker) {
  QuoteServer& server = Server(1);
  settings_.WriteSettingBool(settings::kAutoCnt, false);
  StartUp({"Test"});
  supervisor().CntSvr();
  supervisor().CntSvr();
  EXPECT_EQ(program_->runner().Alive(), 1);
  ASSERT_TRUE(DrainUntil([&] { return window().panels[0].starts_with("主站1"); }));
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST_F(ProgramTest, EmptyServerListShowsNotConnectedAndStartsNoWorker) {
  const servers::ServerEntry other{0, "x", 0x7F000001, 3743, 2, 0};
  std::filesystem::create_directories(home_ / "windows");
  const auto file = servers::BuildServerFile(std::span(&other, 1));
  std::ofstream(home_ / "windows/Tovikfwzz.cfg", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  settings_.WriteSettingInteger(settings::kSvrSelect, 1);  // only carrier 1
  StartUp({"Test"});
  loop_.RunPending();
  EXPECT_TRUE(window().ComboBox_IP.items.empty());
  EXPECT_EQ(window().ComboBox_IP.index, -1);
  EXPECT_EQ(window().panels[0], "未连接");
  EXPECT_EQ(program_->runner().Alive(), 0);
  NextReconnection();
  EXPECT_TRUE(attempts_.empty());
}

TEST_F(ProgramTest, StoredCarrierFilterOutsideItsChoicesListsEveryServer) {
  const std::vector<servers::ServerEntry> entries = {{0, "one", 0x7F000001, 3743, 1, 0},
                                                     {0, "two", 0x7F000002, 3743, 2, 0}};
  std::filesystem::create_directories(home_ / "windows");
  const auto file = servers::BuildServerFile(entries);
  std::ofstream(home_ / "windows/Tovikfwzz.cfg", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  settings_.WriteSettingBool(settings::kAutoCnt, false);
  settings_.WriteSettingInteger(settings::kSvrSelect, 5);
  StartUp();
  EXPECT_EQ(window().RadioGroup_SvrSelect.index, 0);
  EXPECT_EQ(window().ComboBox_IP.items, (std::vector<std::string>{"one", "two"}));
}

TEST_F(ProgramTest, ServerListEventsStoreTheirChoicesAndReloadTheFile) {
  // "外接1" (an external server) with carrier 1, "网通" with carrier 2.
  const std::vector<servers::ServerEntry> entries = {
      {0,
       "\xcd\xe2\xbd\xd3"
       "1",
       0x7F000001, 3743, 1, 0},
      {0, "\xcd\xf8\xcd\xa8", 0x7F000002, 3743, 2, 0},
      {0, "third", 0x7F000003, 3743, 1, 0}};
  std::filesystem::create_directories(home_ / "windows");
  const auto file = servers::BuildServerFile(entries);
  std::ofstream(home_ / "windows/Tovikfwzz.cfg", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  settings_.WriteSettingBool(settings::kAutoCnt, false);
  StartUp({"Test"});
  ASSERT_EQ(window().ComboBox_IP.items.size(), 3u);

  supervisor().ComboBox_IPChange(0);
  EXPECT_EQ(window().panels[0], "未连接 - 外接");
  supervisor().ComboBox_IPChange(2);
  EXPECT_EQ(window().panels[0], "未连接 3");
  EXPECT_FALSE(supervisor().connection().server_pinned);  // nothing was running
  EXPECT_EQ(settings_.ReadSettingInteger(settings::kSvr), 2);

  supervisor().RadioGroup_PortSLClick(3);
  EXPECT_EQ(settings_.ReadSettingInteger(settings::kPortSL), 3);
  std::string host;
  std::uint16_t port = 0;
  supervisor().GetHost_Port(2, host, port);
  EXPECT_EQ(host, "127.0.0.3");
  EXPECT_EQ(port, 443);

  // Only carrier 1: the list is reloaded and its last line selected.
  supervisor().RadioGroup_SvrSelectClick(1, window().CheckBox_AddZentaqInfo.hint);
  EXPECT_EQ(window().ComboBox_IP.items, (std::vector<std::string>{"外接1", "third"}));
  EXPECT_EQ(window().ComboBox_IP.index, 1);
  EXPECT_EQ(settings_.ReadSettingInteger(settings::kSvrSelect), 1);
  // Before start-up has shown the info folder, the filter is only stored.
  supervisor().RadioGroup_SvrSelectClick(2, " ");
  EXPECT_EQ(window().ComboBox_IP.items.size(), 2u);
  EXPECT_EQ(settings_.ReadSettingInteger(settings::kSvrSelect), 2);
}

TEST_F(ProgramTest, EmptyUserNumberMakesNoSessionAndBringsTheWindowUp) {
  settings_.WriteSettingString(settings::kName, "");
  StartUp({"Test"});
  EXPECT_TRUE(attempts_.empty());
  EXPECT_TRUE(window().Timer_show->Enabled());
  EXPECT_TRUE(supervisor().connection().user_disconnected);
}

TEST_F(ProgramTest, FurtherEngineClientRestartsARunningSession) {
  QuoteServer& server = Server(1);
  StartUpForLongRun();
  ASSERT_TRUE(DrainUntil([&] { return window().panels[0].starts_with("主站1"); }));
  std::vector<std::unique_ptr<sdk::EngineClient>> clients;
  for (const char* exe : {"PkgA.exe", "PkgB.exe"}) {
    sdk::EngineClientOptions options;
    options.state_dir = state_dir_.path();
    options.runtime_dir = runtime_.path();
    options.host_exe_name = exe;
    clients.push_back(std::make_unique<sdk::EngineClient>(
        options, [](std::uint32_t, std::span<const std::uint8_t>) {}));
    std::atomic<bool> done{false};
    std::thread registering([&] {
      clients.back()->Register();
      done = true;
    });
    ASSERT_TRUE(DrainUntil([&] { return done.load(); }));
    registering.join();
  }
  // A restart (with the status texts held meanwhile): the session is cut
  // and, a second later, a new one logs in.
  loop_.AdvanceBy(50 + 1'000);
  ASSERT_TRUE(DrainUntil([&] { return server.ConnectionCount() == 2; }));
  ASSERT_TRUE(DrainUntil([&] { return window().panels[0].starts_with("主站1"); }));
  std::atomic<bool> gone{false};
  std::thread leaving([&] {
    clients.clear();
    gone = true;
  });
  DrainUntil([&] { return gone.load(); });
  leaving.join();
}

// Start-up shows the supplement's kind in the gauge group's caption, and
// the "大智慧F10" option in its own edition only (its name, with the DZH F10
// program beside it).
TEST_F(ProgramTest, StartUpShowsTheKindCaptionAndTheDzhOptionOfItsEdition) {
  struct Case {
    const char* executable;
    bool f10_program;
    bool shown;
  };
  const Case kCases[] = {
      {"tovik", true, false}, {"tovik-dzh", false, false}, {"TOVIK-DZH", true, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.executable);
    program_.reset();
    std::filesystem::remove_all(home_ / "bin");
    std::filesystem::create_directories(home_ / "bin");
    if (c.f10_program) std::ofstream(home_ / "bin/F102006.exe") << "F10";
    executable_ = home_ / "bin" / c.executable;
    settings_.WriteSettingBool(settings::kAutoCnt, false);
    StartUp();
    EXPECT_EQ(program_->window().CheckBox_dzhf10.visible, c.shown);
    EXPECT_EQ(program_->window().supplement.GBoxJindu, "补充“当日分时数据”");
  }
}

}  // namespace
}  // namespace tovik
