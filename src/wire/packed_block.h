// The packed block: a uint32 unpacked size followed by one zlib stream. It is
// the form of session payloads and of the server file. Unpacking is the main
// cost per reply, so the unpacker inflates whole blocks with libdeflate and
// falls back to zlib's streaming inflate, the reference, wherever the fast
// path cannot decide alone; both give identical results on every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "wire/bytes.h"
#include "wire/session_header.h"

namespace tovik::wire {

// A block of this size or less carries no stream worth inflating.
inline constexpr std::size_t kPackedBlockMinSize = 13;
inline constexpr std::size_t kPackedSizeField = 4;

// Packing levels of the protocol: 0 none, 1 fastest (what the system
// sends), 2 the zlib default, 3 best.
enum class PackLevel { kNone = 0, kFastest = 1, kDefault = 2, kBest = 3 };

// RawSize, then the zlib stream of raw. Empty in, empty out (not even the
// size field).
std::vector<std::uint8_t> PackBlock(Bytes raw, PackLevel level = PackLevel::kFastest);

// Reusable unpacker: holds one libdeflate decompressor and one zlib stream,
// so unpacking allocates nothing per call. Not thread-safe; one per thread.
class BlockUnpacker {
 public:
  BlockUnpacker();
  ~BlockUnpacker();
  BlockUnpacker(const BlockUnpacker&) = delete;
  BlockUnpacker& operator=(const BlockUnpacker&) = delete;

  // Unpacks into out and returns RawSize, or 0 ("nothing") when the block is
  // 12 bytes or shorter, RawSize exceeds the receive buffer or out, or the
  // stream is corrupt or ends before RawSize bytes. Bytes after the stream,
  // and stream data beyond RawSize, are ignored. out's contents past the
  // returned size, and all of it on failure, are unspecified.
  std::size_t Unpack(Bytes packed, MutableBytes out);

  // zlib's streaming inflate alone, stopping once RawSize bytes are out: the
  // reference that Unpack agrees with.
  std::size_t UnpackWithZlib(Bytes packed, MutableBytes out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Convenience for callers off the hot path: the unpacked bytes, empty on failure.
std::vector<std::uint8_t> UnpackBlock(Bytes packed);

}  // namespace tovik::wire
