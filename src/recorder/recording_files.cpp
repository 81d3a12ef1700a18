#include "recorder/recording_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

namespace tovik::recorder {
namespace {

std::string ErrnoText(int error) { return std::system_category().message(error); }

// "session-YYYYMMDD-HHMMSS-": the part of a name that the serial follows.
constexpr std::size_t kSecondPrefixSize = 24;

std::vector<std::filesystem::path> RecordingFilesIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::error_code ignored;
    if (IsRecordingFileName(entry.path().filename().string()) && entry.is_regular_file(ignored)) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The serial after the highest one a file of this second already has, so
// that a file begun later never sorts before one begun earlier.
unsigned NextSerial(const std::vector<std::filesystem::path>& files, const std::string& name) {
  const std::string_view second = std::string_view(name).substr(0, kSecondPrefixSize);
  unsigned next = 0;
  for (const auto& file : files) {
    const std::string other = file.filename().string();
    if (std::string_view(other).substr(0, kSecondPrefixSize) != second) continue;
    next =
        std::max(next, static_cast<unsigned>(std::stoul(other.substr(kSecondPrefixSize, 4))) + 1);
  }
  return next;
}

}  // namespace

std::uint64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

std::optional<std::string> PrepareRecordingFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return "no folder named";
  std::error_code error;
  if (!std::filesystem::exists(folder, error)) {
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return "cannot make " + folder.string() + ": " + ErrnoText(errno);
    }
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0)
    return "cannot use " + folder.string() + ": " + ErrnoText(errno);
  if (!S_ISDIR(info.st_mode)) return folder.string() + " is not a folder";
  // The files hold the login: a folder of another user's, or one others
  // may write into (and so rename or replace files in), is not used.
  if (info.st_uid != ::geteuid()) return folder.string() + " belongs to another user";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others may write into " + folder.string();
  return std::nullopt;
}

RecordingFiles::RecordingFiles(RecordingFilesOptions options) : options_(std::move(options)) {
  options_.files_kept = std::max(options_.files_kept, 1);
}

RecordingFiles::~RecordingFiles() { CloseFile(); }

bool RecordingFiles::Write(const Record& record) {
  if (!failure_.empty()) return false;
  const platform::DateTime now = options_.now();
  const std::uint64_t record_size = kRecordHeaderSize + record.body.size();
  if (NeedsNewFile(record_size, platform::DayNumber(now))) {
    CloseFile();
    if (!BeginFile(now)) return false;
  }
  const auto header = EncodeRecordHeader(record.kind, record.stamp_ns, record.body);
  if (!WriteBytes(header) || !WriteBytes(record.body)) return false;
  size_ += record_size;
  return true;
}

bool RecordingFiles::NeedsNewFile(std::uint64_t record_size, std::int32_t today) const {
  if (fd_ < 0 || today != day_) return true;
  // A record larger than the limit still goes into a file of its own.
  return size_ > kFileHeaderSize && size_ + record_size > options_.max_file_bytes;
}

bool RecordingFiles::BeginFile(platform::DateTime now) {
  const std::vector<std::filesystem::path> existing = RecordingFilesIn(options_.folder);
  unsigned serial = NextSerial(existing, RecordingFileName(now, 0));
  for (;; ++serial) {
    if (serial > kMaxFileSerial) return Fail("no free file name in " + options_.folder.string());
    const std::filesystem::path path = options_.folder / RecordingFileName(now, serial);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      current_ = path;
      break;
    }
    if (errno != EEXIST) return Fail("cannot create " + path.string() + ": " + ErrnoText(errno));
  }
  size_ = 0;
  day_ = platform::DayNumber(now);
  const auto header = EncodeFileHeader(FileHeader{LocalUnixMs(now), options_.monotonic_ns()});
  if (!WriteBytes(header)) return false;
  size_ = header.size();
  RemoveOldFiles();
  return true;
}

void RecordingFiles::CloseFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

void RecordingFiles::RemoveOldFiles() {
  std::vector<std::filesystem::path> files = RecordingFilesIn(options_.folder);
  // The file being written stays, whatever its name.
  std::erase_if(files, [this](const auto& file) { return file.filename() == current_.filename(); });
  const auto kept_besides_current = static_cast<std::size_t>(options_.files_kept - 1);
  for (std::size_t i = 0; i + kept_besides_current < files.size(); ++i) {
    std::error_code ignored;
    std::filesystem::remove(files[i], ignored);
  }
}

bool RecordingFiles::WriteBytes(wire::Bytes bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error = written < 0 ? errno : EIO;
      return Fail("writing " + current_.string() + ": " + ErrnoText(error));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

bool RecordingFiles::Fail(std::string what) {
  failure_ = std::move(what);
  CloseFile();
  return false;
}

}  // namespace tovik::recorder
