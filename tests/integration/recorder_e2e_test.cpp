// The session recorder through the whole program, on the manual loop: the
// program records a session against the test quote server's own feed while
// an engine client takes every block; then the recording is replayed to a
// fresh program, whose engine client must receive the same frames, byte for
// byte and in the same order, and whose own recording must hold the same
// replies.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "downloads/scripted_http.h"
#include "platform/manual_ui_loop.h"
#include "quote-sim/quote_server.h"
#include "quote-sim/replay_server.h"
#include "recorder/recording_reader.h"
#include "settings/settings_catalogue.h"
#include "shell/program.h"
#include "support/loopback_address.h"
#include "support/temp_dir.h"
#include "tovik_sdk/engine_client.h"

namespace tovik {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 22223;  // port choice 1, the default

// A 127.a.b. prefix of this test's own, so that tests running at the same
// time never meet on the real port.
std::string OwnLoopbackPrefix() { return testing::FreeLoopbackPrefix(251, kPort); }

// The frames one engine client received, in order.
class FrameLog {
 public:
  void Add(std::uint32_t code, std::span<const std::uint8_t> frame) {
    const std::lock_guard lock(mutex_);
    frames_.push_back({code, std::vector<std::uint8_t>(frame.begin(), frame.end())});
  }
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> Frames() const {
    const std::lock_guard lock(mutex_);
    return frames_;
  }
  std::size_t Size() const {
    const std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> frames_;
};

// One run of the program: its own folders, recording into `record_folder`,
// and one engine client registered before the program connects.
class ProgramRun {
 public:
  ProgramRun(const std::string& prefix, const std::filesystem::path& record_folder) {
    const settings::StringSetting* addresses[5] = {
        &settings::kServerAddress1, &settings::kServerAddress2, &settings::kServerAddress3,
        &settings::kServerAddress4, &settings::kServerAddress5};
    for (int i = 0; i < 5; ++i) {
      settings_.WriteSettingString(*addresses[i], prefix + std::to_string(i + 1));
    }
    settings_.WriteSettingString(settings::kRecordFolder, record_folder.string());
    program_ = std::make_unique<shell::Program>(shell::ProgramEnvironment{
        loop_,
        dialogs_,
        platform::ProgramFolders{home_.path(), home_ / "windows", home_ / "windows/system",
                                 state_.path(), runtime_.path()},
        {"Test"},
        home_ / "bin/tovik",
        clock_,
        shell_,
        hooks_,
        platform::NowLocal,
        [] {},
        [] {},
        [] { return 7u; },
        [](downloads::HttpJob) { return std::make_unique<downloads::ScriptedHttp>(); },
        desktop_.path()});
  }
  ~ProgramRun() {
    if (program_) End();
  }

