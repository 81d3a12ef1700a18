#include "wire/market_blocks.h"

#include <algorithm>
#include <stdexcept>

#include "platform/date_time.h"
#include "wire/encodings.h"

namespace tovik::wire {
namespace {

void RequireSize(MutableBytes out, std::size_t size) {
  if (out.size() < size) throw std::length_error("record buffer too small");
}

FrameResult Truncated() { return {FrameStatus::kTruncated, {}}; }

// A frame of `length` bytes from `offset`, or a dropped block when the
// length is negative or runs past what was received. 64-bit sums, so that
// no count can wrap around.
FrameResult FrameWithin(std::size_t received, std::uint64_t offset, std::int64_t length) {
  if (length < 0 || offset + static_cast<std::uint64_t>(length) > received) return Truncated();
  return {FrameStatus::kOk, {static_cast<std::size_t>(offset), static_cast<std::size_t>(length)}};
}

FrameResult ReportFrame(Bytes block) {
  if (block.size() < kCountSize) return Truncated();
  return FrameWithin(block.size(), 0,
                     CountedLength(kCountSize, GetI32(block, 0), kQuoteRecordSize));
}

FrameResult FileDataFrame(Bytes block) {
  const auto header = ReadFileDataHeader(block);
  if (!header) return Truncated();
  return FrameWithin(block.size(), 0,
                     CountedLength(kFileDataHeaderSize, FileDataLength(*header), 1));
}

FrameResult TickFrame(Bytes block) {
  if (block.size() < kTickRecordsOffset) return Truncated();
  const std::uint16_t count = GetU16(block, kTickHeaderOffset + tick_header_offset::kCount);
  return FrameWithin(block.size(), kTickHeaderOffset,
                     CountedLength(kTickHeaderSize, count, kTickRecordSize));
}

FrameResult FiveMinuteFrame(Bytes block) {
  if (block.size() < kFiveMinuteHeaderSize) return Truncated();
  return FrameWithin(block.size(), 0,
                     CountedLength(kFiveMinuteHeaderSize, GetI32(block, 0), kFiveMinuteRecordSize));
}

using LevelOffsets = std::array<std::int16_t, kLevels>;
using LevelFloats = std::array<float, kLevels>;
using LevelWords = std::array<std::uint32_t, kLevels>;

void ReadLevels(Bytes b, std::size_t at, LevelOffsets& out) {
  for (std::size_t i = 0; i < kLevels; ++i) out[i] = GetI16(b, at + 2 * i);
}
void ReadLevels(Bytes b, std::size_t at, LevelFloats& out) {
  for (std::size_t i = 0; i < kLevels; ++i) out[i] = GetF32(b, at + 4 * i);
}
void ReadLevels(Bytes b, std::size_t at, LevelWords& out) {
  for (std::size_t i = 0; i < kLevels; ++i) out[i] = GetU32(b, at + 4 * i);
}

void WriteLevels(MutableBytes b, std::size_t at, const LevelOffsets& levels) {
  for (std::size_t i = 0; i < kLevels; ++i) PutI16(b, at + 2 * i, levels[i]);
}
void WriteLevels(MutableBytes b, std::size_t at, const LevelFloats& levels) {
  for (std::size_t i = 0; i < kLevels; ++i) PutF32(b, at + 4 * i, levels[i]);
}
void WriteLevels(MutableBytes b, std::size_t at, const LevelWords& levels) {
  for (std::size_t i = 0; i < kLevels; ++i) PutU32(b, at + 4 * i, levels[i]);
}

// Copies bytes into out from byte `at` on.
void PutBytes(MutableBytes out, std::size_t at, Bytes bytes) {
  RequireSize(out, at + bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.subspan(at).begin());
}

// The 64-bit sum keeps an offset from a price near the int32 limits exact.
double QuoteLevelPrice(std::int32_t reference, std::int16_t offset, int divisor) {
  if (offset == kNoLevelPrice) return 0;
  return static_cast<double>(static_cast<std::int64_t>(reference) + offset) / divisor;
}

double TickLevelPrice(float latest, std::int16_t offset, int unit) {
  if (offset == kNoLevelPrice) return 0;
  return static_cast<double>(latest) + static_cast<double>(offset) / unit;
}

}  // namespace

std::int64_t CountedLength(std::size_t fixed, std::int64_t count, std::size_t record_size) {
  std::int64_t records = 0;
  std::int64_t length = 0;
  // The builtins compute exactly and say when the result does not fit.
  if (count < 0 || __builtin_mul_overflow(count, record_size, &records) ||
      __builtin_add_overflow(records, fixed, &length)) {
    return -1;
  }
  return length;
}

bool IsMarketDataCode(std::uint32_t code) {
  return code == RCV_REPORT || code == RCV_FILEDATA || code == kTickBlock ||
         code == kFiveMinuteBlock;
}

std::string MarketText(std::uint16_t market) {
  std::string text;
  for (const int shift : {0, 8}) {
    const auto letter = static_cast<char>(market >> shift & 0xFF);
    if (letter == '\0') break;
    text += letter;
  }
  return text;
}

std::uint16_t MarketCode(std::string_view letters) {
  std::uint16_t code = 0;
  if (letters.size() > 0) code = static_cast<unsigned char>(letters[0]);
  if (letters.size() > 1) {
    code = static_cast<std::uint16_t>(code | static_cast<unsigned char>(letters[1]) << 8);
  }
  return code;
}

std::int32_t BlockRecordCount(std::uint32_t code, Bytes block) {
  const std::size_t at = code == RCV_FILEDATA ? file_data_offset::kPacketCount : 0;
  if (!IsMarketDataCode(code) || block.size() < at + 4) return 0;
  return GetI32(block, at);
}

FrameResult FrameOfBlock(std::uint32_t code, Bytes block) {
  switch (code) {
    case RCV_REPORT: return ReportFrame(block);
    case RCV_FILEDATA: return FileDataFrame(block);
    case kTickBlock: return TickFrame(block);
    case kFiveMinuteBlock: return FiveMinuteFrame(block);
    default: return {FrameStatus::kNotMarketData, {}};
  }
}

// ---- Quote records -----------------------------------------------------------

std::optional<QuoteRecord> ReadQuoteRecord(Bytes record) {
  if (record.size() < kQuoteRecordSize) return std::nullopt;
  namespace at = quote_offset;
  QuoteRecord q;
  q.lead = GetU8(record, at::kLead);
  q.time = GetI32(record, at::kTime);
  q.market = GetU16(record, at::kMarket);
  q.code = GetFixedText(record, at::kCode, at::kCodeBytes);
  q.name = GetFixedText(record, at::kName, at::kNameBytes);
  q.decimals = GetU8(record, at::kDecimals);
  q.prev_close = GetI32(record, at::kPrevClose);
  q.latest = GetI32(record, at::kLatest);
  q.open = GetI32(record, at::kOpen);
  q.high = GetI32(record, at::kHigh);
  q.low = GetI32(record, at::kLow);
  q.volume = GetF32(record, at::kVolume);
  q.amount = GetF32(record, at::kAmount);
  ReadLevels(record, at::kBidOffsets, q.bid_offsets);
  ReadLevels(record, at::kBidVolumes, q.bid_volumes);
  ReadLevels(record, at::kAskOffsets, q.ask_offsets);
  ReadLevels(record, at::kAskVolumes, q.ask_volumes);
  return q;
}

void WriteQuoteRecord(MutableBytes out, const QuoteRecord& q) {
  RequireSize(out, kQuoteRecordSize);
  namespace at = quote_offset;
  PutU8(out, at::kLead, q.lead);
  PutI32(out, at::kTime, q.time);
  PutU16(out, at::kMarket, q.market);
  PutFixedText(out, at::kCode, at::kCodeBytes, q.code);
  PutFixedText(out, at::kName, at::kNameBytes, q.name);
  PutU8(out, at::kDecimals, q.decimals);
  PutI32(out, at::kPrevClose, q.prev_close);
  PutI32(out, at::kLatest, q.latest);
  PutI32(out, at::kOpen, q.open);
  PutI32(out, at::kHigh, q.high);
  PutI32(out, at::kLow, q.low);
  PutF32(out, at::kVolume, q.volume);
  PutF32(out, at::kAmount, q.amount);
  WriteLevels(out, at::kBidOffsets, q.bid_offsets);
  WriteLevels(out, at::kBidVolumes, q.bid_volumes);
  WriteLevels(out, at::kAskOffsets, q.ask_offsets);
  WriteLevels(out, at::kAskVolumes, q.ask_volumes);
}

int QuoteDivisor(const QuoteRecord& quote) {
  if (quote.latest == 0) return 100;
  if (quote.decimals == 3) return 1000;
  if (quote.decimals == 4) return 10000;
  return 100;
}

QuotePrices QuotePricesOf(const QuoteRecord& q) {
  const int divisor = QuoteDivisor(q);
  const auto scaled = [divisor](std::int32_t p) { return static_cast<double>(p) / divisor; };
  const std::int32_t reference = q.latest == 0 ? q.prev_close : q.latest;
  QuotePrices prices;
  prices.prev_close = scaled(q.prev_close);
  prices.open = scaled(q.open);
  prices.high = scaled(q.high);
  prices.low = scaled(q.low);
  prices.latest = scaled(q.latest);
  for (std::size_t i = 0; i < kLevels; ++i) {
    prices.bid[i] = QuoteLevelPrice(reference, q.bid_offsets[i], divisor);
    prices.ask[i] = QuoteLevelPrice(reference, q.ask_offsets[i], divisor);
  }
  return prices;
}

// ---- File data -----------------------------------------------------------------

std::optional<FileDataHeader> ReadFileDataHeader(Bytes bytes) {
  if (bytes.size() < kFileDataHeaderSize) return std::nullopt;
  namespace at = file_data_offset;
  FileDataHeader h;
  h.file_type = GetI32(bytes, at::kFileType);
  h.packet_count = GetI32(bytes, at::kPacketCount);
  h.attribute = GetI32(bytes, at::kAttribute);
  h.file_length = GetI32(bytes, at::kFileLength);
  h.serial = GetU32(bytes, at::kSerial);
  h.file_name = GetFixedText(bytes, at::kFileName, at::kFileNameBytes);
  h.disk_flag = GetU32(bytes, at::kDiskFlag);
  h.data_pointer = GetU32(bytes, at::kDataPointer);
  return h;
}

void WriteFileDataHeader(MutableBytes out, const FileDataHeader& h) {
  RequireSize(out, kFileDataHeaderSize);
  namespace at = file_data_offset;
  PutI32(out, at::kFileType, h.file_type);
  PutI32(out, at::kPacketCount, h.packet_count);
  PutI32(out, at::kAttribute, h.attribute);
  PutI32(out, at::kFileLength, h.file_length);
  PutU32(out, at::kSerial, h.serial);
  const std::string_view name = h.file_name;
  PutFixedText(out, at::kFileName, at::kFileNameBytes, name.substr(0, at::kFileNameBytes - 1));
  PutU32(out, at::kDiskFlag, h.disk_flag);
  PutU32(out, at::kDataPointer, h.data_pointer);
}

std::size_t FileRecordSize(std::int32_t file_type) {
  switch (file_type) {
    case kFileTypeDaily: return kDailyBarSize;
    case kFileTypeMinute: return kMinutePointSize;
    case kFileTypeExRights: return kExRightsRecordSize;
    case kFileTypeRecordFile: return kRecordFileRecordSize;
    default: return 0;
  }
}

std::int64_t FileDataLength(const FileDataHeader& header) {
  const std::size_t record = FileRecordSize(header.file_type);
  if (record == 0) return header.file_length;
  return CountedLength(0, header.packet_count, record);
}

std::optional<StockHeader> ReadStockHeaderRecord(Bytes record) {
  namespace at = stock_header_offset;
  if (record.size() < kStockHeaderUsedSize || GetU32(record, at::kMarker) != kStockHeaderMarker) {
    return std::nullopt;
  }
  return StockHeader{GetU16(record, at::kMarket), GetFixedText(record, at::kCode, at::kCodeBytes)};
}

void WriteStockHeaderRecord(MutableBytes record, const StockHeader& header) {
  RequireSize(record, kStockHeaderUsedSize);
  namespace at = stock_header_offset;
  std::fill(record.begin(), record.end(), std::uint8_t{0});
  PutU32(record, at::kMarker, kStockHeaderMarker);
  PutU16(record, at::kMarket, header.market);
  PutFixedText(record, at::kCode, at::kCodeBytes, header.code);
}

std::optional<MinutePoint> ReadMinutePoint(Bytes record) {
  if (record.size() < kMinutePointSize) return std::nullopt;
  return MinutePoint{GetI32(record, 0), GetF32(record, 4), GetF32(record, 8), GetF32(record, 12)};
}

void WriteMinutePoint(MutableBytes out, const MinutePoint& point) {
  RequireSize(out, kMinutePointSize);
  PutI32(out, 0, point.time);
  PutF32(out, 4, point.price);
  PutF32(out, 8, point.volume);
  PutF32(out, 12, point.amount);
}

bool IsNewsText(Bytes block) {
  const auto header = ReadFileDataHeader(block);
  return header && header->file_type == kFileTypeNews &&
         header->attribute == kNewsAttributeFinancialReport && header->packet_count > 0 &&
         FrameOfBlock(RCV_FILEDATA, block).status == FrameStatus::kOk;
}

std::optional<NewsText> NewsTextOf(Bytes block) {
  if (!IsNewsText(block)) return std::nullopt;
  const FileDataHeader header = *ReadFileDataHeader(block);
  // The whole frame is in the block (IsNewsText), so the text is too.
  return NewsText{header.file_name, header.file_length,
                  block.subspan(kFileDataOffset, static_cast<std::size_t>(header.file_length))};
}

// ---- Ticks -------------------------------------------------------------------------

std::optional<TickHeader> ReadTickHeader(Bytes header) {
  if (header.size() < kTickHeaderSize) return std::nullopt;
  namespace at = tick_header_offset;
  TickHeader h;
  h.market = GetU16(header, at::kMarket);
  h.code = GetFixedText(header, at::kCode, at::kCodeBytes);
  h.date = GetI32(header, at::kDate);
  h.carried = GetU32(header, at::kCarried);
  h.reference_price = GetF32(header, at::kReferencePrice);
  h.count = GetU16(header, at::kCount);
  return h;
}

void WriteTickHeader(MutableBytes out, const TickHeader& h) {
  RequireSize(out, kTickHeaderSize);
  namespace at = tick_header_offset;
  PutU16(out, at::kMarket, h.market);
  PutFixedText(out, at::kCode, at::kCodeBytes, h.code);
  PutI32(out, at::kDate, h.date);
  PutU32(out, at::kCarried, h.carried);
  PutF32(out, at::kReferencePrice, h.reference_price);
  PutU16(out, at::kCount, h.count);
}

std::optional<TickRecord> ReadTickRecord(Bytes record) {
  if (record.size() < kTickRecordSize) return std::nullopt;
  namespace at = tick_record_offset;
  TickRecord r;
  r.time = GetI32(record, at::kTime);
  r.carried1 = GetU32(record, at::kCarried1);
  r.carried2 = GetU32(record, at::kCarried2);
  r.latest = GetF32(record, at::kLatest);
  r.volume = GetF32(record, at::kVolume);
  r.amount = GetF32(record, at::kAmount);
  ReadLevels(record, at::kBidOffsets, r.bid_offsets);
  ReadLevels(record, at::kBidVolumes, r.bid_volumes);
  ReadLevels(record, at::kAskOffsets, r.ask_offsets);
  ReadLevels(record, at::kAskVolumes, r.ask_volumes);
  return r;
}

void WriteTickRecord(MutableBytes out, const TickRecord& r) {
  RequireSize(out, kTickRecordSize);
  namespace at = tick_record_offset;
  PutI32(out, at::kTime, r.time);
  PutU32(out, at::kCarried1, r.carried1);
  PutU32(out, at::kCarried2, r.carried2);
  PutF32(out, at::kLatest, r.latest);
  PutF32(out, at::kVolume, r.volume);
  PutF32(out, at::kAmount, r.amount);
  WriteLevels(out, at::kBidOffsets, r.bid_offsets);
  WriteLevels(out, at::kBidVolumes, r.bid_volumes);
  WriteLevels(out, at::kAskOffsets, r.ask_offsets);
  WriteLevels(out, at::kAskVolumes, r.ask_volumes);
}

int TickLevelUnit(const TickHeader& header) { return header.reference_price > 5.0f ? 100 : 1000; }

TickPrices TickPricesOf(const TickHeader& header, const TickRecord& record) {
  const int unit = TickLevelUnit(header);
  TickPrices prices;
  for (std::size_t i = 0; i < kLevels; ++i) {
    prices.bid[i] = TickLevelPrice(record.latest, record.bid_offsets[i], unit);
    prices.ask[i] = TickLevelPrice(record.latest, record.ask_offsets[i], unit);
  }
  return prices;
}

std::int32_t TickUnixSeconds(const TickHeader& header, const TickRecord& record) {
  if (header.date < 0 || record.time < 0) return 0;
  const auto moment = platform::TryEncodeDateTime(header.date / 10000, header.date / 100 % 100,
                                                  header.date % 100, record.time / 10000,
                                                  record.time / 100 % 100, record.time % 100, 0);
  return moment ? ToUnixSeconds(8, *moment) : 0;
}

// ---- Five-minute bars ------------------------------------------------------------

std::optional<FiveMinuteHeader> ReadFiveMinuteHeader(Bytes header) {
  if (header.size() < kFiveMinuteHeaderSize) return std::nullopt;
  FiveMinuteHeader h;
  h.count = GetI32(header, 0);
  const Bytes carried = header.subspan(4, h.carried.size());
  std::copy(carried.begin(), carried.end(), h.carried.begin());
  return h;
}

void WriteFiveMinuteHeader(MutableBytes out, const FiveMinuteHeader& header) {
  RequireSize(out, kFiveMinuteHeaderSize);
  PutI32(out, 0, header.count);
  PutBytes(out, 4, header.carried);
}

// ---- Whole blocks -------------------------------------------------------------------

std::vector<std::uint8_t> BuildReportBlock(std::span<const QuoteRecord> quotes) {
  std::vector<std::uint8_t> block(kReportRecordsOffset + quotes.size() * kQuoteRecordSize);
  const MutableBytes out(block);
  PutI32(out, 0, static_cast<std::int32_t>(quotes.size()));
  for (std::size_t i = 0; i < quotes.size(); ++i) {
    WriteQuoteRecord(out.subspan(kReportRecordsOffset + i * kQuoteRecordSize), quotes[i]);
  }
  return block;
}

std::vector<std::uint8_t> BuildFileDataBlock(const FileDataHeader& header, Bytes data) {
  std::vector<std::uint8_t> block(kFileDataOffset + data.size());
  WriteFileDataHeader(block, header);
  PutBytes(block, kFileDataOffset, data);
  return block;
}

std::vector<std::uint8_t> BuildTickBlock(const TickHeader& header,
                                         std::span<const TickRecord> records) {
  if (records.size() > 0xFFFF) throw std::length_error("more ticks than a tick header counts");
  std::vector<std::uint8_t> block(kTickRecordsOffset + records.size() * kTickRecordSize);
  const MutableBytes out(block);
  PutI32(out, 0, static_cast<std::int32_t>(records.size()));
  TickHeader counted = header;
  counted.count = static_cast<std::uint16_t>(records.size());
  WriteTickHeader(out.subspan(kTickHeaderOffset), counted);
  for (std::size_t i = 0; i < records.size(); ++i) {
    WriteTickRecord(out.subspan(kTickRecordsOffset + i * kTickRecordSize), records[i]);
  }
  return block;
}

std::vector<std::uint8_t> BuildFiveMinuteBlock(const FiveMinuteHeader& header,
                                               std::span<const FiveMinuteRecord> records) {
  std::vector<std::uint8_t> block(kFiveMinuteRecordsOffset +
                                  records.size() * kFiveMinuteRecordSize);
  const MutableBytes out(block);
  FiveMinuteHeader counted = header;
  counted.count = static_cast<std::int32_t>(records.size());
  WriteFiveMinuteHeader(out, counted);
  for (std::size_t i = 0; i < records.size(); ++i) {
    PutBytes(out, kFiveMinuteRecordsOffset + i * kFiveMinuteRecordSize, records[i]);
  }
  return block;
}

}  // namespace tovik::wire
