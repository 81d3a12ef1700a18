#include "shell/main_window_model.h"

#include <gtest/gtest.h>

#include <array>
#include <tuple>

#include "platform/manual_ui_loop.h"
#include "platform/registry_store.h"
#include "settings/settings_catalogue.h"
#include "support/temp_dir.h"

namespace tovik::shell {
namespace {

// A Wednesday, day number 39946.
const platform::DateTime kNow = platform::EncodeDateTime(2009, 5, 13, 10, 30, 0, 0);

class MainWindowModelTest : public ::testing::Test {
 protected:
  testing::TempDir home_;
  platform::ManualUiLoop loop_;
  session::SharedState state_;
  settings::SettingsStore settings_{home_.path()};
  platform::ScriptedDialogs dialogs_;
  platform::VirtualSleepClock clock_;
  platform::RecordingShellAction shell_;
  MainWindowModel window_{loop_, state_, dialogs_, settings_, clock_, shell_, [] { return kNow; }};
};

TEST_F(MainWindowModelTest, StatusPanelsTwoAndThreeShowOneBlankFirst) {
  const std::pair<int, std::string> cases[] = {
      {0, "验证身份"}, {1, "☆"}, {2, "收到"}, {3, "CHG:5   "}, {4, "空闲"}, {2, ""}, {0, ""}};
  for (const auto& [panel, text] : cases) {
    window_.ShowStatus(text, panel);
    const bool blank_first = panel == 2 || panel == 3;
    EXPECT_EQ(window_.panels[static_cast<std::size_t>(panel)], blank_first ? " " + text : text);
  }
  window_.HoldStatusTexts();
  window_.ShowStatus("frozen", 0);
  EXPECT_EQ(window_.panels[0], "");
  window_.ReleaseStatusTexts();
  window_.ShowStatus("again", 0);
  EXPECT_EQ(window_.panels[0], "again");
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
  constexpr Case kCases[] = {{0, 0, ProxyKind::kNone},
                             {3, 3, ProxyKind::kSocks5},
                             {4, 1, ProxyKind::kNone},
                             {7, 1, ProxyKind::kNone},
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

// The update view draws the download's state: running, idle, and the
// caption alone once a transfer ended.
TEST_F(MainWindowModelTest, TheUpdateViewDrawsTheDownload) {
  struct Case {
    downloads::DownloadView view;
    std::string start_stop;
    std::string progress;
  } cases[] = {
      {{true, 12346, 20000, 12346}, "停止下载", "下载进度：12.35KB"},
      {{true, 0, 100, 0}, "停止下载", "下载进度：0.00KB"},
      {{false, std::nullopt, 20000, 0}, "开始下载", "下载进度："},
  };
  for (const Case& c : cases) {
    window_.ShowDownload(c.view);
    EXPECT_EQ(window_.Label5.text, c.start_stop);
    EXPECT_EQ(window_.Label4.text, c.progress);
    EXPECT_EQ(window_.ProgressBar1.max, c.view.bar_max);
    EXPECT_EQ(window_.ProgressBar1.position, c.view.bar_position);
  }
}

// Which views show and which navigation items are enabled after PanelShow.
TEST_F(MainWindowModelTest, PanelShowTable) {
  struct Case {
    int view;
    std::array<bool, 4> shown;    // views 1, 2, 4, 5
    std::array<bool, 4> enabled;  // items 1, 2, 4, 5
  };
  const Case cases[] = {
      {1, {true, false, false, false}, {false, true, true, true}},
      {2, {false, true, false, false}, {true, false, true, true}},
      {4, {false, false, true, false}, {true, true, false, true}},
      {5, {false, false, false, true}, {true, true, true, false}},
      {3, {false, false, false, false}, {true, true, true, true}},
      {0, {false, false, false, false}, {true, true, true, true}},
  };
  for (const Case& c : cases) {
    window_.PanelShow(2);  // a view that every case leaves or keeps
    window_.PanelShow(c.view);
    EXPECT_EQ(
        (std::array<bool, 4>{window_.Panel_1, window_.Panel_2, window_.RichEdit1, window_.Panel_5}),
        c.shown)
        << c.view;
    EXPECT_EQ((std::array<bool, 4>{window_.Nav(1).enabled, window_.Nav(2).enabled,
                                   window_.Nav(4).enabled, window_.Nav(5).enabled}),
              c.enabled)
        << c.view;
    EXPECT_TRUE(window_.Nav(3).enabled);
  }
}

TEST_F(MainWindowModelTest, SupplementItemWantsTheWindowAndClearsTheCodeBox) {
  window_.supplement.Lb_DM.text = "SH6001";
  window_.Label_2Click();
  EXPECT_TRUE(window_.Panel_2);
  EXPECT_TRUE(state_.window_wanted);
  EXPECT_EQ(window_.supplement.Lb_DM.text, "");
}

TEST_F(MainWindowModelTest, SettingsLockUnlocksBlinksAndLocksStoringTheServer) {
  window_.ComboBox_IP.items = {"a", "b", "c"};
  window_.ComboBox_IP.index = 2;
  ASSERT_FALSE(window_.SettingsUnlocked());
  ASSERT_FALSE(window_.CheckBox_Ver2.enabled);

  window_.LabelSetClick();
  EXPECT_TRUE(state_.window_wanted);
  EXPECT_TRUE(window_.SettingsUnlocked());
  EXPECT_TRUE(window_.CheckBox_Ver2.enabled && window_.CheckBox_dzhf10.enabled &&
              window_.CheckBox_AddZentaqInfo.enabled);
  EXPECT_TRUE(window_.Label_Net.visible);
  EXPECT_EQ(window_.LabelSet.text, "保存设置");
  // Shown 600 ms, blank 200 ms, shown again.
  const std::pair<std::uint64_t, std::string> blink[] = {
      {499, "保存设置"}, {1, ""}, {199, ""}, {1, "保存设置"}, {599, "保存设置"}, {1, ""}};
  for (const auto& [ms, text] : blink) {
    loop_.AdvanceBy(ms);
    EXPECT_EQ(window_.LabelSet.text, text) << loop_.UptimeMs();
  }

  // Locking without a change still stores the chosen server.
  EXPECT_EQ(settings_.ReadSettingInteger(settings::kSvr), 0);
  window_.LabelSetClick();
  EXPECT_EQ(settings_.ReadSettingInteger(settings::kSvr), 2);
  EXPECT_FALSE(window_.SettingsUnlocked());
  EXPECT_FALSE(window_.Label_Net.visible);
  EXPECT_EQ(window_.LabelSet.text, "设 置");
  EXPECT_FALSE(window_.TimerSet->Enabled());
}

TEST_F(MainWindowModelTest, GreyLockLabelAndConnectOnLockedPanelChangeNothing) {
  settings_.WriteSettingInteger(settings::kSvr, 4);
  window_.LockSettingsPanel();  // the connect action on a locked panel
  EXPECT_FALSE(window_.SettingsUnlocked());
  EXPECT_EQ(settings_.ReadSettingInteger(settings::kSvr), 4);
  window_.LabelSet.grey = true;
  window_.LabelSetClick();
  EXPECT_FALSE(window_.SettingsUnlocked());
  window_.LabelSet.grey = false;
  window_.LabelSetClick();
  window_.LockSettingsPanel();  // the connect action locks an open panel
  EXPECT_FALSE(window_.SettingsUnlocked());
  EXPECT_EQ(settings_.ReadSettingInteger(settings::kSvr), -1);  // nothing chosen
}

TEST_F(MainWindowModelTest, HideLabelsAndCloseRequest) {
  window_.ShowMainWindow();
  window_.LabelHide.grey = true;
  window_.LabelHideClick();
  EXPECT_TRUE(window_.window_visible);  // a grey hide label does nothing
  window_.LabelHide.grey = false;
  window_.LabelHideClick();
  EXPECT_FALSE(window_.window_visible);
  for (auto hide : {&MainWindowModel::Label_Hide2Click, &MainWindowModel::Label9Click,
                    &MainWindowModel::popmnhideClick}) {
    window_.ShowMainWindow();
    (window_.*hide)();
    EXPECT_FALSE(window_.window_visible);
  }

  window_.Label_4Click();
  window_.CloseQuery();
  EXPECT_TRUE(window_.Panel_1);  // the notices give way to the connection view
  EXPECT_FALSE(state_.window_wanted);
  window_.Label_5Click();
  window_.CloseQuery();
  EXPECT_TRUE(window_.Panel_5);
}

TEST_F(MainWindowModelTest, TrayLeftClickBringsTheWindowUpAfterThreeHundredMs) {
  const int raised = window_.raise_count;
  window_.TrayLeftClick();
  loop_.AdvanceBy(299);
  EXPECT_FALSE(window_.window_visible);
  loop_.AdvanceBy(1);
  EXPECT_TRUE(window_.window_visible);
  EXPECT_TRUE(state_.window_wanted);
  EXPECT_EQ(window_.raise_count, raised + 1);
  EXPECT_FALSE(window_.Timer_show->Enabled());  // one shot
  // The menu's items bring it up at once.
  window_.HideWindow();
  window_.popmnShowClick();
  EXPECT_TRUE(window_.window_visible);
}

TEST_F(MainWindowModelTest, WarrantVolumeMenuItemTogglesAndStores) {
  ASSERT_TRUE(window_.pmn_YM58VOL10000);
  window_.pmn_YM58VOL10000Click();
  EXPECT_FALSE(window_.pmn_YM58VOL10000);
  EXPECT_FALSE(settings_.ReadSettingBool(settings::kYM58Vol10000));
  window_.pmn_YM58VOL10000Click();
  EXPECT_TRUE(settings_.ReadSettingBool(settings::kYM58Vol10000));
}

TEST_F(MainWindowModelTest, SiteAndMailLinks) {
  struct Case {
    std::string site;
    std::string email;
    std::vector<std::string> opened;
    std::size_t beeps;
  };
  const Case cases[] = {
      {"http://127.0.0.1/", "help@127.0.0.1", {"http://127.0.0.1/", "mailto:help@127.0.0.1"}, 2},
      {"www.example.test", "help@localhost", {"http://www.example.test"}, 1},
      {"localhost", "help.desk", {}, 1},
      {"http://127.0.0.1/a b", "a b@c.d", {}, 2},
  };
  for (const Case& c : cases) {
    platform::RecordingShellAction shell;
    platform::ScriptedDialogs dialogs;
    MainWindowModel window{loop_, state_, dialogs, settings_, clock_, shell};
    window.branding.web_site = c.site;
    window.branding.email = c.email;
    window.Label_wzMouseMove();
    window.Label_emMouseMove();
    window.Label_wzClick();
    window.Label_emClick();
    EXPECT_EQ(shell.OpenedUrls(), c.opened) << c.site;
    EXPECT_EQ(dialogs.beeps().size(), c.beeps) << c.site;
    if (!dialogs.beeps().empty()) {
      EXPECT_EQ(dialogs.beeps()[0], std::make_pair(6800, 50));
    }
    EXPECT_FALSE(window.Label_wz_hot || window.Label_em_hot);  // both back to normal
  }
}

TEST_F(MainWindowModelTest, HoverResetsByPanel) {
  window_.Label_wzMouseMove();
  window_.Label_wz2MouseMove();
  window_.GroupBox_ContactMouseMove();
  EXPECT_TRUE(window_.Label_wz_hot);
  EXPECT_FALSE(window_.Label_wz2_hot);
  window_.Label_emMouseMove();
  window_.Panel_1MouseMove();
  EXPECT_FALSE(window_.Label_wz_hot || window_.Label_em_hot);
}

TEST_F(MainWindowModelTest, StatusFieldsZeroToTwoOpenTheMembershipPage) {
  window_.branding.membership_page = "http://127.0.0.1/jrhy.php";
  for (int field = 0; field < 5; ++field) window_.StatusFieldClick(field);
  EXPECT_EQ(shell_.OpenedUrls(), std::vector<std::string>(3, "http://127.0.0.1/jrhy.php"));
  const std::vector<std::pair<int, int>> three_beeps(3, {5000, 30});
  EXPECT_EQ(dialogs_.beeps(), three_beeps);
  window_.branding.membership_page = "/jrhy";
  window_.StatusFieldClick(0);
  EXPECT_EQ(shell_.OpenedUrls().size(), 3u);
  EXPECT_EQ(window_.StatusFieldHint(1), window_.panel_sta1_hint);
  window_.SetClientListHint("tovik-tap");
  EXPECT_EQ(window_.StatusFieldHint(3), "tovik-tap");
}

TEST_F(MainWindowModelTest, NetworkPanelOpensStopsReconnectionAndKeepsControlsInStep) {
  window_.Timer_AutoReCnt->SetEnabled(true);
  window_.Label_NetClick();
  EXPECT_FALSE(window_.Timer_AutoReCnt->Enabled());
  EXPECT_TRUE(window_.Timer_NetSet->Enabled());
  EXPECT_TRUE(window_.Panel_Net);
  EXPECT_FALSE(window_.Panel_Set || window_.Panel_Speed);

  struct Case {
    int kind;
    bool login_checked;
    bool address_enabled;
    bool login_enabled;
  };
  const Case cases[] = {{0, false, false, false},
                        {0, true, false, false},
                        {3, false, true, false},
                        {3, true, true, true},
                        {1, true, true, true}};
  for (const Case& c : cases) {
    window_.ComboBox_NetChange(c.kind);
    window_.CheckBox_ChkPswClick(c.login_checked);
    window_.Timer_NetSetTimer();
    EXPECT_EQ(window_.CheckBox_ChkPsw.enabled, c.address_enabled) << c.kind;
    EXPECT_EQ(window_.LbEdit_IP.enabled, c.address_enabled) << c.kind;
    EXPECT_EQ(window_.LbEdit_Port.enabled, c.address_enabled) << c.kind;
    EXPECT_EQ(window_.LbEdit_UserID.enabled, c.login_enabled) << c.kind;
    EXPECT_EQ(window_.LbEdit_UserPsw.enabled, c.login_enabled) << c.kind;
  }

  // "返 回" blinks on the timer itself: blank 200 ms, shown 600 ms.
  window_.Label_return.text = "返 回";
  window_.Timer_NetSet->SetInterval(100);
  loop_.AdvanceBy(100);
  EXPECT_EQ(window_.Label_return.text, "");
  EXPECT_EQ(window_.Timer_NetSet->Interval(), 200u);
  loop_.AdvanceBy(200);
  EXPECT_EQ(window_.Label_return.text, "返 回");
  EXPECT_EQ(window_.Timer_NetSet->Interval(), 600u);
  window_.Label_returnClick();
  EXPECT_TRUE(window_.Timer_NetSet->Enabled());  // it keeps running
}

TEST_F(MainWindowModelTest, PortBoxKeys) {
  const std::pair<char32_t, bool> keys[] = {{U'0', true},   {U'9', true},   {U'\b', true},
                                            {U'a', false},  {U'-', false},  {U' ', false},
                                            {U'\r', false}, {U'一', false}, {U'０', false}};
  for (const auto& [key, taken] : keys) {
    EXPECT_EQ(MainWindowModel::LbEdit_PortKeyPress(key), taken) << static_cast<int>(key);
  }
}

TEST_F(MainWindowModelTest, FinancialOptionSetsYesterdayEveryClick) {
  for (bool checked : {false, true, true}) {
    window_.CheckBox_AutoFinClick(checked);
    EXPECT_EQ(settings_.ReadSettingBool(settings::kAutoFin), checked);
    EXPECT_EQ(settings_.ReadSettingDay(settings::kFinDate, kNow), platform::DayNumber(kNow) - 1);
  }
}

TEST_F(MainWindowModelTest, ThreeLevelOptionAsksOnlyWhenCheckedWithItsHint) {
  // Before start-up gives the hint, a checked value loads without a question.
  window_.CheckBox_Ver2Click(true);
  EXPECT_TRUE(dialogs_.shown().empty());
  window_.ShowOptionHints();
  dialogs_.Answer(platform::MessageAnswer::kNo);
  window_.CheckBox_Ver2Click(true);
  ASSERT_EQ(dialogs_.shown().size(), 1u);
  EXPECT_EQ(dialogs_.shown()[0].caption, window_.branding.title);
  EXPECT_EQ(dialogs_.shown()[0].buttons, platform::MessageButtons::kYesNo);
  EXPECT_FALSE(window_.CheckBox_Ver2.checked);  // No unchecks it, and that is stored
  EXPECT_FALSE(settings_.ReadSettingBool(settings::kVer2));
  window_.CheckBox_Ver2Click(true);  // Yes keeps it
  EXPECT_TRUE(settings_.ReadSettingBool(settings::kVer2));
  window_.CheckBox_Ver2Click(false);
  EXPECT_EQ(dialogs_.shown().size(), 2u);
}

TEST_F(MainWindowModelTest, OptionClicksAreStored) {
  using Click = void (MainWindowModel::*)(bool);
  const std::pair<Click, const settings::BoolSetting*> options[] = {
      {&MainWindowModel::CheckBox_AutoFsxClick, &settings::kAutoFsx},
      {&MainWindowModel::CheckBox_AutoFBClick, &settings::kAutoFB},
      {&MainWindowModel::CheckBox_AutopwrClick, &settings::kAutoPwr},
      {&MainWindowModel::CheckBox_AutoF10Click, &settings::kAutoF10},
      {&MainWindowModel::CheckBox_dzhf10Click, &settings::kDzhF10},
      {&MainWindowModel::CheckBox_DM1A0001Click, &settings::kDM1A0001}};
  for (const auto& [click, setting] : options) {
    for (bool checked : {true, false}) {
      (window_.*click)(checked);
      EXPECT_EQ(settings_.ReadSettingBool(*setting), checked) << setting->name;
    }
  }
  window_.CheckBox_DM1A0001Click(true);
  EXPECT_TRUE(window_.ReadControls().dm1a0001);
}

// Typed and stored texts are cut to what their boxes hold, never inside a
// character, so nothing longer reaches a request.
TEST_F(MainWindowModelTest, BoxesHoldTheirLengthAtMost) {
  window_.LabeledEdit_IDChange(" 1234567890123456 ");
  EXPECT_EQ(window_.LabeledEdit_ID.text, "123456789012");
  window_.LabeledEdit_PswdChange("密码密码密码密码密码密码");
  EXPECT_EQ(window_.LabeledEdit_Pswd.text, "密码密码密码密码密码");
  window_.LbEdit_IPChange(std::string(300, 'h'));
  EXPECT_EQ(window_.LbEdit_IP.text.size(), kProxyTextLimit);
  window_.LbEdit_UserPswChange(std::string(1000, 'p'));
  EXPECT_EQ(window_.Label_returnClick().password.size(), 0u);  // no login asked
  window_.CheckBox_ChkPswClick(true);
  EXPECT_EQ(window_.Label_returnClick().password.size(), kProxyTextLimit);
  window_.LbEdit_PortChange("1080801");
  EXPECT_EQ(window_.LbEdit_Port.text, "10808");
}

// A member's number is longer than six characters, not bytes: a Chinese
// number of three characters (nine bytes) is no member's.
TEST_F(MainWindowModelTest, AMembersNumberIsCountedInCharacters) {
  window_.startup_done = true;
  for (auto* box :
       {&window_.CheckBox_AutoFsx, &window_.CheckBox_Autopwr, &window_.CheckBox_AutoF10}) {
    box->checked = false;
  }
  window_.LabeledEdit_IDChange("张三丰");
  EXPECT_FALSE(window_.CheckBox_AutoFsx.checked || window_.CheckBox_Autopwr.checked ||
               window_.CheckBox_AutoF10.checked);
  window_.LabeledEdit_IDChange("1234567");
  EXPECT_TRUE(window_.CheckBox_AutoFsx.checked && window_.CheckBox_Autopwr.checked &&
              window_.CheckBox_AutoF10.checked);
}

// A loaded value that changes a box runs the box's handler, as a click
// would: AutoFin off sets FinDate back a day, SavePswd off forgets the
// stored password.
TEST_F(MainWindowModelTest, LoadedValuesRunTheirHandlersEffects) {
  settings_.WriteSettingBool(settings::kAutoFin, false);
  settings_.WriteSettingBool(settings::kSavePswd, false);
  settings_.WriteSettingString(settings::kPswd, "secret");
  settings_.WriteSettingDay(settings::kFinDate, platform::DayNumber(kNow));
  window_.LoadAccountAndOptions();
  EXPECT_FALSE(window_.CheckBox_AutoFin.checked);
  EXPECT_EQ(settings_.ReadSettingDay(settings::kFinDate, kNow), platform::DayNumber(kNow) - 1);
  EXPECT_FALSE(window_.CheckBox_SavePsw.checked);
  EXPECT_EQ(settings_.ReadSettingString(settings::kPswd), "");
  EXPECT_EQ(window_.LabeledEdit_Pswd.text, "secret");  // this run still logs in with it
}

TEST(CutToCharacters, NeverSplitsACharacter) {
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"abc", 2, "ab"},    {"abc", 3, "abc"},   {"abc", 9, "abc"}, {"", 3, ""},
      {"密码ab", 1, "密"}, {"a密码", 2, "a密"}, {"密码", 0, ""}};
  for (const auto& [text, limit, cut] : cases) EXPECT_EQ(CutToCharacters(text, limit), cut) << text;
}

}  // namespace
}  // namespace tovik::shell
