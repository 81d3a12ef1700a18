#include "install/package_upkeep.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/manual_ui_loop.h"
#include "settings/settings_catalogue.h"
#include "support/temp_dir.h"

namespace tovik::install {
namespace {

std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PackageUpkeepTest : public ::testing::Test {
 protected:
  PackageUpkeepTest() {
    std::filesystem::create_directories(home_ / "Data");
    std::filesystem::create_directories(home_ / "ym");
    ym_folder_ = (home_ / "ym").string();
  }

  void Receive(const std::string& name, const std::string& content) {
    const auto file =
        PackReceived({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()},
                     LayoutOf(settings_));
    std::ofstream(home_ / "Data" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
  }

  testing::TempDir home_;
  testing::TempDir state_dir_;
  platform::ManualUiLoop loop_;
  std::string ym_folder_;  // as the YM package's client registered it
  settings::SettingsStore settings_{state_dir_.path()};
  PackageUpkeep upkeep_{PackageUpkeepDeps{loop_, [this] { return ym_folder_; }, settings_,
                                          home_.path(), state_dir_.path(), home_.path(),
                                          [this] { return home_ / "stkinfo"; }}};
};

TEST_F(PackageUpkeepTest, BothReceivedFilesAreInstalledAndThenRemoved) {
  Receive("YFP.dat", "ex-rights");
  Receive("YFM.dat", "fundamentals");
  upkeep_.StartYmUpkeep();
  loop_.AdvanceBy(10);
  EXPECT_TRUE(upkeep_.YmUpkeepBusy());
  loop_.AdvanceBy(1999);
  EXPECT_FALSE(std::filesystem::exists(home_ / "ym/Data/FHSP.dat"));
  loop_.AdvanceBy(1);
  EXPECT_EQ(Read(home_ / "ym/Data/FHSP.dat"), "ex-rights");
  EXPECT_EQ(Read(home_ / "ym/Data/JBM.dat"), "fundamentals");
  EXPECT_FALSE(std::filesystem::exists(home_ / "Data/YFP.dat"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "Data/YFM.dat"));
  EXPECT_FALSE(upkeep_.YmUpkeepBusy());
}

TEST_F(PackageUpkeepTest, OnlyYfmReceivedInstallsOnlyJbm) {
  Receive("YFM.dat", "fundamentals");
  upkeep_.StartYmUpkeep();
  loop_.AdvanceBy(2010);
  EXPECT_EQ(Read(home_ / "ym/Data/JBM.dat"), "fundamentals");
  EXPECT_FALSE(std::filesystem::exists(home_ / "ym/Data/FHSP.dat"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "Data/YFM.dat"));
}

TEST_F(PackageUpkeepTest, NothingReceivedEndsAfterTheFirstWait) {
  upkeep_.StartYmUpkeep();
  loop_.AdvanceBy(2010);
  EXPECT_FALSE(upkeep_.YmUpkeepBusy());
}

TEST_F(PackageUpkeepTest, ADamagedFileIsTriedFiveTimesAndKept) {
  Receive("YFP.dat", "ex-rights");
  std::ofstream(home_ / "Data/YFM.dat", std::ios::binary) << std::string(60, 'x');  // damaged
  upkeep_.StartYmUpkeep();
  for (int pass = 1; pass <= kYmPasses; ++pass) {
    loop_.AdvanceBy(pass == 1 ? 2010 : 2000);
    EXPECT_EQ(upkeep_.YmUpkeepBusy(), pass < kYmPasses) << pass;
  }
  EXPECT_TRUE(std::filesystem::exists(home_ / "Data/YFP.dat"));
  EXPECT_TRUE(std::filesystem::exists(home_ / "Data/YFM.dat"));
  EXPECT_EQ(Read(home_ / "ym/Data/FHSP.dat"), "ex-rights");  // the good one is in place meanwhile
  EXPECT_FALSE(std::filesystem::exists(home_ / "ym/Data/JBM.dat"));
}

TEST_F(PackageUpkeepTest, WithoutAYmPackageTheJobDoesNothing) {
  ym_folder_.clear();
  Receive("YFP.dat", "ex-rights");
  upkeep_.StartYmUpkeep();
  loop_.AdvanceBy(20'000);
  EXPECT_FALSE(upkeep_.YmUpkeepBusy());
  EXPECT_TRUE(std::filesystem::exists(home_ / "Data/YFP.dat"));
}

TEST_F(PackageUpkeepTest, FoxtraderJobIsPendingUntilItsClientLeavesThenRuns) {
  settings_.WriteSettingString(settings::kFoxAppPath, (home_ / "fox").string());
  settings_.WriteSettingString(settings::kFoxVersion, "4.0");
  std::filesystem::create_directories(home_ / "fox/System");
  {
    std::ofstream out(home_ / "fox/System/Option.ini");
    for (int i = 0; i < 25; ++i) out << (i == 2 ? "InfoPath=C:\\old" : "K=v") << "\n";
  }
  upkeep_.FoxUpkeepNeeded();
  EXPECT_TRUE(upkeep_.Busy());  // the shutdown waits for it
  upkeep_.StartFoxUpkeep();
  loop_.AdvanceBy(10 + 3799);
  EXPECT_NE(Read(home_ / "fox/System/Option.ini").find("C:\\old"), std::string::npos);
  loop_.AdvanceBy(1);
  EXPECT_NE(Read(home_ / "fox/System/Option.ini").find("InfoPath=" + (home_ / "stkinfo").string()),
            std::string::npos);
  EXPECT_FALSE(upkeep_.FoxUpkeepBusy());
}

}  // namespace
}  // namespace tovik::install
