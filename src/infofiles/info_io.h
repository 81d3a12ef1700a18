// File access of the info-mine writers. Other programs read these files
// while we write them, so every record goes out in one write call and every
// append takes its offset from the file's size. Texts and indexes are
// reached through paths whose folders other programs may have created in
// another letter case (News/NEWS); they are looked up ignoring case.
//
// Every write goes through the Disk given. Every function raises
// InfoIoError on a failed system call; the callers catch it and abandon the
// rest of the note, leaving what was written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/disk.h"
#include "wire/bytes.h"

namespace tovik::infofiles {

class InfoIoError : public std::system_error {
 public:
  using std::system_error::system_error;
};

// Reads of the duplicate scans: 64 KiB, a whole number of both record sizes.
inline constexpr std::size_t kScanBlockBytes = 64 * 1024;

// The size of a file; nothing when it does not exist.
std::optional<std::uint64_t> FileSizeIfExists(const std::filesystem::path& path);

// The whole file.
std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path);
// The same; nothing when the file does not exist.
std::optional<std::vector<std::uint8_t>> ReadWholeFileIfExists(const std::filesystem::path& path);

// Up to count bytes of the file from offset: fewer where the file ends.
std::vector<std::uint8_t> ReadRange(const std::filesystem::path& path, std::uint64_t offset,
                                    std::size_t count);

// A file opened to grow (created when missing), with its size then. A
// write or sync that fails truncates the file back to that size (or deletes
// it, when it was made here) before it raises, so that the file is as it
// was, or holds that and every byte written through this. (Taking back what
// a failed call left is no store of its own: it does not go through the
// Disk.)
class GrowingFile {
 public:
  explicit GrowingFile(const std::filesystem::path& path);
  ~GrowingFile();
  GrowingFile(const GrowingFile&) = delete;
  GrowingFile& operator=(const GrowingFile&) = delete;

  std::uint64_t OldSize() const { return old_size_; }
  // Writes data at offset in one write (going on after a short one).
  void Write(platform::Disk& disk, std::uint64_t offset, wire::Bytes data);
  void Sync(platform::Disk& disk);

 private:
  [[noreturn]] void TruncateBackAndFail(const char* what, int error);

  std::filesystem::path path_;
  int fd_ = -1;
  bool created_ = false;
  std::uint64_t old_size_ = 0;
};

// Appends data to the text file (created when missing) in one write at its
// current size, syncs it, and returns that size: an index record written
// after this never points at text that a crash could lose. Raises, writing
// nothing, when the end would pass max_end (the index records hold 32-bit
// offsets); a failed write or sync leaves the file at its old size.
std::uint64_t AppendToFile(platform::Disk& disk, const std::filesystem::path& path,
                           wire::Bytes data, std::uint64_t max_end = 0x7FFF'FFFF);

// Replaces the file's content as a whole (platform::ReplacementFile):
// written beside it, synced, then renamed over it, so a reader sees the old
// file or the new one, never a mix.
void ReplaceFile(platform::Disk& disk, const std::filesystem::path& path, wire::Bytes content);
// The same with a copy of another file as the content.
void CopyFileOver(platform::Disk& disk, const std::filesystem::path& from,
                  const std::filesystem::path& to);

// Deletes the file; a missing file is no error.
void RemoveFileIfExists(const std::filesystem::path& path);

// ASCII letters compared without regard to case, other bytes exactly.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// base / names..., where each name that does not exist as spelt but exists
// in another letter case (ASCII) takes the existing spelling. Names past
// the first missing one are taken as spelt. Never raises.
std::filesystem::path ResolveIgnoringCase(const std::filesystem::path& base,
                                          std::initializer_list<std::string_view> names);

// Reads a file of fixed-size records from `start` in blocks of
// kScanBlockBytes; each block holds whole records only (a trailing partial
// record is never returned).
class RecordScanner {
 public:
  RecordScanner(const std::filesystem::path& path, std::uint64_t start, std::size_t record_size);
  ~RecordScanner();
  RecordScanner(const RecordScanner&) = delete;
  RecordScanner& operator=(const RecordScanner&) = delete;

  // The next block of whole records; empty at the end.
  wire::Bytes NextBlock();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t position_;
  std::size_t record_size_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace tovik::infofiles
