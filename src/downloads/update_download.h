// The program update of view 5: the installer is fetched from the vendor's
// web server or its mirror into the data root's temp folder, the user is
// asked, and an installer that carries the publisher's valid signature is
// started with "AUTO"; then the analysis packages are asked every second to
// close so that the installer can replace the engine library. The copy and
// check of the installer run off the UI thread; meanwhile the start label
// offers the stop, as during the transfer.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "downloads/download_panel.h"
#include "downloads/file_job.h"
#include "downloads/http.h"
#include "platform/controls.h"
#include "platform/dialogs.h"
#include "platform/shell_action.h"
#include "platform/ui_loop.h"

namespace tovik::downloads {

inline constexpr std::string_view kInstallQuestion =
    "安装升级文件必须关闭分析软件，现在就开始安装吗？   ";
inline constexpr std::string_view kDownloadFailedText = "下载文件失败！   ";
inline constexpr std::string_view kUnsignedInstallerText =
    "升级文件没有有效的数字签名，不能安装！   ";
inline constexpr std::string_view kInstallerArgument = "AUTO";

// The user's choice in the update view.
struct UpdateChoice {
  bool offered = true;  // the branding may leave the update download out
  bool mirror = false;  // the web server's mirror instead of the web server
  std::string file;     // the installer's name on the server
};

struct UpdateDownloadDeps {
  platform::UiLoop& loop;
  DownloadStop& stop;  // the line's stop, shared with the financial download
  platform::Dialogs& dialogs;
  platform::ShellAction& shell;
  Http& http;
  DownloadPanel& panel;  // shared with the other download
  // What the update view offers, read at the click.
  std::function<UpdateChoice()> choice;
  std::string web_server;  // "http://host[:port]"
  std::string mirror_server;
  std::filesystem::path data_root;  // saved as temp/Setup.exe there
  std::filesystem::path state_folder;
  std::string publisher_key;  // hex; empty: nothing is run
  // Posts a close request to the host window of every live engine client.
  std::function<void()> ask_packages_to_close;
};

struct InstallerCheck;  // what the check of a downloaded installer found

class UpdateDownload {
 public:
  explicit UpdateDownload(UpdateDownloadDeps deps);

  void Label5Click();
  platform::Timer& Timer_c2() { return *timer_c2_; }
  std::filesystem::path SavedInstaller() const;
  // From the user's yes until the check's outcome has been shown.
  bool Checking() const { return check_.Busy(); }

 private:
  void Saved();
  void Checked(const InstallerCheck& check);
  // The start label, the exit or the financial download taking the panel
  // stopped the update while its installer was checked.
  bool StoppedWhileChecked() const;
  void RefuseUnsigned(const std::string& why);

  UpdateDownloadDeps d_;
  std::unique_ptr<platform::Timer> timer_c2_;
  FileJob check_;  // last: its thread ends before the rest goes
};

}  // namespace tovik::downloads
