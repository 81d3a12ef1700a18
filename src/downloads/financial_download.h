// The daily financial-data downloads: after a login, the packages' file
// (QUORVEX.FIN) from the vendor's web server, then, 50 seconds later,
// Foxtrader's (ftfin.CWD). Each is fetched once a day and tried at most
// three times a run; the saved file is copied into the packages' update
// folders where they pick it up. The copies run off the UI thread; the
// settings that record them are written on it once they have ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "downloads/download_panel.h"
#include "downloads/file_job.h"
#include "downloads/http.h"
#include "platform/date_time.h"
#include "platform/disk.h"
#include "platform/peer_files.h"
#include "platform/ui_loop.h"
#include "settings/settings_store.h"

namespace tovik::downloads {

inline constexpr std::string_view kFinancialDoneText = " 财务数据已下载！";
inline constexpr int kMaxAttemptsPerRun = 3;

struct FinancialDownloadDeps {
  platform::UiLoop& loop;
  DownloadStop& stop;  // the line's stop, shared with the update
  const settings::SettingsStore& settings;
  Http& http;
  DownloadPanel& panel;          // shared with the other download
  platform::Timer& Timer_XZFin;  // 5 s, one shot: armed by a login, and again to retry
  std::function<void(std::string_view text, int panel)> show_status;
  std::filesystem::path program_folder;  // where the files are saved
  std::filesystem::path home;            // Windows-style package folders map below it
  std::filesystem::path state_folder;    // never written into
  std::string web_server;                // "http://host[:port]", no trailing slash
  std::function<platform::DateTime()> now;
  platform::Disk& disk = platform::RealDisk();  // the packages' copies are written through it
};

class FinancialDownload {
 public:
  explicit FinancialDownload(FinancialDownloadDeps deps);

  // Timer_XZFin: the packages' download, the pause, Foxtrader's.
  void Timer_XZFinTimer();
  int zentaq_attempts() const { return zentaq_attempts_; }
  int fox_attempts() const { return fox_attempts_; }
  // From a saved file until its copies have ended and been recorded.
  bool Copying() const { return copies_.Busy(); }

 private:
  // A copy of the saved file into a package.
  struct PackageCopy {
    platform::PeerFileArea area;
    std::filesystem::path target;
    bool into_existing_folder = false;  // none when the target's folder is missing
  };
  // What becomes of a saved file: its copies, made off the UI thread, then
  // `record` on the UI thread (the settings, the status).
  struct Filing {
    std::vector<PackageCopy> copies;
    std::function<void()> record;
  };

  // Steps 1 and 2 of both downloads; false when this one is not to run.
  bool MayStart(const settings::DaySetting& day, int& attempts);
  void ZentaqDownload(std::function<void()> then);
  void FoxDownload();
  // `attempts` counts this file's tries in this run, this one included;
  // `then` follows the filing of a saved file, or the failure.
  void Fetch(std::string_view url_path, const int& attempts, const std::filesystem::path& saved,
             std::function<Filing()> filing, std::function<void()> then);
  // Makes the copies `filing` names off the UI thread, then records them
  // and runs `then` on it.
  void File(const std::filesystem::path& saved, const std::function<Filing()>& filing,
            std::function<void()> then);
  // On the copy job's thread.
  static void CopyIntoPackages(const std::filesystem::path& saved,
                               const std::vector<PackageCopy>& copies, platform::Disk& disk,
                               const std::atomic<bool>& cancelled);
  void LogFailure(std::string_view url_path, int attempts, const std::string& error);
  void LogRecovery(std::string_view url_path, int attempts);
  std::optional<std::filesystem::path> PackageFolder(const settings::StringSetting& setting) const;
  PackageCopy IntoUpdateFolder(const std::filesystem::path& package) const;
  void TellPackage(const settings::DaySetting& update_fin,
                   const settings::SettingName& auto_update);
  void ShowDone();
  std::int32_t Today() const { return platform::DayNumber(d_.now()); }

  FinancialDownloadDeps d_;
  std::unique_ptr<platform::Timer> pause_;
  int zentaq_attempts_ = 0;
  int fox_attempts_ = 0;
  FileJob copies_;  // last: its thread ends before the rest goes
};

}  // namespace tovik::downloads
