#include "install/setup_dialog.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/disk.h"
#include "platform/folders.h"
#include "platform/log.h"
#include "platform/peer_files.h"
#include "platform/peer_path.h"
#include "settings/settings_catalogue.h"

namespace tovik::install {

namespace {

using platform::MessageAnswer;
using platform::MessageButtons;
using platform::MessageIcon;

constexpr std::uint32_t kOfferDelayMs = 2000;
constexpr std::uint32_t kBetweenOffersMs = 500;
constexpr std::string_view kZentaqName = "【Zentaq2006版(网络版)】";
constexpr std::string_view kFoxName = "【飞狐交易师网络版】";

// A value of the string type: a backslash is written as two; a control
// character (a line break would start another key) has no place in it.
std::string DesktopString(std::string_view text) {
  std::string value;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      throw platform::PeerFileRefused("a launcher value with a control character: " +
                                      std::string(text));
    }
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

// The Exec key's value: the argument quoted, with the four characters that
// quoting does not protect escaped and % doubled (a field code otherwise),
// then written as a string, whose own rule doubles every backslash again.
std::string DesktopExec(const std::string& argument) {
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return DesktopString(quoted + "\"");
}

}  // namespace

std::string DesktopEntry(std::string_view name, const std::filesystem::path& target) {
  return "[Desktop Entry]\nType=Application\nName=" + DesktopString(name) +
         "\nExec=" + DesktopExec(target.string()) +
         "\nPath=" + DesktopString(target.parent_path().string()) + "\nTerminal=false\n";
}

std::filesystem::path UserDesktopFolder() {
  const char* home_env = std::getenv("HOME");
  const std::filesystem::path home = home_env ? home_env : "/";
  const char* config_env = std::getenv("XDG_CONFIG_HOME");
  const std::filesystem::path config = config_env && *config_env ? config_env : home / ".config";
  std::ifstream dirs(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(dirs, line)) {
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR=\"";
    if (!line.starts_with(kKey) || line.back() != '"') continue;
    std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    if (value.starts_with("$HOME")) value = home.string() + value.substr(5);
    if (value.starts_with("/")) return value;
  }
  return home / "Desktop";
}

std::filesystem::path ShortcutFolder(ShortcutPlace place, std::string_view sub_folder) {
  std::filesystem::path folder;
  if (place == ShortcutPlace::kDesktop) {
    folder = UserDesktopFolder();
  } else {
    const char* data_env = std::getenv("XDG_DATA_HOME");
    const char* home_env = std::getenv("HOME");
    folder = data_env && *data_env
                 ? std::filesystem::path(data_env)
                 : std::filesystem::path(home_env ? home_env : "/") / ".local/share";
    folder /= "applications";
  }
  if (!sub_folder.empty()) {
    folder /= std::filesystem::path(sub_folder).filename();
    std::filesystem::create_directories(folder);
  }
  return folder;
}

SetupDialog::SetupDialog(SetupDeps deps) : d_(std::move(deps)) {
  Timer_init = d_.loop.CreateTimer(kOfferDelayMs, false, [this] { Timer_initTimer(); });
  fox_offer_ = d_.loop.CreateTimer(kBetweenOffersMs, false, [this] {
    fox_offer_->SetEnabled(false);
    OfferFoxtrader();
  });
}

std::optional<std::filesystem::path> SetupDialog::Local(const std::string& folder) const {
  if (folder.empty()) return std::nullopt;
  return platform::FolderFromSetting(folder, d_.home);
}

void SetupDialog::ReadFolders() {
  LbEdit_Zentaq2006.text = d_.settings.ReadSettingString(settings::kZentaqInstPath);
  LbEdit_Fox.text = d_.settings.ReadSettingString(settings::kFoxAppPath);
  EditChanged();
}

std::optional<double> SetupDialog::FoxtraderVersion() const {
  const std::string text = d_.settings.ReadSettingString(settings::kFoxVersion, "0");
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end == text.c_str() || *end != '\0') return std::nullopt;
  // Held in single precision, as the packages compare it.
  return static_cast<double>(static_cast<float>(value));
}

void SetupDialog::EditChanged() {
  Button1 = !LbEdit_Zentaq2006.text.empty();
  Button2 = GroupBox2 && !LbEdit_Fox.text.empty();
}

bool SetupDialog::Create() {
  ReadFolders();
  const auto version = FoxtraderVersion();
  if (!version) {
    platform::LogNote("installer",
                      "the Foxtrader version is no number: the installer is not set up");
    return false;
  }
  if (*version >= static_cast<float>(kLastFoxtraderVersion)) {
    GroupBox2 = false;
    Button2 = false;
  }
  if (d_.in_setup_mode()) Timer_init->SetEnabled(true);
  return true;
}

