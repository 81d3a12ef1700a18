// Reads the frames an engine client receives with message 3000: a leading
// int32 (the sequence number of the server's reply) and the block content
// the program relays for each of the four market-data codes.
//
// Pure functions on bytes, safe from any thread. A decoder never reads past
// the frame it is given; a frame whose counts disagree with its length, in
// either direction, is reported as malformed rather than cut. Spans in a
// result point into the frame that was decoded and live as long as it does
// (for a frame handed to a FrameHandler: only during the call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wire/bytes.h"
#include "wire/market_blocks.h"
#include "wire/overloaded.h"

namespace tovik::sdk {

using wire::Bytes;

// Bytes of the leading int32 (the sequence number) of every frame.
inline constexpr std::size_t kSequenceSize = 4;

enum class FrameStatus {
  kOk,
  kUnknownCode,  // not one of the four market-data codes; nothing but the sequence is read
  kMalformed,    // too short for its header, a negative count, or counts that disagree
                 // with the frame's length
};

// One quote with its prices in currency units (the quote price rule).
struct Quote {
  wire::QuoteRecord record;
  wire::QuotePrices prices;
};

struct ReportContent {
  std::vector<Quote> quotes;
};

// The records of one stock in daily-bar, minute or ex-rights data: those
// that follow a stock header record, up to the next one.
struct StockSection {
  std::optional<wire::StockHeader> stock;  // nothing for records before the first stock header
  Bytes records;                           // record_count records of the file type's size
  std::size_t record_count = 0;
};

struct FileDataContent {
  // As the block carried it, data pointer included: that field is 32 bits
  // wide and cannot hold an address here, so `data` stands in for it.
  wire::FileDataHeader header;
  // The file data behind the header, where a library points the data pointer.
  Bytes data;
  // File types 2, 4 and 6 only; empty for the others.
  std::vector<StockSection> sections;
};

// One tick with its level prices (the tick price rule of its header).
struct Tick {
  wire::TickRecord record;
  wire::TickPrices prices;
};

struct TickContent {
  wire::TickHeader header;
  std::vector<Tick> ticks;
};

struct FiveMinuteContent {
  wire::FiveMinuteHeader header;
  std::vector<wire::FiveMinuteRecord> records;
};

// What a frame held: one alternative per market-data code, and monostate
// when nothing was decoded (an unknown code or a malformed frame: the
// status says which). A code the library does not know is never read as
// one of the known kinds.
using FrameContent =
    std::variant<std::monostate, ReportContent, FileDataContent, TickContent, FiveMinuteContent>;

// An overload set for std::visit over FrameContent. Give one lambda per
// alternative, none taking `auto`: a kind of content added later then fails
// to compile wherever it is not handled, instead of passing unseen.
//   std::visit(Overloaded{[](std::monostate) {...}, [](const ReportContent&) {...}, ...},
//              frame.content);
using wire::Overloaded;

struct DecodedFrame {
  FrameStatus status = FrameStatus::kMalformed;
  std::string error;  // why, unless kOk
  std::uint32_t data_type = 0;
  std::size_t frame_bytes = 0;
  // The leading int32; nothing only when the frame is shorter than 4 bytes.
  std::optional<std::int32_t> sequence;
  FrameContent content;  // set only with kOk

  bool ok() const { return status == FrameStatus::kOk; }
  // The block's record count: quotes, packet count, ticks or bars; 0 unless ok().
  std::int64_t RecordCount() const;
};

// The leading int32 of a frame; nothing for fewer than 4 bytes.
std::optional<std::int32_t> FrameSequence(Bytes frame);

DecodedFrame DecodeFrame(std::uint32_t data_type, Bytes frame);

// Daily bars, minute data and ex-rights records: the file types whose
// records are grouped by stock header records.
bool HasStockSections(std::int32_t file_type);

// The stock sections of daily-bar, minute or ex-rights data (file types 2,
// 4 and 6): `data` holds whole records of `record_size` bytes. Empty for a
// record size below 16 or data that is not whole records.
std::vector<StockSection> StockSectionsOf(Bytes data, std::size_t record_size);

// A file-data frame kept beyond the handler call, as a library keeps it
// before handing it to its package. On Windows the library would write the
// address of its copy's data into the header's data-pointer field; here
// data() gives that data instead and the field is left as it came.
class FileDataCopy {
 public:
  // Nothing unless the frame is a well-formed RCV_FILEDATA frame.
  static std::optional<FileDataCopy> Of(Bytes frame);

  std::int32_t sequence() const { return sequence_; }
  const wire::FileDataHeader& header() const { return header_; }
  // The 288-byte header and the file data, as the block carried them.
  Bytes block() const { return block_; }
  // The file data (byte 288 of block() on).
  Bytes data() const { return Bytes(block_).subspan(wire::kFileDataOffset); }

 private:
  FileDataCopy() = default;

  std::int32_t sequence_ = 0;
  wire::FileDataHeader header_;
  std::vector<std::uint8_t> block_;
};

}  // namespace tovik::sdk
