#include "downloads/update_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <utility>
#include <vector>

#include "platform/code_signature.h"
#include "platform/disk.h"
#include "platform/log.h"

namespace tovik::downloads {

namespace fs = std::filesystem;

struct InstallerCheck {
  enum class Verdict { kRuns, kNotCopied, kUnsigned, kNotNewer };
  Verdict verdict = Verdict::kNotCopied;
  fs::path installer;  // the private copy, when it runs
  std::uint32_t version = 0;
};

namespace {

constexpr std::uint32_t kAskPackagesEveryMs = 1000;

// false on a read or write error, past the size the check reads, or once
// cancelled.
bool CopyChunks(int from, int to, const fs::path& copy, const std::atomic<bool>& cancelled) {
  std::vector<std::uint8_t> chunk(platform::kSignedFileChunk);
  std::uint64_t copied = 0;
  while (!cancelled) {
    const ssize_t got = ::read(from, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    const std::span<const std::uint8_t> piece =
        std::span(chunk).first(static_cast<std::size_t>(got));
    if (copied + piece.size() > platform::kMaxSignedFileSize) return false;
    try {
      platform::WriteAllAt(platform::RealDisk(), to, piece, copied, copy);
    } catch (const fs::filesystem_error&) {
      return false;
    }
    copied += piece.size();
  }
  return false;
}

// Copies the saved installer, a chunk at a time, to a new file in a folder
// only this program writes, which only its owner may run, and syncs it;
// empty on failure.
fs::path CopyPrivately(const fs::path& saved, const fs::path& state_folder,
                       const std::atomic<bool>& cancelled) {
  const fs::path folder = state_folder / "installer";
  const fs::path copy = folder / "Setup.exe";
  std::error_code error;
  fs::remove_all(folder, error);
  if (!fs::create_directory(folder, error) || error) return {};
  fs::permissions(folder, fs::perms::owner_all, error);
  const int from = ::open(saved.c_str(), O_RDONLY | O_CLOEXEC);
  const int to = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  bool whole = from >= 0 && to >= 0 && CopyChunks(from, to, copy, cancelled) && ::fsync(to) == 0;
  if (!whole && !cancelled) {
    platform::LogFault("downloads", "cannot copy " + saved.string() + " whole to " + copy.string() +
                                        " (a read or write failed, or it is larger than " +
                                        std::to_string(platform::kMaxSignedFileSize) + " bytes)");
  }
  if (to >= 0 && ::close(to) != 0) whole = false;
  if (from >= 0) ::close(from);
  if (!whole) fs::remove(copy, error);
  return whole ? copy : fs::path();
}

// The job's work. The saved file lies in the data root, where a server may
// push files: the bytes checked are those of the private copy, and that copy
// is what runs. A copy that is not to run is removed.
InstallerCheck CopyAndCheck(const fs::path& saved, const fs::path& state_folder,
                            const std::string& publisher_key, const std::atomic<bool>& cancelled) {
  using Verdict = InstallerCheck::Verdict;
  InstallerCheck check;
  const fs::path copy = CopyPrivately(saved, state_folder, cancelled);
  if (copy.empty()) return check;
  const auto statement =
      platform::VerifySignedFile(copy, publisher_key, platform::SignedPurpose::kProgramUpdate);
  if (statement) check.version = statement->version;
  // Signed, but not newer: an older update the publisher once signed would
  // take the program back to its faults.
  check.verdict = !statement                                                ? Verdict::kUnsigned
                  : statement->version <= platform::RunningProgramVersion() ? Verdict::kNotNewer
                                                                            : Verdict::kRuns;
  if (check.verdict == Verdict::kRuns && !cancelled) {
    check.installer = copy;
  } else {
    std::error_code ignored;
    fs::remove(copy, ignored);
  }
  return check;
}

}  // namespace

UpdateDownload::UpdateDownload(UpdateDownloadDeps deps) : d_(std::move(deps)), check_(d_.loop) {
  timer_c2_ = d_.loop.CreateTimer(kAskPackagesEveryMs, false, [this] {
    if (d_.ask_packages_to_close) d_.ask_packages_to_close();
  });
}

std::filesystem::path UpdateDownload::SavedInstaller() const {
  return d_.data_root / "temp" / "Setup.exe";
}

void UpdateDownload::Label5Click() {
  const UpdateChoice choice = d_.choice();
  if (!choice.offered) return;
  d_.stop.Clear();
  if (d_.panel.Downloading()) {
    d_.stop.Stop();
    d_.http.Disconnect();
    check_.Cancel();
    d_.panel.SetDownloading(false);
    return;
  }
  // A stopped transfer or check is still ending: its end resets the labels
  // first.
  if (d_.http.Busy() || check_.Busy()) return;
  d_.panel.ShowStarting();
  const std::string& server = choice.mirror ? d_.mirror_server : d_.web_server;
  d_.http.GetToFile(
      server + "/data/" + choice.file, {d_.data_root, d_.state_folder}, SavedInstaller(),
      d_.panel.Progress(), [this](const HttpResult& result) {
        d_.panel.ShowIdle();
        // A stopped transfer is no failure, even when a new start has
        // cleared the stop meanwhile.
        if (d_.stop.Stopped() || result.outcome == HttpOutcome::kAborted) return;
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
  // Only the publisher's own installer runs.
  if (d_.publisher_key.empty()) {
    RefuseUnsigned("the downloaded installer " + SavedInstaller().string() +
                   " cannot be checked: no publisher key is set; not run");
    return;
  }
  d_.panel.SetDownloading(true);
  check_.Start([this, saved = SavedInstaller(), state_folder = d_.state_folder,
                key = d_.publisher_key](const std::atomic<bool>& cancelled) {
    InstallerCheck check = CopyAndCheck(saved, state_folder, key, cancelled);
    return std::function<void()>([this, check = std::move(check)] { Checked(check); });
  });
}

// Whoever stops the update takes its label back to the start, or sets the
// stop of every download (the exit), or starts a transfer of its own.
bool UpdateDownload::StoppedWhileChecked() const {
  return d_.stop.Stopped() || !d_.panel.Downloading() || d_.http.Busy();
}

void UpdateDownload::Checked(const InstallerCheck& check) {
  if (StoppedWhileChecked()) {
    std::error_code ignored;
    if (!check.installer.empty()) std::filesystem::remove(check.installer, ignored);
    return;
  }
  d_.panel.SetDownloading(false);
  const std::string saved = SavedInstaller().string();
  switch (check.verdict) {
    case InstallerCheck::Verdict::kNotCopied:
      platform::LogFault("downloads", "the downloaded installer " + saved +
                                          " could not be copied for its check: not run");
      return;
    case InstallerCheck::Verdict::kUnsigned:
      RefuseUnsigned("the downloaded installer " + saved +
                     " has no valid signature of the publisher: not run");
      return;
    case InstallerCheck::Verdict::kNotNewer:
      RefuseUnsigned("the downloaded installer " + saved + " is version " +
                     std::to_string(check.version) + ", not newer than this program's " +
                     std::to_string(platform::RunningProgramVersion()) + ": not run");
      return;
    case InstallerCheck::Verdict::kRuns: break;
  }
  if (!d_.shell.Open(check.installer, {std::string(kInstallerArgument)})) {
    platform::LogFault("downloads", "the installer could not be started");
    return;
  }
  timer_c2_->SetEnabled(true);
}

void UpdateDownload::RefuseUnsigned(const std::string& why) {
  platform::LogFault("downloads", why);
  d_.dialogs.MessageBox(kUnsignedInstallerText, "提示", platform::MessageButtons::kOk,
                        platform::MessageIcon::kWarning);
}

}  // namespace tovik::downloads
