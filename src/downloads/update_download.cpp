#include "downloads/update_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/code_signature.h"
#include "platform/log.h"

namespace tovik::downloads {

namespace {

constexpr std::uint32_t kAskPackagesEveryMs = 1000;

// Writes the checked installer to a folder only this program writes, as a
// new file only its owner may run; empty on failure.
std::filesystem::path WritePrivateCopy(const std::filesystem::path& state_folder,
                                       const std::vector<std::uint8_t>& bytes) {
  const std::filesystem::path folder = state_folder / "installer";
  const std::filesystem::path copy = folder / "Setup.exe";
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  if (!std::filesystem::create_directory(folder, error) || error) return {};
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return {};
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return written == bytes.size() ? copy : std::filesystem::path();
}

}  // namespace

UpdateDownload::UpdateDownload(UpdateDownloadDeps deps) : d_(std::move(deps)) {
  timer_c2_ = d_.loop.CreateTimer(kAskPackagesEveryMs, false, [this] {
    if (d_.ask_packages_to_close) d_.ask_packages_to_close();
  });
}

std::filesystem::path UpdateDownload::RunnableCopy(const std::vector<std::uint8_t>& bytes) const {
  return WritePrivateCopy(d_.state_folder, bytes);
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
  // A stopped transfer is still ending: its end resets the labels first.
  if (d_.http.Busy()) return;
  d_.panel.ShowStarting();
  const std::string& server = d_.RadioGroup1.index == 1 ? d_.mirror_server : d_.web_server;
  d_.http.GetToFile(
      server + "/data/" + d_.LabeledEdit_UpdateFile.text, {d_.data_root, d_.state_folder},
      SavedInstaller(), d_.panel.Progress(), [this](const HttpResult& result) {
        d_.panel.ShowIdle();
        // A stopped transfer is no failure, even when a new start has
        // cleared the stop meanwhile.
        if (d_.state.download_abort || result.outcome == HttpOutcome::kAborted) return;
        if (result.outcome != HttpOutcome::kDone) {
          platform::LogNote("downloads", "the program update failed: " + result.error);
          d_.dialogs.MessageBox(kDownloadFailedText, "提示", platform::MessageButtons::kOk,
                                platform::MessageIcon::kInformation);
          return;
        }
        Saved();
      });
}

void UpdateDownload::Saved() {
  const auto answer =
      d_.dialogs.MessageBox(kInstallQuestion, "提示", platform::MessageButtons::kYesNo,
                            platform::MessageIcon::kInformation);
  if (answer != platform::MessageAnswer::kYes) return;
  // Only the publisher's own installer runs. The saved file lies in the
  // data root, where a server may push files: the bytes checked are the
  // bytes run, from a copy in the program's private state folder.
  const std::filesystem::path saved = SavedInstaller();
  std::vector<std::uint8_t> bytes;
  platform::RunAbsorbing("downloads", "reading the downloaded installer", [&] {
    std::ifstream in(saved, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  const auto statement = d_.publisher_key.empty()
                             ? std::nullopt
                             : platform::VerifySignedBytes(bytes, d_.publisher_key,
                                                           platform::SignedPurpose::kProgramUpdate);
  if (!statement) {
    platform::LogFault("downloads", "the downloaded installer " + saved.string() +
                                        " has no valid signature of the publisher: not run");
    d_.dialogs.MessageBox(kUnsignedInstallerText, "提示", platform::MessageButtons::kOk,
                          platform::MessageIcon::kWarning);
    return;
  }
  // Signed, but not newer: an older update the publisher once signed would
  // take the program back to its faults.
  if (statement->version <= platform::RunningProgramVersion()) {
    platform::LogFault("downloads",
                       "the downloaded installer " + saved.string() + " is version " +
                           std::to_string(statement->version) + ", not newer than this program's " +
                           std::to_string(platform::RunningProgramVersion()) + ": not run");
    d_.dialogs.MessageBox(kUnsignedInstallerText, "提示", platform::MessageButtons::kOk,
                          platform::MessageIcon::kWarning);
    return;
  }
  const std::filesystem::path installer = RunnableCopy(bytes);
  if (installer.empty() || !d_.shell.Open(installer, {std::string(kInstallerArgument)})) {
    platform::LogFault("downloads", "the installer could not be started");
    return;
  }
  timer_c2_->SetEnabled(true);
}

}  // namespace tovik::downloads
