// The frames of the window-message bus, as bytes: a 32-byte header, then
// the data on the socket, or a 4-byte offset into the sender's shared frame,
// or nothing (the data is in the connection's shared region). Pure
// functions, no sockets: the receiver decodes what any process of the same
// user may write to a window, so every check lives here, in one place, and
// each refusal says what was wrong. Byte layout: README.md in this folder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/window_bus.h"

namespace tovik::platform::bus {

inline constexpr std::uint32_t kFrameMagic = 0x4B425654;  // the bytes "TVBK"
inline constexpr std::size_t kHeaderBytes = 32;
using HeaderBytes = std::array<std::uint8_t, kHeaderBytes>;

enum class FrameKind : std::uint8_t { kSend = 1, kPost = 2, kReply = 3 };

// The flags byte. With kSharedData the cb_data bytes are not on the socket
// but at the start of the shared region the sender attached to the
// connection; only a send (whose sender waits for the reply before it
// touches the region again) may carry it.
inline constexpr std::uint8_t kSharedData = 0x01;
// With kSharedFrame the cb_data bytes are in the shared frame region the
// sender attached to the connection (one region for all its connections),
// at the offset that follows the header on the socket in place of the data.
// Sends only, and never together with kSharedData.
inline constexpr std::uint8_t kSharedFrame = 0x02;
inline constexpr std::size_t kFrameOffsetBytes = 4;
using FrameOffsetBytes = std::array<std::uint8_t, kFrameOffsetBytes>;

struct FrameHeader {
  FrameKind kind = FrameKind::kSend;
  bool shared_data = false;   // the kSharedData flag
  bool shared_frame = false;  // the kSharedFrame flag
  WindowHandle from = 0;
  std::uint32_t message = 0;
  std::uint32_t wparam = 0;
  std::uint32_t lparam = 0;
  std::uint32_t dw_data = 0;  // in a reply: the result
  std::uint32_t cb_data = 0;

  bool operator==(const FrameHeader&) const = default;
};

// What is wrong with a frame a receiver refuses (it closes the connection).
enum class FrameFault {
  kShortHeader,          // fewer than kHeaderBytes bytes
  kBadMagic,             // not "TVBK"
  kUnknownKind,          // kind not 1, 2 or 3
  kUnknownFlag,          // a flag bit other than kSharedData and kSharedFrame
  kBothSharedFlags,      // kSharedData and kSharedFrame at once
  kSharedFlagNotOnSend,  // a shared flag on a post or a reply
  kReservedNotZero,      // bytes 6 and 7
  kDataTooLong,          // cb_data over WindowBus::kMaxDataBytes
  kDataPastFrame,        // the data, or the offset, goes past the frame's bytes
  kNoSharedRegion,       // a shared flag, and no region of that kind attached
  kDataPastRegion,       // the data goes past the end of its region
};

// Always kHeaderBytes bytes; the flags come from shared_data and
// shared_frame, the reserved bytes are zero.
HeaderBytes EncodeHeader(const FrameHeader& header);

struct HeaderResult {
  std::optional<FrameHeader> header;
  FrameFault fault = FrameFault::kShortHeader;  // meaningful without a header
};

// Reads the first kHeaderBytes of `bytes` (nothing beyond them) with every
// check a header alone allows: magic, kind, flags, reserved bytes and
// cb_data against the largest data. Whatever it accepts, EncodeHeader
// writes back as the same bytes.
HeaderResult DecodeHeader(std::span<const std::uint8_t> bytes);

// The offset that follows a kSharedFrame header, little-endian.
FrameOffsetBytes EncodeFrameOffset(std::uint32_t offset);
std::uint32_t DecodeFrameOffset(std::span<const std::uint8_t, kFrameOffsetBytes> bytes);

struct DataResult {
  std::optional<std::span<const std::uint8_t>> data;  // inside the region given
  FrameFault fault = FrameFault::kNoSharedRegion;     // meaningful without data
};

// The data of a decoded kSharedData header: cb_data bytes at the start of
// the connection's region (empty: none attached; an attached region is
// never empty).
DataResult SharedDataIn(const FrameHeader& header, std::span<const std::uint8_t> region);
// The data of a decoded kSharedFrame header: cb_data bytes at `offset` in
// the shared frame attached to the connection (empty: none attached).
DataResult SharedFrameDataIn(const FrameHeader& header, std::uint32_t offset,
                             std::span<const std::uint8_t> shared_frame);

// The regions a connection's sender has attached, as the receiver maps
// them; empty for none.
struct AttachedRegions {
  std::span<const std::uint8_t> region;
  std::span<const std::uint8_t> shared_frame;
};

struct Frame {
  FrameHeader header;
  std::uint32_t offset = 0;            // kSharedFrame only
  std::span<const std::uint8_t> data;  // in the bytes decoded, or in a region
  std::size_t size = 0;                // the frame's bytes: header, then data or offset
};

struct FrameResult {
  std::optional<Frame> frame;
  FrameFault fault = FrameFault::kShortHeader;  // meaningful without a frame
};

// One whole frame at the start of `bytes` (what follows it is left alone):
// the header's checks, then the data or the offset within the bytes, and
// shared data within its region. Reads nothing past the frame.
FrameResult DecodeFrame(std::span<const std::uint8_t> bytes, const AttachedRegions& regions);

}  // namespace tovik::platform::bus
