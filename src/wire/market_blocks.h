// The four kinds of market-data block a reply can carry (real-time quotes,
// file data, the ticks of one stock, five-minute bars): their codes, record
// layouts, record counts, the frame the relay sends for each block, the
// price rules, and the news selection. The relay passes blocks on unchanged;
// the program itself reads only the counts and the file-data header.
//
// Every reader takes the bytes it was given and never reads past them; a
// reader given too few bytes answers nothing. The writers are for the test
// quote server, the benchmarks and the fuzz seeds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/bytes.h"

namespace tovik::wire {

// Market-data codes (the DataType of a reply).
inline constexpr std::uint32_t RCV_REPORT = 0x3F001234u;
inline constexpr std::uint32_t RCV_FILEDATA = 0x3F001235u;
inline constexpr std::uint32_t kTickBlock = 0x3F001301u;        // TickBlock
inline constexpr std::uint32_t kFiveMinuteBlock = 0x20061015u;  // FiveMinuteBlock (= RT_FIVEMIN)

bool IsMarketDataCode(std::uint32_t code);

// Markets are two ASCII letters in a 16-bit field, first letter in the low byte.
inline constexpr std::uint16_t kMarketSh = 0x4853;  // "SH"
inline constexpr std::uint16_t kMarketSz = 0x5A53;  // "SZ"
// The letters of a market field, ending at a zero byte.
std::string MarketText(std::uint16_t market);
// The field for up to two letters (missing letters are zero).
std::uint16_t MarketCode(std::string_view letters);

inline constexpr std::size_t kLevels = 5;  // bid and ask levels of a quote or tick
// A level offset that means "no price at this level".
inline constexpr std::int16_t kNoLevelPrice = -32768;

// ---- Block layouts ---------------------------------------------------------

inline constexpr std::size_t kCountSize = 4;  // a leading int32 record count

inline constexpr std::size_t kQuoteRecordSize = 110;
inline constexpr std::size_t kFileDataHeaderSize = 288;
inline constexpr std::size_t kTickHeaderSize = 26;
inline constexpr std::size_t kTickRecordSize = 84;
inline constexpr std::size_t kFiveMinuteHeaderSize = 16;
inline constexpr std::size_t kFiveMinuteRecordSize = 32;

// RCV_REPORT: int32 n, then n quote records.
inline constexpr std::size_t kReportRecordsOffset = kCountSize;
// RCV_FILEDATA: the header, then the file data.
inline constexpr std::size_t kFileDataOffset = kFileDataHeaderSize;
// TickBlock: int32 count (for the status line only), the header (whose own
// count says how many records follow), then the records.
inline constexpr std::size_t kTickHeaderOffset = kCountSize;
inline constexpr std::size_t kTickRecordsOffset = kTickHeaderOffset + kTickHeaderSize;
// FiveMinuteBlock: the header (its first int32 is n), then n records.
inline constexpr std::size_t kFiveMinuteRecordsOffset = kFiveMinuteHeaderSize;

// File types of a file-data block, and their record sizes.
inline constexpr std::int32_t kFileTypeDaily = 2;
inline constexpr std::int32_t kFileTypeMinute = 4;
inline constexpr std::int32_t kFileTypeExRights = 6;
inline constexpr std::int32_t kFileTypeRecordFile = 83;
inline constexpr std::int32_t kFileTypeNews = 0x1002;
inline constexpr std::int32_t kNewsAttributeFinancialReport = 6;

inline constexpr std::size_t kDailyBarSize = 32;
inline constexpr std::size_t kMinutePointSize = 16;
inline constexpr std::size_t kExRightsRecordSize = 20;
inline constexpr std::size_t kRecordFileRecordSize = 288;

// ---- Record counts and frames ----------------------------------------------

// A block's length as its counts give it: `fixed` bytes, then `count`
// records of `record_size` bytes, summed in 64 bits. -1, a length no block
// has, when the count is negative or the length would not fit in an
// int64_t (an int32 count of the largest record here always fits), so a
// caller that compares it with a received length refuses the block.
std::int64_t CountedLength(std::size_t fixed, std::int64_t count, std::size_t record_size);

// The record count shown on the status line: the int32 at byte 0, or the
// packet count at byte 4 of a file-data block. 0 for another code or for a
// block too short to hold the count.
std::int32_t BlockRecordCount(std::uint32_t code, Bytes block);

// What the relay sends for a block: a leading int32 (the reply's sequence
// number), then `length` bytes of the block from `offset`.
//   RCV_REPORT        offset 0, 4 + 110 n
//   RCV_FILEDATA      offset 0, 288 + data length (FileDataLength)
//   TickBlock         offset 4, 26 + 84 n   (n: the tick header's count)
//   FiveMinuteBlock   offset 0, 16 + 32 n
// Bytes after the frame are not sent.
struct BlockFrame {
  std::size_t offset = 0;
  std::size_t length = 0;

