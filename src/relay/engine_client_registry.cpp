#include "relay/engine_client_registry.h"

#include "platform/log.h"
#include "platform/peer_path.h"
#include "relay/relay_session.h"
#include "settings/settings_catalogue.h"
#include "wire/session_header.h"

namespace tovik::relay {

namespace {

constexpr std::string_view kZentaqHelperExe = "hypzentaq.exe";
constexpr std::uint32_t kLastLeaveSettleMs = 100;

wire::EngineClientSlot EmptySlot() {
  wire::EngineClientSlot slot;
  slot.SetSlotIndex(-1);
  return slot;
}

}  // namespace

std::string PackageNameOf(std::string_view exe_name) {
  const auto dot = exe_name.rfind('.');
  if (dot != std::string_view::npos && exe_name.size() - dot <= 5 && dot > 0) {
    return std::string(exe_name.substr(0, dot));
  }
  return std::string(exe_name);
}

EngineClientRegistry::EngineClientRegistry(RegistryDeps deps)
    : d_(std::move(deps)),
      relay_session_(d_.identity.relay_session != 0 ? d_.identity.relay_session
                                                    : NewRelaySessionId()) {
  slots_.fill(EmptySlot());
  time_while_ = d_.loop.CreateTimer(1000, true, [this] { Time_WhileTimer(); });
  // The window hides a moment after the last client left and its session
  // was ended.
  last_left_ = d_.loop.CreateTimer(kLastLeaveSettleMs, false, [this] {
    last_left_->SetEnabled(false);
    d_.window.HideMainWindow();
    d_.hooks.EndTestMode();
  });
}

std::int32_t EngineClientRegistry::HandleMessage(const platform::WindowMessage& m) {
  try {
    if (m.message == platform::WM_COPYDATA) {
      if (m.dw_data == wire::kRegisterDwData) Register(m.data);
      if (m.dw_data == wire::kDataRequestDwData) DataRequest(m.data);
    } else if (m.message == wire::WM_ENGINECLIENT) {
      switch (m.wparam) {
        case wire::kClientShow: d_.window.ShowMainWindow(); break;
        case wire::kClientHide: d_.window.HideMainWindow(); break;
        case wire::kClientLeave: TovikDLLUnReg(m.lparam); break;
        case wire::kClientKeepAlive: TovikDLLReg(m.lparam); break;
        default: break;
      }
    }
  } catch (...) {
    // A failing handler ends quietly; the message counts as handled.
    platform::LogCaught("relay", "an engine-client message");
  }
  return 0;
}

int EngineClientRegistry::FindClient(platform::WindowHandle client) const {
  // 0 is no window: a vacated or never-used slot holds it.
  if (client == 0) return -1;
  for (int i = 0; i < kClientSlots; ++i) {
    if (slots_[static_cast<std::size_t>(i)].ClientWnd() == client) return i;
  }
  return -1;
}

int EngineClientRegistry::LowestFreeSlot() const {
  for (int i = 0; i < kClientSlots; ++i) {
    if (slots_[static_cast<std::size_t>(i)].TimeToLive() <= 0) return i;
  }
  return -1;
}

void EngineClientRegistry::Register(wire::Bytes bytes) {
  auto record = wire::ReadEngineClientSlot(bytes);
  // A record without a window names no client: nothing could reach it.
  if (!record || record->ClientWnd() == 0) return;
  int slot = FindClient(record->ClientWnd());
  if (slot < 0) {
    slot = LowestFreeSlot();
    if (slot < 0) return;  // table full: no reply, no slot
    record->SetSlotIndex(slot);
    TovikDLLAdd(slot, *record);
  }
  record->SetTimeToLive(wire::kTimeToLiveSeconds);
  record->SetSlotIndex(slot);
  slots_[static_cast<std::size_t>(slot)] = *record;
  PublishLiveClients();
  if (registered_count_ > 1) PostRestart();
}

// The restart (disconnect, a second's pause, connect) runs after the
// registration's handler has answered, so that the client is not kept
// waiting for it. Only a restart of a running session freezes the status
// texts; the session worker clears the freeze when it connects again.
void EngineClientRegistry::PostRestart() {
  d_.loop.Post([this, alive = std::weak_ptr<int>(alive_)] {
    if (alive.expired() || !d_.hooks.SessionRunning()) return;
    d_.hooks.HoldStatusTexts();
    d_.hooks.RestartSession();
  });
}

void EngineClientRegistry::TovikDLLAdd(int slot, wire::EngineClientSlot record) {
  record.SetTimeToLive(wire::kTimeToLiveSeconds);
  slots_[static_cast<std::size_t>(slot)] = record;
  PublishLiveClients();
  registered_count_ = GetTovikDLLCount();
  if (record.PackageKind() == wire::kPackageYm) {
    // The folder text comes from another process: it becomes a local folder
    // by the rule of every folder setting, and one that the rule refuses
    // ("..", shares, device paths) is not kept.
    const std::string folder = LocalPackageFolder(record.PackageFolder());
    d_.hooks.YmPackageFolderKnown(folder);
    if (!folder.empty()) d_.settings.WriteSettingString(settings::kYmStock, folder);
  }
  if (record.PackageKind() == wire::kPackageZentaq) d_.hooks.KillProcesses(kZentaqHelperExe);
  d_.hooks.ClientRegistered(PackageNameOf(record.HostExeName()));
  // The relay session lets the client tell a restart from missed blocks.
  SendCode(record.ClientWnd(), wire::kToClientRegistered, relay_session_);
  if (record.InterfaceVersion() != wire::kInterfaceVersion) {
    time_while_->SetEnabled(false);
    d_.hooks.Disconnect();
    SendCode(record.ClientWnd(), wire::kToClientRejected);
    d_.hooks.StartVersionErrorTimer();
  }
}

std::string EngineClientRegistry::LocalPackageFolder(const std::string& text) const {
  // The install path is the program's home, under which the drives lie.
  const std::optional<std::filesystem::path> folder =
      platform::FolderFromSetting(text, std::filesystem::path(d_.identity.install_path));
  return folder ? folder->string() : std::string();
}

void EngineClientRegistry::SendCode(platform::WindowHandle client, std::uint32_t code,
                                    std::uint32_t lparam) {
  platform::WindowMessage m;
  m.message = platform::WM_COPYDATA;
  m.wparam = code;
  m.lparam = lparam;
  // A window that did not answer an earlier send fails at once (the bus
  // marks it slow): a hung client costs the UI thread one time-out only.
  d_.bus.SendMessage(client, m, MainWindow());
}

void EngineClientRegistry::DataRequest(wire::Bytes bytes) {
  const auto record = wire::ReadEngineClientSlot(bytes);
  if (!record || record->RequestFlag() != 1) return;
  const std::string market = record->RequestMarket();
  if (market != "SH" && market != "SZ") return;
  std::uint8_t kind = 0;
  switch (record->RequestKind()) {
    case wire::kRequestMinutes: kind = wire::kKindTodayMinutes; break;
    case wire::kRequestTicks: kind = wire::kKindTicks; break;
    case wire::kRequestByOptions:
      if (d_.window.AutoFBChecked()) {
        kind = wire::kKindTicks;
      } else if (d_.window.AutoFsxChecked()) {
        kind = wire::kKindTodayMinutes;
      }
      break;
    default: break;
  }
  if (kind == 0) return;
  d_.hooks.RequestOneStock(market + record->RequestCode(), kind);
}

void EngineClientRegistry::TovikDLLReg(platform::WindowHandle client) {
  // Handle 0 is no window: such a keep-alive is ignored whole (it would
  // otherwise revive a free slot and keep the program from closing).
  if (client == 0) return;
  host_countdown_ = wire::kTimeToLiveSeconds;
  const int slot = FindClient(client);
  if (slot >= 0) slots_[static_cast<std::size_t>(slot)].SetTimeToLive(wire::kTimeToLiveSeconds);
  PublishLiveClients();
  // A client that sends keep-alives is worth another try with blocks.
  if (slot >= 0) ClearSlow(slot);
}

void EngineClientRegistry::TovikDLLUnReg(platform::WindowHandle client) {
  const int slot = client == 0 ? -1 : FindClient(client);
  if (slot >= 0) {
    const std::int32_t kind = slots_[static_cast<std::size_t>(slot)].PackageKind();
    if (kind == wire::kPackageYm) d_.hooks.StartYmUpkeep();
    if (kind == wire::kPackageFoxtrader && d_.hooks.FoxUpkeepPending()) d_.hooks.StartFoxUpkeep();
    Vacate(slot);
  }
  registered_count_ = GetTovikDLLCount();
  if (registered_count_ != 0) return;
  const bool upkeep = d_.hooks.YmUpkeepRunning() || d_.hooks.FoxUpkeepPending();
  host_countdown_ = upkeep ? kLastLeaveCountdownWithUpkeep : kLastLeaveCountdown;
  d_.hooks.Disconnect();
  last_left_->SetEnabled(true);
}

void EngineClientRegistry::Vacate(int slot) {
  wire::EngineClientSlot& s = slots_[static_cast<std::size_t>(slot)];
  s.SetTimeToLive(0);
  s.SetClientWnd(0);
  s.SetHostExeName("");
  s.SetPackageKind(0);
  s.SetVacated(1);
  PublishLiveClients();
}

void EngineClientRegistry::Time_WhileTimer() {
  time_while_->SetEnabled(false);
  try {
    --host_countdown_;
    if (host_countdown_ < 0 && !d_.hooks.TestMode()) {
      d_.hooks.MainClose();
    } else {
      for (int i = 0; i < kClientSlots; ++i) {
        wire::EngineClientSlot& s = slots_[static_cast<std::size_t>(i)];
        // A free slot stays at 0.
        if (s.TimeToLive() <= 0) continue;
        s.SetTimeToLive(s.TimeToLive() - 1);
        if (s.TimeToLive() < 1) Vacate(i);
      }
      registered_count_ = GetTovikDLLCount();
      if ((d_.loop.UptimeMs() / 1000) % 10 == 0) {
        d_.settings.WriteSettingString(settings::kInstallPath, d_.identity.install_path);
        d_.settings.WriteSettingString(settings::kTovikStock, d_.identity.executable);
        d_.settings.WriteSettingInteger(settings::kHndl, d_.identity.main_window);
      }
    }
  } catch (...) {
    platform::LogCaught("relay", "the one-second sweep");
  }
  time_while_->SetEnabled(true);
}

int EngineClientRegistry::GetTovikDLLCount() {
  int count = 0;
  std::string hint = "软件列表";
  for (const auto& s : slots_) {
    if (s.TimeToLive() <= 0) continue;
    ++count;
    hint += "\r\n" + s.HostExeName();
  }
  if (count != registered_count_) {
    client_list_hint_ = hint;
    d_.window.SetClientListHint(hint);
  }
  return count;
}

void EngineClientRegistry::PublishLiveClients() {
  platform::MutexLock lock(live_mutex_);
  for (int i = 0; i < kClientSlots; ++i) {
    const auto& s = slots_[static_cast<std::size_t>(i)];
    const auto at = static_cast<std::size_t>(i);
    live_clients_[at] = s.TimeToLive() > 0 ? s.ClientWnd() : 0;
    // A slow mark belongs to the window that earned it.
    if (slow_clients_[at] != live_clients_[at]) slow_clients_[at] = 0;
  }
}

platform::WindowHandle EngineClientRegistry::LiveClient(int slot) const {
  platform::MutexLock lock(live_mutex_);
  return live_clients_.at(static_cast<std::size_t>(slot));
}

platform::WindowHandle EngineClientRegistry::LiveClient(int slot, bool* slow) const {
  platform::MutexLock lock(live_mutex_);
  const auto at = static_cast<std::size_t>(slot);
  *slow = live_clients_.at(at) != 0 && slow_clients_.at(at) == live_clients_.at(at);
  return live_clients_.at(at);
}

void EngineClientRegistry::MarkSlow(int slot, platform::WindowHandle client) const {
  platform::MutexLock lock(live_mutex_);
  const auto at = static_cast<std::size_t>(slot);
  if (live_clients_.at(at) == client && client != 0) slow_clients_.at(at) = client;
}

void EngineClientRegistry::ClearSlow(int slot) {
  platform::MutexLock lock(live_mutex_);
  slow_clients_.at(static_cast<std::size_t>(slot)) = 0;
}

bool EngineClientRegistry::Slow(int slot) const {
  bool slow = false;
  LiveClient(slot, &slow);
  return slow;
}

void EngineClientRegistry::TellClientsExiting() {
  for (int i = 0; i < kClientSlots; ++i) {
    const platform::WindowHandle client = LiveClient(i);
    if (client != 0) SendCode(client, wire::kToClientRejected);
  }
}

void EngineClientRegistry::AskHostsToClose() {
  for (int i = 0; i < kClientSlots; ++i) {
    if (LiveClient(i) == 0) continue;
    const platform::WindowHandle host = Slot(i).HostWnd();
    if (host == 0) continue;
    platform::WindowMessage m;
    m.message = platform::WM_CLOSE;
    d_.bus.PostMessage(host, m, MainWindow());
  }
}

}  // namespace tovik::relay
