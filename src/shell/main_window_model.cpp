#include "shell/main_window_model.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/log.h"
#include "settings/settings_catalogue.h"
#include "shell/branding_file.h"
#include "wire/encodings.h"
#include "wire/session_header.h"

namespace tovik::shell {

namespace {

std::string Trimmed(std::string_view text) { return std::string(wire::TrimBlanks(text)); }

// The port box: digits only, an empty text is port 0.
std::uint16_t PortOf(std::string_view text) {
  const std::string digits = Trimmed(text);
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  const long value = std::stol(digits);
  return value > 65535 ? 0 : static_cast<std::uint16_t>(value);
}

}  // namespace

std::string CutToCharacters(std::string_view text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is no UTF-8 continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == limit) {
      return std::string(text.substr(0, i));
    }
  }
  return std::string(text);
}

namespace {

constexpr std::uint32_t kBlinkOffMs = 200;
constexpr std::uint32_t kBlinkOnMs = 600;
constexpr std::uint32_t kSettingsBlinkFirstMs = 500;  // TimerSet's interval until it blinks
constexpr int kStatusClickHertz = 5000;
constexpr int kStatusClickMs = 30;
constexpr int kLinkHertz = 6800;
constexpr int kLinkMs = 50;
constexpr std::string_view kUnlockedCaption = "保存设置";
constexpr std::string_view kLockedCaption = "设 置";
constexpr std::string_view kVer2Hint = "较老的股票软件，需要使用3档行情";
constexpr std::string_view kDM1A0001Hint = "上海指数兼容钱龙代码规范";
constexpr std::string_view kVer2Question =
    "选中该选项后，分析软件收到的将是三档买卖盘的行情！\r\n\r\n是否确实需要使用三档买卖盘行情？　"
    "　";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A blinking label: blank it for a short while, show it for a longer one.
void Blink(Label& label, std::string_view text, platform::Timer& timer) {
  if (!label.text.empty()) {
    label.text.clear();
    timer.SetInterval(kBlinkOffMs);
  } else {
    label.text = text;
    timer.SetInterval(kBlinkOnMs);
  }
}

}  // namespace

namespace {

// The supplement page's way to the session's side of the shared state.
supplement::SessionLinks SupplementLinksOf(session::SharedState& state) {
  return {[&state](std::string code) {
            state.RequestOneStock({std::move(code), state.OneStockKind()});
          },
          [&state](std::uint8_t kind) { state.SetOneStockKind(kind); },
          [&state](std::uint32_t ms) { state.AskForPause(ms); },
          [&state] { return state.auto_news_minute.load(); }};
}

}  // namespace

MainWindowModel::MainWindowModel(platform::UiLoop& loop, session::SharedState& state,
                                 Dialogs& dialogs, const settings::SettingsStore& settings,
                                 platform::SleepClock& clock, platform::ShellAction& shell,
                                 std::function<platform::DateTime()> now)
    : supplement(loop, SupplementLinksOf(state), dialogs, settings, clock, now),
      state_(state),
      dialogs_(dialogs),
      settings_(settings),
      shell_(shell),
      now_(std::move(now)) {
  ShowBranding();
  tray = {"Image_DCNT", "网络行情 - 断开"};
  // The options are locked until the settings lock opens them.
  for (CheckBox* box :
       {&CheckBox_AutoF10, &CheckBox_AutoFsx, &CheckBox_AutoFB, &CheckBox_dzhf10, &CheckBox_Autopwr,
        &CheckBox_AutoFin, &CheckBox_DM1A0001, &CheckBox_Ver2, &CheckBox_AddZentaqInfo}) {
    box->enabled = false;
  }
  CheckBox_DM1A0001.hint = kDM1A0001Hint;
  LbEdit_IP.enabled = false;
  LbEdit_Port.enabled = false;
  LbEdit_UserID.enabled = false;
  LbEdit_UserPsw.enabled = false;
  Timer_AutoReCnt = loop.CreateTimer(2000, false, {});
  Timer_Auto_DCnt_Cnt = loop.CreateTimer(180000, false, {});
  Timer_P110CS = loop.CreateTimer(10000, false, {});
  Timer_show = loop.CreateTimer(300, false, [this] { Timer_showTimer(); });
  Timer_XZFin = loop.CreateTimer(5000, false, {});
  Timer_ShowMsg = loop.CreateTimer(300, false, {});
  Timer_WebMsg = loop.CreateTimer(1000, false, {});
  TimerSet = loop.CreateTimer(kSettingsBlinkFirstMs, false, [this] { TimerSetTimer(); });
  Timer_NetSet = loop.CreateTimer(100, false, [this] { Timer_NetSetTimer(); });
}

