#include "downloads/update_download.h"

#include <gtest/gtest.h>

#include <fstream>

#include "downloads/scripted_http.h"
#include "platform/code_signature.h"
#include "platform/manual_ui_loop.h"
#include "support/temp_dir.h"

namespace tovik::downloads {
namespace {

std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class UpdateDownloadTest : public ::testing::Test {
 protected:
  // Signed as an update, one version past this program's by default.
  std::string Signed(
      const std::string& content, std::uint32_t version = platform::RunningProgramVersion() + 1,
      platform::SignedPurpose purpose = platform::SignedPurpose::kProgramUpdate) const {
    const auto bytes =
        platform::SignBytes({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()},
                            keys_.secret_key, purpose, version);
    return {bytes.begin(), bytes.end()};
  }

  platform::SigningKeys keys_ = platform::MakeSigningKeys();
  testing::TempDir root_;
  testing::TempDir state_dir_;
  platform::ManualUiLoop loop_;
  session::SharedState state_;
  platform::ScriptedDialogs dialogs_;
  platform::RecordingShellAction shell_;
  ScriptedHttp http_;
  platform::Label label5_{"开始下载"}, label4_{"下载进度："};
  platform::Gauge bar_;
  platform::Choice mirror_{{"电信下载", "网通下载"}, 0};
  platform::Edit file_{"MarlCltSetup.exe"};
  int close_requests_ = 0;
  UpdateDownload update_{UpdateDownloadDeps{
      loop_, state_, dialogs_, shell_, http_, DownloadPanel{label5_, label4_, bar_}, mirror_, file_,
      "http://127.0.0.1", "http://127.0.0.2", root_.path(), state_dir_.path(), keys_.public_key_hex,
      [this] { ++close_requests_; }}};
};

TEST_F(UpdateDownloadTest, ASignedInstallerRunsWithAutoAndPackagesAreAskedToClose) {
  update_.Label5Click();
  EXPECT_EQ(http_.RunningUrl(), "http://127.0.0.1/data/MarlCltSetup.exe");
  EXPECT_EQ(label5_.text, "停止下载");
  http_.Succeed(Signed("installer"));
  EXPECT_EQ(label5_.text, "开始下载");
  ASSERT_EQ(dialogs_.shown().size(), 1u);
  EXPECT_EQ(dialogs_.shown()[0].text, kInstallQuestion);
  ASSERT_EQ(shell_.Opened().size(), 1u);
  const auto run = shell_.Opened()[0];
  EXPECT_EQ(run.args, std::vector<std::string>{"AUTO"});
  // What runs is a private copy of the bytes that were checked.
  EXPECT_TRUE(run.target.string().starts_with(state_dir_.path().string()));
  EXPECT_EQ(Read(run.target), Signed("installer"));
  EXPECT_EQ(Read(update_.SavedInstaller()), Signed("installer"));
  loop_.AdvanceBy(3000);
  EXPECT_EQ(close_requests_, 3);
}

TEST_F(UpdateDownloadTest, TheMirrorChoiceFetchesFromTheMirror) {
  mirror_.index = 1;
  update_.Label5Click();
  EXPECT_EQ(http_.RunningUrl(), "http://127.0.0.2/data/MarlCltSetup.exe");
}

TEST_F(UpdateDownloadTest, NoLeavesTheFileAndRunsNothing) {
  dialogs_.Answer(platform::MessageAnswer::kNo);
  update_.Label5Click();
  http_.Succeed(Signed("v1"));
  EXPECT_TRUE(shell_.Opened().empty());
  EXPECT_EQ(Read(update_.SavedInstaller()), Signed("v1"));
  loop_.AdvanceBy(3000);
  EXPECT_EQ(close_requests_, 0);
}

// Any file the publisher ever signed used to pass: an older update, or a
// program signed to be pushed, is refused like an unsigned one.
TEST_F(UpdateDownloadTest, AnInstallerNotNewerOrSignedForAnotherPurposeNeverRuns) {
  const std::uint32_t running = platform::RunningProgramVersion();
  const std::string kCases[] = {
      Signed("installer", running), Signed("installer", running - 1),
      Signed("installer", running + 1, platform::SignedPurpose::kPushedProgram)};
  for (const std::string& installer : kCases) {
    update_.Label5Click();
    http_.Succeed(installer);
    EXPECT_TRUE(shell_.Opened().empty());
    ASSERT_FALSE(dialogs_.shown().empty());
    EXPECT_EQ(dialogs_.shown().back().text, kUnsignedInstallerText);
  }
}

TEST_F(UpdateDownloadTest, ATamperedInstallerNeverRuns) {
  std::string tampered = Signed("installer");
  tampered[2] ^= 1;
  update_.Label5Click();
  http_.Succeed(tampered);
  EXPECT_TRUE(shell_.Opened().empty());
  ASSERT_EQ(dialogs_.shown().size(), 2u);
  EXPECT_EQ(dialogs_.shown()[1].text, kUnsignedInstallerText);
}

TEST_F(UpdateDownloadTest, StopSavesNothingAndSaysNothing) {
  std::filesystem::create_directories(root_ / "temp");
  std::ofstream(update_.SavedInstaller()) << "OLD";
  update_.Label5Click();
  update_.Label5Click();  // "停止下载"
  EXPECT_EQ(http_.disconnects, 1);
  EXPECT_EQ(label5_.text, "开始下载");
  EXPECT_TRUE(dialogs_.shown().empty());
  EXPECT_EQ(Read(update_.SavedInstaller()), "OLD");
}

// A start right after a stop, while the stopped transfer still ends: its
// end is no failure to show.
TEST_F(UpdateDownloadTest, AStartWhileAStopEndsShowsNoFailure) {
  http_.slow_stops = true;
  update_.Label5Click();
  update_.Label5Click();  // "停止下载"
  update_.Label5Click();  // "开始下载" again, at once
  http_.EndStop();
  EXPECT_TRUE(dialogs_.shown().empty());
  EXPECT_EQ(label5_.text, "开始下载");
  update_.Label5Click();  // now it starts
  EXPECT_EQ(http_.urls.size(), 2u);
}

TEST_F(UpdateDownloadTest, AFailureSaysSoAndAGreyLabelDoesNothing) {
  update_.Label5Click();
  http_.Fail(404);
  ASSERT_EQ(dialogs_.shown().size(), 1u);
  EXPECT_EQ(dialogs_.shown()[0].text, kDownloadFailedText);
  EXPECT_EQ(label4_.text, "下载进度：");
  label5_.grey = true;
  update_.Label5Click();
  EXPECT_EQ(http_.urls.size(), 1u);
}

}  // namespace
}  // namespace tovik::downloads
