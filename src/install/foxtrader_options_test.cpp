#include "install/foxtrader_options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "settings/settings_catalogue.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tovik::install {
namespace {

std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FoxtraderOptionsTest : public ::testing::Test {
 protected:
  FoxtraderOptionsTest() {
    settings_.WriteSettingString(settings::kFoxAppPath, "D:\\Fox");
    settings_.WriteSettingString(settings::kFoxVersion, "4.5");
    std::filesystem::create_directories(Options().parent_path());
  }
  std::filesystem::path Options() const { return home_ / "drives/d/Fox/System/Option.ini"; }
  // An option file of `count` lines, LF-ended, with the info line at 3.
  void WriteOptions(std::size_t count, const std::string& info_line = "infopath=C:\\old") {
    std::ofstream out(Options(), std::ios::binary);
    for (std::size_t i = 0; i < count; ++i)
      out << (i == 3 ? info_line : "Key" + std::to_string(i) + "=v") << "\n";
  }
  FoxOptionsOutcome Run(const std::string& folder = "D:\\Info\\stkinfo") {
    return SetFoxtraderStkInfoDir(settings_, home_.path(), state_.path(), folder);
  }

  testing::TempDir home_;
  testing::TempDir state_;
  settings::SettingsStore settings_{state_.path()};
};

TEST_F(FoxtraderOptionsTest, EveryInfoPathLineIsRewrittenWithCrLfAndOneBackupKept) {
  WriteOptions(25);
  const std::string original = Read(Options());
  EXPECT_EQ(Run(), FoxOptionsOutcome::kRewritten);
  const std::string text = Read(Options());
  EXPECT_NE(text.find("\r\nInfoPath=D:\\Info\\stkinfo\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("old"), std::string::npos);
  EXPECT_NE(text.find("Key24=v\r\n"), std::string::npos);
  EXPECT_EQ(Read(Options().string() + ".bak"), original);
  EXPECT_EQ(Run("E:\\Other"), FoxOptionsOutcome::kRewritten);  // a second job
  EXPECT_EQ(Read(Options().string() + ".bak"), original);      // keeps the first backup
}

TEST_F(FoxtraderOptionsTest, AFileWithoutInfoPathIsRewrittenUnchangedButForLineEnds) {
  WriteOptions(21, "Other=1");
  EXPECT_EQ(Run(), FoxOptionsOutcome::kRewritten);
  EXPECT_EQ(Read(Options()).find("InfoPath"), std::string::npos);
  EXPECT_NE(Read(Options()).find("Other=1\r\n"), std::string::npos);
}

TEST_F(FoxtraderOptionsTest, CasesThatLeaveFoxtraderAlone) {
  WriteOptions(20);
  const std::string twenty = Read(Options());
  EXPECT_EQ(Run(), FoxOptionsOutcome::kLeftAlone);  // 20 lines: backed up, not rewritten
  EXPECT_EQ(Read(Options()), twenty);
  EXPECT_EQ(Run(""), FoxOptionsOutcome::kNoFolderGiven);

  WriteOptions(30);
  const std::string thirty = Read(Options());
  struct Case {
    const char* version;
    FoxOptionsOutcome outcome;
  };
  for (const Case c : {Case{"4.9", FoxOptionsOutcome::kOtherVersion},
                       Case{"5.0", FoxOptionsOutcome::kOtherVersion},
                       Case{"four", FoxOptionsOutcome::kOtherVersion}}) {
    settings_.WriteSettingString(settings::kFoxVersion, c.version);
    EXPECT_EQ(Run(), c.outcome) << c.version;
    EXPECT_EQ(Read(Options()), thirty) << c.version;
  }
  settings_.WriteSettingString(settings::kFoxVersion, "4.5");
  // Binary or huge: untouched, not even backed up again.
  std::ofstream(Options(), std::ios::binary) << std::string(30, '\n') << '\0';
  EXPECT_EQ(Run(), FoxOptionsOutcome::kLeftAlone);
  std::ofstream(Options(), std::ios::binary) << std::string(kMaxOptionFileBytes + 1, '\n');
  EXPECT_EQ(Run(), FoxOptionsOutcome::kLeftAlone);
  EXPECT_EQ(Read(Options().string() + ".bak"), twenty);
  std::filesystem::remove(Options());
  EXPECT_EQ(Run(), FoxOptionsOutcome::kNoOptionFile);
  // A link out of the package, to a file of the system: refused, and
  // nothing of that file is copied anywhere.
  std::filesystem::remove(Options().string() + ".bak");
  std::filesystem::create_symlink("/etc/services", Options());
  EXPECT_EQ(Run(), FoxOptionsOutcome::kLeftAlone);
  EXPECT_TRUE(std::filesystem::is_symlink(Options()));
  EXPECT_FALSE(std::filesystem::exists(Options().string() + ".bak"));
  EXPECT_TRUE(test::LogHas("a symbolic link in its place"));
  std::filesystem::remove(Options());
  settings_.WriteSettingString(settings::kFoxAppPath, "");
  EXPECT_EQ(Run(), FoxOptionsOutcome::kNoFoxtrader);
}

}  // namespace
}  // namespace tovik::install
