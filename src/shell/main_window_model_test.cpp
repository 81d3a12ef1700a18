#include "shell/main_window_model.h"

#include <gtest/gtest.h>

#include "platform/manual_ui_loop.h"
#include "platform/registry_store.h"
#include "settings/settings_catalogue.h"
#include "support/temp_dir.h"

namespace tovik::shell {
namespace {

class MainWindowModelTest : public ::testing::Test {
 protected:
  testing::TempDir home_;
  platform::ManualUiLoop loop_;
  session::SharedState state_;
  settings::SettingsStore settings_{home_.path()};
  platform::ScriptedDialogs dialogs_;
  platform::VirtualSleepClock clock_;
  platform::RecordingShellAction shell_;
  MainWindowModel window_{loop_, state_, dialogs_, settings_, clock_, shell_};
};

TEST_F(MainWindowModelTest, StatusPanelsTwoAndThreeShowOneBlankFirst) {
  const std::pair<int, std::string> cases[] = {
      {0, "验证身份"}, {1, "☆"}, {2, "收到"}, {3, "CHG:5   "}, {4, "空闲"}, {2, ""}, {0, ""}};
  for (const auto& [panel, text] : cases) {
    window_.ShowStatus(text, panel);
    const bool blank_first = panel == 2 || panel == 3;
    EXPECT_EQ(window_.panels[static_cast<std::size_t>(panel)], blank_first ? " " + text : text);
  }
  state_.suppress_status_text = true;
  window_.ShowStatus("frozen", 0);
  EXPECT_EQ(window_.panels[0], "");
}

TEST_F(MainWindowModelTest, ProxyValuesAreStoredAtOnceAndAppliedTrimmed) {
  window_.ComboBox_NetChange(3);
  window_.CheckBox_ChkPswClick(true);
  window_.LbEdit_IPChange(" 127.0.0.9 ");
  window_.LbEdit_PortChange("1080");
  window_.LbEdit_UserIDChange(" alice ");
  window_.LbEdit_UserPswChange(" s3cret ");
  EXPECT_EQ(settings_.ReadSettingInteger(settings::kProxyIndex), 3);
  EXPECT_EQ(settings_.ReadSettingInteger(settings::kProxyPort), 1080);
  EXPECT_TRUE(settings_.ReadSettingBool(settings::kProxyChkPsw));
  EXPECT_EQ(settings_.ReadSettingString(settings::kProxyUserPsw), " s3cret ");
  const auto raw = platform::RegistryStore(platform::RegistryStore::FileIn(home_.path()))
                       .ReadString(settings::kLocalMachine, settings::kSettingsKey, "ProxyUserPsw");
  EXPECT_EQ(raw->find("s3cret"), std::string::npos);  // stored protected

  window_.Panel_Net = true;
  const session::ProxySettings proxy = window_.Label_returnClick();
  EXPECT_FALSE(window_.Panel_Net);
  EXPECT_TRUE(window_.Panel_Set);
  EXPECT_EQ(proxy.kind, session::ProxyKind::kSocks5);
  EXPECT_EQ(proxy.host, "127.0.0.9");
  EXPECT_EQ(proxy.port, 1080);
  EXPECT_TRUE(proxy.needs_login);
  EXPECT_EQ(proxy.user, "alice");
  EXPECT_EQ(proxy.password, "s3cret");

  // Without authentication the name and password are not passed on.
  window_.CheckBox_ChkPswClick(false);
  const session::ProxySettings plain = window_.Label_returnClick();
  EXPECT_FALSE(plain.needs_login);
  EXPECT_EQ(plain.user, "");
  EXPECT_EQ(plain.password, "");
}

TEST_F(MainWindowModelTest, PortBoxTable) {
  const std::pair<std::string, std::uint16_t> cases[] = {
      {"", 0}, {" 1080 ", 1080}, {"65535", 65535}, {"65536", 0}, {"10a", 0}, {"0", 0}};
  for (const auto& [text, port] : cases) {
    window_.LbEdit_PortChange(text);
    EXPECT_EQ(window_.Label_returnClick().port, port) << text;
  }
}

TEST_F(MainWindowModelTest, StoredProxySettingsLoad) {
  settings_.WriteSettingInteger(settings::kProxyIndex, 1);
  settings_.WriteSettingString(settings::kProxyIP, "127.0.0.2");
  settings_.WriteSettingInteger(settings::kProxyPort, 1081);
  settings_.WriteSettingString(settings::kProxyUserID, "bob");
  window_.LoadProxySettings();
  const session::ProxySettings proxy = window_.Label_returnClick();
  EXPECT_EQ(proxy.kind, session::ProxyKind::kSocks4);
  EXPECT_EQ(proxy.host, "127.0.0.2");
  EXPECT_EQ(proxy.port, 1081);
  EXPECT_FALSE(proxy.needs_login);
}

// A hand-edited registry may hold any number: outside its choices a value
// is its default, never the nearest choice (a ProxyIndex of 7 is no proxy).
TEST_F(MainWindowModelTest, StoredChoicesOutsideTheirRangesReadAsDefaults) {
  using session::ProxyKind;
  struct Case {
    std::int32_t stored;
    int port_choice;
    ProxyKind proxy;
  };
  constexpr Case kCases[] = {{0, 0, ProxyKind::kNone},  {3, 3, ProxyKind::kSocks5},
                             {4, 1, ProxyKind::kNone},  {7, 1, ProxyKind::kNone},
                             {-1, 1, ProxyKind::kNone}};
  for (const Case& c : kCases) {
    settings_.WriteSettingInteger(settings::kPortSL, c.stored);
    settings_.WriteSettingInteger(settings::kProxyIndex, c.stored);
    window_.LoadAccountAndOptions();
    EXPECT_EQ(window_.RadioGroup_PortSL.index, c.port_choice) << c.stored;
    EXPECT_EQ(window_.Label_returnClick().kind, c.proxy) << c.stored;
  }
}

TEST_F(MainWindowModelTest, ConnectLabelsCarryTheirCaptions) {
  EXPECT_EQ(window_.LabelCnt.text, "连 接");
  EXPECT_EQ(window_.LabelDCnt.text, "断 开");
}

}  // namespace
}  // namespace tovik::shell
