#include "downloads/financial_download.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "platform/log.h"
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

FinancialDownload::FinancialDownload(FinancialDownloadDeps deps)
    : d_(std::move(deps)), copies_(d_.loop) {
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
        const auto huitianqi = PackageFolder(settings::kHuitianqiInstPath);
        const auto zentaq = PackageFolder(settings::kZentaqInstPath);
        Filing filing;
        for (const auto& package : {huitianqi, zentaq}) {
          if (package) filing.copies.push_back(IntoUpdateFolder(*package));
        }
        filing.record = [this, tell_huitianqi = huitianqi.has_value(),
                         tell_zentaq = zentaq.has_value()] {
          d_.settings.WriteSettingDay(settings::kFinDate, Today());
          if (tell_huitianqi) {
            TellPackage(settings::kHuitianqiUpdateFin, settings::kHuitianqiAutoUpdateFin);
          }
          if (tell_zentaq) TellPackage(settings::kZentaqUpdateFin, settings::kZentaqAutoUpdateFin);
          ShowDone();
        };
        return filing;
      },
      std::move(then));
}

void FinancialDownload::FoxDownload() {
  if (!MayStart(settings::kCWDDate, fox_attempts_)) return;
  const std::string fox_path = d_.settings.ReadSettingString(settings::kFoxPath);
  if (fox_path.empty()) return;
  Fetch(
      kFoxFile, fox_attempts_, d_.program_folder / std::string(kFoxSaved),
      [this, fox_path] {
        Filing filing;
        if (const auto folder = platform::FolderFromSetting(fox_path, d_.home)) {
          filing.copies.push_back(
              {{*folder, d_.state_folder}, *folder / "Update" / std::string(kFoxSaved), false});
        }
        filing.record = [this] {
          d_.settings.WriteSettingDay(settings::kCWDDate, Today());
          ShowDone();
        };
        return filing;
      },
      [] {});
}

void FinancialDownload::Fetch(std::string_view url_path, const int& attempts,
                              const std::filesystem::path& saved, std::function<Filing()> filing,
                              std::function<void()> then) {
  d_.stop.Clear();
  // A download already running (the program update) is stopped instead.
  if (d_.panel.Downloading()) {
    d_.stop.Stop();
    d_.http.Disconnect();
    d_.panel.SetDownloading(false);
    then();
    return;
  }
  // A stopped transfer is still ending, or the last file is still being
  // copied: this attempt comes again in 5 s.
  if (d_.http.Busy() || copies_.Busy()) {
    d_.Timer_XZFin.SetEnabled(true);
    then();
    return;
  }
  d_.panel.ShowStarting();
  d_.http.GetToFile(d_.web_server + std::string(url_path), {d_.program_folder, d_.state_folder},
                    saved, d_.panel.Progress(),
                    [this, saved, filing = std::move(filing), then = std::move(then), url_path,
                     &attempts](const HttpResult& result) {
                      d_.panel.ShowIdle();
                      if (result.outcome == HttpOutcome::kDone && !d_.stop.Stopped()) {
                        if (attempts > 1) LogRecovery(url_path, attempts);
                        File(saved, filing, then);
                        return;
                      }
                      if (!d_.stop.Stopped() && result.outcome != HttpOutcome::kAborted) {
                        LogFailure(url_path, attempts, result.error);
                        d_.Timer_XZFin.SetEnabled(true);
                      }
                      then();
                    });
}

// Each copy by itself, so that one that fails leaves the others (and its
// package's old file) as they were.
void FinancialDownload::CopyIntoPackages(const std::filesystem::path& saved,
                                         const std::vector<PackageCopy>& copies,
                                         platform::Disk& disk, const std::atomic<bool>& cancelled) {
  const std::uint64_t max_bytes = LimitsFor(HttpJob::kDownloads).max_file_body;
  for (const auto& copy : copies) {
    if (cancelled) return;
    platform::RunAbsorbing(
        "downloads", "copying the financial data into " + copy.area.base.string(), [&] {
          // A package without its update folder takes no copy; that is no error.
          if (copy.into_existing_folder &&
              !std::filesystem::is_directory(copy.target.parent_path())) {
            return;
          }
          platform::CopyFileAsPeerFile(copy.area, copy.target, saved, max_bytes, disk);
        });
  }
}

void FinancialDownload::File(const std::filesystem::path& saved,
                             const std::function<Filing()>& filing, std::function<void()> then) {
  std::optional<Filing> plan;
  platform::RunAbsorbing("downloads", "filing the financial data", [&] { plan = filing(); });
  if (!plan) {
    then();
    return;
  }
  copies_.Start([saved, plan = std::move(*plan), then = std::move(then),
                 &disk = d_.disk](const std::atomic<bool>& cancelled) {
    CopyIntoPackages(saved, plan.copies, disk, cancelled);
    return std::function<void()>([record = plan.record, then] {
      platform::RunAbsorbing("downloads", "filing the financial data", record);
      then();
    });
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

std::optional<std::filesystem::path> FinancialDownload::PackageFolder(
    const settings::StringSetting& setting) const {
  return platform::FolderFromSetting(d_.settings.ReadSettingString(setting), d_.home);
}

FinancialDownload::PackageCopy FinancialDownload::IntoUpdateFolder(
    const std::filesystem::path& package) const {
  return {{package, d_.state_folder}, package / "UPDATE" / std::string(kPackagesSaved), true};
}

// The package fetches the file itself when its own date is old: it is told
// the file is there.
void FinancialDownload::TellPackage(const settings::DaySetting& update_fin,
                                    const settings::SettingName& auto_update) {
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