// --- navigation and views ---

int MainWindowModel::ShownView() const {
  if (Panel_1) return 1;
  if (Panel_2) return 2;
  if (RichEdit1) return 4;
  if (Panel_5) return 5;
  return 0;
}

void MainWindowModel::PanelShow(int view) {
  for (int item : {1, 2, 4, 5}) Nav(item).enabled = true;
  Panel_1 = Panel_2 = RichEdit1 = Panel_5 = false;
  switch (view) {
    case 1: Panel_1 = true; break;
    case 2: Panel_2 = true; break;
    case 4: RichEdit1 = true; break;
    case 5: Panel_5 = true; break;
    default: return;
  }
  Nav(view).enabled = false;
}

void MainWindowModel::Label_1Click() {
  Panel_left = true;
  PanelShow(1);
}

void MainWindowModel::Label_2Click() {
  state_.window_wanted = true;
  PanelShow(2);
  supplement.Lb_DM.text.clear();
}

void MainWindowModel::Label_4Click() { PanelShow(4); }
void MainWindowModel::Label_5Click() { PanelShow(5); }

// --- status bar ---

std::string MainWindowModel::StatusFieldHint(int field) const {
  switch (field) {
    case 1: return panel_sta1_hint;
    case 2: return Panel_sta2_hint;
    case 3: return panel3_hint;
    default: return {};
  }
}

void MainWindowModel::StatusFieldClick(int field) {
  if (field < 0 || field > 2) return;
  dialogs_.Beep(kStatusClickHertz, kStatusClickMs);
  OpenSite(branding.membership_page);
}

void MainWindowModel::OpenSite(const std::string& address) {
  if (!Contains(address, ".")) return;
  if (auto url = platform::SiteAddress(address)) {
    shell_.OpenUrl(*url);
  } else {
    platform::LogNote("window", "not a web address, not opened: " + address);
  }
}

// --- showing and hiding ---

void MainWindowModel::ShowNewMessage() {
  PanelShow(4);
  ShowMainWindow();
}

void MainWindowModel::Timer_showTimer() {
  Timer_show->SetEnabled(false);
  ShowMainWindow();
}

void MainWindowModel::LabelHideClick() {
  if (!LabelHide.grey) HideWindow();
}
void MainWindowModel::Label_Hide2Click() { HideWindow(); }
void MainWindowModel::Label9Click() { HideWindow(); }

void MainWindowModel::CloseQuery() {
  if (RichEdit1) PanelShow(1);
  state_.window_wanted = false;
}

// --- tray ---

void MainWindowModel::TrayLeftClick() { Timer_show->SetEnabled(true); }

void MainWindowModel::pmn_YM58VOL10000Click() {
  pmn_YM58VOL10000 = !pmn_YM58VOL10000;
  settings_.WriteSettingBool(settings::kYM58Vol10000, pmn_YM58VOL10000);
}

// --- links ---

void MainWindowModel::Panel_1MouseMove() { Label_wz_hot = Label_em_hot = false; }
void MainWindowModel::GroupBox_ContactMouseMove() { Label_wz2_hot = false; }

void MainWindowModel::Label_wzClick() {
  dialogs_.Beep(kLinkHertz, kLinkMs);
  OpenSite(branding.web_site);
  Panel_1MouseMove();
}