void SetupDialog::Timer_SetupTimer() {
  ReadFolders();
  const auto version = FoxtraderVersion();
  if (!version) {
    // Setup mode stays for the user to leave through the tray; with nobody
    // there it ends.
    if (!d_.dialogs.AsksAPerson()) Close();
    return;
  }
  const bool fox = !LbEdit_Fox.text.empty() && *version < static_cast<float>(kLastFoxtraderVersion);
  if (!LbEdit_Zentaq2006.text.empty() || fox) {
    visible = true;
  } else {
    d_.end_setup_mode();
    d_.main_close();
  }
}

void SetupDialog::Timer_initTimer() {
  Timer_init->SetEnabled(false);
  successes = 0;
  offered_ = 0;
  SayWhenNoEngineLibrary();
  if (!LbEdit_Zentaq2006.text.empty()) {
    d_.kill_processes("hypzentaq.exe");
    d_.kill_processes("QuorvexN.exe");
    const std::string question = "　是否替换位于“" + LbEdit_Zentaq2006.text + "”的" +
                                 std::string(kZentaqName) + "行情引擎？　　　";
    if (d_.dialogs.MessageBox(question, "提示", MessageButtons::kYesNo, MessageIcon::kQuestion) ==
        MessageAnswer::kYes) {
      Button1Click();
    }
    ++offered_;
  }
  // Foxtrader's offer follows half a second later.
  fox_offer_->SetEnabled(true);
}

void SetupDialog::OfferFoxtrader() {
  const auto version = FoxtraderVersion();
  if (!LbEdit_Fox.text.empty() && version && *version < static_cast<float>(kLastFoxtraderVersion)) {
    const std::string question =
        "　是否替换位于“" + LbEdit_Fox.text + "”的" + std::string(kFoxName) + "行情引擎？　　　";
    if (d_.dialogs.MessageBox(question, "提示", MessageButtons::kYesNo, MessageIcon::kQuestion) ==
        MessageAnswer::kYes) {
      Button2Click();
    }
    d_.point_foxtrader_at_info();
    ++offered_;
  }
  // The dialog stays after a refusal or a failure, for the user to try
  // again or close it; with nobody there to do either, setup ends here.
  if ((offered_ > 0 && offered_ == successes) || !d_.dialogs.AsksAPerson()) Close();
}

// The places an installed file is looked for, first first: the program's
// data folder of an installed program (<prefix>/share/tovik beside
// <prefix>/bin), then beside the program (a build tree).
std::vector<std::filesystem::path> SetupDialog::InstallSources(const std::string& name) const {
  return {d_.executable_folder.parent_path() / "share" / "tovik" / name,
          d_.executable_folder / name};
}

std::optional<std::filesystem::path> SetupDialog::InstalledFile(
    const settings::StringSetting& setting) const {
  const std::string name = d_.settings.ReadSettingString(setting);
  if (name.empty() || std::filesystem::path(name).filename() != name) return std::nullopt;
  for (const std::filesystem::path& place : InstallSources(name)) {
    std::error_code error;
    if (std::filesystem::is_regular_file(place, error)) return place;
  }
  return std::nullopt;
}

// Said once, before the offers, instead of a bare failure for each package.
void SetupDialog::SayWhenNoEngineLibrary() {
  if (InstalledFile(settings::kEngineLibraryFile)) return;
  const std::string name = d_.settings.ReadSettingString(settings::kEngineLibraryFile);
  std::string places;
  for (const std::filesystem::path& place : InstallSources(name)) {
    places += (places.empty() ? "" : "、") + place.string();
  }
  platform::LogFault("installer", "no engine library to install; looked for " + places);
  d_.dialogs.MessageBox("　没有要安装的行情引擎文件" + name + "（已找过：" + places + "）。　",
                        "提示", MessageButtons::kOk, MessageIcon::kWarning);
}

std::filesystem::path SetupDialog::ZentaqDriverBackup() const {
  return d_.state_folder / "backups" / "Zentaq" / "Stockdrv.dll";
}

