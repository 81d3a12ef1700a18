// Files written and removed on a peer's behalf: the files a quote server
// pushes and the info-mine notes it sends. Such a file may go anywhere below
// its base folder (the data root, the Windows folder, a package folder, a
// drive folder) and nowhere else:
//
// - the base itself may be reached through symbolic links (the user's own
//   layout), but below it no link is followed, neither a folder on the way
//   nor the file itself (openat with O_NOFOLLOW, component by component), so
//   a link planted in a data folder cannot redirect a write;
// - the real path of the file must not lie in the program's state folder
//   (the settings store, the protection key, the log, the lock).
//
// A refusal raises PeerFileRefused; a failure of the file system raises
// std::filesystem::filesystem_error. Both name the path. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "platform/disk.h"

namespace tovik::platform {

class PeerFileRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PeerFileArea {
  std::filesystem::path base;          // made when missing
  std::filesystem::path state_folder;  // never written into
};

// Creates or replaces the file (a read-only one included), making the
// folders between the base and it: written beside it and renamed over it as
// PeerFileStream does, so a failure leaves the old file as it was. A link
// in the file's place is refused.
void WritePeerFile(const PeerFileArea& area, const std::filesystem::path& path,
                   std::span<const std::uint8_t> bytes, Disk& disk = RealDisk());

// The same for a copy of `source` (a file of the program's own, a download
// it saved), read and written a piece at a time so that it never lies whole
// in memory. A source that is not a plain file or is larger than
// `max_bytes`, or grows past it while it is copied, is refused; the target
// is then left as it was.
void CopyFileAsPeerFile(const PeerFileArea& area, const std::filesystem::path& target,
                        const std::filesystem::path& source, std::uint64_t max_bytes,
                        Disk& disk = RealDisk());

// Reads a file of the area with the same care: no link followed below the
// base, the file itself a plain file (a link in its place, a folder or a
// device is refused), at most `max_bytes` (refused above). Raises
// std::filesystem::filesystem_error when it is not there.
std::vector<std::uint8_t> ReadPeerFile(const PeerFileArea& area, const std::filesystem::path& path,
                                       std::uint64_t max_bytes = 256ull << 20);
// Removes the file when it is there (a read-only one included); a symbolic
// link in its place is removed itself, never what it names.
void RemovePeerFile(const PeerFileArea& area, const std::filesystem::path& path);

// A file written a piece at a time (a download) into a ReplacementFile
// beside its target, in the target's folder reached the same safe way.
// Commit() syncs it and renames it over the target; destroyed uncommitted it
// removes the temporary file, so the target is always either the old file or
// the whole new one. Raises as WritePeerFile does. One thread at a time
// (the calls may move from one thread to another, one after the other).
//
// A file that grows past a few megabytes is handed to the kernel's writeback
// a step at a time while it is written, on a thread of the stream's own, so
// that the sync before the rename has little left to write and the writer
// never waits for the disk on the way (Linux would otherwise start writing
// only at its dirty-memory limits or after half a minute, and leave the
// whole of a download to that sync).
class PeerFileStream {
 public:
  // Makes the folders between the base and the file, and the temporary file.
  PeerFileStream(const PeerFileArea& area, const std::filesystem::path& path,
                 Disk& disk = RealDisk());
  ~PeerFileStream();
  PeerFileStream(const PeerFileStream&) = delete;
  PeerFileStream& operator=(const PeerFileStream&) = delete;

  void Write(std::span<const std::uint8_t> bytes) { file_->Write(bytes); }
  // Puts what is written on the disk now, on the calling thread, so that a
  // Commit() that follows only renames (a download syncs on its own thread
  // and commits on the UI thread). A failed sync fails every later Sync()
  // and Commit(): the target is never replaced by content that did not
  // reach the disk. Optional: Commit() syncs what is not synced.
  void Sync();
  // Replaces the target (a read-only file or a link in its place included:
  // the name is replaced, nothing is followed). Once only; no Write after.
  void Commit() { file_->Commit(); }

 private:
  class WritebackDisk;

  std::filesystem::path path_;           // the target, for errors
  std::unique_ptr<WritebackDisk> disk_;  // what file_ writes through
  std::optional<ReplacementFile> file_;
};

}  // namespace tovik::platform
