#include "platform/bus_frame.h"

namespace tovik::platform::bus {
namespace {

constexpr std::size_t kMagicAt = 0;
constexpr std::size_t kKindAt = 4;
constexpr std::size_t kFlagsAt = 5;
constexpr std::size_t kReservedAt = 6;  // two bytes, zero
constexpr std::size_t kFromAt = 8;
constexpr std::size_t kMessageAt = 12;
constexpr std::size_t kWparamAt = 16;
constexpr std::size_t kLparamAt = 20;
constexpr std::size_t kDwDataAt = 24;
constexpr std::size_t kCbDataAt = 28;
static_assert(kCbDataAt + 4 == kHeaderBytes);

void PutU32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetU32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
  return value;
}

HeaderResult Refused(FrameFault fault) { return {std::nullopt, fault}; }

}  // namespace

HeaderBytes EncodeHeader(const FrameHeader& header) {
  HeaderBytes bytes{};
  PutU32(bytes, kMagicAt, kFrameMagic);
  bytes[kKindAt] = static_cast<std::uint8_t>(header.kind);
  bytes[kFlagsAt] = static_cast<std::uint8_t>((header.shared_data ? kSharedData : 0) |
                                              (header.shared_frame ? kSharedFrame : 0));
  PutU32(bytes, kFromAt, header.from);
  PutU32(bytes, kMessageAt, header.message);
  PutU32(bytes, kWparamAt, header.wparam);
  PutU32(bytes, kLparamAt, header.lparam);
  PutU32(bytes, kDwDataAt, header.dw_data);
  PutU32(bytes, kCbDataAt, header.cb_data);
  return bytes;
}

// Refuses a header that breaks the format: another magic, an unknown kind,
// an unknown flag, both shared flags, or shared data on anything but a
// send, reserved bytes that are not zero, or more data than a frame
// carries.
HeaderResult DecodeHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderBytes) return Refused(FrameFault::kShortHeader);
  if (GetU32(bytes, kMagicAt) != kFrameMagic) return Refused(FrameFault::kBadMagic);
  const std::uint8_t kind = bytes[kKindAt];
  if (kind < 1 || kind > 3) return Refused(FrameFault::kUnknownKind);
  const std::uint8_t flags = bytes[kFlagsAt];
  if ((flags & ~(kSharedData | kSharedFrame)) != 0) return Refused(FrameFault::kUnknownFlag);
  if (flags == (kSharedData | kSharedFrame)) return Refused(FrameFault::kBothSharedFlags);
  if (flags != 0 && kind != static_cast<std::uint8_t>(FrameKind::kSend)) {
    return Refused(FrameFault::kSharedFlagNotOnSend);
  }
  for (std::size_t i = kReservedAt; i < kFromAt; ++i) {
    if (bytes[i] != 0) return Refused(FrameFault::kReservedNotZero);
  }
  FrameHeader header;
  header.kind = static_cast<FrameKind>(kind);
  header.shared_data = flags == kSharedData;
  header.shared_frame = flags == kSharedFrame;
  header.from = GetU32(bytes, kFromAt);
  header.message = GetU32(bytes, kMessageAt);
  header.wparam = GetU32(bytes, kWparamAt);
  header.lparam = GetU32(bytes, kLparamAt);
  header.dw_data = GetU32(bytes, kDwDataAt);
  header.cb_data = GetU32(bytes, kCbDataAt);
  if (header.cb_data > WindowBus::kMaxDataBytes) return Refused(FrameFault::kDataTooLong);
  return {header, FrameFault::kShortHeader};
}

FrameOffsetBytes EncodeFrameOffset(std::uint32_t offset) {
  FrameOffsetBytes bytes{};
  PutU32(bytes, 0, offset);
  return bytes;
}

std::uint32_t DecodeFrameOffset(std::span<const std::uint8_t, kFrameOffsetBytes> bytes) {
  return GetU32(bytes, 0);
}

DataResult SharedDataIn(const FrameHeader& header, std::span<const std::uint8_t> region) {
  if (region.empty()) return {std::nullopt, FrameFault::kNoSharedRegion};
  if (header.cb_data > region.size()) return {std::nullopt, FrameFault::kDataPastRegion};
  return {region.first(header.cb_data), FrameFault::kNoSharedRegion};
}

DataResult SharedFrameDataIn(const FrameHeader& header, std::uint32_t offset,
                             std::span<const std::uint8_t> shared_frame) {
  if (shared_frame.empty()) return {std::nullopt, FrameFault::kNoSharedRegion};
  // In 64 bits: an offset near 4 GiB plus cb_data must not wrap round.
  if (std::uint64_t{offset} + header.cb_data > shared_frame.size()) {
    return {std::nullopt, FrameFault::kDataPastRegion};
  }
  return {shared_frame.subspan(offset, header.cb_data), FrameFault::kNoSharedRegion};
}

FrameResult DecodeFrame(std::span<const std::uint8_t> bytes, const AttachedRegions& regions) {
  const HeaderResult decoded = DecodeHeader(bytes);
  if (!decoded.header) return {std::nullopt, decoded.fault};
  Frame frame;
  frame.header = *decoded.header;
  const std::span<const std::uint8_t> rest = bytes.subspan(kHeaderBytes);
  if (frame.header.shared_frame) {
    if (rest.size() < kFrameOffsetBytes) return {std::nullopt, FrameFault::kDataPastFrame};
    frame.offset = DecodeFrameOffset(rest.first<kFrameOffsetBytes>());
    const DataResult found = SharedFrameDataIn(frame.header, frame.offset, regions.shared_frame);
    if (!found.data) return {std::nullopt, found.fault};
    frame.data = *found.data;
    frame.size = kHeaderBytes + kFrameOffsetBytes;
  } else if (frame.header.shared_data) {
    const DataResult found = SharedDataIn(frame.header, regions.region);
    if (!found.data) return {std::nullopt, found.fault};
    frame.data = *found.data;
    frame.size = kHeaderBytes;
  } else {
    if (rest.size() < frame.header.cb_data) return {std::nullopt, FrameFault::kDataPastFrame};
    frame.data = rest.first(frame.header.cb_data);
    frame.size = kHeaderBytes + frame.header.cb_data;
  }
  return {frame, FrameFault::kShortHeader};
}

}  // namespace tovik::platform::bus
