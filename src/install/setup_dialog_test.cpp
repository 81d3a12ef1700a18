#include "install/setup_dialog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/manual_ui_loop.h"
#include "platform/peer_files.h"
#include "settings/settings_catalogue.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tovik::install {
namespace {

// The program's setup mode, as the program keeps it for the installer.
struct ProgramMode {
  bool setup_mode = false;
};
std::function<bool()> InSetupMode(ProgramMode& mode) {
  return [&mode] { return mode.setup_mode; };
}
std::function<void()> EndSetupMode(ProgramMode& mode) {
  return [&mode] { mode.setup_mode = false; };
}

std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SetupDialogTest : public ::testing::Test {
 protected:
  SetupDialogTest() {
    std::filesystem::create_directories(bin_ / "dummy");
    std::ofstream(bin_ / "Stock.dll") << "ENGINE";
    std::ofstream(bin_ / "Zentaq2006News.exe") << "NEWS";
    std::filesystem::create_directories(home_ / "zentaq");
    std::ofstream(home_ / "zentaq/Stockdrv.dll") << "ORIGINAL";
    std::filesystem::create_directories(home_ / "fox/System");
    std::ofstream(home_ / "fox/System/FTSTKDRV.dll") << "FOXDRV";
    state_.setup_mode = true;
  }
  void Zentaq() {
    settings_.WriteSettingString(settings::kZentaqInstPath, (home_ / "zentaq").string());
  }
  std::filesystem::path ZentaqBackup() const {
    return state_dir_ / "backups" / "Zentaq" / "Stockdrv.dll";
  }
  void Fox(const std::string& version) {
    settings_.WriteSettingString(settings::kFoxAppPath, (home_ / "fox").string());
    settings_.WriteSettingString(settings::kFoxVersion, version);
  }
  // Start-up in setup mode: the dialog made, Timer_Setup at 800 ms, the
  // offer at 2 s.
  void Start() {
    dialog_.Create();
    loop_.AdvanceBy(800);
    dialog_.Timer_SetupTimer();
  }

  testing::TempDir home_;
  testing::TempDir bin_;
  testing::TempDir state_dir_;
  testing::TempDir desktop_;
  platform::ManualUiLoop loop_;
  ProgramMode state_;
  settings::SettingsStore settings_{state_dir_.path()};
  platform::ScriptedDialogs dialogs_;
  std::vector<std::string> killed_;
  int fox_pointed_ = 0;
  int closes_ = 0;
  SetupDialog dialog_{SetupDeps{loop_, InSetupMode(state_), EndSetupMode(state_), settings_,
                                dialogs_, home_.path(), bin_.path(), state_dir_.path(),
                                desktop_.path(),
                                [this](std::string_view name) { killed_.emplace_back(name); },
                                [this] { ++fox_pointed_; }, [this] { ++closes_; }}};
};

TEST_F(SetupDialogTest, OnlyANewFoxtraderClosesWithoutTheDialog) {
  Fox("5.0");
  Start();
  EXPECT_FALSE(dialog_.visible);
  EXPECT_EQ(closes_, 1);
  EXPECT_FALSE(state_.setup_mode);
  EXPECT_FALSE(dialog_.GroupBox2);
}

TEST_F(SetupDialogTest, TheOfferReplacesBothAndClosesWhenAllSucceeded) {
  Zentaq();
  Fox("4.5");
  Start();
  ASSERT_TRUE(dialog_.visible);
  loop_.AdvanceBy(1200 + 500);  // the offer, 2 s after the start, and Foxtrader's after it
  EXPECT_EQ(killed_, (std::vector<std::string>{"hypzentaq.exe", "QuorvexN.exe"}));
  EXPECT_EQ(Read(home_ / "zentaq/Stockdrv.dll"), "ENGINE");
  EXPECT_EQ(Read(ZentaqBackup()), "ORIGINAL");  // the backup
  EXPECT_EQ(Read(home_ / "zentaq/Zentaq2006News.exe"), "NEWS");
  EXPECT_EQ(Read(home_ / "fox/System/FTSTKDRV.dll"), "ENGINE");
  EXPECT_EQ(Read(home_ / "fox/System/FTSTKDRV.dll.bak"), "FOXDRV");
  const std::string shortcut = Read(desktop_ / "Zentaq2006版.desktop");
  EXPECT_NE(shortcut.find("Exec=\"" + (home_ / "zentaq/QuorvexN.exe").string() + "\""),
            std::string::npos);
  EXPECT_NE(shortcut.find("Path=" + (home_ / "zentaq").string()), std::string::npos);
  EXPECT_EQ(fox_pointed_, 1);
  EXPECT_EQ(dialog_.successes, 2);
  EXPECT_FALSE(dialog_.visible);
  EXPECT_EQ(closes_, 1);
  EXPECT_FALSE(state_.setup_mode);
  // Two questions, two success messages.
  ASSERT_EQ(dialogs_.shown().size(), 4u);
  EXPECT_EQ(dialogs_.shown()[1].icon, platform::MessageIcon::kInformation);
}

TEST_F(SetupDialogTest, NoCopiesNothingAndTheDialogStays) {
  Zentaq();
  dialogs_.Answer(platform::MessageAnswer::kNo);
  Start();
  loop_.AdvanceBy(1200 + 500);
  EXPECT_EQ(Read(home_ / "zentaq/Stockdrv.dll"), "ORIGINAL");
  EXPECT_TRUE(dialog_.visible);
  EXPECT_TRUE(dialog_.Button1);
  EXPECT_EQ(closes_, 0);
}

TEST_F(SetupDialogTest, ASecondReplacementKeepsTheFirstBackup) {
  Zentaq();
  Fox("4.5");
  dialog_.Create();
  ASSERT_TRUE(dialog_.Button1Click());
  std::ofstream(bin_ / "Stock.dll") << "ENGINE2";
  ASSERT_TRUE(dialog_.Button1Click());
  ASSERT_TRUE(dialog_.Button2Click());
  ASSERT_TRUE(dialog_.Button2Click());
  EXPECT_EQ(Read(home_ / "zentaq/Stockdrv.dll"), "ENGINE2");
  EXPECT_EQ(Read(ZentaqBackup()), "ORIGINAL");
  EXPECT_EQ(Read(home_ / "fox/System/FTSTKDRV.dll.bak"), "FOXDRV");
}

// The Zentaq backup lies where no push reaches: a file a server planted in
// the home under its name neither stops the backup nor is taken for it.
TEST_F(SetupDialogTest, APlantedBackupInTheHomeChangesNothing) {
  Zentaq();
  std::ofstream(home_ / "Stockdrv.dll") << "PLANTED";
  dialog_.Create();
  ASSERT_TRUE(dialog_.Button1Click());
  EXPECT_EQ(Read(ZentaqBackup()), "ORIGINAL");
  EXPECT_EQ(Read(home_ / "Stockdrv.dll"), "PLANTED");
}

// A driver that is a link out of the package is never read into a backup.
TEST_F(SetupDialogTest, ADriverLinkedOutOfThePackageIsNotBackedUp) {
  Zentaq();
  Fox("4.5");
  std::ofstream(home_ / "secret.txt") << "SECRET";
  std::filesystem::remove(home_ / "fox/System/FTSTKDRV.dll");
  std::filesystem::create_symlink(home_ / "secret.txt", home_ / "fox/System/FTSTKDRV.dll");
  std::filesystem::remove(home_ / "zentaq/Stockdrv.dll");
  std::filesystem::create_symlink(home_ / "secret.txt", home_ / "zentaq/Stockdrv.dll");
  dialog_.Create();
  dialog_.Button1Click();
  dialog_.Button2Click();
  EXPECT_FALSE(std::filesystem::exists(ZentaqBackup()));
  EXPECT_FALSE(std::filesystem::exists(home_ / "fox/System/FTSTKDRV.dll.bak"));
  EXPECT_TRUE(test::LogHas("a symbolic link in its place"));
}

TEST_F(SetupDialogTest, ADriverThatCannotBeReplacedFailsAndTheDialogStays) {
  Zentaq();
  std::filesystem::remove(home_ / "zentaq/Stockdrv.dll");
  std::filesystem::create_directories(home_ /
                                      "zentaq/Stockdrv.dll/in-use");  // no file can go there
  Start();
  loop_.AdvanceBy(1200 + 500);
  ASSERT_EQ(dialogs_.shown().size(), 2u);
  EXPECT_EQ(dialogs_.shown()[1].text, "　替换【Zentaq2006版(网络版)】行情引擎失败!　　　");
  EXPECT_EQ(dialogs_.shown()[1].icon, platform::MessageIcon::kWarning);
  EXPECT_TRUE(dialog_.visible);
  EXPECT_EQ(closes_, 0);
  EXPECT_FALSE(std::filesystem::exists(desktop_ / "Zentaq2006版.desktop"));
}

// An installed program finds the engine in its data folder
// (<prefix>/share/tovik); with none anywhere it says so once, naming the
// places it looked, before the offers.
TEST_F(SetupDialogTest, TheEngineComesFromTheDataFolderOrItsAbsenceIsSaidOnce) {
  testing::TempDir prefix;
  std::filesystem::create_directories(prefix / "bin");
  std::filesystem::create_directories(prefix / "share/tovik");
  Zentaq();
  Fox("4.5");
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "installed" : "missing");
    if (installed) std::ofstream(prefix / "share/tovik/Stock.dll") << "SHARED";
    platform::ScriptedDialogs dialogs;
    SetupDialog dialog{SetupDeps{loop_, InSetupMode(state_), EndSetupMode(state_), settings_,
                                 dialogs, home_.path(), prefix / "bin", state_dir_.path(),
                                 desktop_.path(), [](std::string_view) {}, [] {}, [] {}}};
    state_.setup_mode = true;
    dialog.Create();
    loop_.AdvanceBy(800);
    dialog.Timer_SetupTimer();
    loop_.AdvanceBy(1200 + 500);
    int said = 0;
    for (const auto& shown : dialogs.shown()) {
      if (shown.text.find("没有要安装的行情引擎文件Stock.dll") != std::string::npos) ++said;
    }
    EXPECT_EQ(said, installed ? 0 : 1);
    if (installed) {
      EXPECT_EQ(Read(home_ / "zentaq/Stockdrv.dll"), "SHARED");
      EXPECT_EQ(Read(home_ / "fox/System/FTSTKDRV.dll"), "SHARED");
      std::filesystem::remove(prefix / "share/tovik/Stock.dll");
    }
  }
}

