// The two jobs done to a package's own files once its engine client has
// left (the package may be running until then): pointing Foxtrader at the
// info-mine folder, and installing the YM package's received ex-rights and
// fundamentals files. Their waits are timers on the UI loop; the busy
// flags tell the shutdown and the engine-client countdown to wait for them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "install/received_file.h"
#include "platform/ui_loop.h"
#include "settings/settings_store.h"

namespace tovik::install {

inline constexpr int kYmPasses = 5;

struct PackageUpkeepDeps {
  platform::UiLoop& loop;
  // The YM package's folder, once its engine client has registered.
  std::function<std::string()> ym_package_folder;
  const settings::SettingsStore& settings;
  std::filesystem::path home;          // Windows-style package folders map below it
  std::filesystem::path state_folder;  // never written into
  std::filesystem::path data_root;     // Data/YFP.dat and Data/YFM.dat arrive there
  // The info-mine folder Foxtrader is pointed at.
  std::function<std::filesystem::path()> info_mine_folder;
  // Where the YM package's files are written (tests fail writes on purpose).
  platform::Disk& disk = platform::RealDisk();
};

class PackageUpkeep {
 public:
  explicit PackageUpkeep(PackageUpkeepDeps deps);

  // The info folder moved: Foxtrader's job waits for its client to leave.
  void FoxUpkeepNeeded() { fox_busy_ = true; }
  bool FoxUpkeepBusy() const { return fox_busy_; }
  bool YmUpkeepBusy() const { return ym_busy_; }
  bool Busy() const { return fox_busy_ || ym_busy_; }

  // The registry's calls when a Foxtrader or YM client leaves.
  void StartFoxUpkeep() { Timer_DoFoxStkinfoDir->SetEnabled(true); }
  void StartYmUpkeep() { Timer_DoYMCWCQ->SetEnabled(true); }

  void Timer_DoFoxStkinfoDirTimer();
  void Timer_DoYMCWCQTimer();

  std::unique_ptr<platform::Timer> Timer_DoFoxStkinfoDir;
  std::unique_ptr<platform::Timer> Timer_DoYMCWCQ;

 private:
  void FoxJob();
  void YmPass();

  PackageUpkeepDeps d_;
  std::unique_ptr<platform::Timer> fox_wait_;
  std::unique_ptr<platform::Timer> ym_wait_;
  bool fox_busy_ = false;
  bool ym_busy_ = false;
  int ym_pass_ = 0;
};

}  // namespace tovik::install
