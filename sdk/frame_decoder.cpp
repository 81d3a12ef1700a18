#include "tovik_sdk/frame_decoder.h"

#include <algorithm>
#include <string>
#include <utility>

namespace tovik::sdk {
namespace {

using wire::CountedLength;
using wire::GetI32;

// Fills `decoded` with the malformed status and a reason.
DecodedFrame& Malformed(DecodedFrame& decoded, std::string why) {
  decoded.status = FrameStatus::kMalformed;
  decoded.error = std::move(why);
  decoded.content = std::monostate{};
  return decoded;
}

// The check every kind shares: the counts must account for every byte.
bool LengthAgrees(DecodedFrame& decoded, std::int64_t count, std::int64_t expected) {
  if (count < 0) {
    Malformed(decoded, "negative count " + std::to_string(count));
    return false;
  }
  if (expected != static_cast<std::int64_t>(decoded.frame_bytes)) {
    Malformed(decoded, "count " + std::to_string(count) + " needs " + std::to_string(expected) +
                           " bytes, frame has " + std::to_string(decoded.frame_bytes));
    return false;
  }
  return true;
}

bool TooShort(DecodedFrame& decoded, std::size_t needed) {
  if (decoded.frame_bytes >= needed) return false;
  Malformed(decoded, "frame of " + std::to_string(decoded.frame_bytes) +
                         " bytes is shorter than its header (" + std::to_string(needed) + ")");
  return true;
}

void DecodeReport(Bytes frame, DecodedFrame& decoded) {
  constexpr std::size_t kFixed = kSequenceSize + wire::kCountSize;
  if (TooShort(decoded, kFixed)) return;
  const std::int32_t count = GetI32(frame, kSequenceSize);
  if (!LengthAgrees(decoded, count, CountedLength(kFixed, count, wire::kQuoteRecordSize))) return;
  ReportContent report;
  report.quotes.reserve(static_cast<std::size_t>(count));
  for (std::size_t at = kFixed; at < frame.size(); at += wire::kQuoteRecordSize) {
    auto record = wire::ReadQuoteRecord(frame.subspan(at, wire::kQuoteRecordSize));
    report.quotes.push_back({*record, wire::QuotePricesOf(*record)});
  }
  decoded.content = std::move(report);
}

void DecodeFileData(Bytes frame, DecodedFrame& decoded) {
  constexpr std::size_t kFixed = kSequenceSize + wire::kFileDataHeaderSize;
  if (TooShort(decoded, kFixed)) return;
  FileDataContent file;
  file.header = *wire::ReadFileDataHeader(frame.subspan(kSequenceSize));
  const std::int64_t length = wire::FileDataLength(file.header);
  const bool counted = wire::FileRecordSize(file.header.file_type) != 0;
  const std::int64_t count = counted ? file.header.packet_count : file.header.file_length;
  // The length is negative exactly when its count is, which LengthAgrees refuses first.
  if (!LengthAgrees(decoded, count, CountedLength(kFixed, length, 1))) return;
  file.data = frame.subspan(kFixed);
  if (HasStockSections(file.header.file_type)) {
    file.sections = StockSectionsOf(file.data, wire::FileRecordSize(file.header.file_type));
  }
  decoded.content = std::move(file);
}

void DecodeTicks(Bytes frame, DecodedFrame& decoded) {
  constexpr std::size_t kFixed = kSequenceSize + wire::kTickHeaderSize;
  if (TooShort(decoded, kFixed)) return;
  TickContent ticks;
  ticks.header = *wire::ReadTickHeader(frame.subspan(kSequenceSize));
  const std::int64_t count = ticks.header.count;
  if (!LengthAgrees(decoded, count, CountedLength(kFixed, count, wire::kTickRecordSize))) return;
  ticks.ticks.reserve(ticks.header.count);
  for (std::size_t at = kFixed; at < frame.size(); at += wire::kTickRecordSize) {
    auto record = wire::ReadTickRecord(frame.subspan(at, wire::kTickRecordSize));
    ticks.ticks.push_back({*record, wire::TickPricesOf(ticks.header, *record)});
  }
  decoded.content = std::move(ticks);
}

void DecodeFiveMinutes(Bytes frame, DecodedFrame& decoded) {
  constexpr std::size_t kFixed = kSequenceSize + wire::kFiveMinuteHeaderSize;
  if (TooShort(decoded, kFixed)) return;
  FiveMinuteContent bars;
  bars.header = *wire::ReadFiveMinuteHeader(frame.subspan(kSequenceSize));
  const std::int64_t count = bars.header.count;
  if (!LengthAgrees(decoded, count, CountedLength(kFixed, count, wire::kFiveMinuteRecordSize))) {
    return;
  }
  bars.records.reserve(static_cast<std::size_t>(count));
  for (std::size_t at = kFixed; at < frame.size(); at += wire::kFiveMinuteRecordSize) {
    wire::FiveMinuteRecord record;
    const Bytes source = frame.subspan(at, wire::kFiveMinuteRecordSize);
    std::copy(source.begin(), source.end(), record.begin());
    bars.records.push_back(record);
  }
  decoded.content = std::move(bars);
}

using Decoder = void (*)(Bytes frame, DecodedFrame& decoded);

// The decoder of each market-data code; nothing for any other code, which
// is reported as unknown rather than read as one of these.
Decoder DecoderOf(std::uint32_t data_type) {
  switch (data_type) {
    case wire::RCV_REPORT: return DecodeReport;
    case wire::RCV_FILEDATA: return DecodeFileData;
    case wire::kTickBlock: return DecodeTicks;
    case wire::kFiveMinuteBlock: return DecodeFiveMinutes;
    default: return nullptr;
  }
}

}  // namespace

std::int64_t DecodedFrame::RecordCount() const {
  return std::visit(
      Overloaded{
          [](std::monostate) -> std::int64_t { return 0; },
          [](const ReportContent& report) -> std::int64_t {
            return static_cast<std::int64_t>(report.quotes.size());
          },
          [](const FileDataContent& file) -> std::int64_t { return file.header.packet_count; },
          [](const TickContent& ticks) -> std::int64_t { return ticks.header.count; },
          [](const FiveMinuteContent& bars) -> std::int64_t { return bars.header.count; },
      },
      content);
}

std::optional<std::int32_t> FrameSequence(Bytes frame) {
  if (frame.size() < kSequenceSize) return std::nullopt;
  return GetI32(frame, 0);
}

DecodedFrame DecodeFrame(std::uint32_t data_type, Bytes frame) {
  DecodedFrame decoded;
  decoded.data_type = data_type;
  decoded.frame_bytes = frame.size();
  decoded.sequence = FrameSequence(frame);
  const Decoder decode = DecoderOf(data_type);
  if (decode == nullptr) {
    decoded.status = FrameStatus::kUnknownCode;
    decoded.error = "not a market-data code";
    return decoded;
  }
  if (!decoded.sequence) return Malformed(decoded, "frame shorter than its sequence number");
  decoded.status = FrameStatus::kOk;
  decode(frame, decoded);
  return decoded;
}

bool HasStockSections(std::int32_t file_type) {
  return file_type == wire::kFileTypeDaily || file_type == wire::kFileTypeMinute ||
         file_type == wire::kFileTypeExRights;
}

std::vector<StockSection> StockSectionsOf(Bytes data, std::size_t record_size) {
  std::vector<StockSection> sections;
  if (record_size < wire::kStockHeaderUsedSize || data.size() % record_size != 0) return sections;
  for (std::size_t at = 0; at < data.size(); at += record_size) {
    const Bytes record = data.subspan(at, record_size);
    if (auto stock = wire::ReadStockHeaderRecord(record)) {
      sections.push_back({std::move(stock), data.subspan(at + record_size, 0), 0});
      continue;
    }
    if (sections.empty()) sections.push_back({std::nullopt, data.subspan(at, 0), 0});
    StockSection& section = sections.back();
    ++section.record_count;
    section.records = Bytes(section.records.data(), section.record_count * record_size);
  }
  return sections;
}

std::optional<FileDataCopy> FileDataCopy::Of(Bytes frame) {
  DecodedFrame decoded = DecodeFrame(wire::RCV_FILEDATA, frame);
  if (!decoded.ok()) return std::nullopt;
  FileDataCopy copy;
  copy.sequence_ = *decoded.sequence;
  copy.header_ = std::get<FileDataContent>(decoded.content).header;
  copy.block_.assign(frame.begin() + kSequenceSize, frame.end());
  return copy;
}

}  // namespace tovik::sdk
