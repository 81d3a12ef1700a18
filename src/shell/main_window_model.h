// The main window's state as plain data: labels, boxes, choices, status
// panels, the gauge, the tray, and the window's timers (made by the UI loop).
// Handlers are methods named after the control and the event. The Qt window
// draws this model and forwards clicks; the headless front end prints the
// status panels; tests read it directly. UI thread only.
//
// It holds what the session worker touches so far (and the proxy controls
// whose apply step the worker runs); later parts of the window add to it.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/controls.h"
#include "platform/date_time.h"
#include "platform/dialogs.h"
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

class MainWindowModel final : public session::SessionWindow,
                              public relay::RelayWindow,
                              public servers::SupervisorWindow {
 public:
  // `clock` is the session worker's clock (the supplement's start tick is
  // compared with it); `now` the local wall time.
  MainWindowModel(platform::UiLoop& loop, session::SharedState& state, Dialogs& dialogs,
                  const settings::SettingsStore& settings, platform::SleepClock& clock,
                  std::function<platform::DateTime()> now = platform::NowLocal);

  // --- controls ---
  std::string caption;
  Branding branding;
  // The branded texts (ShowBranding, SetOem).
  Label Label_biaoti;                  // the title strip: the caption's text
  Label Label_wz;                      // site name, a link to the web site
  Label Label_em;                      // e-mail address, a mail link
  Label Label_dianhuaqq;               // telephone and QQ number
  Label Label_wz2;                     // web site address, a link
  std::string popmnbiaoti;             // the tray menu's title item
  std::string panel_sta1_hint;         // where to join: the membership page
  std::string Panel_sta2_hint;
  // What only the maker's or partner's edition offers.
  Label Label_3{"资讯编辑"};           // the info editor's item, with Image3
  bool Image3 = true;                  // visible
  Choice RadioGroup1{{"电信下载", "网通下载"}, 0};  // the update's mirror choice
  Label Label5{"开始下载"};            // the update download; grey disables it
  Edit LabeledEdit_UpdateFile{"MarlCltSetup.exe"};
  bool window_visible = false;
  bool Panel_left = true;
  std::array<std::string, 5> panels;  // Panel_sta0, panel_sta1, Panel_sta2, Panel_sta3, Panel_sta4

  Label LabelCnt{"连 接"};
  Label LabelDCnt{"断 开", true};
  Label Label_TestSpeed{"测速"};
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

  Tray tray;
  bool tray_shown = false;  // the tray icon is in the notification area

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
  // The supervisor's view of the connection controls.
  servers::SupervisorControls SupervisorControlsOf();

  // Called with the panel and its new text whenever a status panel changes.
  std::function<void(int panel, const std::string& text)> on_status_changed;

 private:
  // The defaults and a branding file put one gap or the other before "QQ:".
  void ShowBrandTexts(std::string_view gap_before_qq);
  void HideInfoEditor();

  session::SharedState& state_;
  Dialogs& dialogs_;
  const settings::SettingsStore& settings_;
};

}  // namespace tovik::shell
