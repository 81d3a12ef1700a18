#include "platform/peer_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/folders.h"
#include "platform/thread_annotations.h"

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
      if (errno == ELOOP || errno == ENOTDIR)
        Refuse(path, parts[i].string() + " is not a plain folder");
      Fail(path, "cannot open a folder");
    }
    folder = std::move(next);
  }
  return {std::move(folder), parts.back()};
}

// A read-only file is made writable so that it can be removed,
// as clearing a file's attributes did; a link is left alone.
void MakeWritableAt(int folder, const char* name) {
  struct stat info {};
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(info.st_mode) || (info.st_mode & S_IWUSR) != 0) return;
  // When the mode cannot be changed, the removal that follows
  // fails and says why.
  if (::fchmodat(folder, name, (info.st_mode & 07777) | S_IWUSR, 0) != 0) return;
}

// Refused before a byte is written, as when the file was written in place:
// a link there is someone's attempt to redirect the write. (The rename
// that follows replaces a name, never what a link names.)
void RefuseLinkAt(int folder, const fs::path& name, const fs::path& path) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
    Refuse(path, "a symbolic link in its place");
  }
}

// The new content of the file, beside it in its folder reached the safe way.
ReplacementFile ReplacementOf(const PeerFileArea& area, const fs::path& path, Disk& disk) {
  auto [folder, name] = OpenParent(area, path, true);
  RefuseLinkAt(folder.get(), name, path);
  return ReplacementFile(disk, folder.release(), name, path);
}

constexpr std::size_t kCopyChunk = 256 * 1024;

// A plain file of at most max_bytes, opened for reading.
Descriptor OpenSource(const fs::path& source, std::uint64_t max_bytes) {
  Descriptor file(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) Fail(source, "cannot open");
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) Fail(source, "cannot read");
  if (!S_ISREG(info.st_mode)) Refuse(source, "not a plain file");
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    Refuse(source, "larger than " + std::to_string(max_bytes) + " bytes");
  }
  return file;
}

}  // namespace

void WritePeerFile(const PeerFileArea& area, const fs::path& path,
                   std::span<const std::uint8_t> bytes, Disk& disk) {
  ReplacementFile file = ReplacementOf(area, path, disk);
  file.Write(bytes);
  file.Commit();
}

void CopyFileAsPeerFile(const PeerFileArea& area, const fs::path& target, const fs::path& source,
                        std::uint64_t max_bytes, Disk& disk) {
  const Descriptor from = OpenSource(source, max_bytes);
  ReplacementFile file = ReplacementOf(area, target, disk);
  std::vector<std::uint8_t> chunk(kCopyChunk);
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t got = ::read(from.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail(source, "cannot read");
    if (got == 0) break;
    copied += static_cast<std::uint64_t>(got);
    if (copied > max_bytes) Refuse(source, "grew past " + std::to_string(max_bytes) + " bytes");
    file.Write(std::span(chunk).first(static_cast<std::size_t>(got)));
  }
  file.Commit();
}

std::vector<std::uint8_t> ReadPeerFile(const PeerFileArea& area, const fs::path& path,
                                       std::uint64_t max_bytes) {
  auto [folder, name] = OpenParent(area, path, false);
  Descriptor file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ELOOP) Refuse(path, "a symbolic link in its place");
    Fail(path, "cannot open");
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) Fail(path, "cannot read");
  if (!S_ISREG(info.st_mode)) Refuse(path, "not a plain file");
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    Refuse(path, "larger than " + std::to_string(max_bytes) + " bytes");
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(path, "cannot read");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

void RemovePeerFile(const PeerFileArea& area, const fs::path& path) {
  auto [folder, name] = OpenParent(area, path, false);
  MakeWritableAt(folder.get(), name.c_str());
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    Fail(path, "cannot remove");
  }
}

// How much of a stream's file the writeback thread hands on at a time: a
// file smaller than this never starts the thread, and the sync at the end
// writes little more than the last step or two.
constexpr std::uint64_t kWritebackStep = 8 << 20;

