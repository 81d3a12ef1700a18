// The daily financial-data downloads: after a login, the packages' file
// (QUORVEX.FIN) from the vendor's web server, then, 50 seconds later,
// Foxtrader's (ftfin.CWD). Each is fetched once a day and tried at most
// three times a run; the saved file is copied into the packages' update
// folders where they pick it up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "downloads/download_panel.h"
#include "downloads/http.h"
#include "platform/date_time.h"
#include "platform/ui_loop.h"
#include "session/session_state.h"
#include "settings/settings_store.h"

namespace tovik::downloads {

inline constexpr std::string_view kFinancialDoneText = " 财务数据已下载！";
inline constexpr int kMaxAttemptsPerRun = 3;

struct FinancialDownloadDeps {
  platform::UiLoop& loop;
  session::SharedState& state;
  const settings::SettingsStore& settings;
  Http& http;
  DownloadPanel panel;
  platform::Timer& Timer_XZFin;  // 5 s, one shot: armed by a login, and again to retry
  std::function<void(std::string_view text, int panel)> show_status;
  std::filesystem::path program_folder;  // where the files are saved
  std::filesystem::path home;            // Windows-style package folders map below it
  std::filesystem::path state_folder;    // never written into
  std::string web_server;                // "http://host[:port]", no trailing slash
  std::function<platform::DateTime()> now;
};

class FinancialDownload {
 public:
  explicit FinancialDownload(FinancialDownloadDeps deps);

  // Timer_XZFin: the packages' download, the pause, Foxtrader's.
  void Timer_XZFinTimer();
  int zentaq_attempts() const { return zentaq_attempts_; }
  int fox_attempts() const { return fox_attempts_; }

 private:
  // Steps 1 and 2 of both downloads; false when this one is not to run.
  bool MayStart(const settings::DaySetting& day, int& attempts);
  void ZentaqDownload(std::function<void()> then);
  void FoxDownload();
  // `attempts` counts this file's tries in this run, this one included.
  void Fetch(std::string_view url_path, const int& attempts, const std::filesystem::path& saved,
             std::function<void()> on_saved, std::function<void()> then);
  void LogFailure(std::string_view url_path, int attempts, const std::string& error);
  void LogRecovery(std::string_view url_path, int attempts);
  void CopyIntoPackage(const std::string& folder_setting, const settings::DaySetting& update_fin,
                       const settings::SettingName& auto_update);
  void ShowDone();
  std::int32_t Today() const { return platform::DayNumber(d_.now()); }

  FinancialDownloadDeps d_;
  std::unique_ptr<platform::Timer> pause_;
  int zentaq_attempts_ = 0;
  int fox_attempts_ = 0;
};

}  // namespace tovik::downloads
