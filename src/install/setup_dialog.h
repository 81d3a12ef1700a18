// The engine installer (class TFormSetup): puts the program's engine
// library in place of the Zentaq and Foxtrader packages' driver files, with
// backups that are never overwritten, and offers both replacements by
// itself when the program was started to install ("setup"). A model like
// the main window's: the Qt dialog draws it; the headless front end answers
// its questions with Yes, so a scripted install runs through.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/controls.h"
#include "platform/dialogs.h"
#include "platform/ui_loop.h"
#include "settings/settings_store.h"

namespace tovik::install {

inline constexpr std::string_view kSetupCaption = "设置【Zentaq网络版】和【飞狐网络版】行情引擎";
inline constexpr double kLastFoxtraderVersion = 4.9;  // this one and later need no driver

struct SetupDeps {
  platform::UiLoop& loop;
  // The program's setup mode (tovik setup): the program owns it; the
  // installer reads it and tells the program when setup ends.
  std::function<bool()> in_setup_mode;
  std::function<void()> end_setup_mode;
  const settings::SettingsStore& settings;
  platform::Dialogs& dialogs;
  std::filesystem::path home;  // Windows paths map below it
  std::filesystem::path
      executable_folder;  // <prefix>/bin: the engine library and news program lie in
                          // <prefix>/share/tovik, or beside the program in a build tree
  std::filesystem::path state_folder;    // no push reaches it: the Zentaq driver's backup
  std::filesystem::path desktop_folder;  // where the shortcut goes
  // Ends every process whose executable name begins with the name.
  std::function<void(std::string_view)> kill_processes;
  // Points Foxtrader at the info-mine folder (the package upkeep's rule).
  std::function<void()> point_foxtrader_at_info;
  // Shuts the program down once the installer closes (MainClose).
  std::function<void()> main_close;
};

// A freedesktop launcher for `target`, started in its folder.
// Follows the Desktop Entry rules for each value; platform::PeerFileRefused
// for a name or path with a control character.
std::string DesktopEntry(std::string_view name, const std::filesystem::path& target);
// The user's desktop folder: XDG_DESKTOP_DIR of user-dirs.dirs, else ~/Desktop.
std::filesystem::path UserDesktopFolder();

// Where a shortcut goes: the desktop, or the desktop menu (the programs
// and the start menu of the packages' own installers are one menu here).
enum class ShortcutPlace { kDesktop = 1, kPrograms = 2, kStartMenu = 3 };
// The folder for a shortcut of that place: the desktop (UserDesktopFolder)
// or $XDG_DATA_HOME/applications (~/.local/share/applications), and the
// sub-folder below it when one is given (made when missing).
std::filesystem::path ShortcutFolder(ShortcutPlace place, std::string_view sub_folder = {});

class SetupDialog {
 public:
  explicit SetupDialog(SetupDeps deps);

  // --- controls ---
  bool visible = false;
  platform::Edit LbEdit_Zentaq2006;             // read-only: the Zentaq folder
  platform::Edit LbEdit_Fox;                    // read-only: the Foxtrader folder
  bool Button1 = false;                         // enabled: replace Zentaq's driver
  bool Button2 = false;                         // enabled: replace Foxtrader's driver
  bool GroupBox2 = true;                        // enabled: the Foxtrader half
  std::unique_ptr<platform::Timer> Timer_init;  // the automatic offer, 2 s after the start
  int successes = 0;

  // The dialog's creation at start-up: the folders from the registry; in
  // setup mode the automatic offer is armed. False when the Foxtrader
  // version is no number (the rest is skipped).
  bool Create();
  // Timer_Setup's decision: the dialog when a package to serve is there,
  // else the program closes. Nothing when the version is no number.
  void Timer_SetupTimer();
  void Timer_initTimer();
  bool Button1Click();  // true when the driver was replaced
  bool Button2Click();
  void BitBtn2Click();  // browse for the Zentaq folder
  void BitBtn1Click();  // browse for the Foxtrader folder
  // The close request: setup mode ends and the program shuts down.
  void Close();
  // The automatic offer's steps still to come are dropped (the program exits).
  void StopOffers();

 private:
  // The second half of the automatic offer, after a pause.
  void OfferFoxtrader();
  void ReadFolders();
  std::optional<double> FoxtraderVersion() const;
  void EditChanged();
  std::vector<std::filesystem::path> InstallSources(const std::string& name) const;
  std::optional<std::filesystem::path> InstalledFile(const settings::StringSetting& setting) const;
  void SayWhenNoEngineLibrary();
  std::filesystem::path ZentaqDriverBackup() const;
  static void WriteStateBackup(const std::filesystem::path& backup,
                               std::span<const std::uint8_t> bytes);
  bool ReplaceDriver(const std::filesystem::path& package, const std::filesystem::path& driver,
                     const std::filesystem::path& backup);
  void Browse(platform::Edit& edit, std::string_view title);
  std::optional<std::filesystem::path> Local(const std::string& folder) const;

  SetupDeps d_;
  std::unique_ptr<platform::Timer> fox_offer_;
  int offered_ = 0;  // offers made by the automatic offer so far
};

}  // namespace tovik::install
