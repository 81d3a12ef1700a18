#include "recorder/recording_format.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tovik::recorder {
namespace {

namespace fo = file_offset;
namespace ro = record_offset;

void PutU64(wire::MutableBytes b, std::size_t at, std::uint64_t v) {
  wire::PutU32(b, at, static_cast<std::uint32_t>(v));
  wire::PutU32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

std::uint64_t GetU64(wire::Bytes b, std::size_t at) {
  return static_cast<std::uint64_t>(wire::GetU32(b, at)) |
         (static_cast<std::uint64_t>(wire::GetU32(b, at + 4)) << 32);
}

std::uint32_t Crc(std::uint32_t crc, wire::Bytes bytes) {
  // zlib takes a uInt length; a record body is far below its limit.
  return static_cast<std::uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
}

std::uint32_t RecordCrc(wire::Bytes header, wire::Bytes body) {
  std::uint32_t crc = Crc(0, header.subspan(ro::kMagic, ro::kCrc - ro::kMagic));
  crc = Crc(crc, header.subspan(ro::kStamp, kRecordHeaderSize - ro::kStamp));
  return Crc(crc, body);
}

bool KnownKind(std::uint8_t kind) {
  return kind >= static_cast<std::uint8_t>(RecordKind::kRequest) &&
         kind <= static_cast<std::uint8_t>(RecordKind::kDropped);
}

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::string_view kNamePrefix = "session-";
constexpr std::string_view kNameSuffix = ".tvrec";

}  // namespace

std::array<std::uint8_t, kFileHeaderSize> EncodeFileHeader(const FileHeader& header) {
  std::array<std::uint8_t, kFileHeaderSize> out{};
  std::copy(kFileMagic.begin(), kFileMagic.end(), out.begin());
  wire::PutU16(out, fo::kVersion, kFormatVersion);
  wire::PutU16(out, fo::kHeaderSize, static_cast<std::uint16_t>(kFileHeaderSize));
  wire::PutU32(out, fo::kReserved, 0);
  PutU64(out, fo::kWallMs, static_cast<std::uint64_t>(header.wall_ms));
  PutU64(out, fo::kMonotonicNs, header.monotonic_ns);
  return out;
}

std::optional<FileHeader> DecodeFileHeader(wire::Bytes bytes) {
  if (bytes.size() < kFileHeaderSize) return std::nullopt;
  if (!std::equal(kFileMagic.begin(), kFileMagic.end(), bytes.begin())) return std::nullopt;
  if (wire::GetU16(bytes, fo::kVersion) != kFormatVersion) return std::nullopt;
  FileHeader header;
  header.header_size = wire::GetU16(bytes, fo::kHeaderSize);
  if (header.header_size < kFileHeaderSize) return std::nullopt;
  header.wall_ms = static_cast<std::int64_t>(GetU64(bytes, fo::kWallMs));
  header.monotonic_ns = GetU64(bytes, fo::kMonotonicNs);
  return header;
}

std::array<std::uint8_t, kRecordHeaderSize> EncodeRecordHeader(RecordKind kind,
                                                               std::uint64_t stamp_ns,
                                                               wire::Bytes body) {
  std::array<std::uint8_t, kRecordHeaderSize> out{};
  wire::PutU32(out, ro::kMagic, kRecordMagic);
  wire::PutU32(out, ro::kLength, static_cast<std::uint32_t>(body.size()));
  PutU64(out, ro::kStamp, stamp_ns);
  wire::PutU8(out, ro::kKind, static_cast<std::uint8_t>(kind));
  wire::PutU32(out, ro::kCrc, RecordCrc(out, body));
  return out;
}

std::optional<RecordHeader> DecodeRecordHeader(wire::Bytes bytes) {
  if (bytes.size() < kRecordHeaderSize) return std::nullopt;
  if (wire::GetU32(bytes, ro::kMagic) != kRecordMagic) return std::nullopt;
  const std::uint8_t kind = wire::GetU8(bytes, ro::kKind);
  if (!KnownKind(kind)) return std::nullopt;
  for (std::size_t i = ro::kReserved; i < kRecordHeaderSize; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  RecordHeader header;
  header.length = wire::GetU32(bytes, ro::kLength);
  if (header.length > kMaxRecordBody) return std::nullopt;
  header.crc = wire::GetU32(bytes, ro::kCrc);
  header.stamp_ns = GetU64(bytes, ro::kStamp);
  header.kind = static_cast<RecordKind>(kind);
  return header;
}

bool RecordCrcMatches(wire::Bytes header, wire::Bytes body) {
  return header.size() >= kRecordHeaderSize &&
         RecordCrc(header, body) == wire::GetU32(header, ro::kCrc);
}

std::vector<std::uint8_t> DropMarkerBody(std::uint64_t dropped) {
  std::vector<std::uint8_t> body(kDropMarkerBodySize);
  PutU64(body, 0, dropped);
  return body;
}

std::uint64_t DroppedCount(const Record& marker) {
  if (marker.kind != RecordKind::kDropped || marker.body.size() != kDropMarkerBodySize) return 0;
  return GetU64(marker.body, 0);
}

std::string RecordingFileName(platform::DateTime begun, unsigned serial) {
  const platform::DateTimeParts p = platform::DecodeDateTime(begun);
  char name[64];
  std::snprintf(name, sizeof name, "session-%04d%02d%02d-%02d%02d%02d-%04u.tvrec", p.year, p.month,
                p.day, p.hour, p.minute, p.second, std::min(serial, kMaxFileSerial));
  return name;
}

bool IsRecordingFileName(std::string_view name) {
  // session- 8 digits - 6 digits - 4 digits .tvrec
  constexpr std::size_t kSize = 8 + 8 + 1 + 6 + 1 + 4 + 6;
  if (name.size() != kSize || !name.starts_with(kNamePrefix) || !name.ends_with(kNameSuffix)) {
    return false;
  }
  const std::string_view stamp = name.substr(kNamePrefix.size(), 8 + 1 + 6 + 1 + 4);
  return AllDigits(stamp.substr(0, 8)) && stamp[8] == '-' && AllDigits(stamp.substr(9, 6)) &&
         stamp[15] == '-' && AllDigits(stamp.substr(16, 4));
}

std::int64_t LocalUnixMs(platform::DateTime t) {
  return std::llround((t - platform::kUnixEpochDateTime) *
                      static_cast<double>(platform::kMsPerDay));
}

}  // namespace tovik::recorder