  // Starts the program, registers the client and lets the program connect.
  void Start() {
    program_->Start();
    sdk::EngineClientOptions options;
    options.state_dir = state_.path();
    options.runtime_dir = runtime_.path();
    options.host_exe_name = "PkgA.exe";
    client_ = std::make_unique<sdk::EngineClient>(
        options,
        [this](std::uint32_t code, std::span<const std::uint8_t> frame) { log.Add(code, frame); });
    std::atomic<bool> registered{false};
    std::thread registering([&] { registered = client_->Register(); });
    loop_.DrainUntil([&] { return registered.load(); }, 20s);
    registering.join();
    ASSERT_TRUE(registered);
    loop_.AdvanceBy(50 + 1'000);  // the deferred step, and its second before connecting
  }
  bool RunUntil(const std::function<bool()>& done) { return loop_.DrainUntil(done, 60s); }

  // Ends the session in real time, then the program, which ends the
  // recording; the client leaves.
  void End() {
    program_->state().shutting_down = true;
    program_->runner().Disconnect();
    loop_.DrainUntil([&] { return program_->runner().Alive() == 0; }, 20s);
    std::atomic<bool> gone{false};
    std::thread leaving([&] {
      client_.reset();
      gone = true;
    });
    loop_.DrainUntil([&] { return gone.load(); }, 20s);
    leaving.join();
    program_.reset();
  }

  shell::Program& program() { return *program_; }
  FrameLog log;

 private:
  testing::TempDir home_;
  testing::TempDir state_;
  testing::TempDir runtime_;
  testing::TempDir desktop_;
  settings::SettingsStore settings_{state_.path()};
  platform::ManualUiLoop loop_;
  platform::ScriptedDialogs dialogs_;
  platform::VirtualSleepClock clock_;
  platform::RecordingShellAction shell_;
  shell::ProgramHooks hooks_;
  std::unique_ptr<shell::Program> program_;
  std::unique_ptr<sdk::EngineClient> client_;
};

// The bodies of the records of one kind, in order.
std::vector<std::vector<std::uint8_t>> BodiesOf(const std::filesystem::path& folder,
                                                recorder::RecordKind kind) {
  recorder::RecordingReader reader(folder);
  std::vector<std::vector<std::uint8_t>> records;
  while (auto record = reader.Next()) {
    if (record->kind == kind) records.push_back(std::move(record->body));
  }
  EXPECT_EQ(reader.counts().damaged + reader.counts().cut_tails + reader.counts().dropped, 0u);
  return records;
}

TEST(RecorderEndToEnd, AReplayedRecordingGivesTheEngineClientsTheSameFramesByteForByte) {
  const std::string prefix = OwnLoopbackPrefix();
  testing::TempDir records;
  const auto first_recording = records / "first";
  const auto second_recording = records / "second";

  // Recorded against the test server's own feed; the server ends the session.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> recorded_frames;
  {
    quotesim::QuoteServer server(
        quotesim::ServerOptions{.address = prefix + "1", .port = kPort, .stamp_ms = 8000});
    server.Start();
    ProgramRun run(prefix, first_recording);
    run.Start();
    ASSERT_TRUE(run.program().session_recorder());
    ASSERT_TRUE(run.RunUntil([&] { return run.log.Size() >= 300; }));
    server.CloseConnection();
    ASSERT_TRUE(run.RunUntil([&] { return run.program().runner().Alive() == 0; }));
    run.End();
    recorded_frames = run.log.Frames();
  }
  const auto recorded_replies = BodiesOf(first_recording, recorder::RecordKind::kReply);
  ASSERT_GE(recorded_replies.size(), 300u);
  const auto login =
      wire::ReadSessionHeader(BodiesOf(first_recording, recorder::RecordKind::kRequest).at(0));
  EXPECT_EQ(login->req_type, wire::RT_LOGIN);
  EXPECT_EQ(login->user_no, "guest");
  EXPECT_EQ(login->password, settings::GuestPassword());

  // Replayed, as fast as it is asked, to a fresh program.
  quotesim::ReplayServer replay(
      quotesim::ReplayOptions{prefix + "1", kPort, first_recording, quotesim::ReplayPace::kFast});
  ASSERT_TRUE(replay.HasSession());
  replay.Start();
  ProgramRun run(prefix, second_recording);
  run.Start();
  ASSERT_TRUE(
      run.RunUntil([&] { return replay.Finished() && run.program().runner().Alive() == 0; }));
  run.End();
  EXPECT_EQ(replay.SessionsServed(), 1);
  EXPECT_EQ(replay.RepliesSent(), recorded_replies.size());

  const auto replayed_frames = run.log.Frames();
  ASSERT_EQ(replayed_frames.size(), recorded_frames.size());
  for (std::size_t i = 0; i < recorded_frames.size(); ++i) {
    ASSERT_EQ(replayed_frames[i], recorded_frames[i]) << "frame " << i;
  }
  EXPECT_EQ(BodiesOf(second_recording, recorder::RecordKind::kReply), recorded_replies);
}

}  // namespace
}  // namespace tovik
