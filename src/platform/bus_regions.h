// The shared memory regions of the window-message bus: a sender's sealed
// memfd, in which it writes a send's data, and the receiver's read-only
// mapping of one a peer passed. Both the connection's region and the
// sender's shared frame are such regions. Rules: README.md in this folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/window_bus.h"

namespace tovik::platform::bus {

// The size of a sender's region: the largest data a frame carries.
inline constexpr std::size_t kRegionBytes = WindowBus::kMaxDataBytes;

// A sender's region for one connection: a sealed memfd the size of the
// largest data, mapped for writing; the descriptor is for passing once.
struct Region {
  int fd = -1;
  std::uint8_t* bytes = nullptr;
};

// The seals keep the file's size fixed for good: the receiver maps it once
// and reads any cb_data up to that size without the risk of a fault.
std::optional<Region> CreateRegion(const char* name = "tovik-bus-data");

// A region passed by a peer, mapped for reading, with the bytes it can be
// trusted for.
struct PeerRegion {
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
};

// Maps a passed region and closes fd. Nothing unless the file is sealed
// against shrinking and growing: a peer that could shrink it under our
// mapping would make a read of it fault.
std::optional<PeerRegion> MapPeerRegion(int fd);

}  // namespace tovik::platform::bus