// The disk a stream's ReplacementFile writes through. Every call goes on to
// the stream's own disk (a test's FailingDisk too), and besides:
// - once the file has grown by a step, a thread of its own hands each full
//   step to the kernel's writeback (sync_file_range with only
//   SYNC_FILE_RANGE_WRITE: it starts the writes and waits for none, so it
//   takes no write error that the final fsync would then miss);
// - a sync with no write since the last good one does nothing, so the
//   Commit after a Sync() only renames;
// - once a sync or the writeback has failed, every later sync fails with
//   the same error: Linux reports a lost write once, and a second fsync
//   would pass over it.
// The stream's calls come from one thread at a time; only what the
// writeback thread shares is under the lock.
class PeerFileStream::WritebackDisk final : public Disk {
 public:
  explicit WritebackDisk(Disk& disk) : disk_(disk) {}
  ~WritebackDisk() override { StopWriteback(); }
  WritebackDisk(const WritebackDisk&) = delete;
  WritebackDisk& operator=(const WritebackDisk&) = delete;

  ssize_t WriteAt(int file, std::span<const std::uint8_t> bytes, std::uint64_t offset) override {
    const ssize_t count = disk_.WriteAt(file, bytes, offset);
    if (count <= 0) return count;
    file_ = file;
    synced_ = false;
    HandOn(file, offset + static_cast<std::uint64_t>(count));
    return count;
  }

  int Sync(int file) override {
    file_ = file;
    StopWriteback();
    if (failure_ == 0) failure_ = WritebackFailure();
    if (failure_ == 0 && !synced_) {
      if (disk_.Sync(file) == 0) {
        synced_ = true;
      } else {
        failure_ = errno;
      }
    }
    if (failure_ == 0) return 0;
    errno = failure_;
    return -1;
  }

  int RenameAt(int from_folder, const char* from, int to_folder, const char* to) override {
    return disk_.RenameAt(from_folder, from, to_folder, to);
  }

  // The file written so far, synced; nothing when no byte was written yet.
  int SyncWritten() { return file_ < 0 ? 0 : Sync(file_); }

  // Before the file is closed; the writes after it are left to the sync.
  void StopWriteback() {
    {
      MutexLock lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // The writer's: tells the writeback thread how far the file is written,
  // starting it with the first full step.
  void HandOn(int file, std::uint64_t end) {
    MutexLock lock(mutex_);
    if (stopped_) return;
    written_ = std::max(written_, end);
    if (written_ - handed_ < kWritebackStep) return;
    if (thread_.joinable()) {
      wake_.notify_one();
      return;
    }
    try {
      thread_ = std::thread([this, file] { WriteBack(file); });
    } catch (const std::system_error&) {
      // No thread to be had: the sync at the end writes the whole file.
      stopped_ = true;
    }
  }

  // The writeback thread: a step at a time, so that a stop waits for one
  // step's start at most.
  void WriteBack(int file) {
    MutexLock lock(mutex_);
    while (!stopped_) {
      if (written_ - handed_ < kWritebackStep) {
        lock.Wait(wake_);
        continue;
      }
      const std::uint64_t from = handed_;
      lock.Unlock();
      const int result =
          ::sync_file_range(file, static_cast<off_t>(from), static_cast<off_t>(kWritebackStep),
                            SYNC_FILE_RANGE_WRITE);
      const int error = errno;
      lock.Lock();
      if (result != 0) {
        writeback_failure_ = error;
        return;
      }
      handed_ = from + kWritebackStep;
    }
  }

  int WritebackFailure() {
    MutexLock lock(mutex_);
    return writeback_failure_;
  }

  Disk& disk_;
  int file_ = -1;        // the temporary file, once written to or synced
  bool synced_ = false;  // no write since the last good sync
  int failure_ = 0;      // the errno of the sync or writeback that failed

  Mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t written_ GUARDED_BY(mutex_) = 0;  // the end of the bytes written
  std::uint64_t handed_ GUARDED_BY(mutex_) = 0;   // the bytes handed to the writeback
  bool stopped_ GUARDED_BY(mutex_) = false;
  int writeback_failure_ GUARDED_BY(mutex_) = 0;
  std::thread thread_;  // the writer's to start and join
};

PeerFileStream::PeerFileStream(const PeerFileArea& area, const fs::path& path, Disk& disk)
    : path_(path), disk_(std::make_unique<WritebackDisk>(disk)) {
  auto [folder, name] = OpenParent(area, path, true);
  file_.emplace(*disk_, folder.release(), name, path);
}

// The writeback ends before the temporary file closes.
PeerFileStream::~PeerFileStream() { disk_->StopWriteback(); }

void PeerFileStream::Sync() {
  if (disk_->SyncWritten() != 0) Fail(path_, "cannot sync");
}

}  // namespace tovik::platform
