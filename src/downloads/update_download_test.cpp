#include "downloads/update_download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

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

using namespace std::chrono_literals;

class UpdateDownloadTest : public ::testing::Test {
 protected:
  // The transfer ends with `body`; after a yes, the check off the UI thread
  // ends too.
  void Succeed(const std::string& body) {
    http_.Succeed(body);
    ASSERT_TRUE(loop_.DrainUntil([&] { return !update_.Checking(); }, 60s));
  }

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
  DownloadStop stop_;
  platform::ScriptedDialogs dialogs_;
  platform::RecordingShellAction shell_;
  ScriptedHttp http_;
  DownloadPanel panel_{{}};
  UpdateChoice choice_{true, false, "MarlCltSetup.exe"};
  int close_requests_ = 0;
  UpdateDownload update_{UpdateDownloadDeps{loop_, stop_, dialogs_, shell_, http_, panel_,
                                            [this] { return choice_; }, "http://127.0.0.1",
                                            "http://127.0.0.2", root_.path(), state_dir_.path(),
                                            keys_.public_key_hex, [this] { ++close_requests_; }}};
};

// An installer of several of the check's reading chunks, every byte
// position distinct.
std::string LargeInstaller() {
  std::string content(3 * platform::kSignedFileChunk + 5, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  return content;
}

TEST_F(UpdateDownloadTest, ASignedInstallerRunsWithAutoAndPackagesAreAskedToClose) {
  const std::string installer = Signed(LargeInstaller());
  update_.Label5Click();
  EXPECT_EQ(http_.RunningUrl(), "http://127.0.0.1/data/MarlCltSetup.exe");
  EXPECT_EQ(StartStopText(panel_.view()), "停止下载");
  http_.Succeed(installer);
  // The check runs off the UI thread; it may be stopped meanwhile.
  EXPECT_TRUE(update_.Checking());
  EXPECT_EQ(StartStopText(panel_.view()), "停止下载");
  ASSERT_TRUE(loop_.DrainUntil([&] { return !update_.Checking(); }, 60s));
  EXPECT_EQ(StartStopText(panel_.view()), "开始下载");
  ASSERT_EQ(dialogs_.shown().size(), 1u);
  EXPECT_EQ(dialogs_.shown()[0].text, kInstallQuestion);
  ASSERT_EQ(shell_.Opened().size(), 1u);
  const auto run = shell_.Opened()[0];
  EXPECT_EQ(run.args, std::vector<std::string>{"AUTO"});
  // What runs is a private copy of the bytes that were checked, only its
  // owner's to run.
  EXPECT_TRUE(run.target.string().starts_with(state_dir_.path().string()));
  EXPECT_EQ(Read(run.target), installer);
  EXPECT_EQ(std::filesystem::status(run.target).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(Read(update_.SavedInstaller()), installer);
  loop_.AdvanceBy(3000);
  EXPECT_EQ(close_requests_, 3);
}

// However the update is stopped while its installer is checked, nothing
// runs, nothing more is said, and the copy that was checked is gone.
TEST_F(UpdateDownloadTest, AStopWhileTheInstallerIsCheckedRunsNothing) {
  struct Case {
    const char* name;
    std::function<void()> stop;
  };
  const Case cases[] = {
      {"the stop label", [&] { update_.Label5Click(); }},
      {"the exit", [&] { stop_.Stop(); }},
      {"the financial download taking the panel",
       [&] {
         stop_.Stop();
         panel_.SetDownloading(false);
       }},
      {"another transfer on the panel",
       [&] { http_.GetToFile("http://127.0.0.1/other", {}, {}, {}, [](HttpResult) {}); }},
  };
  for (const Case& c : cases) {
    update_.Label5Click();
    http_.Succeed(Signed(LargeInstaller()));
    ASSERT_TRUE(update_.Checking()) << c.name;
    c.stop();
    ASSERT_TRUE(loop_.DrainUntil([&] { return !update_.Checking(); }, 60s)) << c.name;
    EXPECT_TRUE(shell_.Opened().empty()) << c.name;
    EXPECT_EQ(dialogs_.shown().back().text, kInstallQuestion) << c.name;
    EXPECT_FALSE(std::filesystem::exists(state_dir_ / "installer" / "Setup.exe")) << c.name;
    loop_.AdvanceBy(3000);
    EXPECT_EQ(close_requests_, 0) << c.name;
    if (http_.Busy()) http_.Fail();
    stop_.Clear();
    panel_.SetDownloading(false);
  }
}

// The program closes while the installer is checked: the thread is joined
// and nothing of the check follows.
TEST_F(UpdateDownloadTest, AnExitWhileTheInstallerIsCheckedRunsNothing) {
  auto closing = std::make_unique<UpdateDownload>(
      UpdateDownloadDeps{loop_, stop_, dialogs_, shell_, http_, panel_, [this] { return choice_; },
                         "http://127.0.0.1", "http://127.0.0.2", root_.path(), state_dir_.path(),
                         keys_.public_key_hex, [this] { ++close_requests_; }});
  closing->Label5Click();
  http_.Succeed(Signed(LargeInstaller()));
  ASSERT_TRUE(closing->Checking());
  closing.reset();
  loop_.RunPending();
  EXPECT_TRUE(shell_.Opened().empty());
  EXPECT_EQ(dialogs_.shown().size(), 1u);
}

TEST_F(UpdateDownloadTest, WithoutAPublisherKeyNothingRuns) {
  UpdateDownload unkeyed(UpdateDownloadDeps{
      loop_, stop_, dialogs_, shell_, http_, panel_, [this] { return choice_; }, "http://127.0.0.1",
      "http://127.0.0.2", root_.path(), state_dir_.path(), "", [] {}});
  unkeyed.Label5Click();
  http_.Succeed(Signed("installer"));
  EXPECT_FALSE(unkeyed.Checking());
  EXPECT_TRUE(shell_.Opened().empty());
  ASSERT_EQ(dialogs_.shown().size(), 2u);
  EXPECT_EQ(dialogs_.shown()[1].text, kUnsignedInstallerText);
  EXPECT_FALSE(std::filesystem::exists(state_dir_ / "installer"));
}

TEST_F(UpdateDownloadTest, TheMirrorChoiceFetchesFromTheMirror) {
  choice_.mirror = true;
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
    Succeed(installer);
    EXPECT_TRUE(shell_.Opened().empty());
    ASSERT_FALSE(dialogs_.shown().empty());
    EXPECT_EQ(dialogs_.shown().back().text, kUnsignedInstallerText);
  }
}

TEST_F(UpdateDownloadTest, ATamperedInstallerNeverRuns) {
  std::string tampered = Signed("installer");
  tampered[2] ^= 1;
  update_.Label5Click();
  Succeed(tampered);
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
  EXPECT_EQ(StartStopText(panel_.view()), "开始下载");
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
  EXPECT_EQ(StartStopText(panel_.view()), "开始下载");
  update_.Label5Click();  // now it starts
  EXPECT_EQ(http_.urls.size(), 2u);
}

TEST_F(UpdateDownloadTest, AFailureSaysSoAndAGreyLabelDoesNothing) {
  update_.Label5Click();
  http_.Fail(404);
  ASSERT_EQ(dialogs_.shown().size(), 1u);
  EXPECT_EQ(dialogs_.shown()[0].text, kDownloadFailedText);
  EXPECT_EQ(ProgressText(panel_.view()), "下载进度：");
  choice_.offered = false;
  update_.Label5Click();
  EXPECT_EQ(http_.urls.size(), 1u);
}

}  // namespace
}  // namespace tovik::downloads
