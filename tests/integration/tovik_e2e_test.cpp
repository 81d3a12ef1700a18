// The real `tovik` program, headless, against the test quote server with two
// tovik-tap engine clients: it logs in, relays quotes to both, refuses a
// second start, and closes itself once the clients have left, leaving the
// registry as its exit sequence writes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/code_signature.h"
#include "platform/registry_store.h"
#include "platform/window_bus.h"
#include "quote-sim/quote_server.h"
#include "recorder/recording_reader.h"
#include "servers/server_table.h"
#include "settings/settings_catalogue.h"
#include "settings/settings_store.h"
#include "support/build_paths.h"
#include "support/loopback_address.h"
#include "support/temp_dir.h"
#include "wire/encodings.h"

extern char** environ;

namespace tovik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Polls `done` every 20 ms until it holds or `limit` passed (real processes:
// there is no loop to drive here).
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class TovikEndToEndTest : public ::testing::Test {
 protected:
  TovikEndToEndTest() {
    const std::string address = testing::FreeLoopbackPrefix(250, 22223) + "1";
    server_ = std::make_unique<quotesim::QuoteServer>(
        quotesim::ServerOptions{.address = address, .port = 22223, .stamp_ms = 50});
    server_->Start();
    WriteServerFile(home_.path());
  }
  void WriteServerFile(const std::filesystem::path& home) {
    const servers::ServerEntry entry{0,     "local", wire::IpTextToInt(server_->address()),
                                     22223, 1,       0};
    const auto file = servers::BuildServerFile(std::span(&entry, 1));
    std::filesystem::create_directories(home / "windows");
    std::ofstream(home / "windows/Tovikfwzz.cfg", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
  }
  ~TovikEndToEndTest() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    server_->Stop();
  }

  pid_t Spawn(std::vector<std::string> args, const std::filesystem::path& out) {
    std::vector<std::string> env = {"TOVIK_RUNTIME_DIR=" + runtime_.path().string()};
    if (program_home_.empty()) {
      env.push_back("TOVIK_HOME=" + home_.path().string());
      env.push_back("TOVIK_STATE_DIR=" + state_dir_.path().string());
    } else {
      env.push_back("TOVIK_HOME=" + program_home_.string());  // its state folder beside it
    }
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("TOVIK_") && !entry.starts_with("DISPLAY=")) env.emplace_back(entry);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, (out.string() + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&files);
    children_.push_back(pid);
    return pid;
  }

  // The exit status, or -1 when the process is still running after `limit`.
  int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) return -1;
    std::erase(children_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  testing::TempDir home_;
  testing::TempDir state_dir_;
  testing::TempDir runtime_;
  std::filesystem::path program_home_;  // when set: TOVIK_HOME alone, as a user has it
  std::vector<std::string> extra_env_;  // NAME=VALUE for the programs started
  std::unique_ptr<quotesim::QuoteServer> server_;
  std::vector<pid_t> children_;
};

TEST_F(TovikEndToEndTest, RelaysToTwoTapsRefusesASecondStartAndClosesAfterTheyLeave) {
  const auto program_out = home_ / "tovik.out";
  const pid_t program = Spawn({TOVIK_PROGRAM_PATH, "--headless"}, program_out);
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(program_out).find("收到 行情数据") != std::string::npos; }, 30s))
      << ReadFile(program_out);

  // A second start ends at once, silently, and the first keeps its window.
  const settings::SettingsStore settings(state_dir_.path());
  const std::int32_t window = settings.ReadSettingInteger(settings::kHndl);
  EXPECT_NE(window, 0);
  const pid_t second = Spawn({TOVIK_PROGRAM_PATH, "--headless"}, home_ / "second.out");
  EXPECT_EQ(WaitExit(second, 10s), 0);
  EXPECT_EQ(ReadFile(home_ / "second.out"), "");
  EXPECT_EQ(settings.ReadSettingInteger(settings::kHndl), window);

  std::vector<pid_t> taps;
  for (const char* exe : {"TapA.exe", "TapB.exe"}) {
    taps.push_back(Spawn({TOVIK_TAP_PATH, "--exe", exe}, home_ / (std::string(exe) + ".out")));
  }
  for (const char* exe : {"TapA.exe", "TapB.exe"}) {
    const auto out = home_ / (std::string(exe) + ".out");
    EXPECT_TRUE(WaitFor([&] { return CountOf(ReadFile(out), "3F001234") >= 20; }, 60s))
        << exe << ": " << ReadFile(out) << ReadFile(out.string() + ".err");
  }

  // The taps leave; about two seconds later the program closes itself.
  for (pid_t tap : taps) kill(tap, SIGTERM);
  for (pid_t tap : taps) EXPECT_EQ(WaitExit(tap, 10s), 0);
  const auto left = Clock::now();
  EXPECT_EQ(WaitExit(program, 30s), 0) << ReadFile(program_out);
  const auto after = Clock::now() - left;
  EXPECT_GE(after, 1s);
  EXPECT_LE(after, 10s);

  EXPECT_EQ(settings.ReadSettingInteger(settings::kHndl), 0);
  EXPECT_EQ(settings.ReadSettingInteger(settings::kSTKSWID), 0);
  EXPECT_EQ(settings.ReadSettingString(settings::kYmStock, "deleted"), "deleted");
  EXPECT_EQ(settings.ReadSettingString(settings::kFoxPath, "unset"), "");
  // The session counter of the package that registered last (either tap:
  // they start together) is stored.
  EXPECT_GT(settings.ReadSettingInteger(settings::PackageSessionCounter("TapA")) +
                settings.ReadSettingInteger(settings::PackageSessionCounter("TapB")),
            0);
}

