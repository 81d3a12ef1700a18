#include "shell/main_window_model.h"

#include <algorithm>
#include <cctype>
#include <utility>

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

MainWindowModel::MainWindowModel(platform::UiLoop& loop, session::SharedState& state,
                                 Dialogs& dialogs, const settings::SettingsStore& settings,
                                 platform::SleepClock& clock,
                                 std::function<platform::DateTime()> now)
    : supplement(loop, state, dialogs, settings, clock, std::move(now)),
      state_(state),
      dialogs_(dialogs),
      settings_(settings) {
  ShowBranding();
  Timer_AutoReCnt = loop.CreateTimer(2000, false, {});
  Timer_Auto_DCnt_Cnt = loop.CreateTimer(180000, false, {});
  Timer_P110CS = loop.CreateTimer(10000, false, {});
  Timer_show = loop.CreateTimer(300, false, {});
  Timer_XZFin = loop.CreateTimer(5000, false, {});
  Timer_ShowMsg = loop.CreateTimer(300, false, {});
  Timer_WebMsg = loop.CreateTimer(1000, false, {});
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
  LoadBox(settings_, CheckBox_SavePsw, settings::kSavePswd);
  LoadBox(settings_, CheckBox_AutoCNT, settings::kAutoCnt);
  LoadBox(settings_, CheckBox_AutoChgSvr, settings::kAutoChangeServer);
  LoadBox(settings_, CheckBox_AutoF10, settings::kAutoF10);
  LoadBox(settings_, CheckBox_AutoFsx, settings::kAutoFsx);
  LoadBox(settings_, CheckBox_AutoFB, settings::kAutoFB);
  LoadBox(settings_, CheckBox_Autopwr, settings::kAutoPwr);
  LoadBox(settings_, CheckBox_AddZentaqInfo, settings::kAddZentaqInfo);
  LoadBox(settings_, CheckBox_AutoFin, settings::kAutoFin);
  LoadBox(settings_, CheckBox_Ver2, settings::kVer2);
  LoadBox(settings_, CheckBox_DM1A0001, settings::kDM1A0001);
  LoadBox(settings_, CheckBox_dzhf10, settings::kDzhF10);
  pmn_YM58VOL10000 = settings_.ReadSettingBool(settings::kYM58Vol10000);
  LoadProxySettings();
  RadioGroup_PortSL.index =
      servers::ReadStoredChoice(settings_, settings::kPortSL, servers::kPortChoices);
}

void MainWindowModel::LabeledEdit_IDChange(std::string text) {
  LabeledEdit_ID.text = Trimmed(text);
  settings_.WriteSettingString(settings::kName, LabeledEdit_ID.text);
  // A member's number (longer than the guest's) wants the full supplements.
  if (startup_done && LabeledEdit_ID.text.size() > 6) {
    for (auto [box, setting] : {std::pair{&CheckBox_AutoFsx, &settings::kAutoFsx},
                                std::pair{&CheckBox_Autopwr, &settings::kAutoPwr},
                                std::pair{&CheckBox_AutoF10, &settings::kAutoF10}}) {
      box->checked = true;
      settings_.WriteSettingBool(*setting, true);
    }
  }
}

void MainWindowModel::LabeledEdit_PswdChange(std::string text) {
  LabeledEdit_Pswd.text = std::move(text);
  settings_.WriteSettingString(settings::kPswd,
                               CheckBox_SavePsw.checked ? LabeledEdit_Pswd.text : std::string());
}

void MainWindowModel::CheckBox_SavePswClick(bool checked) {
  CheckBox_SavePsw.checked = checked;
  settings_.WriteSettingBool(settings::kSavePswd, checked);
  settings_.WriteSettingString(settings::kPswd, checked ? LabeledEdit_Pswd.text : std::string());
}

servers::SupervisorControls MainWindowModel::SupervisorControlsOf() {
  return {LabelCnt,           LabelDCnt,           ComboBox_IP,          RadioGroup_PortSL,
          RadioGroup_SvrSelect, LabeledEdit_ID,    LabeledEdit_Pswd,     CheckBox_AutoChgSvr,
          CheckBox_AutoCNT,   panels,              *Timer_AutoReCnt,     *Timer_Auto_DCnt_Cnt,
          *Timer_P110CS};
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
  LbEdit_IP.text = std::move(text);
  settings_.WriteSettingString(settings::kProxyIP, LbEdit_IP.text);
}

void MainWindowModel::LbEdit_PortChange(std::string text) {
  LbEdit_Port.text = std::move(text);
  settings_.WriteSettingInteger(settings::kProxyPort, PortOf(LbEdit_Port.text));
}

void MainWindowModel::LbEdit_UserIDChange(std::string text) {
  LbEdit_UserID.text = std::move(text);
  settings_.WriteSettingString(settings::kProxyUserID, LbEdit_UserID.text);
}

void MainWindowModel::LbEdit_UserPswChange(std::string text) {
  LbEdit_UserPsw.text = std::move(text);
  settings_.WriteSettingString(settings::kProxyUserPsw, LbEdit_UserPsw.text);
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
  return c;
}

void MainWindowModel::ShowStatus(std::string_view text, int panel) {
  if (state_.suppress_status_text || panel < 0 || panel > 4) return;
  // Panels 2 and 3 show their text after one blank.
  std::string shown = (panel == 2 || panel == 3) ? " " + std::string(text) : std::string(text);
  std::string& slot = panels[static_cast<std::size_t>(panel)];
  if (slot == shown) return;
  slot = std::move(shown);
  if (on_status_changed) on_status_changed(panel, slot);
}

void MainWindowModel::ConnectedStatus() {
  state_.session_active = true;
  LabelDCnt.grey = false;
  ShowStatus(ComboBox_IP.Text() + std::to_string(RadioGroup_PortSL.index + 1), 0);
  ShowStatus("", 1);
  ShowStatus("", 2);
  tray = {"Image_CNT", branding.title + " - 连接"};
}

void MainWindowModel::DisConnectedStatus() {
  state_.session_active = false;
  LabelCnt.grey = false;
  Label_TestSpeed.grey = false;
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
  LabelCnt.grey = true;
  Label_TestSpeed.grey = true;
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
  window_visible = true;
  state_.window_wanted = true;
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

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

void MainWindowModel::ShowBrandTexts(std::string_view gap_before_qq) {
  caption = branding.title + " V" + wire::VersionNumberText();
  Label_biaoti.text = caption;
  Label_wz.text = branding.site_name;
  Label_em.text = branding.email;
  Label_dianhuaqq.text = "电话:" + branding.phone + std::string(gap_before_qq) + "QQ:" + branding.qq;
  Label_wz2.text = branding.web_site;
  popmnbiaoti = branding.title;
}

void MainWindowModel::ShowBranding() {
  ShowBrandTexts("  ");
  panel_sta1_hint = "加入会员(或续费)请看：" + branding.membership_page;
  Panel_sta2_hint = panel_sta1_hint;
}

void MainWindowModel::HideInfoEditor() {
  Label_3.visible = false;
  Image3 = false;
}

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
