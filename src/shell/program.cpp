#include "shell/program.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include "install/foxtrader_options.h"
#include "platform/code_signature.h"
#include "platform/log.h"
#include "platform/peer_path.h"
#include "platform/registry_store.h"
#include "settings/settings_catalogue.h"
#include "shell/branding_file.h"
#include "supplement/transfer_rate.h"
#include "wire/encodings.h"
#include "wire/session_header.h"

namespace tovik::shell {

namespace {

constexpr std::uint32_t kInitDelayMs = 50;
constexpr std::uint32_t kHaltDelayMs = 16'000;
constexpr std::uint32_t kVerErrorDelayMs = 50;
constexpr std::uint32_t kConnectDelayMs = 1'000;
constexpr std::uint32_t kCloseSettleMs = 100;
constexpr std::uint32_t kUpkeepWaitStepMs = 50;
constexpr std::uint32_t kUpkeepWaitLimitMs = 10'000;
constexpr std::uint32_t kExitClientsMs = 600;
constexpr std::uint32_t kExitSettleMs = 1'000;
constexpr std::uint32_t kWorkerEndLimitMs = 5'000;
constexpr std::uint32_t kWorkerPollMs = 10;
constexpr std::uint32_t kGetJCMs = 500;
constexpr std::uint32_t kSetupDelayMs = 800;
constexpr int kNewsMinutes = 57;  // 12:00 to 12:56
constexpr std::string_view kDefaultDataRoot = "C:\\MarlStockclt";
constexpr std::string_view kVersionErrorText =
    "　子程序版本错误！　请关掉股票软件，然后重新安装行情接收程序！　";
// Another program that start-up always ends.
constexpr std::string_view kProgramEndedAtStart = "QvodTerminal.exe";
// The executable name of the edition that offers the DZH F10 option.
constexpr std::string_view kDzhEditionExecutable = "tovik-dzh";

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Runs a sequence of steps; a failing step ends the sequence there, and the
// log says which sequence and why.
template <class F>
void Absorbing(std::string_view context, F&& steps) {
  platform::RunAbsorbing("program", context, std::forward<F>(steps));
}

// A folder setting as a local folder; the default's folder when the
// setting names none that can be used.
std::filesystem::path LocalFolder(const std::filesystem::path& home, std::string_view text) {
  return platform::FolderFromSetting(text, home)
      .value_or(platform::DriveFolder(home, 'c') / "MarlStockclt");
}

}  // namespace

bool MainWindowExists(platform::WindowBus& bus) {
  platform::WindowHandle found = 0;
  for (int look = 0; look < 3; ++look) found |= bus.FindWindow(kMainWindowClass);
  return found != 0;
}

// The session worker's calls into the program.
class Program::SessionSide final : public session::SessionHooks {
 public:
  explicit SessionSide(Program& program) : p_(program) {}

