#include "platform/failing_disk.h"

#include <cerrno>

namespace tovik::platform {

void FailingDisk::Heal() {
  std::lock_guard lock(mutex_);
  fault_ = Fault::kNone;
  counts_ = Counts{};
}

FailingDisk::Counts FailingDisk::Reached() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

int FailingDisk::Failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

int FailingDisk::FailWith(int error) {
  ++failed_;
  errno = error;
  return -1;
}

ssize_t FailingDisk::WriteAt(int file, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  const int n = ++counts_.writes;
  if (fault_ == Fault::kWrite && n == n_) return FailWith(EIO);
  if (fault_ == Fault::kFull && n > n_) return FailWith(ENOSPC);
  if (fault_ == Fault::kFull && n == n_) {
    if (bytes.size() < 2) return FailWith(ENOSPC);
    ++failed_;
    return RealDisk().WriteAt(file, bytes.first(bytes.size() / 2), offset);
  }
  return RealDisk().WriteAt(file, bytes, offset);
}

int FailingDisk::Sync(int file) {
  std::lock_guard lock(mutex_);
  if (++counts_.syncs == n_ && fault_ == Fault::kSync) return FailWith(EIO);
  return RealDisk().Sync(file);
}

int FailingDisk::RenameAt(int from_folder, const char* from, int to_folder, const char* to) {
  std::lock_guard lock(mutex_);
  if (++counts_.renames == n_ && fault_ == Fault::kRename) return FailWith(EIO);
  return RealDisk().RenameAt(from_folder, from, to_folder, to);
}

}  // namespace tovik::platform
