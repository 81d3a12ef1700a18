#include "servers/connection_supervisor.h"

#include <functional>
#include <utility>

#include "metrics/metrics.h"
#include "platform/log.h"
#include "settings/settings_catalogue.h"
#include "wire/encodings.h"

namespace tovik::servers {

namespace {

constexpr std::uint32_t kReconnectIntervalMs = 10'000;
constexpr std::uint32_t kManualChangeDelayMs = 3'800;
constexpr std::uint32_t kDisconnectSettleMs = 50;
constexpr std::uint32_t kStalledRestartDelayMs = 3'000;
constexpr std::uint32_t kLoginWatchdogRestartDelayMs = 5'000;
constexpr std::uint32_t kRestartDelayMs = 1'000;
constexpr std::int32_t kMaxFailedSessions = 8;
constexpr std::string_view kExternalServerPrefix = "外接";

// Every handler ends quietly on a failure; the status bar is the only report
// the user sees, and the log keeps what failed.
template <class F>
void Absorbing(F&& step) {
  try {
    step();
  } catch (...) {
    platform::LogCaught("servers", "a connection handler");
  }
}

// Connection starts by the supervisor, by why: "timer" is the reconnection
// timer (the first connect after start too), "stalled" the stalled-session
// watchdog, "login_timeout" the login watchdog, "client_joined" the restart
// for a further engine client.
void CountReconnect(const char* cause) {
  metrics::Process()
      .AddCounter("tovik_supervisor_reconnects_total", "Connection restarts by cause.",
                  {{"cause", cause}})
      .Add();
}

}  // namespace

ConnectionSupervisor::ConnectionSupervisor(SupervisorDeps deps)
    : d_(std::move(deps)), c_(d_.controls), steps_(d_.loop) {
  c_.Timer_AutoReCnt.SetHandler([this] {
    if (connection_.CanConnect()) CountReconnect("timer");
    Timer_AutoReCntTimer();
  });
  c_.Timer_Auto_DCnt_Cnt.SetHandler([this] { Timer_Auto_DCnt_CntTimer(); });
  c_.Timer_P110CS.SetHandler([this] { Timer_P110CSTimer(); });
}

void ConnectionSupervisor::LoadServers() {
  table_ = BuiltInServerTable(d_.settings);
  c_.RadioGroup_SvrSelect.index =
      ReadStoredChoice(d_.settings, settings::kSvrSelect, kCarrierFilters);
  OpenSvrHostFile(d_.server_file, c_.RadioGroup_SvrSelect.index, table_);
  AddDeveloperTestEntries(d_.settings, d_.home, table_);
  ShowList();
}

void ConnectionSupervisor::RestoreServerSelection() {
  c_.ComboBox_IP.index =
      RestoredServerIndex(d_.settings.ReadSettingInteger(settings::kSvr), table_);
}

void ConnectionSupervisor::GetHost_Port(int index, std::string& host, std::uint16_t& port) const {
  servers::GetHost_Port(table_, index, c_.RadioGroup_PortSL.index, host, port);
}

void ConnectionSupervisor::ShowList() {
  c_.ComboBox_IP.items = table_.Lines();
  if (c_.ComboBox_IP.index >= static_cast<int>(c_.ComboBox_IP.items.size())) {
    c_.ComboBox_IP.index = c_.ComboBox_IP.items.empty() ? -1 : 0;
  }
}

void ConnectionSupervisor::WorkerEnded() {
  // A worker started since (a restart) keeps the state running.
  if (d_.runner.Alive() > 0 || !connection_.worker_running) return;
  SetWorkerRunning(false);
}

void ConnectionSupervisor::SessionBeginning() {
  connection_.session_live = true;
  connection_.server_pinned = false;
  connection_.switch_asked = false;
}

void ConnectionSupervisor::SessionConnected() {
  connection_.connect_attempts = 0;
  connection_.awaiting_login = true;
}

void ConnectionSupervisor::LoginAnswered() { connection_.awaiting_login = false; }

void ConnectionSupervisor::ServerSwitchAsked() { connection_.switch_asked = true; }

// A session that connected and then broke off, not ended by the user,
// counts towards moving the port choice on.
void ConnectionSupervisor::SessionEnded(bool connected) {
  connection_.session_live = false;
  connection_.awaiting_login = false;
  if (connected && !connection_.user_disconnected) ++connection_.failed_sessions;
}

void ConnectionSupervisor::HoldConnections(bool held) {
  connection_.connect_held = held;
  // The reconnection and stall timers stay off after the hold too: the user
  // connects again when done.
  if (held) {
    c_.Timer_AutoReCnt.SetEnabled(false);
    c_.Timer_Auto_DCnt_Cnt.SetEnabled(false);
  }
  d_.window.ShowConnectionState(connection_);
}

void ConnectionSupervisor::SetWorkerRunning(bool running) {
  connection_.worker_running = running;
  d_.window.ShowConnectionState(connection_);
}

void ConnectionSupervisor::CntSvr() {
  // A worker that began just before the exit may have armed the reconnection
  // again: once the program is shutting down, no session starts.
  if (d_.state.shutting_down) return;
  if (!connection_.CanConnect()) return;
  if (!d_.window.LoginGiven()) {
    LabelDCntClick();
    d_.window.Beep(3800, 200);
    d_.window.BringWindowUp();
    return;
  }
  // With every server filtered out there is nothing to connect to.
  if (table_.Count() == 0) {
    d_.window.ShowStatus("未连接", 0);
    return;
  }
  if (connection_.failed_sessions > kMaxFailedSessions) {
    if (c_.RadioGroup_PortSL.index == 0) SetPortChoice(1);
    connection_.failed_sessions = 0;
  }
  // At once, not only when the worker gets going: a second CntSvr in the
  // meantime must not start a second worker.
  SetWorkerRunning(true);
  d_.runner.Start();
  connection_.user_disconnected = false;
  const int attempts = ++connection_.connect_attempts;
  if (static_cast<int>(c_.ComboBox_IP.items.size()) < attempts) {
    connection_.connect_attempts = 0;
    AdvancePortChoice();
  }
}

void ConnectionSupervisor::LabelCntClick() {
  Absorbing([&] {
    if (!connection_.CanConnect()) return;
    d_.window.LockSettingsPanel();
    CntSvr();
  });
}

void ConnectionSupervisor::LabelDCntClick() {
  // A disconnect also drops a restart that was still to come.
  steps_.Cancel();
  EndSession();
}

void ConnectionSupervisor::EndSession() {
  Absorbing([&] {
    d_.window.KeepWindowAfterLogin();
    connection_.user_disconnected = true;
    connection_.session_live = false;
    connection_.awaiting_login = false;
    d_.runner.Disconnect();
    c_.Timer_AutoReCnt.SetEnabled(false);
    c_.Timer_Auto_DCnt_Cnt.SetEnabled(false);
    d_.window.StopSupplement();
  });
  // The worker gets a moment to see the end before the status says so; a
  // worker still ending then is no obstacle to the next session, which
  // waits for it.
  steps_.Then(kDisconnectSettleMs, [this] {
    Absorbing([&] {
      if (d_.state.shutting_down) return;
      d_.window.DisConnectedStatus();
      SetWorkerRunning(false);
    });
  });
}

void ConnectionSupervisor::RestartAfter(std::uint32_t delay_ms, std::function<void()> restart) {
  steps_.Cancel();
  EndSession();
  steps_.Then(delay_ms, [restart = std::move(restart)] { Absorbing(restart); });
}

void ConnectionSupervisor::ReCntsvr() {
  Absorbing([&] {
    if (!connection_.session_live) return;
    CountReconnect("client_joined");
    RestartAfter(kRestartDelayMs, [this] {
      c_.Timer_AutoReCnt.SetEnabled(true);
      LabelCntClick();
    });
  });
}

void ConnectionSupervisor::Timer_AutoReCntTimer() {
  Absorbing([&] {
    c_.Timer_AutoReCnt.SetInterval(kReconnectIntervalMs);
    if (d_.state.shutting_down) {
      c_.Timer_AutoReCnt.SetEnabled(false);
      return;
    }
    if (!connection_.CanConnect()) return;
    if (!connection_.server_pinned && (d_.window.AutoChangeServer() || connection_.switch_asked)) {
      SelectNextServer();
    }
    d_.settings.WriteSettingInteger(settings::kSvr, c_.ComboBox_IP.index);
    CntSvr();
  });
}

void ConnectionSupervisor::Timer_Auto_DCnt_CntTimer() {
  Absorbing([&] {
    CountReconnect("stalled");
    RestartAfter(kStalledRestartDelayMs, [this] { Timer_AutoReCntTimer(); });
  });
}

void ConnectionSupervisor::Timer_P110CSTimer() {
  Absorbing([&] {
    c_.Timer_P110CS.SetEnabled(false);
    if (!connection_.awaiting_login) return;
    CountReconnect("login_timeout");
    AdvancePortChoice();
    RestartAfter(kLoginWatchdogRestartDelayMs, [this] { Timer_AutoReCntTimer(); });
  });
}

void ConnectionSupervisor::ComboBox_IPClick(int line) {
  c_.ComboBox_IP.index = line;
  d_.settings.WriteSettingInteger(settings::kSvr, line);
}

void ConnectionSupervisor::ComboBox_IPChange(int line) {
  Absorbing([&] {
    ComboBox_IPClick(line);
    const std::string text = c_.ComboBox_IP.Text();
    if (text.starts_with(kExternalServerPrefix)) {
      d_.window.ShowStatus("未连接 - 外接", 0);
    } else {
      d_.window.ShowStatus("未连接 " + std::to_string(line + 1), 0);
    }
    if (connection_.CanConnect()) return;
    connection_.server_pinned = true;
    RestartAfter(0, [this] {
      c_.Timer_AutoReCnt.SetInterval(kManualChangeDelayMs);
      c_.Timer_AutoReCnt.SetEnabled(true);
    });
  });
}

void ConnectionSupervisor::RadioGroup_PortSLClick(int choice) { SetPortChoice(choice); }

void ConnectionSupervisor::RadioGroup_SvrSelectClick(int filter,
                                                     const std::string& info_mine_hint) {
  Absorbing([&] {
    c_.RadioGroup_SvrSelect.index = filter;
    if (!wire::TrimBlanks(info_mine_hint).empty()) {
      LabelDCntClick();
      OpenSvrHostFile(d_.server_file, filter, table_);
      ShowList();
      c_.ComboBox_IP.index = static_cast<int>(c_.ComboBox_IP.items.size()) - 1;
    }
    d_.settings.WriteSettingInteger(settings::kSvrSelect, filter);
  });
}

void ConnectionSupervisor::SetPortChoice(int choice) {
  c_.RadioGroup_PortSL.index = choice;
  d_.settings.WriteSettingInteger(settings::kPortSL, choice);
}

void ConnectionSupervisor::AdvancePortChoice() {
  SetPortChoice(NextPortChoice(c_.RadioGroup_PortSL.index));
}

void ConnectionSupervisor::SelectNextServer() {
  const int count = table_.Count();
  const int line = c_.ComboBox_IP.index;
  c_.ComboBox_IP.index = (count == 0) ? -1 : (line < 0 || line >= count - 1) ? 0 : line + 1;
}

}  // namespace tovik::servers
