// The life of the process: the start-up sequence that loads the settings,
// the server list and the folders, the deferred step that connects once the
// loop runs, and the ordered ways the program ends (MainClose, the tray's
// Exit, the version error, the halt watchdog, the exit sequence). The waits
// of these sequences are steps on loop timers, never a pumped loop, and an
// exit cancels whatever step of them is still to come. It owns
// and wires every component: the main-window model, the window bus and the
// main window on it, the engine-client registry and forwarding, the session
// runner and the connection supervisor.
//
// UI thread only; the front end (Qt window or headless) draws the model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/financial_download.h"
#include "downloads/http.h"
#include "downloads/server_speed.h"
#include "downloads/update_download.h"
#include "downloads/web_notices.h"
#include "infofiles/info_files.h"
#include "install/package_upkeep.h"
#include "install/setup_dialog.h"
#include "platform/date_time.h"
#include "platform/dialogs.h"
#include "platform/folders.h"
#include "platform/shell_action.h"
#include "platform/sleep_clock.h"
#include "platform/step_sequence.h"
#include "platform/ui_loop.h"
#include "platform/window_bus.h"
#include "recorder/session_recorder.h"
#include "relay/engine_client_registry.h"
#include "relay/forwarder.h"
#include "servers/connection_supervisor.h"
#include "session/session_runner.h"
#include "session/session_state.h"
#include "settings/settings_store.h"
#include "shell/main_window_model.h"
#include "shell/window_actions.h"

namespace tovik::shell {

// The main window's class name, by which a second start finds the first.
inline constexpr std::string_view kMainWindowClass = "TForm_TovikMain";

// Steps that belong to parts of the program not in this build yet; each
// default does nothing.
class ProgramHooks {
 public:
  virtual ~ProgramHooks() = default;
  // Ends every process whose executable name begins with the name.
  virtual void KillProcesses(std::string_view /*exe_name*/) {}
  // Package upkeep jobs that the shutdown waits for.
  virtual bool UpkeepBusy() { return false; }
  // Makes the program's folder the process's current folder, so that a
  // relative path a package hands over means what it always meant.
  virtual void MakeCurrentFolder(const std::filesystem::path& /*folder*/) {}
};

// The info editor is started with this argument (its own convention).
inline constexpr std::string_view kInfoEditorArgument = "/s";

struct ProgramEnvironment {
  platform::UiLoop& loop;
  platform::Dialogs& dialogs;
  platform::ProgramFolders folders;
  std::vector<std::string> arguments;  // the command line, without the program's name
  std::filesystem::path executable;    // the program's real path
  platform::SleepClock& clock;         // the session worker's waits
  platform::ShellAction& shell;
  ProgramHooks& hooks;
  std::function<platform::DateTime()> now = platform::NowLocal;
  // Ends the message loop; called once, after the exit sequence.
  std::function<void()> quit;
  // The halt watchdog's last step: ends every other copy of this program
  // (the same executable name) and then this process, at once.
  std::function<void()> halt;
  // A random number for the daily news minute and the web notice's delay.
  std::function<std::uint32_t()> random;
  // Makes an HTTP client (the speed test has one, the downloads another).
  std::function<std::unique_ptr<downloads::Http>(downloads::HttpJob)> make_http;
  // Where the installer puts its shortcut; empty: the user's desktop.
  std::filesystem::path desktop_folder{};
  // Where the session is recorded (tovik --record); empty: the setting
  // RecordFolder decides.
  std::filesystem::path record_folder{};
};

// Whether a main window of this program already exists on the bus of the
// runtime folder (three look-ups, as a start that races another's window
// creation may miss it once).
bool MainWindowExists(platform::WindowBus& bus);

// Where the program is in its life, in order. An exit may come in any phase
// before kClosing: the start-up steps still to come are dropped.
enum class LifePhase {
  kStarting,    // Start() has run; the deferred step has not
  kConnecting,  // the deferred step waits its second before connecting
  kRunning,     // connected or serving, until an exit begins
  kClosing,     // an exit (MainClose, the tray's Exit, a close request) is under way
  kExited,      // the exit sequence has written its values; the loop is told to quit
};

class Program final : public WindowActions {
 public:
  explicit Program(ProgramEnvironment env);
  ~Program() override;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The start-up sequence; ends by arming the deferred step.
  void Start();

  // --- ways to end ---
  void MainClose();
  void pmnExitClick() override;  // the tray's "退 出"
  void Close() override;         // the close request: the exit sequence follows
  void Timer_VerErrorTimer();
  void Timer_HaltTimer();
  void Timer_initTimer();
  void Timer_GetJCTimer();
  // Navigation item 3: hides the window and starts the info editor.
  void Label_3Click() override;
  // The info-mine option: stored, and the info folder may be moved.
  void CheckBox_AddZentaqInfoClick(bool checked) override;

  // --- the connection panel's controls (the supervisor's handlers) ---
  void LabelCntClick() override { supervisor_.LabelCntClick(); }
  void LabelDCntClick() override { supervisor_.LabelDCntClick(); }
  void ComboBox_IPChange(int line) override { supervisor_.ComboBox_IPChange(line); }
  void RadioGroup_PortSLClick(int choice) override { supervisor_.RadioGroup_PortSLClick(choice); }
  void RadioGroup_SvrSelectClick(int filter) override {
    supervisor_.RadioGroup_SvrSelectClick(filter, model_.CheckBox_AddZentaqInfo.hint);
  }
  void CheckBox_AutoCNTClick(bool checked) override { model_.CheckBox_AutoCNTClick(checked); }
  void CheckBox_AutoChgSvrClick(bool checked) override { model_.CheckBox_AutoChgSvrClick(checked); }