void MainWindowModel::Label_emClick() {
  const std::string& address = branding.email;
  if (Contains(address, "@") && Contains(address, ".")) {
    dialogs_.Beep(kLinkHertz, kLinkMs);
    const std::string url = "mailto:" + address;
    if (platform::IsOpenableAddress(url)) {
      shell_.OpenUrl(url);
    } else {
      platform::LogNote("window", "not a mail address, not opened: " + address);
    }
  }
  Panel_1MouseMove();
}

void MainWindowModel::Label_wz2Click() { OpenSite(branding.web_site); }

// --- data options ---

void MainWindowModel::StoreOption(CheckBox& box, const settings::BoolSetting& setting,
                                  bool checked) {
  box.checked = checked;
  settings_.WriteSettingBool(setting, checked);
}

void MainWindowModel::CheckBox_AutoFsxClick(bool checked) {
  StoreOption(CheckBox_AutoFsx, settings::kAutoFsx, checked);
}
void MainWindowModel::CheckBox_AutoFBClick(bool checked) {
  StoreOption(CheckBox_AutoFB, settings::kAutoFB, checked);
}
void MainWindowModel::CheckBox_AutopwrClick(bool checked) {
  StoreOption(CheckBox_Autopwr, settings::kAutoPwr, checked);
}
void MainWindowModel::CheckBox_AutoF10Click(bool checked) {
  StoreOption(CheckBox_AutoF10, settings::kAutoF10, checked);
}
void MainWindowModel::CheckBox_dzhf10Click(bool checked) {
  StoreOption(CheckBox_dzhf10, settings::kDzhF10, checked);
}

void MainWindowModel::CheckBox_AutoFinClick(bool checked) {
  StoreOption(CheckBox_AutoFin, settings::kAutoFin, checked);
  settings_.WriteSettingDay(settings::kFinDate, platform::DayNumber(now_()) - 1);
}

void MainWindowModel::CheckBox_DM1A0001Click(bool checked) {
  // The worker reads the box at every request 2.
  StoreOption(CheckBox_DM1A0001, settings::kDM1A0001, checked);
}

void MainWindowModel::CheckBox_Ver2Click(bool checked) {
  StoreOption(CheckBox_Ver2, settings::kVer2, checked);
  if (CheckBox_Ver2.hint.empty() || !checked) return;
  const auto answer =
      dialogs_.MessageBox(kVer2Question, branding.title, platform::MessageButtons::kYesNo,
                          platform::MessageIcon::kQuestion);
  if (answer == platform::MessageAnswer::kNo) CheckBox_Ver2Click(false);
}

void MainWindowModel::ShowOptionHints() { CheckBox_Ver2.hint = kVer2Hint; }

// --- the settings lock ---

void MainWindowModel::LabelSetClick() {
  state_.window_wanted = true;
  if (LabelSet.grey) return;
  const bool unlock = !SettingsUnlocked();
  if (unlock) {
    TimerSet->SetEnabled(true);
    LabelSet.text = kUnlockedCaption;
  } else {
    TimerSet->SetEnabled(false);
    LabelSet.text = kLockedCaption;
    settings_.WriteSettingInteger(settings::kSvr, ComboBox_IP.index);
  }
  for (CheckBox* box :
       {&CheckBox_AutoF10, &CheckBox_AutoFsx, &CheckBox_AutoFB, &CheckBox_dzhf10, &CheckBox_Autopwr,
        &CheckBox_AutoFin, &CheckBox_DM1A0001, &CheckBox_Ver2, &CheckBox_AddZentaqInfo}) {
    box->enabled = unlock;
  }
  Label_Net.visible = unlock;
}

void MainWindowModel::TimerSetTimer() { Blink(LabelSet, kUnlockedCaption, *TimerSet); }

void MainWindowModel::LockSettingsPanel() {
  if (SettingsUnlocked()) LabelSetClick();
}

// --- the network panel ---

void MainWindowModel::Label_NetClick() {
  Timer_AutoReCnt->SetEnabled(false);
  Timer_NetSet->SetEnabled(true);
  Panel_Net = true;
  Panel_Set = false;
  Panel_Speed = false;
}

