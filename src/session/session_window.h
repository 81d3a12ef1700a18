// What the session worker needs of the main window: the control states it
// reads at each cycle, the status panels, the few controls, timers and tray
// states it changes, and the proxy apply step. The window (src/shell)
// implements it. Every method runs on the UI thread: the worker reaches them
// only through UiLoop::Post (changes) and UiLoop::Call (reads).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ui_loop.h"
#include "session/quote_connection.h"

namespace tovik::session {

// The control states the worker reads, taken in one call.
struct ControlSnapshot {
  std::string user_no;              // LabeledEdit_ID
  std::string password;             // LabeledEdit_Pswd
  std::string server_text;          // ComboBox_IP text
  int server_index = 0;             // ComboBox_IP item index
  bool auto_f10 = false;            // CheckBox_AutoF10
  bool auto_fsx = false;            // CheckBox_AutoFsx
  bool auto_pwr = false;            // CheckBox_Autopwr
  bool auto_fin = false;            // CheckBox_AutoFin
  bool add_zentaq_info = false;     // CheckBox_AddZentaqInfo
  bool dm1a0001 = false;            // CheckBox_DM1A0001
  int kind_index = 0;               // RadioGroup_ZLZL
  int amount_index = 0;             // RadioGroup_SJL
  bool supplement_running = false;  // Label_KSXZ greyed
  // The supplement as the page has it: asked for, since when (the worker's
  // clock), and the ticks' day counted back.
  bool supplement_active = false;
  std::uint64_t supplement_start_ms = 0;
  std::uint8_t tick_days_back = 0;
};

// The window timers the worker starts, stops or re-times.
enum class SessionTimer {
  kAutoReCnt,    // Timer_AutoReCnt
  kAutoDCntCnt,  // Timer_Auto_DCnt_Cnt
  kP110CS,       // Timer_P110CS
  kDelay,        // Timer_Delay
  kShow,         // Timer_show
  kXZFin,        // Timer_XZFin
  kShowMsg,      // Timer_ShowMsg
  kWebMsg,       // Timer_WebMsg
};

class SessionWindow {
 public:
  virtual ~SessionWindow() = default;

  virtual ControlSnapshot ReadControls() = 0;
  // Writes one of the five status panels (nothing while status texts are frozen).
  virtual void ShowStatus(std::string_view text, int panel) = 0;
  virtual void ConnectedStatus() = 0;
  virtual void DisConnectedStatus() = 0;
  // Panel_left shown; Label_TestSpeed greyed (a session is under way).
  virtual void ShowSessionStarting() = 0;
  // The status texts frozen by a restart for a further client show again
  // (the session's start steps have gone out).
  virtual void ReleaseStatusTexts() {}
  virtual platform::Timer& TimerOf(SessionTimer timer) = 0;
  // Gauge1 of the supplement panel.
  virtual void SetGaugeMax(int max) = 0;
  virtual void SetGaugePosition(int position) = 0;
  // The program goes on in the tray.
  virtual void HideWindow() = 0;
  // The message box of a user number in use elsewhere; returns when closed.
  virtual void ShowUserInUseMessage() = 0;
  // Label_returnClick: closes the network panel and gives the quote
  // connection the proxy settings of its controls.
  virtual ProxySettings ApplyProxySettings() = 0;
};

}  // namespace tovik::session
