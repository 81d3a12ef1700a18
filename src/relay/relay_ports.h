// What the engine-client registry needs of the rest of the program: the
// main window's few states and commands, and the steps of the supervisor,
// start-up/shutdown and package upkeep. Defaults do nothing, so the relay
// runs before those parts exist. All on the UI thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovik::relay {

class RelayWindow {
 public:
  virtual ~RelayWindow() = default;
  // The tray menu's "显示窗口": restore, show, bring to the front.
  virtual void ShowMainWindow() {}
  virtual void HideMainWindow() {}
  // The hint of the status panel that lists the clients.
  virtual void SetClientListHint(const std::string& /*hint*/) {}
  // The two options of a data request with kind 101.
  virtual bool AutoFsxChecked() { return true; }
  virtual bool AutoFBChecked() { return true; }
};

class RelayHooks {
 public:
  virtual ~RelayHooks() = default;
  // The supervisor restarts a running session (ReCntsvr).
  virtual void RestartSession() {}
  // The supervisor's "断 开".
  virtual void Disconnect() {}
  // The orderly close of the program.
  virtual void MainClose() {}
  // Package upkeep of the YM package and of Foxtrader's info folder.
  virtual void StartYmUpkeep() {}
  virtual bool YmUpkeepRunning() { return false; }
  virtual bool FoxUpkeepPending() { return false; }
  virtual void StartFoxUpkeep() {}
  // Ends every process whose executable name begins with the given name.
  virtual void KillProcesses(std::string_view /*exe_name*/) {}
  // Starts Timer_VerError, which tells the user and ends the program.
  virtual void StartVersionErrorTimer() {}

  // --- the program's facts: the program keeps them, the relay reads them
  // or tells of what it saw ---
  // Whether a quote session is running now.
  virtual bool SessionRunning() { return false; }
  // Test mode (tovik Test): the program stays without engine clients.
  virtual bool TestMode() { return false; }
  // The last client has left: test mode ends.
  virtual void EndTestMode() {}
  // A restart for a further client: the status texts hold still until the
  // session connects again.
  virtual void HoldStatusTexts() {}
  // A client registered, hosted by `package` (its executable's name): the
  // program is wanted again and the session reads that package's values.
  virtual void ClientRegistered(const std::string& /*package*/) {}
  // The YM package's folder as its client gave it; empty when refused.
  virtual void YmPackageFolderKnown(const std::string& /*folder*/) {}
  // An engine client asks for one stock's minutes or ticks ("SH600100").
  virtual void RequestOneStock(const std::string& /*code*/, std::uint8_t /*kind*/) {}
};

}  // namespace tovik::relay
