// The table of registered engine clients (at most five) and the handlers of
// their messages to the main window: registration, keep-alive, leave, show
// and hide, data requests, and the one-second sweep that ages the slots and
// ties the program's life to its clients (HostCountdown).
//
// Everything here runs on the UI thread, except LiveClient(), which the
// session worker calls while it forwards blocks: the live handles are
// mirrored under a small lock for it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/thread_annotations.h"
#include "platform/ui_loop.h"
#include "platform/window_bus.h"
#include "relay/relay_ports.h"
#include "settings/settings_store.h"
#include "wire/engine_client_slot.h"

namespace tovik::relay {

inline constexpr int kClientSlots = 5;
inline constexpr std::int32_t kStartCountdownSeconds = 20;
inline constexpr std::int32_t kLastLeaveCountdown = 2;
inline constexpr std::int32_t kLastLeaveCountdownWithUpkeep = 6;

// The program's own identity, written under the product key every tenth
// second so that engine libraries find it.
struct ProgramIdentity {
  // The program's home (its InstallPath value): folder texts that clients
  // hand over are mapped under its drives folder.
  std::string install_path;
  std::string executable;  // full path of the executable
  std::int32_t main_window = 0;
  // The relay session that the 1000 reply carries (relay_session.h);
  // 0: a new random one.
  std::uint32_t relay_session = 0;
};

struct RegistryDeps {
  platform::UiLoop& loop;
  platform::WindowBus& bus;
  const settings::SettingsStore& settings;
  RelayWindow& window;
  RelayHooks& hooks;
  ProgramIdentity identity;
};

class EngineClientRegistry {
 public:
  explicit EngineClientRegistry(RegistryDeps deps);

  // The main window's handler for the clients' messages; always 0.
  std::int32_t HandleMessage(const platform::WindowMessage& message);

  // WM_COPYDATA 9000 / 9001 with the record's bytes (shorter than 975: dropped).
  void Register(wire::Bytes record);
  void DataRequest(wire::Bytes record);
  void TovikDLLReg(platform::WindowHandle client);    // keep-alive
  void TovikDLLUnReg(platform::WindowHandle client);  // leave
  void Time_WhileTimer();
  int GetTovikDLLCount();

  // The window of a live slot, or 0. Any thread.
  platform::WindowHandle LiveClient(int slot) const;
  // The same, and whether that window is marked slow. Any thread.
  platform::WindowHandle LiveClient(int slot, bool* slow) const;
  // A block send to the slot's window timed out (or the bus refused it as
  // slow): blocks to it are skipped until the client sends a keep-alive or
  // registers again. Only for the window still in the slot. Any thread.
  void MarkSlow(int slot, platform::WindowHandle client) const;
  bool Slow(int slot) const;
  // The main window: the sender of every message to the clients.
  platform::WindowHandle MainWindow() const {
    return static_cast<platform::WindowHandle>(d_.identity.main_window);
  }
  // The relay session told to every client that registers.
  std::uint32_t RelaySession() const { return relay_session_; }
  // Sends 886 to every live slot (the tray's Exit command).
  void TellClientsExiting();
  // Posts a close request to the host program's window of every live slot
  // (while a program update installs).
  void AskHostsToClose();

  const wire::EngineClientSlot& Slot(int slot) const {
    return slots_.at(static_cast<std::size_t>(slot));
  }
  int RegisteredCount() const { return registered_count_; }
  std::int32_t HostCountdown() const { return host_countdown_; }
  platform::Timer& TimeWhile() { return *time_while_; }
  const std::string& ClientListHint() const { return client_list_hint_; }

 private:
  int FindClient(platform::WindowHandle client) const;
  int LowestFreeSlot() const;
  void TovikDLLAdd(int slot, wire::EngineClientSlot record);
  void Vacate(int slot);
  void PublishLiveClients();
  void SendCode(platform::WindowHandle client, std::uint32_t code, std::uint32_t lparam = 0);
  void PostRestart();
  void ClearSlow(int slot);
  std::string LocalPackageFolder(const std::string& text) const;

  RegistryDeps d_;
  const std::uint32_t relay_session_;
  std::array<wire::EngineClientSlot, kClientSlots> slots_;
  int registered_count_ = 0;
  std::int32_t host_countdown_ = kStartCountdownSeconds;
  std::string client_list_hint_;
  std::unique_ptr<platform::Timer> time_while_;
  std::unique_ptr<platform::Timer> last_left_;

  mutable platform::Mutex live_mutex_;
  std::array<platform::WindowHandle, kClientSlots> live_clients_ GUARDED_BY(live_mutex_){};
  // The window of each slot that did not answer a block; 0: none.
  mutable std::array<platform::WindowHandle, kClientSlots> slow_clients_ GUARDED_BY(live_mutex_){};

  // Work posted to the loop checks it still lives (the loop may outlast us).
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The package name of a host executable: its name less a dot-extension of
// up to four characters ("Zentaq.exe" -> "Zentaq"; "tovik" stays "tovik").
std::string PackageNameOf(std::string_view exe_name);

}  // namespace tovik::relay