  void RelayBlock(wire::Bytes block, std::uint32_t data_type, std::uint32_t sequence) override {
    p_.forwarder_.RelayBlock(block, data_type, sequence);
  }
  void GetHost_Port(int index, std::string& host, std::uint16_t& port) override {
    p_.supervisor_.GetHost_Port(index, host, port);
  }
  void PlanInfoNote(const std::filesystem::path& note) override {
    if (p_.info_files_) p_.info_files_->PlanInfoFiles(std::span(&note, 1));
  }
  void WritePlannedInfoNotes() override {
    if (p_.info_files_) p_.info_files_->WritePlannedInfoFiles();
  }
  void News2todayNews(wire::Bytes block) override {
    if (p_.info_files_) p_.info_files_->News2todayNews(block);
  }
  void RequestWritten(wire::Bytes header) override {
    if (p_.recorder_) p_.recorder_->Request(header);
  }
  void ReplyHeaderRead(wire::Bytes header) override {
    if (p_.recorder_) p_.recorder_->ReplyHeader(header);
  }
  void ReplyPayloadRead(wire::Bytes payload) override {
    if (p_.recorder_) p_.recorder_->ReplyPayload(payload);
  }
  void TCPClientWork(std::uint64_t bytes_read, std::uint64_t now_ms) override {
    // Worker thread only, so the rate needs no lock; the text goes to the UI.
    if (auto text = transfer_rate_.TCPClientWork(bytes_read, now_ms)) {
      p_.env_.loop.Post(
          [&model = p_.model_, text = std::move(*text)] { model.ShowStatus(text, 4); });
    }
  }
  void StopSupplement() override { p_.model_.supplement.Label_TZXZClick(); }
  void SessionBeginning() override { p_.supervisor_.SessionBeginning(); }
  void SessionConnected() override { p_.supervisor_.SessionConnected(); }
  void LoginAnswered() override { p_.supervisor_.LoginAnswered(); }
  void ServerSwitchAsked() override { p_.supervisor_.ServerSwitchAsked(); }
  void SessionEnded(bool connected) override { p_.supervisor_.SessionEnded(connected); }
  void Disconnect() override { p_.supervisor_.LabelDCntClick(); }
  void ClearPendingWebNotice() override {
    if (p_.notices_) p_.notices_->ClearPendingWebNotice();
  }
  void SetPendingWebNotice(const std::string& url) override {
    if (p_.notices_) p_.notices_->SetPendingWebNotice(url);
  }
  void SetPendingMessageFile(const std::filesystem::path& file) override {
    if (p_.notices_) p_.notices_->SetPendingMessageFile(file);
  }

 private:
  Program& p_;
  supplement::TransferRate transfer_rate_;
};

// The engine-client registry's calls into the program.
class Program::RelaySide final : public relay::RelayHooks {
 public:
  explicit RelaySide(Program& program) : p_(program) {}
  void RestartSession() override { p_.supervisor_.ReCntsvr(); }
  void Disconnect() override { p_.supervisor_.LabelDCntClick(); }
  void MainClose() override { p_.MainClose(); }
  void KillProcesses(std::string_view exe_name) override { p_.env_.hooks.KillProcesses(exe_name); }
  void StartYmUpkeep() override {
    if (p_.upkeep_) p_.upkeep_->StartYmUpkeep();
  }
  bool YmUpkeepRunning() override { return p_.upkeep_ && p_.upkeep_->YmUpkeepBusy(); }
  bool FoxUpkeepPending() override { return p_.upkeep_ && p_.upkeep_->FoxUpkeepBusy(); }
  void StartFoxUpkeep() override {
    if (p_.upkeep_) p_.upkeep_->StartFoxUpkeep();
  }
  void StartVersionErrorTimer() override { p_.timer_ver_error_->SetEnabled(true); }

  bool SessionRunning() override {
    return p_.supervisor_.connection().session_live && !p_.state_.shutting_down;
  }
  bool TestMode() override { return p_.state_.test_mode; }
  void EndTestMode() override { p_.state_.test_mode = false; }
  void HoldStatusTexts() override { p_.model_.HoldStatusTexts(); }
  void ClientRegistered(const std::string& package) override {
    // Once the program is closing, a client that registers brings no
    // session back.
    if (p_.phase_ < LifePhase::kClosing) p_.state_.shutting_down = false;
    p_.state_.SetCurrentPackageName(package);
  }
  void YmPackageFolderKnown(const std::string& folder) override {
    p_.state_.SetYmPackageFolder(folder);
  }
  void RequestOneStock(const std::string& code, std::uint8_t kind) override {
    p_.state_.RequestOneStock({code, kind});
  }

