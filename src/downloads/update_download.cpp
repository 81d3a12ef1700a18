#include "downloads/update_download.h"

#include <utility>

#include "platform/code_signature.h"
#include "platform/log.h"

namespace tovik::downloads {

namespace {
constexpr std::uint32_t kAskPackagesEveryMs = 1000;
}  // namespace

UpdateDownload::UpdateDownload(UpdateDownloadDeps deps) : d_(std::move(deps)) {
  timer_c2_ = d_.loop.CreateTimer(kAskPackagesEveryMs, false, [this] {
    if (d_.ask_packages_to_close) d_.ask_packages_to_close();
  });
}

std::filesystem::path UpdateDownload::SavedInstaller() const {
  return d_.data_root / "temp" / "Setup.exe";
}

void UpdateDownload::Label5Click() {
  if (d_.panel.Label5.grey) return;
  d_.state.download_abort = false;
  if (d_.panel.Downloading()) {
    d_.state.download_abort = true;
    d_.http.Disconnect();
    d_.panel.Label5.text = kStartDownload;
    return;
  }
  d_.panel.ShowStarting();
  const std::string& server = d_.RadioGroup1.index == 1 ? d_.mirror_server : d_.web_server;
  d_.http.GetToFile(server + "/data/" + d_.LabeledEdit_UpdateFile.text,
                    {d_.data_root, d_.state_folder}, SavedInstaller(), d_.panel.Progress(),
                    [this](const HttpResult& result) {
                      d_.panel.ShowIdle();
                      if (d_.state.download_abort) return;
                      if (result.outcome != HttpOutcome::kDone) {
                        platform::LogNote("downloads", "the program update failed: " + result.error);
                        d_.dialogs.MessageBox(kDownloadFailedText, "提示",
                                              platform::MessageButtons::kOk,
                                              platform::MessageIcon::kInformation);
                        return;
                      }
                      Saved();
                    });
}

void UpdateDownload::Saved() {
  const auto answer = d_.dialogs.MessageBox(kInstallQuestion, "提示", platform::MessageButtons::kYesNo,
                                            platform::MessageIcon::kInformation);
  if (answer != platform::MessageAnswer::kYes) return;
  const std::filesystem::path installer = SavedInstaller();
  // Only the publisher's own installer runs: a file from a server that
  // carries no valid signature of that key is refused.
  if (d_.publisher_key.empty() || !platform::VerifySignedFile(installer, d_.publisher_key)) {
    platform::LogFault("downloads", "the downloaded installer " + installer.string() +
                                        " has no valid signature of the publisher: not run");
    d_.dialogs.MessageBox(kUnsignedInstallerText, "提示", platform::MessageButtons::kOk,
                          platform::MessageIcon::kWarning);
    return;
  }
  std::error_code error;
  std::filesystem::permissions(installer, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add, error);
  if (!d_.shell.Open(installer, {std::string(kInstallerArgument)})) {
    platform::LogFault("downloads", "the installer " + installer.string() + " could not be started");
    return;
  }
  timer_c2_->SetEnabled(true);
}

}  // namespace tovik::downloads
