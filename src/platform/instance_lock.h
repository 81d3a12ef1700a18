// The single-instance guard: an exclusive lock on a file in the program's
// state folder (private, and out of reach of pushed files), held for the
// life of the process. The main window's class
// look-up alone leaves a gap between two rapid starts (both look, neither
// finds a window yet); the lock closes it. The kernel drops the lock when
// the process ends, however it ends.
#pragma once

#include <filesystem>
#include <memory>

namespace tovik::platform {

class InstanceLock {
 public:
  // The lock when no other process holds it; nothing when one does. Raises
  // std::runtime_error when the lock file cannot be opened.
  static std::unique_ptr<InstanceLock> TryAcquire(const std::filesystem::path& state_folder);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tovik::platform