 private:
  Program& p_;
};

Program::Program(ProgramEnvironment env)
    : env_(std::move(env)),
      settings_(env_.folders.state),
      model_(env_.loop, state_, env_.dialogs, settings_, env_.clock, env_.shell, env_.now),
      bus_(env_.folders.runtime,
           [loop = &env_.loop](const std::function<void()>& work) { loop->Call(work); }),
      main_window_(bus_.CreateWindow(kMainWindowClass,
                                     [this](const platform::WindowMessage& message) {
                                       return registry_.HandleMessage(message);
                                     })),
      session_side_(std::make_unique<SessionSide>(*this)),
      relay_side_(std::make_unique<RelaySide>(*this)),
      registry_(relay::RegistryDeps{
          env_.loop, bus_, settings_, model_, *relay_side_,
          relay::ProgramIdentity{env_.folders.home.string(), env_.executable.string(),
                                 static_cast<std::int32_t>(main_window_)}}),
      forwarder_(bus_, registry_, state_.shutting_down),
      runner_([this](session::QuoteConnection& connection, session::ReceiveBuffers& buffers) {
        return MakeWorkerDeps(connection, buffers);
      }),
      supervisor_(servers::SupervisorDeps{
          env_.loop, state_, settings_, model_.SupervisorControlsOf(), model_, runner_,
          servers::ServerFilePath(env_.folders.windows), env_.folders.home}),
      life_steps_(env_.loop) {
  runner_.OnWorkerEnded([this] { supervisor_.WorkerEnded(); });
  timer_init_ = env_.loop.CreateTimer(kInitDelayMs, false, [this] { Timer_initTimer(); });
  timer_halt_ = env_.loop.CreateTimer(kHaltDelayMs, false, [this] { Timer_HaltTimer(); });
  timer_ver_error_ =
      env_.loop.CreateTimer(kVerErrorDelayMs, false, [this] { Timer_VerErrorTimer(); });
  timer_get_jc_ = env_.loop.CreateTimer(kGetJCMs, false, [this] { Timer_GetJCTimer(); });
  timer_setup_ = env_.loop.CreateTimer(kSetupDelayMs, false, [this] {
    timer_setup_->SetEnabled(false);
    Absorbing("the installer's start", [&] {
      if (setup_) setup_->Timer_SetupTimer();
    });
  });
  bus_.SetSendTimeout(std::chrono::milliseconds(
      std::max(1, settings_.ReadSettingInteger(settings::kClientSendTimeoutMs))));
}

Program::~Program() {
  // Workers may wait for the UI thread: let them finish before joining.
  // They reach the supervisor and the info files, so they are joined before
  // any member goes.
  state_.shutting_down = true;
  runner_.Disconnect();
  runner_.WaitUntilIdle(env_.loop, kWorkerEndLimitMs);
  runner_.JoinAll();
  bus_.DestroyWindow(main_window_);
}

session::WorkerDeps Program::MakeWorkerDeps(session::QuoteConnection& connection,
                                            session::ReceiveBuffers& buffers) {
  return session::WorkerDeps{
      env_.loop,
      model_,
      *session_side_,
      state_,
      settings_,
      connection,
      buffers,
      env_.clock,
      env_.shell,
      session::SessionFolders{
          env_.folders.home, data_root_, env_.folders.windows, env_.folders.system,
          huitianqi_folder_.empty() ? std::filesystem::path()
                                    : LocalFolder(env_.folders.home, huitianqi_folder_)},
      env_.now,
      [] { return wire::LocalIpText(); },
      [code = os_code_] { return code; }};
}

void Program::Start() {
  // Each step absorbs its own failure, so that one bad value or folder never
  // costs the deferred step, the tray and the connection.
  Absorbing("start-up: the settings store", [&] { RescueDamagedStore(); });
  Absorbing("start-up: the program's identity", [&] { WriteProgramIdentity(); });
  Absorbing("start-up: the server list", [&] { supervisor_.LoadServers(); });
  state_.auto_news_minute = static_cast<int>(env_.random() % kNewsMinutes);
  Absorbing("start-up: the data root", [&] { PrepareDataRoot(); });
  Absorbing("start-up: the downloads", [&] { PrepareDownloads(); });
  Absorbing("start-up: the provider values", [&] { WriteProviderValues(); });
  Absorbing("start-up: the account and options", [&] { model_.LoadAccountAndOptions(); });
  model_.ShowOptionHints();
  Absorbing("start-up: the server choice", [&] { supervisor_.RestoreServerSelection(); });
  Absorbing("start-up: the info files", [&] { PrepareInfoFiles(); });
  Absorbing("start-up: the package upkeep", [&] { PrepareUpkeep(); });
  Absorbing("start-up: the Foxtrader values", [&] {
    fox_app_path_ = settings_.ReadSettingString(settings::kFoxAppPath);
    fox_version_ = settings_.ReadSettingString(settings::kFoxVersion);
  });
  Absorbing("start-up: the OS code", [&] {
    platform::RegistryStore registry(platform::RegistryStore::FileIn(env_.folders.state));
    os_code_ = wire::OsCode(wire::OsProductName(registry));
  });
  model_.Panel_Net = false;
  model_.Panel_Speed = false;
  state_.SetCurrentPackageName(relay::PackageNameOf(env_.executable.filename().string()));
  Absorbing("start-up: the temp folder", [&] { PrepareTempFolder(); });
  Absorbing("start-up: the branding", [&] {
    if (auto file = ReadBrandingFile(env_.folders.home, env_.folders.windows)) {
      model_.SetOem(std::move(*file));
    }
  });
  timer_init_->SetEnabled(true);
  timer_get_jc_->SetEnabled(true);
  model_.supplement.ShowKindCaption();
  Absorbing("start-up: the server groups", [&] {
    if (!std::filesystem::exists(data_root_ / "网通.txt")) {
      auto& items = model_.RadioGroup_SvrSelect.items;
      if (items.size() > 2) items.erase(items.begin() + 2);
    }
  });
  Absorbing("start-up: the DZH F10 option", [&] { ShowDzhF10Option(); });
  ReadCommandLine();
  if (!state_.setup_mode) Absorbing("start-up: the session recorder", [&] { StartRecorder(); });
  Absorbing("start-up: the installer", [&] { PrepareInstaller(); });
  Absorbing("start-up: ending other programs",
            [&] { env_.hooks.KillProcesses(kProgramEndedAtStart); });
}

// The "大智慧F10" option belongs to one edition: the program run under that
// edition's name, with the DZH F10 program beside it.
void Program::ShowDzhF10Option() {
  if (!EqualsIgnoringCase(env_.executable.filename().string(), kDzhEditionExecutable)) return;
  if (!std::filesystem::exists(env_.executable.parent_path() / "F102006.exe")) return;
  model_.CheckBox_dzhf10.visible = true;
}

void Program::RescueDamagedStore() {
  const std::filesystem::path store = platform::RegistryStore::FileIn(env_.folders.state);
  if (!platform::RegistryStore::IsDamaged(store)) return;
  const platform::DateTimeParts now = platform::DecodeDateTime(env_.now());
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "%04d%02d%02d-%02d%02d%02d", now.year, now.month, now.day,
                now.hour, now.minute, now.second);
  const std::filesystem::path aside = platform::RegistryStore::MoveAside(store, suffix);
  const std::string text =
      "设置文件已损坏，已改名为 " + aside.string() + "，并新建了 " + store.string() + "。";
  platform::LogFault("program", "the settings store " + store.string() +
                                    " is damaged: moved aside to " + aside.string() +
                                    "; a new one is made");
  env_.dialogs.MessageBox(text, "提示", platform::MessageButtons::kOk,
                          platform::MessageIcon::kWarning);
}

