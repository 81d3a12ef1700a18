// The main window's state as plain data: labels, boxes, choices, status
// panels, the gauge, the tray, and the window's timers (made by the UI loop).
// Handlers are methods named after the control and the event. The Qt window
// draws this model and forwards clicks; the headless front end prints the
// status panels; tests read it directly. UI thread only.
//
// Views are numbered as the navigation column numbers them: 1 connection,
// 2 supplement, 4 notices, 5 update and contact; item 3 starts the info
// editor and has no view.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "downloads/download_panel.h"
#include "downloads/server_speed.h"
#include "platform/controls.h"
#include "platform/date_time.h"
#include "platform/dialogs.h"
#include "platform/shell_action.h"
#include "platform/sleep_clock.h"
#include "platform/ui_loop.h"
#include "relay/relay_ports.h"
#include "servers/connection_supervisor.h"
#include "session/session_state.h"
#include "session/session_window.h"
#include "settings/settings_store.h"
#include "shell/branding.h"
#include "supplement/supplement_panel.h"

namespace tovik::shell {

using platform::CheckBox;
using platform::Choice;
using platform::Dialogs;
using platform::Edit;
using platform::Gauge;
using platform::Label;

struct Tray {
  std::string icon;  // "Image_CNT" or "Image_DCNT"
  std::string tip;
};

// An item of the navigation column: its image and label act alike.
struct NavItem {
  std::string caption;
  bool enabled = true;
  bool visible = true;
  std::string hint{};
};

// The window's size in client pixels and its parts' places.
inline constexpr int kWindowWidth = 481;
inline constexpr int kWindowHeight = 352;
// Widths of the status bar's fields; the middle one takes the rest.
inline constexpr std::array<int, 5> kStatusFieldWidths{88, 19, -1, 74, 65};
// The longest texts the boxes hold (user number, password, proxy boxes); the
// proxy texts are bounded by what a SOCKS request can carry.
inline constexpr std::size_t kUserNoLimit = 12;
inline constexpr std::size_t kPasswordLimit = 10;
inline constexpr std::size_t kProxyTextLimit = 255;
inline constexpr std::size_t kPortTextLimit = 5;

// The text cut to at most `limit` characters (UTF-8), never inside one.
std::string CutToCharacters(std::string_view text, std::size_t limit);

class MainWindowModel final : public session::SessionWindow,
                              public relay::RelayWindow,
                              public servers::SupervisorWindow {
 public:
  // `clock` is the session worker's clock (the supplement's start tick is
  // compared with it); `now` the local wall time.
  MainWindowModel(platform::UiLoop& loop, session::SharedState& state, Dialogs& dialogs,
                  const settings::SettingsStore& settings, platform::SleepClock& clock,
                  platform::ShellAction& shell,
                  std::function<platform::DateTime()> now = platform::NowLocal);

  // --- controls ---
  std::string caption;
  Branding branding;
  // The branded texts (ShowBranding, SetOem).
  Label Label_biaoti;           // the title strip: the caption's text
  Label Label_wz;               // site name, a link to the web site
  Label Label_em;               // e-mail address, a mail link
  Label Label_dianhuaqq;        // telephone and QQ number
  Label Label_wz2;              // web site address, a link
  std::string popmnbiaoti;      // the tray menu's title item
  std::string panel_sta1_hint;  // where to join: the membership page
  std::string Panel_sta2_hint;
  // What only the maker's or partner's edition offers: the info editor's
  // item is Nav(3).
  Choice RadioGroup1{{"电信下载", "网通下载"}, 0};  // the update's mirror choice
  Label Label5{"开始下载"};                         // the update download; grey when not offered
  bool update_download_offered = true;              // the branding may leave it out
  void ShowDownload(const downloads::DownloadView& view);
  Edit LabeledEdit_UpdateFile{"MarlCltSetup.exe"};
  Label Label4{"下载进度："};  // the download's progress text
  platform::Gauge ProgressBar1;

  // --- the notices (view 4) ---
  std::string RichEdit1_text;  // the notice shown, as text with addresses in it
  // A message not seen before: the notice view, and the window brought up.
  void ShowNewMessage();
  // A link in the notice: opened when it is a web address.
  void RichEdit1LinkClick(const std::string& address) { OpenSite(address); }
  bool window_visible = false;
  // Counts the requests to bring the window to the front; the window raises
  // and activates itself when it sees the count change.
  int raise_count = 0;

  // --- navigation and views ---
  bool Panel_left = true;
  std::array<NavItem, 5> nav{
      {{"连接网络"}, {"补充数据"}, {"资讯编辑"}, {"信息交流"}, {"升级程序"}}};
  NavItem& Nav(int item) { return nav.at(static_cast<std::size_t>(item - 1)); }
  bool Panel_1 = true;     // view 1, connection
  bool Panel_2 = false;    // view 2, supplement
  bool RichEdit1 = false;  // view 4, notices
  bool Panel_5 = false;    // view 5, update and contact
  // The view shown (1, 2, 4 or 5), or 0 when none is.
  int ShownView() const;
  // Shows one view and disables its navigation item; any other number
  // hides all four.
  void PanelShow(int view);
  void Label_1Click();  // "连接网络"
  void Label_2Click();  // "补充数据"
  void Label_4Click();  // "信息交流"
  void Label_5Click();  // "升级程序"
  // (Item 3, the info editor, is started by the program.)

  // --- status bar ---
  // Panel_sta0, panel_sta1, Panel_sta2, Panel_sta3, Panel_sta4
  std::array<std::string, 5> panels{"未连接", "★", "", "", ""};
  // The hint over a field: 1 and 2 name the membership page, 3 the clients.
  std::string StatusFieldHint(int field) const;
  // Fields 0 to 2 open the membership page.
  void StatusFieldClick(int field);

  // --- showing and hiding ---
  void Timer_showTimer();
  Label LabelHide{"隐 藏"};  // connection panel; grey while it must not hide
  void LabelHideClick();
  Label Label_Hide2{"隐 藏"};  // the supplement page's
  void Label_Hide2Click();
  void Label9Click();  // the blank spot in the title strip
  // The close request: the notices give way to the connection view, and
  // the window is no longer wanted.
  void CloseQuery();

  // --- tray ---
  void TrayLeftClick();  // brings the window up shortly (Timer_show)
  void popmnbiaotiClick() { ShowMainWindow(); }
  void popmnShowClick() { ShowMainWindow(); }
  void popmnhideClick() { HideWindow(); }
  void pmn_YM58VOL10000Click();
  bool pmnZentaqInfo2CPS = false;  // visible; the item has no action

  // --- links ---
  bool Label_wz_hot = false;  // underlined and blue while the mouse is over it
  bool Label_em_hot = false;
  bool Label_wz2_hot = false;
  void Label_wzMouseMove() { Label_wz_hot = true; }
  void Label_emMouseMove() { Label_em_hot = true; }
  void Label_wz2MouseMove() { Label_wz2_hot = true; }
  void Panel_1MouseMove();           // both links of view 1 back to normal
  void GroupBox_ContactMouseMove();  // the contact box's link back to normal
  void Label_wzClick();
  void Label_emClick();
  void Label_wz2Click();

  bool Panel6 = true;  // server, user number and password: enabled
  Label LabelCnt{"连 接"};
  Label LabelDCnt{"断 开", true};
  Label Label_TestSpeed{"测速"};
  // The speed test's panel, shown in the settings panel's place.
  std::string RichEdit_Speed;  // one line per server
  Label Label_TestSpeed2{"测试速度"};
  Label Label_testspeed_exit{"返 回"};
  // The speed panel in the settings panel's place, as a test starts.
  void ShowSpeedPanel();
  void ShowSpeedTest(const downloads::SpeedTestView& view);
  Edit LabeledEdit_ID;
  Edit LabeledEdit_Pswd;
  Choice ComboBox_IP;
  Choice RadioGroup_PortSL{{"端口1", "端口2", "绿色通道1", "绿色通道2"}, 1};

  CheckBox CheckBox_AutoFsx{"自动补充分时", true};
  CheckBox CheckBox_AutoFB{"同步分笔数据", true};
  CheckBox CheckBox_Autopwr{"自动补充除权", true};
  CheckBox CheckBox_AutoF10{"自动补充F10", true};
  CheckBox CheckBox_AddZentaqInfo{"接收信息地雷", true};
  CheckBox CheckBox_AutoFin{"下载财务数据", true};
  CheckBox CheckBox_DM1A0001{"沪指\"1A0001\"", true};
  CheckBox CheckBox_Ver2{"使用3档行情", false};
  // Shown only in one edition; hidden unless start-up shows it.
  CheckBox CheckBox_dzhf10{"大智慧F10", false, true, {}, false};
  bool pmn_YM58VOL10000 = true;
  // Each option is stored at its click; AddZentaqInfo belongs to the
  // program (the info folder may move), AutoCNT and A.C.S to the supervisor.
  void CheckBox_AutoFsxClick(bool checked);
  void CheckBox_AutoFBClick(bool checked);
  void CheckBox_AutopwrClick(bool checked);
  void CheckBox_AutoF10Click(bool checked);
  void CheckBox_dzhf10Click(bool checked);
  // Also sets FinDate to yesterday, so the next trigger downloads again.
  void CheckBox_AutoFinClick(bool checked);
  void CheckBox_DM1A0001Click(bool checked);
  // Checking it asks whether three order-book levels are really wanted.
  void CheckBox_Ver2Click(bool checked);
  // The hints start-up gives once the options are loaded.
  void ShowOptionHints();

  // --- the settings lock ---
  // The nine options are editable only while the panel is unlocked; the
  // lock label blinks "保存设置" meanwhile.
  Label LabelSet{"设 置"};
  Label Label_Net{"网络设置", false, false};  // with Image_net: shown while unlocked
  std::unique_ptr<platform::Timer> TimerSet;
  bool SettingsUnlocked() const { return CheckBox_AutoF10.enabled; }
  void LabelSetClick();
  void TimerSetTimer();

  // Connection panel.
  CheckBox CheckBox_SavePsw{"保存密码", true};
  CheckBox CheckBox_AutoCNT{"自动连接", true};
  CheckBox CheckBox_AutoChgSvr{"自动更换", true};
  Choice RadioGroup_SvrSelect{{"使用全部主站", "只用电信主站", "只用网通主站"}, 0};

  // The supplement page, with its controls and its two timers.
  supplement::SupplementPanel supplement;

  // Network panel (proxy settings).
  bool Panel_Net = false;
  bool Panel_Set = true;
  bool Panel_Speed = false;
  Choice ComboBox_Net{{"不使用代理", "Socks4", "Socks4A", "Socks5"}, 0};
  CheckBox CheckBox_ChkPsw{"代理需要验证", false, false};
  Edit LbEdit_IP;
  Edit LbEdit_Port;
  Edit LbEdit_UserID;
  Edit LbEdit_UserPsw;
  Label Label_return{"返 回"};
  // Keeps the panel's controls in step and blinks "返 回"; it keeps running
  // once started.
  std::unique_ptr<platform::Timer> Timer_NetSet;
  void Label_NetClick();
  void Timer_NetSetTimer();
  // Whether a key typed into the port box is taken: digits and backspace.
  static bool LbEdit_PortKeyPress(char32_t key);

  Tray tray;
  bool tray_shown = false;  // the tray icon is in the notification area
  // Where the desktop has no notification area the window never hides
  // itself at start; hiding it minimises it instead.
  bool tray_available = true;

  // --- timers (intervals of the window design; none running) ---
  std::unique_ptr<platform::Timer> Timer_AutoReCnt;
  std::unique_ptr<platform::Timer> Timer_Auto_DCnt_Cnt;
  std::unique_ptr<platform::Timer> Timer_P110CS;
  std::unique_ptr<platform::Timer> Timer_show;
  std::unique_ptr<platform::Timer> Timer_XZFin;
  std::unique_ptr<platform::Timer> Timer_ShowMsg;
  std::unique_ptr<platform::Timer> Timer_WebMsg;

  // --- branding ---
  // The window's texts from `branding`, as start-up sets them before any
  // branding file is read.
  void ShowBranding();
  // A branding file's values: texts, extra server choices, and the features
  // the brands in its title switch (the partner's also sets the edition the
  // login reports).
  void SetOem(Branding file_branding);

  // --- account handlers: every change is stored at once ---
  // Loads the account and option values into their controls, in the order
  // start-up loads them; each change is stored back as an edit would.
  void LoadAccountAndOptions();
  void LabeledEdit_IDChange(std::string text);
  void LabeledEdit_PswdChange(std::string text);
  void CheckBox_SavePswClick(bool checked);
  // Set at the end of the deferred start-up step.
  bool startup_done = false;

  // --- proxy handlers: every change is stored at once ---
  void LoadProxySettings();
  void ComboBox_NetChange(int index);
  void CheckBox_ChkPswClick(bool checked);
  void LbEdit_IPChange(std::string text);
  void LbEdit_PortChange(std::string text);
  void LbEdit_UserIDChange(std::string text);
  void LbEdit_UserPswChange(std::string text);
  // Closes the network panel and gives the quote connection its settings.
  session::ProxySettings Label_returnClick();

  // --- what the session worker needs (session::SessionWindow) ---
  session::ControlSnapshot ReadControls() override;
  void ShowStatus(std::string_view text, int panel) override;
  void ConnectedStatus() override;
  void DisConnectedStatus() override;
  void ShowSessionStarting() override;
  void ReleaseStatusTexts() override { status_texts_held_ = false; }
  // A restart for a further client freezes the status texts until the next
  // session's start steps have gone out.
  void HoldStatusTexts() { status_texts_held_ = true; }
  platform::Timer& TimerOf(session::SessionTimer timer) override;
  void SetGaugeMax(int max) override;
  void SetGaugePosition(int position) override;
  void HideWindow() override;
  void ShowUserInUseMessage() override;
  session::ProxySettings ApplyProxySettings() override { return Label_returnClick(); }

  // --- what the engine-client registry needs (relay::RelayWindow) ---
  void ShowMainWindow() override;
  void HideMainWindow() override { HideWindow(); }
  void SetClientListHint(const std::string& hint) override { panel3_hint = hint; }
  bool AutoFsxChecked() override { return CheckBox_AutoFsx.checked; }
  bool AutoFBChecked() override { return CheckBox_AutoFB.checked; }
  std::string panel3_hint;  // the client list, shown over Panel_sta3

  // --- what the connection supervisor needs (servers::SupervisorWindow) ---
  // (ShowStatus and DisConnectedStatus above serve it too.)
  void BringWindowUp() override { Timer_show->SetEnabled(true); }
  void StopSupplement() override;
  void LockSettingsPanel() override;
  void KeepWindowAfterLogin() override { state_.window_wanted = true; }
  void Beep(int hertz, int ms) override { dialogs_.Beep(hertz, ms); }
  // The supervisor's view of the connection controls.
  servers::SupervisorControls SupervisorControlsOf();
  void ShowConnectionState(const servers::ConnectionState& state) override;
  bool LoginGiven() override {
    return !LabeledEdit_ID.text.empty() && !LabeledEdit_Pswd.text.empty();
  }
  bool AutoChangeServer() override { return CheckBox_AutoChgSvr.checked; }
  void CheckBox_AutoCNTClick(bool checked);
  void CheckBox_AutoChgSvrClick(bool checked);

  // Called with the panel and its new text whenever a status panel changes.
  std::function<void(int panel, const std::string& text)> on_status_changed;

 private:
  // The defaults and a branding file put one gap or the other before "QQ:".
  void ShowBrandTexts(std::string_view gap_before_qq);
  void HideInfoEditor();
  void StoreOption(CheckBox& box, const settings::BoolSetting& setting, bool checked);
  // Opens a web address through the shell, when it looks like one.
  void OpenSite(const std::string& address);

  session::SharedState& state_;
  Dialogs& dialogs_;
  const settings::SettingsStore& settings_;
  platform::ShellAction& shell_;
  std::function<platform::DateTime()> now_;
  bool status_texts_held_ = false;
  // The test labels are grey while a session is under way or a test runs.
  bool session_under_way_ = false;
  bool speed_test_running_ = false;
};

}  // namespace tovik::shell
