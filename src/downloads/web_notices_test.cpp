#include "downloads/web_notices.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/manual_ui_loop.h"
#include "settings/settings_catalogue.h"
#include "support/temp_dir.h"

namespace tovik::downloads {
namespace {

class WebNoticesTest : public ::testing::Test {
 protected:
  // A message file as the session copies it: GBK text.
  std::filesystem::path Message(const std::string& gbk) {
    const std::filesystem::path file = temp_ / ("msg" + std::to_string(++files_) + ".txt");
    std::ofstream(file, std::ios::binary) << gbk;
    return file;
  }

  testing::TempDir temp_;
  testing::TempDir state_dir_;
  platform::ManualUiLoop loop_;
  std::atomic<bool> closing_{false};  // the program's
  settings::SettingsStore settings_{state_dir_.path()};
  platform::RecordingShellAction shell_;
  std::unique_ptr<platform::Timer> web_msg_ =
      loop_.CreateTimer(1000, false, [this] { notices_.Timer_WebMsgTimer(); });
  std::unique_ptr<platform::Timer> show_msg_ =
      loop_.CreateTimer(300, false, [this] { notices_.Timer_ShowMsgTimer(); });
  std::string view_;
  int brought_up_ = 0;
  std::uint32_t random_ = 7;
  int files_ = 0;
  WebNotices notices_{WebNoticesDeps{loop_, closing_, settings_, shell_, *web_msg_, *show_msg_,
                                     [this](std::string text) { view_ = std::move(text); },
                                     [this] { ++brought_up_; }, [this] { return random_; }}};
};

TEST_F(WebNoticesTest, ANoticeOpensOnceAfterItsRandomDelay) {
  notices_.SetPendingWebNotice("http://127.0.0.1/a.html");
  web_msg_->SetEnabled(true);
  loop_.AdvanceBy(1000);  // the timer; then 7 s + 1 s
  loop_.AdvanceBy(7'900);
  EXPECT_TRUE(shell_.OpenedUrls().empty());
  // The session may take a newer notice meanwhile: that one is opened.
  notices_.SetPendingWebNotice("www.example.test/b");
  loop_.AdvanceBy(100);
  EXPECT_EQ(shell_.OpenedUrls(), std::vector<std::string>{"http://www.example.test/b"});
  loop_.AdvanceBy(700'000);
  EXPECT_EQ(shell_.OpenedUrls().size(), 1u);
  EXPECT_FALSE(web_msg_->Enabled());
}

TEST_F(WebNoticesTest, ShuttingDownDuringTheWaitOpensAtOnce) {
  random_ = 599;
  notices_.SetPendingWebNotice("http://127.0.0.1/n");
  web_msg_->SetEnabled(true);
  loop_.AdvanceBy(1000 + 5000);
  EXPECT_TRUE(notices_.Waiting());
  closing_ = true;
  loop_.AdvanceBy(100);
  EXPECT_EQ(shell_.OpenedUrls().size(), 1u);
}

TEST_F(WebNoticesTest, AnAddressWithoutADotOrNoneIsNotOpened) {
  for (const std::string url : {"localhost/x", ""}) {
    notices_.SetPendingWebNotice(url);
    web_msg_->SetEnabled(true);
    loop_.AdvanceBy(10'000);
  }
  notices_.SetPendingWebNotice("http://127.0.0.1/x");
  notices_.ClearPendingWebNotice();  // a new session forgets it
  web_msg_->SetEnabled(true);
  loop_.AdvanceBy(10'000);
  EXPECT_TRUE(shell_.OpenedUrls().empty());
}

TEST_F(WebNoticesTest, TheSameFirstLineBringsTheWindowUpOnlyOnce) {
  // "通知一" then a line of text, in GBK.
  const std::string text = "\xCD\xA8\xD6\xAA\xD2\xBB\r\nline two";
  for (int i = 0; i < 2; ++i) {
    const auto file = Message(text);
    notices_.SetPendingMessageFile(file);
    show_msg_->SetEnabled(true);
    loop_.AdvanceBy(300);
    EXPECT_EQ(view_, "通知一\r\nline two");
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  EXPECT_EQ(brought_up_, 1);
  EXPECT_EQ(settings_.ReadSettingString(settings::kRMG), "通知一|");
}

TEST_F(WebNoticesTest, AKeyUnderFourBytesIsShownButNeverRemembered) {
  notices_.SetPendingMessageFile(Message("abc\nbody"));
  show_msg_->SetEnabled(true);
  loop_.AdvanceBy(300);
  EXPECT_EQ(view_, "abc\nbody");
  EXPECT_EQ(brought_up_, 0);
  EXPECT_EQ(settings_.ReadSettingString(settings::kRMG), "");
}

TEST(RememberedKeys, NewestFirstCutTo250BytesOnACharacter) {
  EXPECT_EQ(RememberedKeys("new", "old|older"), "new|old|older");
  const std::string old_keys = std::string(240, 'k') + "|" + "通知通知";
  const std::string keys = RememberedKeys("abcdefg", old_keys);
  EXPECT_LE(keys.size(), 250u);
  EXPECT_TRUE(keys.starts_with("abcdefg|kkk"));
  EXPECT_EQ(keys.size(), 249u);  // "abcdefg|" + 240 + "|" is 249; no half character follows
}

}  // namespace
}  // namespace tovik::downloads