void MainWindowModel::Timer_NetSetTimer() {
  const bool proxy = ComboBox_Net.index != 0;
  CheckBox_ChkPsw.enabled = proxy;
  LbEdit_IP.enabled = proxy;
  LbEdit_Port.enabled = proxy;
  const bool login = CheckBox_ChkPsw.enabled && CheckBox_ChkPsw.checked;
  LbEdit_UserID.enabled = login;
  LbEdit_UserPsw.enabled = login;
  Blink(Label_return, "返 回", *Timer_NetSet);
}

bool MainWindowModel::LbEdit_PortKeyPress(char32_t key) {
  return (key >= U'0' && key <= U'9') || key == U'\b';
}

namespace {

// Puts a stored option into its box; a change is stored back, as the box's
// click would store it.
void LoadBox(const settings::SettingsStore& settings, CheckBox& box,
             const settings::BoolSetting& setting) {
  const bool value = settings.ReadSettingBool(setting);
  if (value == box.checked) return;
  box.checked = value;
  settings.WriteSettingBool(setting, value);
}

}  // namespace

void MainWindowModel::LoadAccountAndOptions() {
  LabeledEdit_IDChange(settings_.ReadSettingString(settings::kName));
  LabeledEdit_PswdChange(settings_.ReadSettingString(settings::kPswd));
  // A loaded value that changes a box runs its handler, as a user's click
  // would: these two do more than store the value.
  if (const bool save = settings_.ReadSettingBool(settings::kSavePswd);
      save != CheckBox_SavePsw.checked) {
    CheckBox_SavePswClick(save);
  }
  LoadBox(settings_, CheckBox_AutoCNT, settings::kAutoCnt);
  LoadBox(settings_, CheckBox_AutoChgSvr, settings::kAutoChangeServer);
  LoadBox(settings_, CheckBox_AutoF10, settings::kAutoF10);
  LoadBox(settings_, CheckBox_AutoFsx, settings::kAutoFsx);
  LoadBox(settings_, CheckBox_AutoFB, settings::kAutoFB);
  LoadBox(settings_, CheckBox_Autopwr, settings::kAutoPwr);
  LoadBox(settings_, CheckBox_AddZentaqInfo, settings::kAddZentaqInfo);
  if (const bool fetch = settings_.ReadSettingBool(settings::kAutoFin);
      fetch != CheckBox_AutoFin.checked) {
    CheckBox_AutoFinClick(fetch);
  }
  LoadBox(settings_, CheckBox_Ver2, settings::kVer2);
  LoadBox(settings_, CheckBox_DM1A0001, settings::kDM1A0001);
  LoadBox(settings_, CheckBox_dzhf10, settings::kDzhF10);
  pmn_YM58VOL10000 = settings_.ReadSettingBool(settings::kYM58Vol10000);
  LoadProxySettings();
  RadioGroup_PortSL.index =
      servers::ReadStoredChoice(settings_, settings::kPortSL, servers::kPortChoices);
}

void MainWindowModel::LabeledEdit_IDChange(std::string text) {
  LabeledEdit_ID.text = Trimmed(CutToCharacters(Trimmed(text), kUserNoLimit));
  settings_.WriteSettingString(settings::kName, LabeledEdit_ID.text);
  // A member's number (longer than the guest's) wants the full supplements.
  if (startup_done && CharacterCount(LabeledEdit_ID.text) > 6) {
    for (auto [box, setting] : {std::pair{&CheckBox_AutoFsx, &settings::kAutoFsx},
                                std::pair{&CheckBox_Autopwr, &settings::kAutoPwr},
                                std::pair{&CheckBox_AutoF10, &settings::kAutoF10}}) {
      box->checked = true;
      settings_.WriteSettingBool(*setting, true);
    }
  }
}

void MainWindowModel::LabeledEdit_PswdChange(std::string text) {
  LabeledEdit_Pswd.text = CutToCharacters(text, kPasswordLimit);
  settings_.WriteSettingString(settings::kPswd,
                               CheckBox_SavePsw.checked ? LabeledEdit_Pswd.text : std::string());
}

