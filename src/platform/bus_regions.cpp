#include "platform/bus_regions.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace tovik::platform::bus {

std::optional<Region> CreateRegion(const char* name) {
  const int fd = ::memfd_create(name, MFD_ALLOW_SEALING | MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  if (::ftruncate(fd, static_cast<off_t>(kRegionBytes)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  void* bytes = ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (bytes == MAP_FAILED) {
    ::close(fd);
    return std::nullopt;
  }
  return Region{fd, static_cast<std::uint8_t*>(bytes)};
}

std::optional<PeerRegion> MapPeerRegion(int fd) {
  const int seals = ::fcntl(fd, F_GET_SEALS);
  struct stat info {};
  const bool fixed = seals >= 0 && (seals & F_SEAL_SHRINK) != 0 && (seals & F_SEAL_GROW) != 0;
  if (!fixed || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Nothing beyond the largest data is ever read.
  const std::size_t size = std::min(static_cast<std::size_t>(info.st_size), kRegionBytes);
  void* bytes = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (bytes == MAP_FAILED) return std::nullopt;
  return PeerRegion{static_cast<const std::uint8_t*>(bytes), size};
}

}  // namespace tovik::platform::bus
