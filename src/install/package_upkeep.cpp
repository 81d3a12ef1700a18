#include "install/package_upkeep.h"

#include <utility>

#include "install/foxtrader_options.h"
#include "platform/log.h"

namespace tovik::install {

namespace {

constexpr std::uint32_t kJobTimerMs = 10;
constexpr std::uint32_t kFoxSettleMs = 3800;
constexpr std::uint32_t kYmPassWaitMs = 2000;

}  // namespace

PackageUpkeep::PackageUpkeep(PackageUpkeepDeps deps) : d_(std::move(deps)) {
  Timer_DoFoxStkinfoDir =
      d_.loop.CreateTimer(kJobTimerMs, false, [this] { Timer_DoFoxStkinfoDirTimer(); });
  Timer_DoYMCWCQ = d_.loop.CreateTimer(kJobTimerMs, false, [this] { Timer_DoYMCWCQTimer(); });
  fox_wait_ = d_.loop.CreateTimer(kFoxSettleMs, false, [this] {
    fox_wait_->SetEnabled(false);
    FoxJob();
  });
  ym_wait_ = d_.loop.CreateTimer(kYmPassWaitMs, false, [this] {
    ym_wait_->SetEnabled(false);
    YmPass();
  });
}

void PackageUpkeep::Timer_DoFoxStkinfoDirTimer() {
  Timer_DoFoxStkinfoDir->SetEnabled(false);
  fox_busy_ = true;
  // Foxtrader may still be writing its files as it closes.
  fox_wait_->SetEnabled(true);
}

void PackageUpkeep::FoxJob() {
  platform::RunAbsorbing("upkeep", "pointing Foxtrader at the info folder", [&] {
    SetFoxtraderStkInfoDir(d_.settings, d_.home, d_.state_folder, d_.info_mine_folder().string());
  });
  fox_busy_ = false;
}

void PackageUpkeep::Timer_DoYMCWCQTimer() {
  Timer_DoYMCWCQ->SetEnabled(false);
  if (d_.ym_package_folder().empty() || ym_busy_) return;
  ym_busy_ = true;
  ym_pass_ = 0;
  ym_wait_->SetEnabled(true);
}

void PackageUpkeep::YmPass() {
  ++ym_pass_;
  bool done = true;
  platform::RunAbsorbing("upkeep", "installing the YM package's data", [&] {
    const std::filesystem::path package = d_.ym_package_folder();
    const platform::PeerFileArea area{package, d_.state_folder};
    const ReceivedFileLayout layout = LayoutOf(d_.settings);
    const std::filesystem::path received = d_.data_root / "Data";
    int sources = 0;
    int installed = 0;
    for (const auto& [from, to] :
         {std::pair{"YFP.dat", "FHSP.dat"}, std::pair{"YFM.dat", "JBM.dat"}}) {
      if (!std::filesystem::exists(received / from)) continue;
      ++sources;
      if (InstallReceivedFile(received / from, area, package / "Data" / to, layout, d_.disk)) {
        ++installed;
      }
    }
    // The received files go only once every one of them is installed.
    if (installed == sources) {
      std::filesystem::remove(received / "YFP.dat");
      std::filesystem::remove(received / "YFM.dat");
    } else {
      done = false;
    }
  });
  if (!done && ym_pass_ < kYmPasses) {
    ym_wait_->SetEnabled(true);
    return;
  }
  ym_busy_ = false;
}

}  // namespace tovik::install