void Program::PrepareTempFolder() {
  // Texts a server pushed and staged notes are read at once; what is still
  // there a day later is left over and would only fill the disk.
  const std::filesystem::path temp = env_.folders.home / "temp";
  std::filesystem::create_directories(temp);
  const auto day_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::vector<std::filesystem::path> folders{temp};
  if (data_root_ / "temp" != temp) folders.push_back(data_root_ / "temp");
  for (const std::filesystem::path& folder : folders) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      std::error_code ignored;
      if (entry.is_regular_file(ignored) && entry.last_write_time(ignored) < day_ago) {
        std::filesystem::remove(entry.path(), ignored);
      }
    }
  }
}

void Program::WriteProgramIdentity() {
  settings_.WriteSettingString(settings::kInstallPath, env_.folders.home.string());
  settings_.WriteSettingString(settings::kTovikStock, env_.executable.string());
  settings_.WriteSettingInteger(settings::kHndl, static_cast<std::int32_t>(main_window_));
}

void Program::PrepareDataRoot() {
  const std::string stored = settings_.ReadSettingString(settings::kInstallPath);
  data_root_ = LocalFolder(env_.folders.home, stored.empty() ? kDefaultDataRoot : stored);
  std::filesystem::create_directories(data_root_ / "temp");
  std::filesystem::create_directories(data_root_ / "Data");
}

