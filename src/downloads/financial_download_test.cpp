#include "downloads/financial_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "downloads/scripted_http.h"
#include "platform/failing_disk.h"
#include "platform/manual_ui_loop.h"
#include "settings/settings_catalogue.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tovik::downloads {
namespace {

// A Wednesday, day 39946, at 10:30.
const platform::DateTime kNow = platform::EncodeDateTime(2009, 5, 13, 10, 30, 0, 0);
const std::int32_t kToday = platform::DayNumber(kNow);

std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using namespace std::chrono_literals;

// The real disk, noting the threads that write through it.
class ThreadNotingDisk final : public platform::Disk {
 public:
  ssize_t WriteAt(int file, std::span<const std::uint8_t> bytes, std::uint64_t offset) override {
    Note();
    return platform::RealDisk().WriteAt(file, bytes, offset);
  }
  int Sync(int file) override { return platform::RealDisk().Sync(file); }
  int RenameAt(int from_folder, const char* from, int to_folder, const char* to) override {
    return platform::RealDisk().RenameAt(from_folder, from, to_folder, to);
  }
  std::vector<std::thread::id> Writers() const {
    std::lock_guard lock(mutex_);
    return writers_;
  }

 private:
  void Note() {
    std::lock_guard lock(mutex_);
    writers_.push_back(std::this_thread::get_id());
  }
  mutable std::mutex mutex_;
  std::vector<std::thread::id> writers_;
};

class FinancialDownloadTest : public ::testing::Test {
 protected:
  FinancialDownloadTest() { std::filesystem::create_directories(home_ / "bin"); }

  // The transfer ends with `body`, and the copies into the packages, made
  // off the UI thread, end too.
  void Succeed(FinancialDownload& download, const std::string& body) {
    http_.Succeed(body);
    ASSERT_TRUE(loop_.DrainUntil([&] { return !download.Copying(); }, 60s));
  }
  void Succeed(const std::string& body) { Succeed(download_, body); }

  FinancialDownloadDeps Deps(platform::Disk& disk) {
    return {loop_,
            stop_,
            settings_,
            http_,
            panel_,
            *timer_,
            [this](std::string_view text, int) { status_.emplace_back(text); },
            home_ / "bin",
            home_.path(),
            state_dir_.path(),
            "http://127.0.0.1",
            [] { return kNow; },
            disk};
  }

  // The timer's run: the packages' download is the request now running.
  void Trigger() {
    timer_->SetEnabled(true);
    loop_.AdvanceBy(5000);
  }

  std::filesystem::path Program() const { return home_ / "bin"; }