  // The frame length as the copy-data message carries it (cbData).
  std::size_t CbData() const { return kCountSize + length; }
};

enum class FrameStatus {
  kOk,
  kNotMarketData,
  // The block is too short for its header, or its counts are negative or
  // claim more bytes than were received. Such a block is dropped whole: an
  // engine client must never get a block whose counts disagree with its
  // bytes, and cutting it would do exactly that.
  kTruncated,
};

struct FrameResult {
  FrameStatus status = FrameStatus::kNotMarketData;
  BlockFrame frame;  // meaningful only with kOk
};

FrameResult FrameOfBlock(std::uint32_t code, Bytes block);

// The framed bytes of a block; the frame must come from FrameOfBlock(block).
inline Bytes FramedBytes(Bytes block, const BlockFrame& frame) {
  return block.subspan(frame.offset, frame.length);
}

// ---- Quote records (RCV_REPORT) ---------------------------------------------

namespace quote_offset {
inline constexpr std::size_t kLead = 0, kTime = 1, kMarket = 5, kCode = 7, kName = 13,
                             kDecimals = 21, kPrevClose = 22, kLatest = 26, kOpen = 30, kHigh = 34,
                             kLow = 38, kVolume = 42, kAmount = 46, kBidOffsets = 50,
                             kBidVolumes = 60, kAskOffsets = 80, kAskVolumes = 90;
inline constexpr std::size_t kCodeBytes = 6, kNameBytes = 8;
}  // namespace quote_offset
static_assert(quote_offset::kName == quote_offset::kCode + quote_offset::kCodeBytes);
static_assert(quote_offset::kDecimals == quote_offset::kName + quote_offset::kNameBytes);
static_assert(quote_offset::kBidVolumes == quote_offset::kBidOffsets + 2 * kLevels);
static_assert(quote_offset::kAskOffsets == quote_offset::kBidVolumes + 4 * kLevels);
static_assert(quote_offset::kAskVolumes == quote_offset::kAskOffsets + 2 * kLevels);
static_assert(quote_offset::kAskVolumes + 4 * kLevels == kQuoteRecordSize);

struct QuoteRecord {
  std::uint8_t lead = 0;  // carried unchanged
  std::int32_t time = 0;  // Unix seconds
  std::uint16_t market = 0;
  std::string code;  // up to 6 ASCII characters
  std::string name;  // up to 8 GBK bytes
  std::uint8_t decimals = 0;
  // Scaled prices; see QuotePricesOf.
  std::int32_t prev_close = 0;
  std::int32_t latest = 0;
  std::int32_t open = 0;
  std::int32_t high = 0;
  std::int32_t low = 0;
  float volume = 0;
  float amount = 0;
  std::array<std::int16_t, kLevels> bid_offsets{};
  std::array<float, kLevels> bid_volumes{};
  std::array<std::int16_t, kLevels> ask_offsets{};
  std::array<float, kLevels> ask_volumes{};
};

// Reads the first kQuoteRecordSize bytes; nothing when fewer are given.
std::optional<QuoteRecord> ReadQuoteRecord(Bytes record);
// Writes kQuoteRecordSize bytes (std::length_error when out is shorter).
// Texts longer than their field are cut; shorter ones are zero-filled.
void WriteQuoteRecord(MutableBytes out, const QuoteRecord& quote);

// A quote's prices in currency units.
struct QuotePrices {
  double prev_close = 0;
  double open = 0;
  double high = 0;
  double low = 0;
  double latest = 0;
  std::array<double, kLevels> bid{};
  std::array<double, kLevels> ask{};
};

// 1000 for 3 decimals, 10000 for 4, else 100; and 100 whatever the decimals
// say while there has been no trade (latest price 0).
int QuoteDivisor(const QuoteRecord& quote);
// Levels are offsets from the reference price (the latest price, or the
// previous close before the first trade); kNoLevelPrice gives 0.
QuotePrices QuotePricesOf(const QuoteRecord& quote);

// ---- File data (RCV_FILEDATA) -------------------------------------------------

namespace file_data_offset {
inline constexpr std::size_t kFileType = 0, kPacketCount = 4, kAttribute = 8, kFileLength = 12,
                             kSerial = 16, kFileName = 20, kDiskFlag = 280, kDataPointer = 284;
inline constexpr std::size_t kFileNameBytes = 260;
}  // namespace file_data_offset
static_assert(file_data_offset::kDiskFlag ==
              file_data_offset::kFileName + file_data_offset::kFileNameBytes);
static_assert(file_data_offset::kDataPointer + 4 == kFileDataHeaderSize);

struct FileDataHeader {
  std::int32_t file_type = 0;
  std::int32_t packet_count = 0;  // records of the record types; above 0 for a file
  std::int32_t attribute = 0;     // for news, 6 = financial report
  std::int32_t file_length = 0;   // data length of the types without fixed records
  std::uint32_t serial = 0;       // carried unchanged
  std::string file_name;          // ends at the first zero byte
  std::uint32_t disk_flag = 0;    // carried unchanged
  // Meaningless on the wire: a receiver that keeps the block points it at
  // byte 288 of its own copy.
  std::uint32_t data_pointer = 0;
};

std::optional<FileDataHeader> ReadFileDataHeader(Bytes bytes);
// A name of 260 bytes or more is cut to 259 so that the field always ends
// in a zero byte (engine clients read it as a C string).
void WriteFileDataHeader(MutableBytes out, const FileDataHeader& header);

// The record size of a file type; 0 for the types without fixed records.
std::size_t FileRecordSize(std::int32_t file_type);
// n records of the record types, else the header's file length. Negative
// when the header's count or length is.
std::int64_t FileDataLength(const FileDataHeader& header);

// A record whose first 4 bytes are 0xFFFFFFFF opens the records of one
// stock in daily-bar, minute and ex-rights data.
namespace stock_header_offset {
inline constexpr std::size_t kMarker = 0, kMarket = 4, kCode = 6, kCodeBytes = 10;
}  // namespace stock_header_offset
inline constexpr std::size_t kStockHeaderUsedSize = 16;  // the rest of the record is empty
static_assert(stock_header_offset::kCode + stock_header_offset::kCodeBytes == kStockHeaderUsedSize);
inline constexpr std::uint32_t kStockHeaderMarker = 0xFFFFFFFFu;

struct StockHeader {
  std::uint16_t market = 0;
  std::string code;  // up to 10 characters
};

// Nothing when the record is not a stock header or is shorter than 16 bytes.
std::optional<StockHeader> ReadStockHeaderRecord(Bytes record);
// Fills all of `record` (one record of its file type, at least 16 bytes).
void WriteStockHeaderRecord(MutableBytes record, const StockHeader& header);

// A point of today's minute data (file type 4).
struct MinutePoint {
  std::int32_t time = 0;  // Unix seconds
  float price = 0;
  float volume = 0;
  float amount = 0;
};
static_assert(4 + 3 * 4 == kMinutePointSize);

std::optional<MinutePoint> ReadMinutePoint(Bytes record);
void WriteMinutePoint(MutableBytes out, const MinutePoint& point);

// A news text: a file-data block of type 0x1002 and attribute 6 with a
// packet count above 0, which the relay forwards whole (FrameOfBlock says
// kOk). A block shorter than its file length is dropped here as the relay
// drops it, so the day's news files and the engine clients agree.
// (The worker also leaves out the replies to an ex-rights request.)
bool IsNewsText(Bytes block);

struct NewsText {
  std::string file_name;         // a folder, a backslash, the title and ".txt"
  std::int32_t file_length = 0;  // never negative
  // The file-length bytes from byte 288.
  Bytes text;
};

// Nothing unless IsNewsText(block).
std::optional<NewsText> NewsTextOf(Bytes block);

// ---- Ticks (TickBlock) -----------------------------------------------------------

namespace tick_header_offset {
inline constexpr std::size_t kMarket = 0, kCode = 2, kDate = 12, kCarried = 16,
                             kReferencePrice = 20, kCount = 24;
inline constexpr std::size_t kCodeBytes = 10;
}  // namespace tick_header_offset
static_assert(tick_header_offset::kDate ==
              tick_header_offset::kCode + tick_header_offset::kCodeBytes);
static_assert(tick_header_offset::kCount + 2 == kTickHeaderSize);

struct TickHeader {
  std::uint16_t market = 0;
  std::string code;       // up to 10 characters
  std::int32_t date = 0;  // YYYYMMDD
  std::uint32_t carried = 0;
  float reference_price = 0;  // currency units
  std::uint16_t count = 0;    // records that follow
};

namespace tick_record_offset {
inline constexpr std::size_t kTime = 0, kCarried1 = 4, kCarried2 = 8, kLatest = 12, kVolume = 16,
                             kAmount = 20, kBidOffsets = 24, kBidVolumes = 34, kAskOffsets = 54,
                             kAskVolumes = 64;
}  // namespace tick_record_offset
static_assert(tick_record_offset::kBidVolumes == tick_record_offset::kBidOffsets + 2 * kLevels);
static_assert(tick_record_offset::kAskOffsets == tick_record_offset::kBidVolumes + 4 * kLevels);
static_assert(tick_record_offset::kAskVolumes == tick_record_offset::kAskOffsets + 2 * kLevels);
static_assert(tick_record_offset::kAskVolumes + 4 * kLevels == kTickRecordSize);

struct TickRecord {
  std::int32_t time = 0;  // HHMMSS
  std::uint32_t carried1 = 0;
  std::uint32_t carried2 = 0;
  float latest = 0;
  float volume = 0;
  float amount = 0;
  std::array<std::int16_t, kLevels> bid_offsets{};
  std::array<std::uint32_t, kLevels> bid_volumes{};  // 4-byte words, carried unchanged
  std::array<std::int16_t, kLevels> ask_offsets{};
  std::array<std::uint32_t, kLevels> ask_volumes{};
};

std::optional<TickHeader> ReadTickHeader(Bytes header);
void WriteTickHeader(MutableBytes out, const TickHeader& header);
std::optional<TickRecord> ReadTickRecord(Bytes record);
void WriteTickRecord(MutableBytes out, const TickRecord& record);

// 100 when the header's reference price is above 5, else 1000.
int TickLevelUnit(const TickHeader& header);

struct TickPrices {
  std::array<double, kLevels> bid{};
  std::array<double, kLevels> ask{};
};
// A level is latest + offset / unit; kNoLevelPrice gives 0.
TickPrices TickPricesOf(const TickHeader& header, const TickRecord& record);

// The tick's moment in Unix seconds: the header's date and the record's time
// taken as Beijing time. 0 when they are not a real date and time.
std::int32_t TickUnixSeconds(const TickHeader& header, const TickRecord& record);

// ---- Five-minute bars (FiveMinuteBlock) --------------------------------------------

struct FiveMinuteHeader {
  std::int32_t count = 0;
  std::array<std::uint8_t, kFiveMinuteHeaderSize - 4> carried{};
};
// The records are carried unchanged; the engine clients read them.
using FiveMinuteRecord = std::array<std::uint8_t, kFiveMinuteRecordSize>;

std::optional<FiveMinuteHeader> ReadFiveMinuteHeader(Bytes header);
void WriteFiveMinuteHeader(MutableBytes out, const FiveMinuteHeader& header);

// ---- Whole blocks, for the test server and the benchmarks ----------------------------

std::vector<std::uint8_t> BuildReportBlock(std::span<const QuoteRecord> quotes);
// The header as given (its counts are not checked against data).
std::vector<std::uint8_t> BuildFileDataBlock(const FileDataHeader& header, Bytes data);
// Both counts are set from records.size() (std::length_error above 65535).
std::vector<std::uint8_t> BuildTickBlock(const TickHeader& header,
                                         std::span<const TickRecord> records);
// The header's count is set from records.size().
std::vector<std::uint8_t> BuildFiveMinuteBlock(const FiveMinuteHeader& header,
                                               std::span<const FiveMinuteRecord> records);

}  // namespace tovik::wire
