// The writes of the files the program stores (pushed files, info-mine notes
// and news, the YM package's files, downloads) and the calls that make them
// last go through a Disk, so that a test can fail any one of them
// (FailingDisk) and see that nothing stored before is lost.
//
// ReplacementFile is how a whole file is stored: written beside its target,
// synced, renamed over it. A reader, a crash or a failed write leaves the
// old file or the whole new one, never a mix.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace tovik::platform {

// Each call behaves as its POSIX namesake: a failure answers -1 with errno
// set. Implementations are thread-safe.
class Disk {
 public:
  virtual ~Disk() = default;
  // pwrite(2): the count written, which may be fewer than given.
  virtual ssize_t WriteAt(int file, std::span<const std::uint8_t> bytes, std::uint64_t offset) = 0;
  // fsync(2): 0 once the file's data is on the disk.
  virtual int Sync(int file) = 0;
  // renameat(2)
  virtual int RenameAt(int from_folder, const char* from, int to_folder, const char* to) = 0;
};

// The machine's own disk: the POSIX calls themselves.
Disk& RealDisk();

// Writes all of the bytes from `offset`, going on after a short write; a
// write that fails, or writes nothing, raises std::filesystem::filesystem_error
// naming `path` (a full disk with ENOSPC).
void WriteAllAt(Disk& disk, int file, std::span<const std::uint8_t> bytes, std::uint64_t offset,
                const std::filesystem::path& path);

// The new content of a file, in a temporary file beside it: the same
// folder, a fresh name no one else uses (".tovik-<random>.tmp", made with
// O_EXCL and O_NOFOLLOW: never an existing file or a link), hidden from the
// packages that scan a folder for their files' names. Commit() puts it in
// place; destroyed uncommitted it removes the temporary file. Raises
// std::filesystem::filesystem_error naming the target. One thread at a time.
class ReplacementFile {
 public:
  // Takes over `folder`, an open descriptor of the target's folder, and
  // closes it when destroyed; `name` is the target's name in it, `path`
  // names the target in errors. Makes the temporary file.
  ReplacementFile(Disk& disk, int folder, std::filesystem::path name, std::filesystem::path path);
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Appends to the new content.
  void Write(std::span<const std::uint8_t> bytes);
  // Syncs the new content to the disk, then renames it over the target (a
  // read-only file or a link in its place included: the name is replaced,
  // nothing is followed), so only content that has reached the disk ever
  // replaces a file. Once only; no Write after.
  void Commit();

 private:
  Disk& disk_;
  std::filesystem::path path_;  // the target, for errors
  std::filesystem::path name_;
  std::filesystem::path temporary_name_;
  int folder_ = -1;
  int file_ = -1;
  std::uint64_t size_ = 0;
  bool committed_ = false;
};

// The whole of a file the program reads back (a download it saved, a file
// it installs); raises std::filesystem::filesystem_error naming `path` when
// it cannot be opened.
std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path);

}  // namespace tovik::platform
