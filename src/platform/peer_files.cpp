#include "platform/peer_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/folders.h"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

[[noreturn]] void Refuse(const fs::path& path, const std::string& why) {
  throw PeerFileRefused("refused " + path.string() + ": " + why);
}

[[noreturn]] void Fail(const fs::path& path, const char* what) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// The components of `path` below `base`; refused when it is not below it.
std::vector<fs::path> ComponentsBelow(const fs::path& base, const fs::path& path) {
  const fs::path relative = path.lexically_normal().lexically_relative(base.lexically_normal());
  std::vector<fs::path> parts;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") Refuse(path, "outside " + base.string());
    parts.push_back(part);
  }
  if (parts.empty() || relative.empty()) Refuse(path, "outside " + base.string());
  return parts;
}

// The folder holding the file, opened without following any link below the
// base, with the file's name. Folders on the way are made when `make`.
std::pair<Descriptor, fs::path> OpenParent(const PeerFileArea& area, const fs::path& path,
                                           bool make) {
  const std::vector<fs::path> parts = ComponentsBelow(area.base, path);
  if (make) fs::create_directories(area.base);
  std::error_code error;
  const fs::path real_base = fs::canonical(area.base, error);
  if (error) throw fs::filesystem_error("no base folder", area.base, error);
  fs::path real_file = real_base;
  for (const fs::path& part : parts) real_file /= part;
  // The folder decides: a link in place of the file is refused when written
  // and removed itself, so where it points does not matter.
  if (IsInsideFolder(real_file.parent_path(), area.state_folder)) {
    Refuse(path, "inside the state folder");
  }

  Descriptor folder(::open(real_base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) Fail(area.base, "cannot open the base folder");
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    if (make && ::mkdirat(folder.get(), name, 0777) != 0 && errno != EEXIST) {
      Fail(path, "cannot make a folder");
    }
    Descriptor next(::openat(folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR) Refuse(path, parts[i].string() + " is not a plain folder");
      Fail(path, "cannot open a folder");
    }
    folder = std::move(next);
  }
  return {std::move(folder), parts.back()};
}

// A read-only file is made writable so that it can be replaced or removed,
// as clearing a file's attributes did; a link is left alone.
void MakeWritableAt(int folder, const char* name) {
  struct stat info {};
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(info.st_mode) || (info.st_mode & S_IWUSR) != 0) return;
  // When the mode cannot be changed, the write or removal that follows
  // fails and says why.
  if (::fchmodat(folder, name, (info.st_mode & 07777) | S_IWUSR, 0) != 0) return;
}

void WriteAll(int file, std::span<const std::uint8_t> bytes, const fs::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail(path, "cannot write");
    done += static_cast<std::size_t>(n);
  }
}

// ".tovik-", 16 random hex digits, ".tmp": hidden from the packages that
// scan a folder for their files' names, and short whatever the target's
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

// A new file in `folder` under a fresh temporary name, never an existing
// file or a link; tries a few names in the unlikely case of a clash.
std::pair<Descriptor, fs::path> CreateTemporaryAt(int folder, const fs::path& path) {
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    fs::path name = TemporaryName();
    Descriptor file(
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() >= 0) return {std::move(file), std::move(name)};
    if (errno != EEXIST) Fail(path, "cannot make a temporary file for");
  }
  Fail(path, "no free temporary name for");
}

}  // namespace

void WritePeerFile(const PeerFileArea& area, const fs::path& path,
                   std::span<const std::uint8_t> bytes) {
  auto [folder, name] = OpenParent(area, path, true);
  MakeWritableAt(folder.get(), name.c_str());
  Descriptor file(::openat(folder.get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    if (errno == ELOOP) Refuse(path, "a symbolic link in its place");
    Fail(path, "cannot write");
  }
  WriteAll(file.get(), bytes, path);
}

void RemovePeerFile(const PeerFileArea& area, const fs::path& path) {
  auto [folder, name] = OpenParent(area, path, false);
  MakeWritableAt(folder.get(), name.c_str());
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    Fail(path, "cannot remove");
  }
}

PeerFileStream::PeerFileStream(const PeerFileArea& area, const fs::path& path) : path_(path) {
  auto [folder, name] = OpenParent(area, path, true);
  auto [file, temporary_name] = CreateTemporaryAt(folder.get(), path);
  name_ = std::move(name);
  temporary_name_ = std::move(temporary_name);
  folder_ = folder.release();
  file_ = file.release();
}

PeerFileStream::~PeerFileStream() {
  if (file_ >= 0) ::close(file_);
  if (!committed_) ::unlinkat(folder_, temporary_name_.c_str(), 0);
  ::close(folder_);
}

void PeerFileStream::Write(std::span<const std::uint8_t> bytes) {
  if (committed_) throw std::logic_error("write to a committed file " + path_.string());
  WriteAll(file_, bytes, path_);
}

void PeerFileStream::Commit() {
  if (committed_) throw std::logic_error("file committed twice " + path_.string());
  // A close that fails (other than by a signal, after which Linux has
  // closed it all the same) may have lost data, so the target stays as it was.
  const int file = std::exchange(file_, -1);
  if (::close(file) != 0 && errno != EINTR) Fail(path_, "cannot finish writing");
  if (::renameat(folder_, temporary_name_.c_str(), folder_, name_.c_str()) != 0) {
    Fail(path_, "cannot rename into place");
  }
  committed_ = true;
}

}  // namespace tovik::platform