  // --- the speed test and the update (made by the start-up sequence) ---
  void Label_TestSpeedClick() override;
  void Label_testspeed_exitClick() override;
  void Label5Click() override;
  downloads::SpeedTest* speed_test() { return speed_test_.get(); }
  downloads::FinancialDownload* financial_download() { return financial_.get(); }
  downloads::UpdateDownload* update_download() { return update_.get(); }
  downloads::WebNotices* web_notices() { return notices_.get(); }
  install::PackageUpkeep* upkeep() { return upkeep_.get(); }
  // The engine installer, made by the start-up sequence.
  install::SetupDialog* setup_dialog() { return setup_.get(); }
  platform::Timer& Timer_Setup() { return *timer_setup_; }

  // Whether the program has closed (the loop has been told to quit).
  bool closed() const { return phase_ == LifePhase::kExited; }
  LifePhase phase() const { return phase_; }

  MainWindowModel& window() { return model_; }
  session::SharedState& state() { return state_; }
  const settings::SettingsStore& settings() const { return settings_; }
  servers::ConnectionSupervisor& supervisor() { return supervisor_; }
  relay::EngineClientRegistry& registry() { return registry_; }
  session::SessionRunner& runner() { return runner_; }
  platform::WindowBus& bus() { return bus_; }
  platform::WindowHandle main_window() const { return main_window_; }
  const std::filesystem::path& data_root() const { return data_root_; }
  // The info-mine and news files; made by the start-up sequence.
  infofiles::InfoFiles* info_files() { return info_files_.get(); }
  // The session recorder, while the session is recorded.
  recorder::SessionRecorder* session_recorder() { return recorder_.get(); }

  platform::Timer& Timer_init() { return *timer_init_; }
  platform::Timer& Timer_Halt() { return *timer_halt_; }
  platform::Timer& Timer_VerError() { return *timer_ver_error_; }
  platform::Timer& Timer_GetJC() { return *timer_get_jc_; }
  // The Foxtrader program folder and version, as start-up read them.
  const std::string& fox_app_path() const { return fox_app_path_; }
  const std::string& fox_version() const { return fox_version_; }

 private:
  class SessionSide;
  class RelaySide;

  // A store that is no database is moved aside (never overwritten) and a
  // new one made; a message box names both files.
  void RescueDamagedStore();
  void ShowDzhF10Option();
  void PrepareTempFolder();
  void WriteProgramIdentity();
  void PrepareDataRoot();
  void WriteProviderValues();
  void PrepareInfoFiles();
  void ShowInfoHints(const infofiles::InfoHints& hints);
  void ReadCommandLine();
  // The deferred step's second half, a second after the first.
  void ConnectAfterStartUp();
  // Drops every step still to come of the start-up and of an earlier way
  // to end, as any way to end does first.
  void CancelPendingSteps();
  void ExitSequence();
  void ExitSequenceStopSessions();
  void ExitSequenceWriteValues();
  void PrepareDownloads();
  void PrepareUpkeep();
  void PrepareInstaller();
  void StartRecorder();
  std::filesystem::path InfoMineFolder() const;
  bool UpkeepBusy();
  session::WorkerDeps MakeWorkerDeps(session::QuoteConnection& connection,
                                     session::ReceiveBuffers& buffers);

  ProgramEnvironment env_;
  settings::SettingsStore settings_;
  session::SharedState state_;
  MainWindowModel model_;
  platform::WindowBus bus_;
  platform::WindowHandle main_window_ = 0;
  std::unique_ptr<SessionSide> session_side_;
  std::unique_ptr<RelaySide> relay_side_;
  // Made by the start-up sequence; workers file notes through it, so it
  // outlives the runner.
  std::unique_ptr<infofiles::InfoFiles> info_files_;
  // Made by the start-up sequence when the session is to be recorded; the
  // workers call it, so it outlives the runner.
  std::unique_ptr<recorder::SessionRecorder> recorder_;
  // Two clients: the speed test's, and the one the update and the
  // financial downloads share.
  std::unique_ptr<downloads::Http> speed_http_;
  std::unique_ptr<downloads::Http> download_http_;
  downloads::DownloadStop download_stop_;  // of download_http_'s transfer
  // What the update view shows of download_http_'s transfer.
  downloads::DownloadPanel download_panel_{
      [this](const downloads::DownloadView& view) { model_.ShowDownload(view); }};
  std::unique_ptr<downloads::SpeedTest> speed_test_;
  std::unique_ptr<downloads::FinancialDownload> financial_;
  std::unique_ptr<downloads::UpdateDownload> update_;
  std::unique_ptr<downloads::WebNotices> notices_;
  // The jobs on the packages' own files; made by the start-up sequence.
  std::unique_ptr<install::PackageUpkeep> upkeep_;
  std::unique_ptr<install::SetupDialog> setup_;
  std::unique_ptr<platform::Timer> timer_setup_;
  relay::EngineClientRegistry registry_;
  relay::Forwarder forwarder_;
  session::SessionRunner runner_;
  servers::ConnectionSupervisor supervisor_;
  std::unique_ptr<platform::Timer> timer_init_;
  std::unique_ptr<platform::Timer> timer_halt_;
  std::unique_ptr<platform::Timer> timer_ver_error_;
  std::unique_ptr<platform::Timer> timer_get_jc_;
  // The steps of the start-up, the close and the exit still to come.
  platform::StepSequence life_steps_;

  std::filesystem::path data_root_;
  std::string huitianqi_folder_;
  std::string fox_app_path_;
  std::string fox_version_;
  std::uint8_t os_code_ = 0;
  LifePhase phase_ = LifePhase::kStarting;
  bool exit_begun_ = false;  // Close() has begun the exit sequence
};

}  // namespace tovik::shell
