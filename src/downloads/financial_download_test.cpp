#include "downloads/financial_download.h"

#include <gtest/gtest.h>

#include <fstream>

#include "downloads/scripted_http.h"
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

class FinancialDownloadTest : public ::testing::Test {
 protected:
  FinancialDownloadTest() { std::filesystem::create_directories(home_ / "bin"); }

  // The timer's run: the packages' download is the request now running.
  void Trigger() {
    timer_->SetEnabled(true);
    loop_.AdvanceBy(5000);
  }

  std::filesystem::path Program() const { return home_ / "bin"; }

  testing::TempDir home_;
  testing::TempDir state_dir_;
  platform::ManualUiLoop loop_;
  session::SharedState state_;
  settings::SettingsStore settings_{state_dir_.path()};
  ScriptedHttp http_;
  platform::Label label5_{"开始下载"}, label4_{"下载进度："};
  platform::Gauge bar_;
  std::unique_ptr<platform::Timer> timer_ =
      loop_.CreateTimer(5000, false, [this] { download_.Timer_XZFinTimer(); });
  std::vector<std::string> status_;
  FinancialDownload download_{FinancialDownloadDeps{
      loop_, state_, settings_, http_, DownloadPanel{label5_, label4_, bar_}, *timer_,
      [this](std::string_view text, int) { status_.emplace_back(text); }, home_ / "bin",
      home_.path(), state_dir_.path(), "http://127.0.0.1", [] { return kNow; }}};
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
  EXPECT_EQ(label5_.text, "停止下载");
  EXPECT_EQ(label4_.text, "下载进度：0.00KB");
  http_.Progress(20000, {12346});
  EXPECT_EQ(label4_.text, "下载进度：12.35KB");
  EXPECT_EQ(bar_.position, 12346);
  http_.Succeed("FIN-DATA");
  EXPECT_EQ(label5_.text, "开始下载");
  EXPECT_EQ(label4_.text, "下载进度：");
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

  // Foxtrader's file 50 seconds later.
  loop_.AdvanceBy(49'999);
  EXPECT_FALSE(http_.Busy());
  loop_.AdvanceBy(1);
  ASSERT_EQ(http_.RunningUrl(), "http://127.0.0.1/zentaqdata/ftfin.CWD");
  http_.Succeed("CWD");
  EXPECT_EQ(Read(Program() / "ftfin.CWD"), "CWD");
  EXPECT_EQ(Read(home_ / "drives/e/Fox/Update/ftfin.CWD"), "CWD");
  EXPECT_EQ(settings_.ReadSettingDay(settings::kCWDDate, kNow), kToday);

  // A second login the same day fetches nothing.
  Trigger();
  loop_.AdvanceBy(60'000);
  EXPECT_EQ(http_.urls.size(), 2u);
}

TEST_F(FinancialDownloadTest, WithNoPackageKnownTheFileStaysInTheProgramFolder) {
  Trigger();
  http_.Succeed("FIN");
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
  EXPECT_EQ(label5_.text, "开始下载");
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
  http_.Succeed("FIN");
  EXPECT_EQ(Read(Program() / "财务数据.fin"), "FIN");
  EXPECT_TRUE(test::LogHas("/zentaqdata/QUORVEX.FIN downloaded at try 2"));
}

TEST_F(FinancialDownloadTest, ATriggerDuringTheProgramUpdateStopsItAndFetchesNothing) {
  label5_.text = "停止下载";  // the user's update download runs
  Trigger();
  EXPECT_TRUE(state_.download_abort);
  EXPECT_EQ(http_.disconnects, 1);
  EXPECT_EQ(label5_.text, "开始下载");
  EXPECT_TRUE(http_.urls.empty());
}

TEST_F(FinancialDownloadTest, AStoppedDownloadSavesNothingAndIsNotRetried) {
  std::ofstream(Program() / "财务数据.fin") << "OLD";
  Trigger();
  state_.download_abort = true;
  http_.Disconnect();
  EXPECT_EQ(Read(Program() / "财务数据.fin"), "OLD");
  EXPECT_EQ(settings_.ReadSettingDay(settings::kFinDate, kNow), 0);
  loop_.AdvanceBy(5000);
  EXPECT_FALSE(http_.Busy());
}

}  // namespace
}  // namespace tovik::downloads