// What a process has mapped, one line a mapping (/proc/PID/maps).
std::string MappedFiles(pid_t pid) { return ReadFile("/proc/" + std::to_string(pid) + "/maps"); }

// The program loads a library only when it uses it: relaying headless, with
// no download due and no --metrics, it maps neither the window's toolkit nor
// the metrics endpoint's HTTP server nor libcurl, nor their modules.
TEST_F(TovikEndToEndTest, AHeadlessRelayMapsNoWindowNoMetricsServerAndNoCurl) {
  settings::SettingsStore(state_dir_.path()).WriteSettingBool(settings::kAutoFin, false);
  const auto program_out = home_ / "tovik.out";
  const pid_t program = Spawn({TOVIK_PROGRAM_PATH, "--headless", "Test"}, program_out);
  const auto tap_out = home_ / "tap.out";
  Spawn({TOVIK_TAP_PATH, "--exe", "TapA.exe"}, tap_out);
  ASSERT_TRUE(WaitFor([&] { return CountOf(ReadFile(tap_out), "3F001234") >= 20; }, 60s))
      << ReadFile(tap_out) << ReadFile(tap_out.string() + ".err");

  const std::string maps = MappedFiles(program);
  ASSERT_NE(maps.find("libQt6Core"), std::string::npos) << maps;
  for (const char* library : {"libQt6Widgets", "libQt6Gui", "tovik-window.so", "libcpp-httplib",
                              "tovik-metrics.so", "libcurl", "libssl"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
  }
  kill(program, SIGTERM);
  EXPECT_EQ(WaitExit(program, 30s), 0) << ReadFile(program_out);
}

#ifdef TOVIK_WITH_WINDOW
// A program whose window module is not where it looks says so and runs
// headless, whatever the display: here a copy of the program alone, told to
// use Qt's offscreen platform.
TEST_F(TovikEndToEndTest, AProgramThatCannotLoadItsWindowRunsHeadless) {
  const std::filesystem::path alone = home_ / "alone";
  std::filesystem::create_directories(alone);
  std::filesystem::copy_file(TOVIK_PROGRAM_PATH, alone / "tovik");
  extra_env_ = {"QT_QPA_PLATFORM=offscreen"};
  const auto program_out = home_ / "tovik.out";
  const pid_t program = Spawn({(alone / "tovik").string(), "Test"}, program_out);
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(program_out).find("收到 行情数据") != std::string::npos; }, 30s))
      << ReadFile(program_out) << ReadFile(program_out.string() + ".err");
  const std::string said = ReadFile(program_out.string() + ".err");
  EXPECT_NE(said.find("tovik: the window cannot be loaded, running headless: "), std::string::npos)
      << said;
  EXPECT_NE(said.find("tovik-window.so"), std::string::npos) << said;
  kill(program, SIGTERM);
  EXPECT_EQ(WaitExit(program, 30s), 0) << ReadFile(program_out);
}
#endif

