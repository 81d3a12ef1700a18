#include "downloads/financial_download.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "platform/disk.h"
#include "platform/log.h"
#include "platform/peer_files.h"
#include "platform/peer_path.h"
#include "settings/settings_catalogue.h"

namespace tovik::downloads {

namespace {

constexpr std::uint32_t kPauseBetweenMs = 50'000;
constexpr double kUpdateFinDays = 3;
constexpr std::string_view kPackagesFile = "/zentaqdata/QUORVEX.FIN";
constexpr std::string_view kFoxFile = "/zentaqdata/ftfin.CWD";
constexpr std::string_view kPackagesSaved = "财务数据.fin";
constexpr std::string_view kFoxSaved = "ftfin.CWD";

}  // namespace

FinancialDownload::FinancialDownload(FinancialDownloadDeps deps) : d_(std::move(deps)) {
  pause_ = d_.loop.CreateTimer(kPauseBetweenMs, false, [this] {
    pause_->SetEnabled(false);
    FoxDownload();
  });
}

void FinancialDownload::Timer_XZFinTimer() {
  d_.Timer_XZFin.SetEnabled(false);
  // Foxtrader's file follows 50 seconds later, whatever became of the first.
  ZentaqDownload([this] { pause_->SetEnabled(true); });
}

bool FinancialDownload::MayStart(const settings::DaySetting& day, int& attempts) {
  if (d_.settings.ReadSettingDay(day, d_.now()) == Today()) return false;
  if (++attempts > kMaxAttemptsPerRun) return false;
  return true;
}

void FinancialDownload::ZentaqDownload(std::function<void()> then) {
  if (!MayStart(settings::kFinDate, zentaq_attempts_)) {
    then();
    return;
  }
  Fetch(
      kPackagesFile, zentaq_attempts_, d_.program_folder / std::string(kPackagesSaved),
      [this] {
        d_.settings.WriteSettingDay(settings::kFinDate, Today());
        CopyIntoPackage(d_.settings.ReadSettingString(settings::kHuitianqiInstPath),
                        settings::kHuitianqiUpdateFin, settings::kHuitianqiAutoUpdateFin);
        CopyIntoPackage(d_.settings.ReadSettingString(settings::kZentaqInstPath),
                        settings::kZentaqUpdateFin, settings::kZentaqAutoUpdateFin);
        ShowDone();
      },
      std::move(then));
}

void FinancialDownload::FoxDownload() {
  if (!MayStart(settings::kCWDDate, fox_attempts_)) return;
  const std::string fox_path = d_.settings.ReadSettingString(settings::kFoxPath);
  if (fox_path.empty()) return;
  const std::filesystem::path saved = d_.program_folder / std::string(kFoxSaved);
  Fetch(
      kFoxFile, fox_attempts_, saved,
      [this, fox_path, saved] {
        d_.settings.WriteSettingDay(settings::kCWDDate, Today());
        platform::RunAbsorbing("downloads", "copying the Foxtrader financial file", [&] {
          const auto folder = platform::FolderFromSetting(fox_path, d_.home);
          if (!folder) return;
          platform::WritePeerFile({*folder, d_.state_folder},
                                  *folder / "Update" / std::string(kFoxSaved),
                                  platform::ReadWholeFile(saved));
        });
        ShowDone();
      },
      [] {});
}

void FinancialDownload::Fetch(std::string_view url_path, const int& attempts,
                              const std::filesystem::path& saved, std::function<void()> on_saved,
                              std::function<void()> then) {
  d_.state.download_abort = false;
  // A download already running (the program update) is stopped instead.
  if (d_.panel.Downloading()) {
    d_.state.download_abort = true;
    d_.http.Disconnect();
    d_.panel.Label5.text = kStartDownload;
    then();
    return;
  }
  // A stopped transfer is still ending: this attempt comes again in 5 s.
  if (d_.http.Busy()) {
    d_.Timer_XZFin.SetEnabled(true);
    then();
    return;
  }
  d_.panel.ShowStarting();
  d_.http.GetToFile(
      d_.web_server + std::string(url_path), {d_.program_folder, d_.state_folder}, saved,
      d_.panel.Progress(),
      [this, on_saved = std::move(on_saved), then = std::move(then), url_path,
       &attempts](const HttpResult& result) {
        if (result.outcome == HttpOutcome::kDone && !d_.state.download_abort) {
          if (attempts > 1) LogRecovery(url_path, attempts);
          platform::RunAbsorbing("downloads", "filing the financial data", on_saved);
        } else if (!d_.state.download_abort && result.outcome != HttpOutcome::kAborted) {
          LogFailure(url_path, attempts, result.error);
          d_.Timer_XZFin.SetEnabled(true);
        }
        d_.panel.ShowIdle();
        then();
      });
}

// One line for the first failure of a run and one for the giving up, not
// one for every try.
void FinancialDownload::LogFailure(std::string_view url_path, int attempts,
                                   const std::string& error) {
  const std::string file(url_path);
  if (attempts >= kMaxAttemptsPerRun) {
    platform::LogNote("downloads", file + " not downloaded in " + std::to_string(attempts) +
                                       " tries, none more until the next start: " + error);
  } else if (attempts == 1) {
    platform::LogNote("downloads", file + " not downloaded, tried again in 5 s (" +
                                       std::to_string(kMaxAttemptsPerRun) +
                                       " tries at most): " + error);
  }
}

void FinancialDownload::LogRecovery(std::string_view url_path, int attempts) {
  platform::LogNote("downloads",
                    std::string(url_path) + " downloaded at try " + std::to_string(attempts));
}

void FinancialDownload::CopyIntoPackage(const std::string& folder_setting,
                                        const settings::DaySetting& update_fin,
                                        const settings::SettingName& auto_update) {
  if (folder_setting.empty()) return;
  const auto folder = platform::FolderFromSetting(folder_setting, d_.home);
  if (!folder) return;
  // A package without its update folder takes no copy; that is no error.
  platform::RunAbsorbing("downloads", "copying the financial data into " + folder->string(), [&] {
    const std::filesystem::path update = *folder / "UPDATE";
    if (!std::filesystem::is_directory(update)) return;
    platform::WritePeerFile(
        {*folder, d_.state_folder}, update / std::string(kPackagesSaved),
        platform::ReadWholeFile(d_.program_folder / std::string(kPackagesSaved)));
  });
  // The package fetches the file itself when its own date is old: it is
  // told the file is there.
  const platform::DateTime now = d_.now();
  if (now - d_.settings.ReadSettingDay(update_fin, now) > kUpdateFinDays) {
    d_.settings.WriteSettingDay(update_fin, Today());
    d_.settings.DeleteSettingValue(auto_update);
  }
}

void FinancialDownload::ShowDone() {
  const platform::DateTimeParts t = platform::DecodeDateTime(d_.now());
  char time[16];
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  d_.show_status(std::string(time) + std::string(kFinancialDoneText), 2);
}

}  // namespace tovik::downloads