// The Zentaq driver's backup lies in the state folder, which no push
// reaches: in the home a planted file of its name would stop the backup
// (the original lost) and a later push could replace it.
void SetupDialog::WriteStateBackup(const std::filesystem::path& backup,
                                   std::span<const std::uint8_t> bytes) {
  std::filesystem::create_directories(backup.parent_path());
  std::filesystem::permissions(backup.parent_path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  const int folder =
      ::open(backup.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    throw std::filesystem::filesystem_error("cannot open", backup.parent_path(),
                                            std::error_code(errno, std::generic_category()));
  }
  platform::ReplacementFile file(platform::RealDisk(), folder, backup.filename(), backup);
  file.Write(bytes);
  file.Commit();
}

bool SetupDialog::ReplaceDriver(const std::filesystem::path& package,
                                const std::filesystem::path& driver,
                                const std::filesystem::path& backup) {
  const platform::PeerFileArea area{package, d_.state_folder};
  // The package's own driver is kept once; a later replacement keeps the
  // first copy, the package's original. It is read as a file of the
  // package: a link out of its folder is refused, never copied.
  platform::RunAbsorbing("installer", "backing up " + driver.string(), [&] {
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(backup, error)) ||
        !std::filesystem::exists(std::filesystem::symlink_status(driver, error))) {
      return;
    }
    const std::vector<std::uint8_t> original = platform::ReadPeerFile(area, driver);
    if (platform::IsInsideFolder(backup, d_.state_folder)) {
      WriteStateBackup(backup, original);
    } else {
      platform::WritePeerFile({backup.parent_path(), d_.state_folder}, backup, original);
    }
  });
  bool replaced = false;
  platform::RunAbsorbing("installer", "replacing " + driver.string(), [&] {
    const auto engine = InstalledFile(settings::kEngineLibraryFile);
    if (!engine) return;  // said once, before the offers
    const auto bytes = platform::ReadWholeFile(*engine);
    // Written beside the driver and renamed over it: a failed copy never
    // leaves half a driver.
    platform::PeerFileStream out(area, driver);
    out.Write(bytes);
    out.Commit();
    replaced = true;
  });
  return replaced;
}

bool SetupDialog::Button1Click() {
  const auto package = Local(LbEdit_Zentaq2006.text);
  const bool replaced =
      package && ReplaceDriver(*package, *package / "Stockdrv.dll", ZentaqDriverBackup());
  if (!replaced) {
    d_.dialogs.MessageBox("　替换" + std::string(kZentaqName) + "行情引擎失败!　　　", "提示",
                          MessageButtons::kOk, MessageIcon::kWarning);
    return false;
  }
  platform::RunAbsorbing("installer", "copying the news program", [&] {
    const auto news = InstalledFile(settings::kNewsProgramFile);
    if (!news) return;
    platform::WritePeerFile({*package, d_.state_folder}, *package / news->filename(),
                            platform::ReadWholeFile(*news));
  });
  platform::RunAbsorbing("installer", "making the desktop shortcut", [&] {
    const std::string text = DesktopEntry("Zentaq2006版", *package / "QuorvexN.exe");
    const std::filesystem::path link = d_.desktop_folder / "Zentaq2006版.desktop";
    platform::WritePeerFile({d_.desktop_folder, d_.state_folder}, link,
                            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    std::filesystem::permissions(link, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
  });
  d_.dialogs.MessageBox("　替换" + std::string(kZentaqName) + "行情引擎成功!　　　", "提示",
                        MessageButtons::kOk, MessageIcon::kInformation);
  ++successes;
  return true;
}

bool SetupDialog::Button2Click() {
  const auto fox = Local(LbEdit_Fox.text);
  const std::filesystem::path driver =
      fox ? *fox / "System" / "FTSTKDRV.dll" : std::filesystem::path();
  const bool replaced = fox && ReplaceDriver(*fox, driver, driver.string() + ".bak");
  d_.dialogs.MessageBox(
      "　替换" + std::string(kFoxName) + "行情引擎" + (replaced ? "成功" : "失败") + "!　　　",
      "提示", MessageButtons::kOk, replaced ? MessageIcon::kInformation : MessageIcon::kWarning);
  if (replaced) ++successes;
  return replaced;
}

void SetupDialog::Browse(platform::Edit& edit, std::string_view title) {
  const std::string start = edit.text.empty() ? "C:\\" : edit.text;
  const auto local = Local(start);
  const auto chosen = d_.dialogs.BrowseForFolder(title, local ? local->string() : start);
  if (!chosen) return;
  edit.text = *chosen;
  EditChanged();
}

void SetupDialog::BitBtn2Click() { Browse(LbEdit_Zentaq2006, "选择【Zentaq2006版】安装目录"); }
void SetupDialog::BitBtn1Click() { Browse(LbEdit_Fox, "选择【飞狐交易师网络版】安装目录"); }

void SetupDialog::StopOffers() {
  Timer_init->SetEnabled(false);
  fox_offer_->SetEnabled(false);
}

void SetupDialog::Close() {
  visible = false;
  StopOffers();
  d_.end_setup_mode();
  d_.main_close();
}

}  // namespace tovik::install
