// Market-data blocks as a hostile server could send them. The first input
// byte picks the block kind, the rest is the block. Checks: a frame never
// reaches past the block and its counts agree with its length, every record
// inside a frame decodes, and decoding then encoding a record gives its
// bytes back (text fields up to their first zero byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "wire/market_blocks.h"

namespace {

using namespace tovik::wire;

struct TextField {
  std::size_t at;
  std::size_t size;
  std::size_t kept;  // at most this many bytes survive a write
};

// The bytes a writer gives back for `record`: each text field keeps its bytes
// up to the first zero (or `kept` bytes) and is zero after them.
std::vector<std::uint8_t> Canonical(Bytes record, std::initializer_list<TextField> texts) {
  std::vector<std::uint8_t> out(record.begin(), record.end());
  for (const auto& t : texts) {
    std::size_t len = 0;
    while (len < t.kept && out[t.at + len] != 0) ++len;
    std::memset(out.data() + t.at + len, 0, t.size - len);
  }
  return out;
}

template <typename Value, typename Reader, typename Writer>
void CheckRoundTrip(Bytes record, std::size_t size, Reader read, Writer write,
                    std::initializer_list<TextField> texts) {
  const std::optional<Value> value = read(record);
  FUZZ_CHECK(value.has_value());
  std::vector<std::uint8_t> out(size, 0xEE);
  write(MutableBytes(out), *value);
  FUZZ_CHECK(out == Canonical(record.first(size), texts));
}

void CheckReport(Bytes frame) {
  const auto count = static_cast<std::size_t>(GetI32(frame, 0));
  FUZZ_CHECK(frame.size() == kCountSize + count * kQuoteRecordSize);
  for (std::size_t i = 0; i < count; ++i) {
    const Bytes record = frame.subspan(kReportRecordsOffset + i * kQuoteRecordSize);
    CheckRoundTrip<QuoteRecord>(record, kQuoteRecordSize, ReadQuoteRecord, WriteQuoteRecord,
                                {{7, 6, 6}, {13, 8, 8}});
    const QuotePrices prices = QuotePricesOf(*ReadQuoteRecord(record));
    (void)prices;
  }
}

void CheckFileData(Bytes frame) {
  CheckRoundTrip<FileDataHeader>(frame, kFileDataHeaderSize, ReadFileDataHeader,
                                 WriteFileDataHeader, {{20, 260, 259}});
  const FileDataHeader header = *ReadFileDataHeader(frame);
  const std::int64_t data_length = FileDataLength(header);
  FUZZ_CHECK(data_length >= 0);
  FUZZ_CHECK(frame.size() == kFileDataHeaderSize + static_cast<std::size_t>(data_length));
  const std::size_t record_size = FileRecordSize(header.file_type);
  if (record_size == 0) return;
  for (std::size_t at = kFileDataOffset; at < frame.size(); at += record_size) {
    const Bytes record = frame.subspan(at, record_size);
    if (const auto stock = ReadStockHeaderRecord(record)) {
      FUZZ_CHECK(stock->code.size() <= 10);
    } else if (header.file_type == kFileTypeMinute) {
      CheckRoundTrip<MinutePoint>(record, kMinutePointSize, ReadMinutePoint, WriteMinutePoint, {});
    }
  }
}

void CheckTick(Bytes frame) {
  CheckRoundTrip<TickHeader>(frame, kTickHeaderSize, ReadTickHeader, WriteTickHeader,
                             {{2, 10, 10}});
  const TickHeader header = *ReadTickHeader(frame);
  FUZZ_CHECK(frame.size() == kTickHeaderSize + std::size_t{header.count} * kTickRecordSize);
  for (std::size_t i = 0; i < header.count; ++i) {
    const Bytes record = frame.subspan(kTickHeaderSize + i * kTickRecordSize);
    CheckRoundTrip<TickRecord>(record, kTickRecordSize, ReadTickRecord, WriteTickRecord, {});
    const TickRecord tick = *ReadTickRecord(record);
    (void)TickPricesOf(header, tick);
    (void)TickUnixSeconds(header, tick);
  }
}

void CheckFiveMinute(Bytes frame) {
  CheckRoundTrip<FiveMinuteHeader>(frame, kFiveMinuteHeaderSize, ReadFiveMinuteHeader,
                                   WriteFiveMinuteHeader, {});
  const auto count = static_cast<std::size_t>(ReadFiveMinuteHeader(frame)->count);
  FUZZ_CHECK(frame.size() == kFiveMinuteHeaderSize + count * kFiveMinuteRecordSize);
}

void CheckNews(Bytes block) {
  const auto news = NewsTextOf(block);
  FUZZ_CHECK(news.has_value() == IsNewsText(block));
  if (!news) return;
  FUZZ_CHECK(news->file_name.size() <= 260);
  FUZZ_CHECK(news->text.data() == block.data() + kFileDataOffset);
  FUZZ_CHECK(news->text.size() == static_cast<std::size_t>(news->file_length));
  FUZZ_CHECK(FrameOfBlock(RCV_FILEDATA, block).status == FrameStatus::kOk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::uint32_t kCodes[] = {RCV_REPORT, RCV_FILEDATA, kTickBlock,
                                             kFiveMinuteBlock};
  const std::uint32_t code = kCodes[data[0] % 4];
  const Bytes block(data + 1, size - 1);

  (void)BlockRecordCount(code, block);
  const FrameResult result = FrameOfBlock(code, block);
  FUZZ_CHECK(result.status != FrameStatus::kNotMarketData);
  if (code == RCV_FILEDATA) CheckNews(block);
  if (result.status != FrameStatus::kOk) return 0;

  FUZZ_CHECK(result.frame.offset + result.frame.length <= block.size());
  FUZZ_CHECK(result.frame.CbData() == result.frame.length + 4);
  const Bytes frame = FramedBytes(block, result.frame);
  switch (code) {
    case RCV_REPORT: CheckReport(frame); break;
    case RCV_FILEDATA: CheckFileData(frame); break;
    case kTickBlock:
      FUZZ_CHECK(result.frame.offset == kTickHeaderOffset);
      CheckTick(frame);
      break;
    default: CheckFiveMinute(frame); break;
  }
  return 0;
}