void MainWindowModel::CheckBox_SavePswClick(bool checked) {
  CheckBox_SavePsw.checked = checked;
  settings_.WriteSettingBool(settings::kSavePswd, checked);
  settings_.WriteSettingString(settings::kPswd, checked ? LabeledEdit_Pswd.text : std::string());
}

servers::SupervisorControls MainWindowModel::SupervisorControlsOf() {
  return {ComboBox_IP,      RadioGroup_PortSL,    RadioGroup_SvrSelect,
          *Timer_AutoReCnt, *Timer_Auto_DCnt_Cnt, *Timer_P110CS};
}

void MainWindowModel::CheckBox_AutoCNTClick(bool checked) {
  CheckBox_AutoCNT.checked = checked;
  settings_.WriteSettingBool(settings::kAutoCnt, checked);
}

void MainWindowModel::CheckBox_AutoChgSvrClick(bool checked) {
  CheckBox_AutoChgSvr.checked = checked;
  settings_.WriteSettingBool(settings::kAutoChangeServer, checked);
}

void MainWindowModel::StopSupplement() { supplement.Label_TZXZClick(); }

void MainWindowModel::LoadProxySettings() {
  ComboBox_NetChange(servers::ReadStoredChoice(settings_, settings::kProxyIndex,
                                               static_cast<int>(ComboBox_Net.items.size())));
  CheckBox_ChkPswClick(settings_.ReadSettingBool(settings::kProxyChkPsw));
  LbEdit_IPChange(settings_.ReadSettingString(settings::kProxyIP));
  LbEdit_PortChange(std::to_string(settings_.ReadSettingInteger(settings::kProxyPort)));
  LbEdit_UserIDChange(settings_.ReadSettingString(settings::kProxyUserID));
  LbEdit_UserPswChange(settings_.ReadSettingString(settings::kProxyUserPsw));
}

void MainWindowModel::ComboBox_NetChange(int index) {
  // Anything but a listed kind is no proxy: a stray index must never pick
  // a proxy the user did not choose.
  const bool listed = index >= 0 && index < static_cast<int>(ComboBox_Net.items.size());
  ComboBox_Net.index = listed ? index : settings::kProxyIndex.default_value;
  settings_.WriteSettingInteger(settings::kProxyIndex, ComboBox_Net.index);
}

void MainWindowModel::CheckBox_ChkPswClick(bool checked) {
  CheckBox_ChkPsw.checked = checked;
  settings_.WriteSettingBool(settings::kProxyChkPsw, checked);
}

void MainWindowModel::LbEdit_IPChange(std::string text) {
  LbEdit_IP.text = CutToCharacters(text, kProxyTextLimit);
  settings_.WriteSettingString(settings::kProxyIP, LbEdit_IP.text);
}

void MainWindowModel::LbEdit_PortChange(std::string text) {
  LbEdit_Port.text = CutToCharacters(text, kPortTextLimit);
  settings_.WriteSettingInteger(settings::kProxyPort, PortOf(LbEdit_Port.text));
}

void MainWindowModel::LbEdit_UserIDChange(std::string text) {
  LbEdit_UserID.text = CutToCharacters(text, kProxyTextLimit);
  settings_.WriteSettingString(settings::kProxyUserID, LbEdit_UserID.text);
}

void MainWindowModel::LbEdit_UserPswChange(std::string text) {
  LbEdit_UserPsw.text = CutToCharacters(text, kProxyTextLimit);
  settings_.WriteSettingString(settings::kProxyUserPsw, LbEdit_UserPsw.text);
}

void MainWindowModel::ShowDownload(const downloads::DownloadView& view) {
  Label5.text = downloads::StartStopText(view);
  Label4.text = downloads::ProgressText(view);
  ProgressBar1 = {view.bar_max, view.bar_position};
}

void MainWindowModel::ShowSpeedPanel() {
  Panel_Speed = true;
  Panel_Set = false;
  Panel_Net = false;
}