void Program::PrepareDownloads() {
  if (!env_.make_http) return;
  speed_http_ = env_.make_http(downloads::HttpJob::kSpeedTest);
  download_http_ = env_.make_http(downloads::HttpJob::kDownloads);
  const std::string web_server = settings_.ReadSettingString(settings::kVendorWebServer);
  const auto show_status = [this](std::string_view text, int panel) {
    model_.ShowStatus(text, panel);
  };
  const int port = settings_.ReadSettingInteger(settings::kSpeedTestPort);
  speed_test_ = std::make_unique<downloads::SpeedTest>(downloads::SpeedTestDeps{
      env_.loop,
      state_.shutting_down,
      *speed_http_,
      [this] { return !supervisor_.connection().worker_running; },
      [this](bool held) { supervisor_.HoldConnections(held); },
      [this] { return supervisor_.table().Lines(); },
      [this](const downloads::SpeedTestView& view) { model_.ShowSpeedTest(view); },
      show_status,
      [this](int line) {
        std::string host;
        std::uint16_t port_unused = 0;
        supervisor_.GetHost_Port(line, host, port_unused);
        return host;
      },
      settings_.ReadSettingString(settings::kVendorHomePage),
      static_cast<std::uint16_t>(port > 0 && port <= 65535 ? port : 80),
      {}});
  financial_ = std::make_unique<downloads::FinancialDownload>(downloads::FinancialDownloadDeps{
      env_.loop, download_stop_, settings_, *download_http_, download_panel_, *model_.Timer_XZFin,
      show_status, env_.folders.home, env_.folders.home, env_.folders.state, web_server, env_.now});
  model_.Timer_XZFin->SetHandler([this] { financial_->Timer_XZFinTimer(); });
  update_ = std::make_unique<downloads::UpdateDownload>(downloads::UpdateDownloadDeps{
      env_.loop, download_stop_, env_.dialogs, env_.shell, *download_http_, download_panel_,
      [this] {
        return downloads::UpdateChoice{model_.update_download_offered,
                                       model_.RadioGroup1.index == 1,
                                       model_.LabeledEdit_UpdateFile.text};
      },
      web_server, settings_.ReadSettingString(settings::kVendorMirrorServer), data_root_,
      env_.folders.state,
      platform::PublisherKeyOf(env_.folders.state, settings::BuiltInPublisherKey()),
      [this] { registry_.AskHostsToClose(); }});
  notices_ = std::make_unique<downloads::WebNotices>(downloads::WebNoticesDeps{
      env_.loop, state_.shutting_down, settings_, env_.shell, *model_.Timer_WebMsg,
      *model_.Timer_ShowMsg, [this](std::string text) { model_.RichEdit1_text = std::move(text); },
      [this] { model_.ShowNewMessage(); }, env_.random});
  model_.Timer_WebMsg->SetHandler([this] { notices_->Timer_WebMsgTimer(); });
  model_.Timer_ShowMsg->SetHandler([this] { notices_->Timer_ShowMsgTimer(); });
}

void Program::Label_TestSpeedClick() {
  if (speed_test_ && speed_test_->Start()) model_.ShowSpeedPanel();
}
void Program::Label_testspeed_exitClick() {
  model_.Label_returnClick();
  if (speed_test_) speed_test_->Stop();
}
void Program::Label5Click() {
  if (update_) update_->Label5Click();
}