  testing::TempDir home_;
  testing::TempDir state_dir_;
  platform::ManualUiLoop loop_;
  DownloadStop stop_;
  settings::SettingsStore settings_{state_dir_.path()};
  ScriptedHttp http_;
  DownloadPanel panel_{{}};
  std::unique_ptr<platform::Timer> timer_ =
      loop_.CreateTimer(5000, false, [this] { download_.Timer_XZFinTimer(); });
  std::vector<std::string> status_;
  ThreadNotingDisk disk_;
  FinancialDownload download_{Deps(disk_)};
};

TEST_F(FinancialDownloadTest, BothFilesAreFetchedSavedAndCopiedIntoThePackages) {
  settings_.WriteSettingString(settings::kHuitianqiInstPath, "D:\\Huitianqi");
  settings_.WriteSettingString(settings::kZentaqInstPath, (home_ / "zentaq").string());
  settings_.WriteSettingString(settings::kFoxPath, "E:\\Fox");
  std::filesystem::create_directories(home_ / "drives/d/Huitianqi/UPDATE");
  std::filesystem::create_directories(home_ / "zentaq/UPDATE");
  settings_.WriteSettingDay(settings::kHuitianqiUpdateFin, kToday - 4);
  settings_.WriteSettingDay(settings::kZentaqUpdateFin, kToday - 1);
  settings_.WriteSettingString({settings::kHuitianqiAutoUpdateFin, ""}, "x");
  settings_.WriteSettingString({settings::kZentaqAutoUpdateFin, ""}, "x");

  Trigger();
  ASSERT_EQ(http_.RunningUrl(), "http://127.0.0.1/zentaqdata/QUORVEX.FIN");
  EXPECT_EQ(StartStopText(panel_.view()), "停止下载");
  EXPECT_EQ(ProgressText(panel_.view()), "下载进度：0.00KB");
  http_.Progress(20000, {12346});
  EXPECT_EQ(ProgressText(panel_.view()), "下载进度：12.35KB");
  EXPECT_EQ(panel_.view().bar_position, 12346);
  Succeed("FIN-DATA");
  EXPECT_EQ(StartStopText(panel_.view()), "开始下载");
  EXPECT_EQ(ProgressText(panel_.view()), "下载进度：");
  EXPECT_EQ(Read(Program() / "财务数据.fin"), "FIN-DATA");
  EXPECT_EQ(Read(home_ / "drives/d/Huitianqi/UPDATE/财务数据.fin"), "FIN-DATA");
  EXPECT_EQ(Read(home_ / "zentaq/UPDATE/财务数据.fin"), "FIN-DATA");
  EXPECT_EQ(settings_.ReadSettingDay(settings::kFinDate, kNow), kToday);
  // More than three days old: told; yesterday's: left alone.
  EXPECT_EQ(settings_.ReadSettingDay(settings::kHuitianqiUpdateFin, kNow), kToday);
  EXPECT_EQ(settings_.ReadSettingString({settings::kHuitianqiAutoUpdateFin, "gone"}), "gone");
  EXPECT_EQ(settings_.ReadSettingDay(settings::kZentaqUpdateFin, kNow), kToday - 1);
  EXPECT_EQ(settings_.ReadSettingString({settings::kZentaqAutoUpdateFin, ""}), "x");
  EXPECT_EQ(status_.back(), "10:30:00 财务数据已下载！");
  // The copies were written off the UI thread.
  ASSERT_EQ(disk_.Writers().size(), 2u);
  for (const std::thread::id writer : disk_.Writers())
    EXPECT_NE(writer, std::this_thread::get_id());

  // Foxtrader's file 50 seconds later.
  loop_.AdvanceBy(49'999);
  EXPECT_FALSE(http_.Busy());
  loop_.AdvanceBy(1);
  ASSERT_EQ(http_.RunningUrl(), "http://127.0.0.1/zentaqdata/ftfin.CWD");
  Succeed("CWD");
  EXPECT_EQ(Read(Program() / "ftfin.CWD"), "CWD");
  EXPECT_EQ(Read(home_ / "drives/e/Fox/Update/ftfin.CWD"), "CWD");
  EXPECT_EQ(settings_.ReadSettingDay(settings::kCWDDate, kNow), kToday);

  // A second login the same day fetches nothing.
  Trigger();
  loop_.AdvanceBy(60'000);
  EXPECT_EQ(http_.urls.size(), 2u);
}

std::vector<std::string> NamesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A copy that fails on the way leaves the package's old file as it was and
// nothing beside it; the download is recorded all the same.
TEST_F(FinancialDownloadTest, ACopyThatFailsLeavesThePackagesOldFile) {
  using Fault = platform::FailingDisk::Fault;
  settings_.WriteSettingString(settings::kZentaqInstPath, (home_ / "zentaq").string());
  const std::filesystem::path update = home_ / "zentaq/UPDATE";
  std::filesystem::create_directories(update);
  // Three of the copy's chunks: a write can fail midway.
  const std::string data(600'000, 'f');
  const std::pair<Fault, int> faults[] = {
      {Fault::kWrite, 2}, {Fault::kFull, 2}, {Fault::kSync, 1}, {Fault::kRename, 1}};
  for (const auto& [fault, n] : faults) {
    const std::string name = std::to_string(static_cast<int>(fault));
    std::ofstream(update / "财务数据.fin") << "OLD";
    settings_.WriteSettingDay(settings::kFinDate, kToday - 1);
    status_.clear();
    platform::FailingDisk disk(fault, n);
    FinancialDownload download(Deps(disk));
    download.Timer_XZFinTimer();
    Succeed(download, data);
    EXPECT_GE(disk.Failed(), 1) << name;
    EXPECT_EQ(Read(update / "财务数据.fin"), "OLD") << name;
    EXPECT_EQ(NamesIn(update), std::vector<std::string>{"财务数据.fin"}) << name;
    EXPECT_EQ(Read(Program() / "财务数据.fin"), data) << name;
    EXPECT_EQ(settings_.ReadSettingDay(settings::kFinDate, kNow), kToday) << name;
    EXPECT_EQ(status_, std::vector<std::string>{"10:30:00 财务数据已下载！"}) << name;
  }
  EXPECT_TRUE(test::LogHas("copying the financial data into " + (home_ / "zentaq").string()));
}

TEST_F(FinancialDownloadTest, WithNoPackageKnownTheFileStaysInTheProgramFolder) {
  Trigger();
  Succeed("FIN");
  EXPECT_EQ(Read(Program() / "财务数据.fin"), "FIN");
  EXPECT_FALSE(std::filesystem::exists(home_ / "drives"));
  // No FoxPath: Foxtrader's download does nothing but uses an attempt.
  loop_.AdvanceBy(50'000);
  EXPECT_FALSE(http_.Busy());
  EXPECT_EQ(download_.fox_attempts(), 1);
}

TEST_F(FinancialDownloadTest, AFailureIsRetriedAfterFiveSecondsAtMostThreeTimes) {
  Trigger();
  http_.Fail(500);
  EXPECT_TRUE(test::LogHas("not downloaded, tried again in 5 s (3 tries at most)"));
  EXPECT_EQ(StartStopText(panel_.view()), "开始下载");
  EXPECT_FALSE(std::filesystem::exists(Program() / "财务数据.fin"));
  EXPECT_EQ(settings_.ReadSettingDay(settings::kFinDate, kNow), 0);
  for (int attempt = 2; attempt <= 3; ++attempt) {
    loop_.AdvanceBy(5000);
    ASSERT_TRUE(http_.Busy()) << attempt;
    http_.Fail(500);
  }
  loop_.AdvanceBy(5000);  // a fourth trigger finds the attempts used up
  EXPECT_FALSE(http_.Busy());
  EXPECT_EQ(download_.zentaq_attempts(), 4);
  EXPECT_EQ(http_.urls.size(), 3u);
  // The first failure and the giving up are logged, and nothing between.
  std::vector<std::string> lines;
  for (const std::string& line : test::LoggedLines()) {
    if (line.find("QUORVEX.FIN") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("not downloaded in 3 tries, none more until the next start"),
            std::string::npos)
      << lines[1];
}

TEST_F(FinancialDownloadTest, ASuccessAfterAFailureIsLoggedAsTheRecovery) {
  Trigger();
  http_.Fail(500);
  loop_.AdvanceBy(5000);
  Succeed("FIN");
  EXPECT_EQ(Read(Program() / "财务数据.fin"), "FIN");
  EXPECT_TRUE(test::LogHas("/zentaqdata/QUORVEX.FIN downloaded at try 2"));
}

TEST_F(FinancialDownloadTest, ATriggerDuringTheProgramUpdateStopsItAndFetchesNothing) {
  panel_.SetDownloading(true);  // the user's update download runs
  Trigger();
  EXPECT_TRUE(stop_.Stopped());
  EXPECT_EQ(http_.disconnects, 1);
  EXPECT_EQ(StartStopText(panel_.view()), "开始下载");
  EXPECT_TRUE(http_.urls.empty());
}

TEST_F(FinancialDownloadTest, AStoppedDownloadSavesNothingAndIsNotRetried) {
  std::ofstream(Program() / "财务数据.fin") << "OLD";
  Trigger();
  stop_.Stop();
  http_.Disconnect();
  EXPECT_EQ(Read(Program() / "财务数据.fin"), "OLD");
  EXPECT_EQ(settings_.ReadSettingDay(settings::kFinDate, kNow), 0);
  loop_.AdvanceBy(5000);
  EXPECT_FALSE(http_.Busy());
}

}  // namespace
}  // namespace tovik::downloads