void MainWindowModel::ShowSpeedTest(const downloads::SpeedTestView& view) {
  speed_test_running_ = view.running;
  Label_TestSpeed.grey = session_under_way_ || view.running;
  Label_TestSpeed2.grey = view.running;
  Panel6 = !view.measuring;
  RichEdit_Speed = view.results;
}

session::ProxySettings MainWindowModel::Label_returnClick() {
  Panel_Set = true;
  Panel_Net = false;
  Panel_Speed = false;
  session::ProxySettings proxy;
  proxy.kind = static_cast<session::ProxyKind>(std::clamp(ComboBox_Net.index, 0, 3));
  if (CheckBox_ChkPsw.checked) {
    proxy.needs_login = true;
    proxy.user = Trimmed(LbEdit_UserID.text);
    proxy.password = Trimmed(LbEdit_UserPsw.text);
  }
  proxy.host = Trimmed(LbEdit_IP.text);
  proxy.port = PortOf(LbEdit_Port.text);
  return proxy;
}

session::ControlSnapshot MainWindowModel::ReadControls() {
  session::ControlSnapshot c;
  c.user_no = LabeledEdit_ID.text;
  c.password = LabeledEdit_Pswd.text;
  c.server_text = ComboBox_IP.Text();
  c.server_index = ComboBox_IP.index;
  c.auto_f10 = CheckBox_AutoF10.checked;
  c.auto_fsx = CheckBox_AutoFsx.checked;
  c.auto_pwr = CheckBox_Autopwr.checked;
  c.auto_fin = CheckBox_AutoFin.checked;
  c.add_zentaq_info = CheckBox_AddZentaqInfo.checked;
  c.dm1a0001 = CheckBox_DM1A0001.checked;
  c.kind_index = supplement.RadioGroup_ZLZL.index;
  c.amount_index = supplement.RadioGroup_SJL.index;
  c.supplement_running = supplement.Label_KSXZ.grey;
  c.supplement_active = supplement.supplement_active;
  c.supplement_start_ms = supplement.supplement_start_ms;
  c.tick_days_back = supplement.tick_days_back;
  return c;
}

void MainWindowModel::ShowStatus(std::string_view text, int panel) {
  if (status_texts_held_ || panel < 0 || panel > 4) return;
  // Panels 2 and 3 show their text after one blank.
  std::string shown = (panel == 2 || panel == 3) ? " " + std::string(text) : std::string(text);
  std::string& slot = panels[static_cast<std::size_t>(panel)];
  if (slot == shown) return;
  slot = std::move(shown);
  if (on_status_changed) on_status_changed(panel, slot);
}

void MainWindowModel::ConnectedStatus() {
  LabelDCnt.grey = false;
  ShowStatus(ComboBox_IP.Text() + std::to_string(RadioGroup_PortSL.index + 1), 0);
  ShowStatus("", 1);
  ShowStatus("", 2);
  tray = {"Image_CNT", branding.title + " - 连接"};
}

void MainWindowModel::DisConnectedStatus() {
  session_under_way_ = false;
  Label_TestSpeed.grey = speed_test_running_;
  LabelDCnt.grey = true;
  ShowStatus("未连接 " + std::to_string(ComboBox_IP.index + 1), 0);
  for (int panel = 1; panel <= 3; ++panel) ShowStatus("", panel);
  ComboBox_IP.enabled = true;
  LabeledEdit_ID.hint.clear();
  LabeledEdit_Pswd.hint.clear();
  tray = {"Image_DCNT", branding.title + " - 断开"};
  Panel_left = true;
}

void MainWindowModel::ShowSessionStarting() {
  Panel_left = true;
  session_under_way_ = true;
  Label_TestSpeed.grey = true;
  supplement.SessionStarting();
}

void MainWindowModel::ShowConnectionState(const servers::ConnectionState& state) {
  LabelCnt.grey = !state.CanConnect();
  // A session starting may be disconnected; the end of a session greys the
  // label again (DisConnectedStatus).
  if (state.worker_running) LabelDCnt.grey = false;
}

