#include "platform/disk.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;

class PosixDisk final : public Disk {
 public:
  ssize_t WriteAt(int file, std::span<const std::uint8_t> bytes, std::uint64_t offset) override {
    return ::pwrite(file, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  }
  int Sync(int file) override { return ::fsync(file); }
  int RenameAt(int from_folder, const char* from, int to_folder, const char* to) override {
    return ::renameat(from_folder, from, to_folder, to);
  }
};

[[noreturn]] void Fail(const fs::path& path, const char* what, int error = errno) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// ".tovik-", 16 random hex digits, ".tmp": short whatever the target's
// length. O_EXCL, not the name, is what makes sure the file is new.
fs::path TemporaryName() {
  std::array<std::uint8_t, 8> random{};
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
    throw std::system_error(errno, std::generic_category(), "no random bytes for a file name");
  }
  std::string name = ".tovik-";
  for (const std::uint8_t byte : random) {
    std::array<char, 3> hex{};
    std::snprintf(hex.data(), hex.size(), "%02x", byte);
    name += hex.data();
  }
  return name + ".tmp";
}

// A new file in `folder` under a fresh temporary name, with its name; tries
// a few names in the unlikely case of a clash.
std::pair<int, fs::path> CreateTemporaryAt(int folder, const fs::path& path) {
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    fs::path name = TemporaryName();
    const int file =
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file >= 0) return {file, std::move(name)};
    if (errno != EEXIST) Fail(path, "cannot make a temporary file for");
  }
  Fail(path, "no free temporary name for", EEXIST);
}

}  // namespace

Disk& RealDisk() {
  static PosixDisk disk;
  return disk;
}

void WriteAllAt(Disk& disk, int file, std::span<const std::uint8_t> bytes, std::uint64_t offset,
                const fs::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = disk.WriteAt(file, bytes.subspan(done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(path, "cannot write");
    if (n == 0) Fail(path, "cannot write", ENOSPC);
    done += static_cast<std::size_t>(n);
  }
}

ReplacementFile::ReplacementFile(Disk& disk, int folder, fs::path name, fs::path path)
    : disk_(disk), path_(std::move(path)), name_(std::move(name)), folder_(folder) {
  try {
    auto [file, temporary_name] = CreateTemporaryAt(folder_, path_);
    file_ = file;
    temporary_name_ = std::move(temporary_name);
  } catch (...) {
    ::close(folder_);
    throw;
  }
}

ReplacementFile::~ReplacementFile() {
  if (file_ >= 0) ::close(file_);
  if (!committed_) ::unlinkat(folder_, temporary_name_.c_str(), 0);
  ::close(folder_);
}

void ReplacementFile::Write(std::span<const std::uint8_t> bytes) {
  if (committed_ || file_ < 0)
    throw std::logic_error("write to a committed file " + path_.string());
  WriteAllAt(disk_, file_, bytes, size_, path_);
  size_ += bytes.size();
}

void ReplacementFile::Commit() {
  if (committed_ || file_ < 0) throw std::logic_error("file committed twice " + path_.string());
  if (disk_.Sync(file_) != 0) Fail(path_, "cannot sync");
  // A close that fails (other than by a signal, after which Linux has
  // closed it all the same) may have lost data, so the target stays as it was.
  const int file = std::exchange(file_, -1);
  if (::close(file) != 0 && errno != EINTR) Fail(path_, "cannot finish writing");
  if (disk_.RenameAt(folder_, temporary_name_.c_str(), folder_, name_.c_str()) != 0) {
    Fail(path_, "cannot rename into place");
  }
  committed_ = true;
}

std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error(
        "cannot read", path, std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tovik::platform