void Program::WriteProviderValues() {
  settings_.WriteSettingString(settings::kStockDrvProvider, settings::kProviderText);
  settings_.WriteSettingInteger(settings::kSTKSWID, 0);
  settings_.WriteSettingString(settings::kProvider, settings::kProviderText);
  settings_.WriteSettingString(settings::kVersion, wire::VersionNumberText());
  for (const auto* value :
       {&settings::kZentaqLargeRepDataSH, &settings::kZentaqLargeRepDataSZ,
        &settings::kHuitianqiLargeRepDataSH, &settings::kHuitianqiLargeRepDataSZ}) {
    settings_.WriteSettingInteger(*value, settings::kLargeRepDataValue);
  }
}

void Program::PrepareInfoFiles() {
  huitianqi_folder_ = settings_.ReadSettingString(settings::kHuitianqiInstPath);
  infofiles::InfoFilesOptions options;
  options.home = env_.folders.home;
  options.data_root = data_root_;
  options.now = env_.now;
  options.shutting_down = [&state = state_] { return state.shutting_down.load(); };
  options.ym_package_folder = [&state = state_] { return state.YmPackageFolder(); };
  options.state_folder = env_.folders.state;
  options.dialogs = &env_.dialogs;
  options.title = [&model = model_] { return model.caption; };
  options.show_main_window = [&model = model_] { model.ShowMainWindow(); };
  // The info-mine hints are shown on the UI thread only.
  options.hints_changed = [this](const infofiles::InfoHints& hints) { ShowInfoHints(hints); };
  options.fox_upkeep_needed = [this] {
    if (upkeep_) upkeep_->FoxUpkeepNeeded();
  };
  info_files_ = std::make_unique<infofiles::InfoFiles>(settings_, std::move(options));
  info_files_->PrepareInfoFolders();
}

void Program::PrepareUpkeep() {
  upkeep_ = std::make_unique<install::PackageUpkeep>(install::PackageUpkeepDeps{
      env_.loop, [this] { return state_.YmPackageFolder(); }, settings_, env_.folders.home,
      env_.folders.state, data_root_, [this] { return InfoMineFolder(); }});
}

std::filesystem::path Program::InfoMineFolder() const {
  return (info_files_ ? info_files_->InfoRoot() : data_root_) / "stkinfo";
}

void Program::PrepareInstaller() {
  setup_ = std::make_unique<install::SetupDialog>(install::SetupDeps{
      env_.loop, [this] { return state_.setup_mode.load(); }, [this] { state_.setup_mode = false; },
      settings_, env_.dialogs, env_.folders.home, env_.executable.parent_path(), env_.folders.state,
      env_.desktop_folder.empty() ? install::ShortcutFolder(install::ShortcutPlace::kDesktop)
                                  : env_.desktop_folder,
      [this](std::string_view name) { env_.hooks.KillProcesses(name); },
      [this] {
        Absorbing("pointing Foxtrader at the info folder", [&] {
          install::SetFoxtraderStkInfoDir(settings_, env_.folders.home, env_.folders.state,
                                          InfoMineFolder().string());
        });
      },
      [this] { MainClose(); }});
  setup_->Create();
}

void Program::StartRecorder() {
  std::filesystem::path folder = env_.record_folder;
  if (folder.empty()) {
    const std::string setting = settings_.ReadSettingString(settings::kRecordFolder);
    if (setting.empty()) return;
    folder = env_.folders.state / setting;  // an absolute setting stays as it is
  }
  recorder::RecordingFilesOptions options;
  options.folder = folder;
  options.files_kept = settings_.ReadSettingInteger(settings::kRecordFilesKept);
  options.now = env_.now;
  recorder_ = recorder::StartRecording(std::move(options));
}

bool Program::UpkeepBusy() { return env_.hooks.UpkeepBusy() || (upkeep_ && upkeep_->Busy()); }

void Program::ShowInfoHints(const infofiles::InfoHints& hints) {
  model_.CheckBox_AddZentaqInfo.hint = hints.add_zentaq_info;
  model_.Nav(3).hint = hints.info_edit_label;
}

void Program::CheckBox_AddZentaqInfoClick(bool checked) {
  model_.CheckBox_AddZentaqInfo.checked = checked;
  if (info_files_) info_files_->CheckBox_AddZentaqInfoClick(checked);
}