platform::Timer& MainWindowModel::TimerOf(session::SessionTimer timer) {
  using session::SessionTimer;
  switch (timer) {
    case SessionTimer::kAutoReCnt: return *Timer_AutoReCnt;
    case SessionTimer::kAutoDCntCnt: return *Timer_Auto_DCnt_Cnt;
    case SessionTimer::kP110CS: return *Timer_P110CS;
    case SessionTimer::kDelay: return *supplement.Timer_Delay;
    case SessionTimer::kShow: return *Timer_show;
    case SessionTimer::kXZFin: return *Timer_XZFin;
    case SessionTimer::kShowMsg: return *Timer_ShowMsg;
    case SessionTimer::kWebMsg: return *Timer_WebMsg;
  }
  return *Timer_AutoReCnt;
}

void MainWindowModel::SetGaugeMax(int max) { supplement.Gauge1.max = max; }
void MainWindowModel::SetGaugePosition(int position) { supplement.Gauge1.position = position; }
void MainWindowModel::HideWindow() { window_visible = false; }

void MainWindowModel::ShowMainWindow() {
  state_.window_wanted = true;
  window_visible = true;
  ++raise_count;
}

void MainWindowModel::ShowUserInUseMessage() {
  const std::string text =
      "无法连接服务器，你目前使用的用户号已经在另一台电脑使用　　　\r\n\r\n"
      "有什么问题请与我们联系！\r\n联系方式：\r\n　　QQ：" +
      branding.qq + "\r\n" + "　　信箱：" + branding.email + "\r\n" + "　　电话：" + branding.phone;
  dialogs_.MessageBox(text, caption + " - 提示", platform::MessageButtons::kOk,
                      platform::MessageIcon::kInformation);
}

namespace {

// A membership page this short is no address worth showing; the contact
// numbers are shown instead.
constexpr std::size_t kShortestShownPage = 11;
// An extra server choice this short cannot name a server.
constexpr std::size_t kShortestServerChoice = 7;

}  // namespace

void MainWindowModel::ShowBrandTexts(std::string_view gap_before_qq) {
  caption = branding.title + " V" + wire::VersionNumberText();
  Label_biaoti.text = caption;
  Label_wz.text = branding.site_name;
  Label_em.text = branding.email;
  Label_dianhuaqq.text =
      "电话:" + branding.phone + std::string(gap_before_qq) + "QQ:" + branding.qq;
  Label_wz2.text = branding.web_site;
  popmnbiaoti = branding.title;
}

void MainWindowModel::ShowBranding() {
  ShowBrandTexts("  ");
  panel_sta1_hint = "加入会员(或续费)请看：" + branding.membership_page;
  Panel_sta2_hint = panel_sta1_hint;
}

void MainWindowModel::HideInfoEditor() { Nav(3).visible = false; }

void MainWindowModel::SetOem(Branding file_branding) {
  branding = std::move(file_branding);
  ShowBrandTexts("　");
  panel_sta1_hint = CharacterCount(branding.membership_page) < kShortestShownPage
                        ? Label_dianhuaqq.text
                        : "加入请看：" + branding.membership_page;
  Panel_sta2_hint = panel_sta1_hint;
  for (const std::string& choice : {branding.outsit1, branding.outsit2}) {
    if (CharacterCount(choice) >= kShortestServerChoice) ComboBox_IP.items.push_back(choice);
  }
  if (!Contains(branding.title, kMakerBrand)) {
    caption = branding.title;
    Label_biaoti.text = caption;
    HideInfoEditor();
    RadioGroup1.enabled = false;
    update_download_offered = false;
    Label5.grey = true;
    LabeledEdit_UpdateFile.visible = false;
    CheckBox_dzhf10.visible = false;
  }
  if (Contains(branding.title, kPartnerBrand)) {
    state_.edition_code = kPartnerEditionCode;
    HideInfoEditor();
    LabeledEdit_UpdateFile.visible = false;
  }
}

}  // namespace tovik::shell
