#include "shell/branding_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/manual_ui_loop.h"
#include "shell/main_window_model.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tovik::shell {
namespace {

namespace fs = std::filesystem;

// "网络行情" in GBK, written out by hand so the decoding is checked, not
// restated.
constexpr std::string_view kWangLuoHangQingGbk = "\xCD\xF8\xC2\xE7\xD0\xD0\xC7\xE9";

void Write(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

int BrandingLogLines() {
  const auto lines = test::LoggedLines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("branding file") != std::string::npos;
  }));
}

TEST(BrandingValue, FollowsTheKeyRules) {
  struct Case {
    std::string_view text;
    std::string_view key;
    std::string_view value;
  };
  const Case cases[] = {
      {"biaoti=A", "biaoti", "A"},
      {"BiaoTi=A", "biaoti", "A"},  // keys ignore case
      {" biaoti=A", "biaoti", ""},  // keys are not trimmed
      {"biaoti =A", "biaoti", ""},
      {"biaoti= A ", "biaoti", " A "},                     // values are not trimmed
      {"biaoti=a=b", "biaoti", "a=b"},                     // the first equals sign splits
      {"biaoti=first\nbiaoti=second", "biaoti", "first"},  // the first line wins
      {"biaoti=\nbiaoti=late", "biaoti", ""},              // even when its value is empty
      {"biaoti=x\r\nqq=123\r\n", "qq", "123"},             // CR LF ends a line, not the value
      {"qq=1\rbiaoti=T", "biaoti", "T"},                   // so does a lone CR
      {"biaoti\nqq=5", "biaoti", ""},                      // a line without '=' has no key
      {"=x", "", "x"},
      {"", "qq", ""},
      {"xbiaoti=A\nbiaotix=B", "biaoti", ""},  // whole keys only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BrandingValue(c.text, c.key), c.value) << "text: " << c.text;
  }
}

TEST(ParseBranding, TakesEveryValueAsUtf8AndLeavesMissingOnesEmpty) {
  const std::string text = "biaoti=Tovik" + std::string(kWangLuoHangQingGbk) +
                           "\r\nwangzhanming=site\r\nWANGZHI=http://q.example\r\n"
                           "xinxiang=a@b.c\r\ndianhua=010\r\nqq=12345\r\n"
                           "jiaofeiwangzhi=http://q.example/pay\r\noutsit1=quote.example\r\n";
  const std::optional<Branding> branding = ParseBranding(text);
  ASSERT_TRUE(branding);
  EXPECT_EQ(branding->title, "Tovik网络行情");
  EXPECT_EQ(branding->site_name, "site");
  EXPECT_EQ(branding->web_site, "http://q.example");
  EXPECT_EQ(branding->email, "a@b.c");
  EXPECT_EQ(branding->phone, "010");
  EXPECT_EQ(branding->qq, "12345");
  EXPECT_EQ(branding->membership_page, "http://q.example/pay");
  EXPECT_EQ(branding->outsit1, "quote.example");
  EXPECT_EQ(branding->outsit2, "");
  EXPECT_EQ(branding->notice_page, "");
  EXPECT_EQ(branding->notice_interval, "");  // the built-in "5" is replaced too
}

TEST(ParseBranding, WithoutATitleChangesNothing) {
  for (std::string_view text : {"", "qq=1\r\n", "biaoti=\r\nqq=1", "qq=1\nbiaoti=\nbiaoti=late"}) {
    EXPECT_FALSE(ParseBranding(text)) << text;
  }
}

TEST(ReadBrandingFile, LooksInTheProgramFolderThenTheWindowsFolder) {
  struct Case {
    std::string_view name;
    std::optional<std::string> home;     // the program folder's file, if any
    std::optional<std::string> windows;  // the Windows folder's file, if any
    std::optional<std::string> title;    // nothing: no branding applies
    int log_lines;
  };
  const std::string huge = "biaoti=Tovik big\n" + std::string(kBrandingFileMaxBytes, 'x');
  std::string largest = "biaoti=Tovik largest\n";
  largest.resize(kBrandingFileMaxBytes, 'x');
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt, std::nullopt, 0},
      {"home only", "biaoti=Home", std::nullopt, "Home", 0},
      {"windows only", std::nullopt, "biaoti=Windows", "Windows", 0},
      {"both: home wins", "biaoti=Home", "biaoti=Windows", "Home", 0},
      {"home without title hides windows'", "qq=1", "biaoti=Windows", std::nullopt, 0},
      {"largest allowed", largest, std::nullopt, "Tovik largest", 0},
      {"huge", huge, "biaoti=Windows", std::nullopt, 1},
      {"binary", std::string("biaoti=Tovik\0x", 14), std::nullopt, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path home = dir.path();
    const fs::path windows = dir / "windows";
    fs::create_directories(windows);
    if (c.home) Write(home / kBrandingFileName, *c.home);
    if (c.windows) Write(windows / kBrandingFileName, *c.windows);
    const int logged_before = BrandingLogLines();
    const std::optional<Branding> branding = ReadBrandingFile(home, windows);
    EXPECT_EQ(branding ? std::optional(branding->title) : std::nullopt, c.title);
    EXPECT_EQ(BrandingLogLines() - logged_before, c.log_lines);
  }
}