void Program::ReadCommandLine() {
  if (env_.arguments.empty()) return;
  const std::string& first = env_.arguments.front();
  if (EqualsIgnoringCase(first, "setup")) {
    timer_setup_->SetEnabled(true);
    state_.setup_mode = true;
  }
  if (EqualsIgnoringCase(first, "Test")) state_.test_mode = true;
}

void Program::Timer_initTimer() {
  timer_init_->SetEnabled(false);
  if (phase_ != LifePhase::kStarting) return;
  phase_ = LifePhase::kConnecting;
  Absorbing("the deferred start-up step", [&] {
    if (settings_.ReadSettingInteger(settings::kFShow) < 1 && model_.tray_available) {
      model_.HideWindow();
    } else {
      model_.ShowMainWindow();
    }
    model_.PanelShow(1);
    model_.Panel_Set = true;
    model_.tray_shown = true;
    if (std::filesystem::exists(data_root_ / "用户注册平台.exe") &&
        std::filesystem::exists(data_root_ / "Msvcrtd.dll")) {
      settings_.WriteSettingString(settings::kZentaqDriver, (data_root_ / "stock.dll").string());
    }
  });
  life_steps_.Then(kConnectDelayMs, [this] { ConnectAfterStartUp(); });
}

void Program::ConnectAfterStartUp() {
  phase_ = LifePhase::kRunning;
  Absorbing("the deferred start-up step", [&] {
    if (model_.CheckBox_AutoCNT.checked && !state_.setup_mode) supervisor_.LabelCntClick();
    model_.startup_done = true;
    if (info_files_) info_files_->CHKINFOPATH();
  });
}

void Program::Timer_GetJCTimer() {
  if (state_.shutting_down) return;
  Absorbing("the connection view check", [&] {
    // With no session and nothing else to show, the window shows the
    // connection view again.
    if (supervisor_.connection().CanConnect() && !model_.Panel_1 && !model_.RichEdit1 &&
        !model_.Panel_5) {
      model_.Label_1Click();
    }
    env_.hooks.MakeCurrentFolder(env_.folders.home);
  });
}

void Program::Label_3Click() {
  model_.HideWindow();
  Absorbing("the info editor", [&] {
    const std::string stored = settings_.ReadSettingString(settings::kTovikInfo);
    std::filesystem::path editor = data_root_ / "TovikInfo";
    if (!stored.empty()) {
      const auto local = platform::FolderFromSetting(stored, env_.folders.home);
      if (!local) return;
      editor = *local;
    }
    // Files a server pushes into the data root never carry an execute bit,
    // so only a program the user installed is started.
    std::error_code error;
    const auto status = std::filesystem::status(editor, error);
    if (error || !std::filesystem::is_regular_file(status) ||
        (status.permissions() & std::filesystem::perms::owner_exec) ==
            std::filesystem::perms::none) {
      platform::LogNote("program", "no info editor to start at " + editor.string());
      return;
    }
    env_.shell.Open(editor, {std::string(kInfoEditorArgument)});
  });
}

void Program::CancelPendingSteps() {
  life_steps_.Cancel();
  timer_init_->SetEnabled(false);
  timer_setup_->SetEnabled(false);
  timer_ver_error_->SetEnabled(false);
  if (setup_) setup_->StopOffers();
  phase_ = LifePhase::kClosing;
}

void Program::MainClose() {
  if (state_.setup_mode || phase_ >= LifePhase::kClosing) return;
  CancelPendingSteps();
  Absorbing("closing", [&] {
    registry_.TimeWhile().SetEnabled(false);
    timer_get_jc_->SetEnabled(false);
    timer_halt_->SetEnabled(true);
    state_.shutting_down = true;
    model_.Timer_AutoReCnt->SetEnabled(false);
    model_.Timer_Auto_DCnt_Cnt->SetEnabled(false);
  });
  // The package jobs that a leaving client started get their time.
  life_steps_.Then(kCloseSettleMs, [] {})
      .WaitUntil([this] { return !UpkeepBusy(); }, kUpkeepWaitStepMs, kUpkeepWaitLimitMs)
      .Then(0, [this] { Close(); });
}