// tovik setup --headless: every question takes Yes and nobody can close a
// dialog that stays, so setup ends after its offers whatever they gave.
TEST_F(SetupDialogTest, WithNobodyThereSetupEndsAfterItsOffersWhateverTheyGave) {
  struct Case {
    const char* name;
    bool engine_there;
    const char* fox_version;
  };
  const Case kCases[] = {{"replacement failed", false, "4.5"},
                         {"replaced", true, "4.5"},
                         {"version no number", true, "v4"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir state_dir;
    settings::SettingsStore settings{state_dir.path()};
    ProgramMode state;
    state.setup_mode = true;
    platform::ScriptedDialogs nobody;
    nobody.SetAsksAPerson(false);
    int closes = 0;
    if (c.engine_there) {
      std::ofstream(bin_ / "Stock.dll") << "ENGINE";
    } else {
      std::filesystem::remove(bin_ / "Stock.dll");
    }
    settings.WriteSettingString(settings::kFoxAppPath, (home_ / "fox").string());
    settings.WriteSettingString(settings::kFoxVersion, c.fox_version);
    SetupDialog dialog{SetupDeps{loop_, InSetupMode(state), EndSetupMode(state), settings, nobody,
                                 home_.path(), bin_.path(), state_dir.path(), desktop_.path(),
                                 [](std::string_view) {}, [] {}, [&closes] { ++closes; }}};
    dialog.Create();
    loop_.AdvanceBy(800);
    dialog.Timer_SetupTimer();
    loop_.AdvanceBy(5000);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(state.setup_mode);
    EXPECT_FALSE(dialog.visible);
  }
}

TEST_F(SetupDialogTest, AVersionThatIsNoNumberStopsTheSetupEarly) {
  Zentaq();
  Fox("v4");
  EXPECT_FALSE(dialog_.Create());
  loop_.AdvanceBy(800);
  dialog_.Timer_SetupTimer();
  loop_.AdvanceBy(5000);
  EXPECT_FALSE(dialog_.visible);
  EXPECT_TRUE(state_.setup_mode);  // the program stays until the user leaves
  EXPECT_EQ(closes_, 0);
  EXPECT_TRUE(dialogs_.shown().empty());
}

TEST_F(SetupDialogTest, BrowsingSetsTheFolderAndTheButton) {
  dialog_.Create();
  EXPECT_FALSE(dialog_.Button1);
  dialogs_.ChooseFolder((home_ / "zentaq").string());
  dialog_.BitBtn2Click();
  EXPECT_EQ(dialog_.LbEdit_Zentaq2006.text, (home_ / "zentaq").string());
  EXPECT_TRUE(dialog_.Button1);
  EXPECT_EQ(dialogs_.folder_requests().at(0).first, "选择【Zentaq2006版】安装目录");
}

TEST(ShortcutFolder, DesktopFromUserDirsMenuFromDataHome) {
  testing::TempDir home;
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  std::filesystem::create_directories(home / ".config");
  std::ofstream(home / ".config/user-dirs.dirs") << "# comment\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n";
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(ShortcutFolder(ShortcutPlace::kDesktop), home / "桌面");
  EXPECT_EQ(ShortcutFolder(ShortcutPlace::kPrograms, "Zentaq"),
            home / ".local/share/applications/Zentaq");
  EXPECT_TRUE(std::filesystem::is_directory(home / ".local/share/applications/Zentaq"));
  std::filesystem::remove(home / ".config/user-dirs.dirs");
  EXPECT_EQ(ShortcutFolder(ShortcutPlace::kStartMenu), home / ".local/share/applications");
  EXPECT_EQ(UserDesktopFolder(), home / "Desktop");
  ::setenv("HOME", saved_home.c_str(), 1);
}

// The escaping backslash of $ and " is itself a backslash of the string:
// written as two.
TEST(DesktopEntry, QuotesTheTarget) {
  EXPECT_EQ(DesktopEntry("名", "/opt/a b/$x\"y.exe"),
            "[Desktop Entry]\nType=Application\nName=名\nExec=\"/opt/a b/\\\\$x\\\\\"y.exe\"\n"
            "Path=/opt/a b\nTerminal=false\n");
}

// A backslash in Exec is escaped for the quoting and again for the string
// (four in all); % is doubled; a backslash elsewhere is written as two.
TEST(DesktopEntry, EscapesBackslashesAndPercentAsTheRulesSay) {
  EXPECT_EQ(DesktopEntry("a\\b", "/opt/p\\q/100%.exe"),
            "[Desktop Entry]\nType=Application\nName=a\\\\b\n"
            "Exec=\"/opt/p\\\\\\\\q/100%%.exe\"\nPath=/opt/p\\\\q\nTerminal=false\n");
}

TEST(DesktopEntry, RefusesControlCharactersInEveryValue) {
  EXPECT_THROW(DesktopEntry("a\nExec=evil", "/opt/x.exe"), platform::PeerFileRefused);
  EXPECT_THROW(DesktopEntry("a", "/opt/x\n.exe"), platform::PeerFileRefused);
  EXPECT_THROW(DesktopEntry("a", "/opt/\ry/x.exe"), platform::PeerFileRefused);
}

}  // namespace
}  // namespace tovik::install