TEST(ReadBrandingFile, AnUnreadableFileChangesNothingAndIsLoggedOnce) {
  testing::TempDir dir;
  // A folder by the file's name cannot be read as a file, whoever runs this.
  fs::create_directories(dir / std::string(kBrandingFileName));
  Write(dir / "windows" / std::string(kBrandingFileName), "biaoti=Windows");
  EXPECT_FALSE(ReadBrandingFile(dir.path(), dir / "windows"));
  EXPECT_EQ(BrandingLogLines(), 1);
  EXPECT_TRUE(test::LogHas(std::string(kBrandingFileName)));
}

class SetOemTest : public ::testing::Test {
 protected:
  testing::TempDir home_;
  platform::ManualUiLoop loop_;
  session::SharedState state_;
  settings::SettingsStore settings_{home_.path()};
  platform::ScriptedDialogs dialogs_;
  platform::VirtualSleepClock clock_;
  platform::RecordingShellAction shell_;
  MainWindowModel window_{loop_, state_, dialogs_, settings_, clock_, shell_};

  static Branding Titled(std::string title) {
    Branding branding;
    branding.title = std::move(title);
    return branding;
  }
};

TEST_F(SetOemTest, WithoutAFileTheBuiltInTitleCarriesTheVersion) {
  const Branding built_in;
  EXPECT_EQ(window_.caption, "【Tovik网络行情】会员专用版 V2.78");
  EXPECT_EQ(window_.Label_biaoti.text, window_.caption);
  EXPECT_EQ(window_.Label_dianhuaqq.text, "电话:" + built_in.phone + "  QQ:" + built_in.qq);
  EXPECT_EQ(window_.panel_sta1_hint, "加入会员(或续费)请看：" + built_in.membership_page);
  EXPECT_EQ(window_.Panel_sta2_hint, window_.panel_sta1_hint);
  EXPECT_EQ(state_.edition_code, 1);
}

TEST_F(SetOemTest, TheBrandsInTheTitleSwitchFeatures) {
  struct Case {
    std::string title;
    bool version_shown;
    bool update_download;  // the mirror choice and the start label work
    bool info_editor;
    bool update_file_box;
    bool dzhf10_box_kept;
    int edition;
  };
  const Case cases[] = {
      {"Tovik行情", true, true, true, true, true, 1},
      {"Other行情", false, false, false, false, false, 1},
      {"tovik行情", false, false, false, false, false, 1},  // the brand's case counts
      {"Tovik Pelmar版", true, true, false, false, true, 101},
      {"Pelmar版", false, false, false, false, false, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    session::SharedState state;
    MainWindowModel window{loop_, state, dialogs_, settings_, clock_, shell_};
    window.CheckBox_dzhf10.visible = true;  // as start-up shows it in its edition
    window.SetOem(Titled(c.title));
    EXPECT_EQ(window.caption, c.version_shown ? c.title + " V2.78" : c.title);
    EXPECT_EQ(window.Label_biaoti.text, window.caption);
    EXPECT_EQ(window.popmnbiaoti, c.title);
    EXPECT_EQ(!window.Label5.grey && window.RadioGroup1.enabled, c.update_download);
    EXPECT_EQ(window.Nav(3).visible, c.info_editor);
    EXPECT_EQ(window.LabeledEdit_UpdateFile.visible, c.update_file_box);
    EXPECT_EQ(window.CheckBox_dzhf10.visible, c.dzhf10_box_kept);
    EXPECT_EQ(state.edition_code, c.edition);
  }
}

TEST_F(SetOemTest, ContactTextsAndTheMembershipHint) {
  Branding branding = Titled("Tovik");
  branding.site_name = "站";
  branding.email = "m@x.cn";
  branding.phone = "010-1";
  branding.qq = "42";
  branding.web_site = "http://x.cn";
  branding.membership_page = "http://x.c";  // ten characters: too short to show
  window_.SetOem(branding);
  EXPECT_EQ(window_.Label_wz.text, "站");
  EXPECT_EQ(window_.Label_em.text, "m@x.cn");
  EXPECT_EQ(window_.Label_wz2.text, "http://x.cn");
  EXPECT_EQ(window_.Label_dianhuaqq.text, "电话:010-1　QQ:42");
  EXPECT_EQ(window_.panel_sta1_hint, "电话:010-1　QQ:42");
  EXPECT_EQ(window_.Panel_sta2_hint, window_.panel_sta1_hint);

  branding.membership_page = "http://x.cn";  // eleven
  window_.SetOem(branding);
  EXPECT_EQ(window_.panel_sta1_hint, "加入请看：http://x.cn");
  EXPECT_EQ(window_.Panel_sta2_hint, window_.panel_sta1_hint);
}

TEST_F(SetOemTest, ExtraServerChoicesLongerThanSixCharactersAreAdded) {
  window_.ComboBox_IP.items = {"主站1(电信)"};
  Branding branding = Titled("Tovik");
  branding.outsit1 = "abcdef";          // six: not added
  branding.outsit2 = "行情服务器七个";  // seven characters, more bytes
  window_.SetOem(branding);
  EXPECT_EQ(window_.ComboBox_IP.items, (std::vector<std::string>{"主站1(电信)", "行情服务器七个"}));

  branding.outsit1 = "1.2.3.4";
  branding.outsit2 = "5.6.7.8";
  window_.ComboBox_IP.items.clear();
  window_.SetOem(branding);
  EXPECT_EQ(window_.ComboBox_IP.items, (std::vector<std::string>{"1.2.3.4", "5.6.7.8"}));
}

}  // namespace
}  // namespace tovik::shell