void Program::pmnExitClick() {
  if (exit_begun_) return;
  CancelPendingSteps();
  Absorbing("exit", [&] {
    registry_.TellClientsExiting();
    model_.HideWindow();
  });
  life_steps_.Then(kExitClientsMs, [this] { Close(); });
}

void Program::Timer_VerErrorTimer() {
  timer_ver_error_->SetEnabled(false);
  Absorbing("the version error", [&] {
    model_.ShowMainWindow();
    env_.dialogs.MessageBox(kVersionErrorText, model_.caption, platform::MessageButtons::kOk,
                            platform::MessageIcon::kError);
    model_.HideWindow();
  });
  pmnExitClick();
}

void Program::Timer_HaltTimer() {
  timer_halt_->SetEnabled(false);
  platform::LogFault("program", "the shutdown did not end within 16 seconds: the process is ended");
  model_.tray_shown = false;
  // The window draws the tray's leaving first.
  env_.loop.Post([halt = env_.halt] { halt(); });
}

void Program::Close() {
  if (exit_begun_) return;
  exit_begun_ = true;
  CancelPendingSteps();
  model_.CloseQuery();
  ExitSequence();
}

// The sessions end first, with time for the workers and the engine clients
// to see it; then the values other programs read are written, and the loop
// is told to quit once the workers are gone (or five seconds passed).
void Program::ExitSequence() {
  Absorbing("the exit sequence", [&] {
    settings_.WriteSettingInteger(settings::kHuitianqiShowInfoMask, -1);
    // The count is known only once a session has logged in; storing the
    // unread zero would lose the package's count.
    if (const auto count = state_.SessionCounter()) {
      settings_.WriteSettingInteger(settings::PackageSessionCounter(count->package),
                                    count->counter);
    }
    state_.shutting_down = true;
    download_stop_.Stop();
    // The registry's sweep would write the window's handle back over the
    // zero the sequence leaves for the packages.
    registry_.TimeWhile().SetEnabled(false);
    // No reconnection may start a session while the sequence waits.
    model_.Timer_Auto_DCnt_Cnt->SetEnabled(false);
    model_.Timer_AutoReCnt->SetEnabled(false);
  });
  // The sessions get their second to end: a worker's pause ends as soon as
  // the program is shutting down.
  life_steps_.Then(kCloseSettleMs, [this] { ExitSequenceStopSessions(); })
      .Then(kExitSettleMs, [this] { ExitSequenceWriteValues(); })
      .WaitUntil([this] { return runner_.Alive() == 0; }, kWorkerPollMs, kWorkerEndLimitMs)
      .Then(0, [this] {
        phase_ = LifePhase::kExited;
        env_.quit();
      });
}

void Program::ExitSequenceStopSessions() {
  Absorbing("the exit sequence", [&] {
    supervisor_.LabelDCntClick();
    model_.Timer_Auto_DCnt_Cnt->SetEnabled(false);
    model_.Timer_AutoReCnt->SetEnabled(false);
    timer_get_jc_->SetEnabled(false);
    model_.supplement.Timer_Delay->SetEnabled(false);
  });
}

void Program::ExitSequenceWriteValues() {
  Absorbing("the exit sequence", [&] {
    // A running download stops; it saves nothing.
    if (download_http_ && download_panel_.Downloading()) {
      download_stop_.Stop();
      download_http_->Disconnect();
    }
    if (speed_http_) speed_http_->Disconnect();
  });
  Absorbing("exit: STKSWID", [&] { settings_.WriteSettingInteger(settings::kSTKSWID, 0); });
  Absorbing("exit: HNDL", [&] { settings_.WriteSettingInteger(settings::kHndl, 0); });
  Absorbing("exit: YmStock", [&] { settings_.DeleteSettingValue(settings::kYmStock); });
  Absorbing("exit: FoxPath", [&] { settings_.WriteSettingString(settings::kFoxPath, ""); });
  model_.tray_shown = false;
}

}  // namespace tovik::shell
