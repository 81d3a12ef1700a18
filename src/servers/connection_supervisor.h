// The connection supervisor: the connect and disconnect actions of the main
// window, the reconnection, stalled-session and login-watchdog timers, the
// restart when a further engine client joins, the server list's and port
// choice's events. It keeps the program connected without the user's help:
// it rotates servers and ports on failures and cuts sessions that stall.
//
// Everything here runs on the UI thread. The supervisor alone writes the
// connection state; it learns of the worker's progress from the events the
// worker posts, and the window draws the state.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/controls.h"
#include "platform/step_sequence.h"
#include "platform/ui_loop.h"
#include "servers/server_table.h"
#include "session/session_runner.h"
#include "session/session_state.h"
#include "settings/settings_store.h"

namespace tovik::servers {

// The connection as the supervisor runs it: it alone writes it, and tells
// the window of every change.
struct ConnectionState {
  bool worker_running = false;     // a session worker was started and has not ended
  bool session_live = false;       // a worker began a session that has not ended yet
  bool awaiting_login = false;     // connected, and the server has not answered the login
  bool connect_held = false;       // the speed test has the line: no session starts
  int connect_attempts = 0;        // starts since a connection last stood
  int failed_sessions = 0;         // sessions that connected and then broke off
  bool server_pinned = false;      // the user chose the server: no rotation
  bool switch_asked = false;       // the server asked for another one
  bool user_disconnected = false;  // the user (or the program) ended the session
  bool CanConnect() const { return !worker_running && !connect_held; }
};

// The controls the supervisor reads and changes (owned by the main window).
// The server choice is the user's and the supervisor's alike: the user
// picks a server, a port and a carrier filter, the supervisor moves them on
// after failures and fills the list from the table (the branding adds lines
// of its own to it).
struct SupervisorControls {
  platform::Choice& ComboBox_IP;
  platform::Choice& RadioGroup_PortSL;
  platform::Choice& RadioGroup_SvrSelect;
  platform::Timer& Timer_AutoReCnt;
  platform::Timer& Timer_Auto_DCnt_Cnt;
  platform::Timer& Timer_P110CS;
};

// The main window's steps the supervisor runs.
class SupervisorWindow {
 public:
  virtual ~SupervisorWindow() = default;
  virtual void ShowStatus(std::string_view text, int panel) = 0;
  virtual void DisConnectedStatus() = 0;
  // The connection state changed (the connect label is grey unless a
  // session may start).
  virtual void ShowConnectionState(const ConnectionState& /*state*/) {}
  // Both the user number and the password are given.
  virtual bool LoginGiven() = 0;
  // The user lets the supervisor change servers after a failure.
  virtual bool AutoChangeServer() = 0;
  // Locks the settings panel when it is unlocked (which also stores Svr).
  virtual void LockSettingsPanel() {}
  // Brings the main window up (Timer_show).
  virtual void BringWindowUp() {}
  virtual void Beep(int /*hertz*/, int /*ms*/) {}
  // Stops a running data supplement (Label_TZXZClick).
  virtual void StopSupplement() {}
  // The user disconnected: the window stays up after the next login.
  virtual void KeepWindowAfterLogin() {}
};

struct SupervisorDeps {
  platform::UiLoop& loop;
  session::SharedState& state;
  const settings::SettingsStore& settings;
  SupervisorControls controls;
  SupervisorWindow& window;
  session::SessionRunner& runner;
  std::filesystem::path server_file;  // the Windows folder's Tovikfwzz.cfg
  std::filesystem::path home;         // where the test-entry trigger's drive folders lie
};

class ConnectionSupervisor {
 public:
  // Takes over the three timers' handlers.
  explicit ConnectionSupervisor(SupervisorDeps deps);

  // --- the server table (start-up) ---
  // Built-in table, server file (with the stored carrier filter) and the
  // developer test entries; the list shows the table's lines.
  void LoadServers();
  // Selects the stored Svr (0 when beyond the last line).
  void RestoreServerSelection();
  const ServerTable& table() const { return table_; }
  // The host and port of a server line; host and port stay as they are when
  // the line is outside the table.
  void GetHost_Port(int index, std::string& host, std::uint16_t& port) const;

  const ConnectionState& connection() const { return connection_; }
  // The runner's report: the worker started last has ended.
  void WorkerEnded();
  // The speed test takes the line (true: the reconnection timers stop) and
  // gives it back (false: they stay off until the user connects).
  void HoldConnections(bool held);
  // The session's events (posted by the worker).
  void SessionBeginning();
  void SessionConnected();
  void LoginAnswered();
  void ServerSwitchAsked();
  void SessionEnded(bool connected);

  // --- actions ---
  void CntSvr();
  void LabelCntClick();
  void LabelDCntClick();
  void ReCntsvr();

  // --- timers ---
  void Timer_AutoReCntTimer();
  void Timer_Auto_DCnt_CntTimer();
  void Timer_P110CSTimer();

  // --- control events ---
  void ComboBox_IPClick(int line);
  void ComboBox_IPChange(int line);
  void RadioGroup_PortSLClick(int choice);
  // The carrier filter; the info-mine hint tells whether start-up has run.
  void RadioGroup_SvrSelectClick(int filter, const std::string& info_mine_hint);

 private:
  // Ends the running session; the status says so a moment later.
  void EndSession();
  // Ends the session and, after delay_ms, runs `restart` (unless a
  // disconnect or another restart comes first).
  void RestartAfter(std::uint32_t delay_ms, std::function<void()> restart);
  void ShowList();
  void SetWorkerRunning(bool running);
  void SetPortChoice(int choice);
  void AdvancePortChoice();
  void SelectNextServer();

  SupervisorDeps d_;
  SupervisorControls& c_;
  ServerTable table_;
  ConnectionState connection_;
  // The waits of a disconnect and a restart, as loop timer steps.
  platform::StepSequence steps_;
};

}  // namespace tovik::servers