// The value of one series in metrics text ("name{labels}" exactly), or -1.
double ValueOf(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

// With --metrics the program serves its health figures on a loopback
// address of its own, notes it in the state store for tovik-tap --health,
// and takes the note back when it ends.
TEST_F(TovikEndToEndTest, HealthCountsTheSessionsRepliesAndTheTapPrintsThem) {
  const std::string metrics_host =
      server_->address().substr(0, server_->address().size() - 1) + "2";
  const auto program_out = home_ / "tovik.out";
  const pid_t program = Spawn(
      {TOVIK_PROGRAM_PATH, "--headless", "--metrics", metrics_host + ":0", "Test"}, program_out);
  ASSERT_TRUE(WaitFor([&] { return CountOf(ReadFile(program_out), "收到 行情数据") >= 3; }, 30s))
      << ReadFile(program_out);
  const settings::SettingsStore settings(state_dir_.path());
  EXPECT_TRUE(
      settings.ReadSettingString(settings::kMetricsAddress).starts_with(metrics_host + ":"));

  const auto health_out = home_ / "health.out";
  EXPECT_EQ(WaitExit(Spawn({TOVIK_TAP_PATH, "--health"}, health_out), 10s), 0)
      << ReadFile(health_out.string() + ".err");
  const std::string health = ReadFile(health_out);
  EXPECT_EQ(ValueOf(health, "tovik_session_logins_total{result=\"accepted\"}"), 1) << health;
  EXPECT_GE(ValueOf(health, "tovik_session_connects_total{result=\"ok\"}"), 1);
  EXPECT_GE(ValueOf(health, "tovik_session_replies_total{kind=\"quotes\"}"), 3);
  EXPECT_GE(ValueOf(health, "tovik_session_reply_latency_seconds_count"), 3);
  EXPECT_GE(ValueOf(health, "tovik_session_reply_latency_seconds_bucket{le=\"+Inf\"}"), 3);
  EXPECT_GE(ValueOf(health, "tovik_session_unpack_seconds_count"), 1);
  EXPECT_GT(ValueOf(health, "tovik_session_bytes_in_total"), 0);
  EXPECT_GT(ValueOf(health, "tovik_session_bytes_out_total"), 0);

  kill(program, SIGTERM);
  EXPECT_EQ(WaitExit(program, 30s), 0) << ReadFile(program_out);
  EXPECT_EQ(settings.ReadSettingString(settings::kMetricsAddress, "unset"), "");
  const auto after_out = home_ / "after.out";
  EXPECT_EQ(WaitExit(Spawn({TOVIK_TAP_PATH, "--health"}, after_out), 10s), 1);
  EXPECT_NE(ReadFile(after_out.string() + ".err").find("no program serves metrics"),
            std::string::npos);
}

// A tap outlives a killed program: it registers with the next one, and
// says so once as a restart (the relay numbering starts afresh), never as
// a gap.
TEST_F(TovikEndToEndTest, AKilledAndRestartedProgramIsOneRestartForATapAndNoGap) {
  const auto program_out = home_ / "tovik.out";
  const pid_t first = Spawn({TOVIK_PROGRAM_PATH, "--headless"}, program_out);
  const auto tap_out = home_ / "tap.out";
  Spawn({TOVIK_TAP_PATH, "--exe", "TapA.exe"}, tap_out);
  ASSERT_TRUE(WaitFor([&] { return CountOf(ReadFile(tap_out), "3F001234") >= 20; }, 60s))
      << ReadFile(tap_out) << ReadFile(tap_out.string() + ".err");
  kill(first, SIGKILL);
  EXPECT_EQ(WaitExit(first, 10s), 128 + SIGKILL);
  const std::size_t before = CountOf(ReadFile(tap_out), "3F001234");

  const pid_t second = Spawn({TOVIK_PROGRAM_PATH, "--headless"}, home_ / "tovik2.out");
  ASSERT_TRUE(WaitFor([&] { return CountOf(ReadFile(tap_out), "3F001234") >= before + 20; }, 60s))
      << ReadFile(tap_out.string() + ".err");
  const std::string seen = ReadFile(tap_out);
  EXPECT_EQ(CountOf(seen, "restart session="), 1u) << seen;
  EXPECT_EQ(CountOf(seen, "gap "), 0u) << seen;
  kill(second, SIGTERM);
}

// An older installation kept its store and key in the home folder, where a
// hostile server can push files. The program moves them to the state folder
// beside the home, and then nothing the server pushes there (a store naming
// its own publisher key, a key of zero bytes, a publisher key file, a
// program signed by its key) changes the state, the password or what runs.
TEST_F(TovikEndToEndTest, StateMovesOutOfTheHomeAndPushedStateFilesChangeNothing) {
  program_home_ = home_ / "home";
  const std::filesystem::path state = home_ / "home.state";
  WriteServerFile(program_home_);
  {
    const settings::SettingsStore old_store(program_home_);
    old_store.WriteSettingString(settings::kName, "olduser");
    old_store.WriteSettingString(settings::kPswd, "s3cret!");
  }
  const std::string key = ReadFile(program_home_ / "protect.key");
  ASSERT_EQ(key.size(), 32u);

  const platform::SigningKeys attacker = platform::MakeSigningKeys();
  testing::TempDir forged;
  settings::SettingsStore(forged.path())
      .WriteSettingString(platform::RegistryRoot::kLocalMachine, settings::kSettingsKey,
                          "PublisherKey", attacker.public_key_hex);
  const std::string forged_store = ReadFile(forged / "registry.db");
  const auto bytes = [](const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
  const std::filesystem::path marker = home_ / "ran";
  for (const std::uint8_t folder : {std::uint8_t{2}, std::uint8_t{3}, std::uint8_t{4}}) {
    server_->Enqueue(
        server_->PushedFileReply(1, 0, folder, "", "registry.db", bytes(forged_store)));
    server_->Enqueue(server_->PushedFileReply(1, 0, folder, "", "protect.key",
                                              std::vector<std::uint8_t>(32, 0)));
    server_->Enqueue(server_->PushedFileReply(1, 0, folder, "", "publisher.pub",
                                              bytes(attacker.public_key_hex)));
  }
  server_->Enqueue(server_->PushedFileReply(
      5, 0, 2, "", "run.sh",
      quotesim::QuoteServer::SignedProgram("#!/bin/sh\ntouch '" + marker.string() + "'\n",
                                           attacker.secret_key)));

  const auto out = home_ / "tovik.out";
  const pid_t program = Spawn({TOVIK_PROGRAM_PATH, "--headless"}, out);
  ASSERT_TRUE(WaitFor([&] { return server_->Requests().size() >= 14; }, 30s)) << ReadFile(out);
  kill(program, SIGTERM);
  EXPECT_EQ(WaitExit(program, 30s), 0);

  // Moved once, and logged.
  EXPECT_EQ(ReadFile(state / "protect.key"), key);
  EXPECT_NE(ReadFile(state / "tovik.log").find("protect.key moved from"), std::string::npos);
  EXPECT_NE(ReadFile(out.string() + ".err").find("registry.db moved from"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(state.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((state / "tovik.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The login used the user's own password, and the pushes changed nothing.
  const auto login = wire::ReadSessionHeader(server_->Requests().at(0));
  EXPECT_EQ(login->user_no, "olduser");
  EXPECT_EQ(login->password, "s3cret!");
  const settings::SettingsStore store(state);
  EXPECT_EQ(store.ReadSettingString(settings::kPswd), "s3cret!");
  EXPECT_EQ(store.ReadSettingString(platform::RegistryRoot::kLocalMachine, settings::kSettingsKey,
                                    "PublisherKey", "none"),
            "none");
  EXPECT_FALSE(std::filesystem::exists(state / "publisher.pub"));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(ReadFile(program_home_ / "registry.db"), forged_store);  // where the server put it
}

// tovik --record DIR: the session goes into files of a private folder, each
// request as the server received it, each reply after its request.
TEST_F(TovikEndToEndTest, RecordsItsSessionIntoAPrivateFolder) {
  const std::filesystem::path folder = home_ / "records/today";
  const auto out = home_ / "tovik.out";
  const pid_t program =
      Spawn({TOVIK_PROGRAM_PATH, "--headless", "--record", folder.string(), "Test"}, out);
  ASSERT_TRUE(WaitFor([&] { return server_->Requests().size() >= 10; }, 30s)) << ReadFile(out);
  kill(program, SIGTERM);
  EXPECT_EQ(WaitExit(program, 30s), 0);

  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  recorder::RecordingReader reader(folder);
  ASSERT_EQ(reader.files().size(), 1u);
  ASSERT_EQ(::stat(reader.files()[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::vector<wire::SessionHeaderBytes> requests;
  recorder::RecordKind expected = recorder::RecordKind::kRequest;
  while (auto record = reader.Next()) {
    ASSERT_EQ(record->kind, expected) << "record " << requests.size();
    expected = expected == recorder::RecordKind::kRequest ? recorder::RecordKind::kReply
                                                          : recorder::RecordKind::kRequest;
    if (record->kind != recorder::RecordKind::kRequest) continue;
    ASSERT_EQ(record->body.size(), wire::kSessionHeaderSize);
    requests.emplace_back();
    std::copy(record->body.begin(), record->body.end(), requests.back().begin());
  }
  // The last request may be lost in the disconnect, on either side.
  const auto received = server_->Requests();
  ASSERT_GE(requests.size(), 10u);
  EXPECT_LE(std::max(received.size(), requests.size()) - std::min(received.size(), requests.size()),
            1u);
  for (std::size_t i = 0; i < std::min(received.size(), requests.size()); ++i) {
    EXPECT_EQ(requests[i], received[i]) << "request " << i;
  }
}

}  // namespace
}  // namespace tovik
