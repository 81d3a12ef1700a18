// The disk of the tests that check what a failed write leaves behind: it
// passes every call to the real disk and counts it, and fails the one it is
// told to. Run an operation once on a healthy FailingDisk to learn how many
// writes, syncs and renames it reaches, then once for each of them failing.
#pragma once

#include <mutex>

#include "platform/disk.h"

namespace tovik::platform {

// Thread-safe: the session worker writes on a thread of its own.
class FailingDisk final : public Disk {
 public:
  enum class Fault {
    kNone,
    kWrite,   // the Nth write fails (EIO), the calls after it are served
    kSync,    // the Nth sync fails (EIO)
    kRename,  // the Nth rename fails (EIO)
    kFull,    // as a disk that fills up: the Nth write writes half of its
              // bytes (none of one byte), every write after it fails (ENOSPC)
  };

  // The calls reached since the disk was made or healed, counted from 1.
  struct Counts {
    int writes = 0;
    int syncs = 0;
    int renames = 0;
    // The calls a fault of this kind counts (a full disk counts writes).
    int Of(Fault fault) const {
      switch (fault) {
        case Fault::kWrite:
        case Fault::kFull: return writes;
        case Fault::kSync: return syncs;
        case Fault::kRename: return renames;
        case Fault::kNone: break;
      }
      return 0;
    }
  };

  FailingDisk() = default;  // healthy: only counts
  FailingDisk(Fault fault, int n) : fault_(fault), n_(n) {}

  // Nothing fails from now on; the counts start again.
  void Heal();
  Counts Reached() const;
  // The calls failed (or cut short) on purpose since the disk was made.
  int Failed() const;

  ssize_t WriteAt(int file, std::span<const std::uint8_t> bytes, std::uint64_t offset) override;
  int Sync(int file) override;
  int RenameAt(int from_folder, const char* from, int to_folder, const char* to) override;

 private:
  int FailWith(int error);  // under the lock

  mutable std::mutex mutex_;
  Fault fault_ = Fault::kNone;
  int n_ = 0;
  Counts counts_;
  int failed_ = 0;
};

}  // namespace tovik::platform
