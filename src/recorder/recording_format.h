// The byte layout of a session recording (README.md beside this file has
// the tables): a file header, then framed records, each with its length and
// a CRC-32, so that a reader can tell a whole record from one a crash cut
// short or a damaged disk changed, skip it and find the next. Pure functions
// on bytes; the files themselves are written by RecordingFiles and read by
// RecordingReader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date_time.h"
#include "wire/bytes.h"
#include "wire/session_header.h"

namespace tovik::recorder {

// What a record holds. Requests go from the program to the quote server,
// replies the other way; a drop marker stands where records were dropped
// because the writer fell behind.
enum class RecordKind : std::uint8_t { kRequest = 1, kReply = 2, kDropped = 3 };

struct Record {
  RecordKind kind = RecordKind::kRequest;
  std::uint64_t stamp_ns = 0;  // monotonic clock (CLOCK_MONOTONIC) when the bytes passed
  // A request: its 65 header bytes. A reply: its 65 header bytes, then the
  // payload as it came (packed or raw, as the header says), if the session
  // read it. A drop marker: kDropMarkerBodySize bytes, the count (u64).
  std::vector<std::uint8_t> body;

  friend bool operator==(const Record&, const Record&) = default;
};

// --- the file header ------------------------------------------------------
inline constexpr std::array<std::uint8_t, 8> kFileMagic = {'T', 'O', 'V', 'I', 'K', 'R', 'E', 'C'};
inline constexpr std::uint16_t kFormatVersion = 1;
inline constexpr std::size_t kFileHeaderSize = 32;
namespace file_offset {
inline constexpr std::size_t kMagic = 0, kVersion = 8, kHeaderSize = 10, kReserved = 12,
                             kWallMs = 16, kMonotonicNs = 24;
}  // namespace file_offset
static_assert(file_offset::kMonotonicNs + 8 == kFileHeaderSize);

struct FileHeader {
  // Local wall time when the file was begun, as milliseconds since
  // 1970-01-01 00:00 local time, and the monotonic clock at that moment:
  // together they date every record of the file.
  std::int64_t wall_ms = 0;
  std::uint64_t monotonic_ns = 0;
  std::uint16_t header_size = kFileHeaderSize;  // where the first record begins

  friend bool operator==(const FileHeader&, const FileHeader&) = default;
};

std::array<std::uint8_t, kFileHeaderSize> EncodeFileHeader(const FileHeader& header);
// Nothing for fewer than 32 bytes, another magic, another version, or a
// header size below 32 (a later version may make the header longer).
std::optional<FileHeader> DecodeFileHeader(wire::Bytes bytes);

// --- records --------------------------------------------------------------
// "TVRC" in the file: the start of every record, where a reader looking
// for the next whole record after a damaged one begins to check.
inline constexpr std::uint32_t kRecordMagic = 0x43525654u;
inline constexpr std::size_t kRecordHeaderSize = 24;
namespace record_offset {
inline constexpr std::size_t kMagic = 0, kLength = 4, kCrc = 8, kStamp = 12, kKind = 20,
                             kReserved = 21;
}  // namespace record_offset
static_assert(record_offset::kReserved + 3 == kRecordHeaderSize);

// The longest body: a reply's header and the largest payload the session
// reads (its DataLen stays below the receive buffer's size).
inline constexpr std::size_t kMaxRecordBody = wire::kSessionHeaderSize + wire::kReceiveBufferSize;
inline constexpr std::size_t kDropMarkerBodySize = 8;

// The record's header for this body: the CRC-32 covers the magic and the
// length (bytes 0..7) and everything from the stamp to the body's end, so
// that a damaged length is caught as surely as a damaged body.
std::array<std::uint8_t, kRecordHeaderSize> EncodeRecordHeader(RecordKind kind,
                                                               std::uint64_t stamp_ns,
                                                               wire::Bytes body);

struct RecordHeader {
  std::uint32_t length = 0;
  std::uint32_t crc = 0;
  std::uint64_t stamp_ns = 0;
  RecordKind kind = RecordKind::kRequest;
};
// Nothing unless the 24 bytes can start a record: the magic, a known kind,
// zero reserved bytes, and a length of at most kMaxRecordBody. Whether the
// record is whole is for RecordCrcMatches to say.
std::optional<RecordHeader> DecodeRecordHeader(wire::Bytes bytes);
bool RecordCrcMatches(wire::Bytes header, wire::Bytes body);

// The body of a drop marker, and the count in one (0 for a body of another size).
std::vector<std::uint8_t> DropMarkerBody(std::uint64_t dropped);
std::uint64_t DroppedCount(const Record& marker);

// --- file names -------------------------------------------------------------
// "session-YYYYMMDD-HHMMSS-NNNN.tvrec" in local time, NNNN a serial for
// files begun within the same second: names sort in the order the files
// were begun.
std::string RecordingFileName(platform::DateTime begun, unsigned serial);
bool IsRecordingFileName(std::string_view name);
inline constexpr unsigned kMaxFileSerial = 9999;

// Local milliseconds since 1970-01-01 00:00 for the file header.
std::int64_t LocalUnixMs(platform::DateTime t);

}  // namespace tovik::recorder
