#include "tovik_sdk/frame_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test_frames.h"

namespace tovik::sdk {
namespace {

using namespace test_frames;

// A copy on the heap of exactly `size` bytes, so that any read past it is
// caught by AddressSanitizer.
std::unique_ptr<std::uint8_t[]> ExactCopy(const ByteVector& bytes, std::size_t size) {
  auto copy = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
  if (size > 0) std::memcpy(copy.get(), bytes.data(), size);
  return copy;
}

// ---- Well-formed frames ----------------------------------------------------------------

TEST(FrameDecoderTest, WellFormedFramesGiveSequenceCountAndLength) {
  ByteVector ex_rights = FileDataFrame(11, 6, 3, 0, 999, "", 60);
  PutStockHeader(ex_rights, 292, "SH", "600000");
  struct Case {
    const char* name;
    std::uint32_t code;
    ByteVector frame;
    std::size_t expected_bytes;
    std::int64_t records;
  };
  const Case kCases[] = {
      {"report n=2", kReport, ReportFrame(10, kTwoQuotes), 228, 2},
      {"report n=0", kReport, ReportFrame(10, {}), 8, 0},
      {"ex-rights n=3, file length ignored", kFileData, ex_rights, 352, 3},
      {"news of 500 bytes", kFileData, FileDataFrame(12, 0x1002, 1, 6, 500, "News\\title.txt", 500),
       792, 1},
      {"tick n=0", kTick, TickFrame(13, 5.0f, {}), 30, 0},
      {"tick n=2", kTick, TickFrame(13, 12.0f, {{93001, 12.5f, 3, -2}, {93002, 12.6f, 0, 0}}), 198,
       2},
      {"five-minute n=2", kFiveMinute, FiveMinuteFrame(14, 2, 2), 84, 2},
      {"five-minute n=0", kFiveMinute, FiveMinuteFrame(14, 0, 0), 20, 0},
  };
  for (const auto& c : kCases) {
    ASSERT_EQ(c.frame.size(), c.expected_bytes) << c.name;
    const DecodedFrame decoded = DecodeFrame(c.code, c.frame);
    EXPECT_TRUE(decoded.ok()) << c.name << ": " << decoded.error;
    EXPECT_EQ(decoded.sequence, wire::GetI32(c.frame, 0)) << c.name;
    EXPECT_EQ(decoded.RecordCount(), c.records) << c.name;
    EXPECT_EQ(decoded.frame_bytes, c.expected_bytes) << c.name;
  }
}

TEST(FrameDecoderTest, ReportQuotesFollowThePriceRule) {
  const DecodedFrame decoded = DecodeFrame(kReport, ReportFrame(-5, kTwoQuotes));
  ASSERT_TRUE(decoded.ok()) << decoded.error;
  EXPECT_EQ(decoded.sequence, -5);  // passed on as the server sent it
  const auto& quotes = std::get<ReportContent>(decoded.content).quotes;
  ASSERT_EQ(quotes.size(), 2u);

  EXPECT_EQ(wire::MarketText(quotes[0].record.market), "SH");
  EXPECT_EQ(quotes[0].record.code, "600000");
  EXPECT_EQ(quotes[0].record.name,
            "\xC6\xD6\xB7\xA2\xD2\xF8\xD0\xD0");  // all 8 bytes, no terminator
  EXPECT_DOUBLE_EQ(quotes[0].prices.latest, 12.34);
  EXPECT_DOUBLE_EQ(quotes[0].prices.prev_close, 12.00);
  EXPECT_DOUBLE_EQ(quotes[0].prices.bid[0], 12.33);
  EXPECT_DOUBLE_EQ(quotes[0].prices.ask[0], 12.35);

  // No trade yet: divisor 100 whatever d says, levels from the previous close.
  EXPECT_EQ(quotes[1].record.name, "\xC6\xBD\xB0\xB2");
  EXPECT_DOUBLE_EQ(quotes[1].prices.prev_close, 10.50);
  EXPECT_DOUBLE_EQ(quotes[1].prices.bid[0], 10.50);
  EXPECT_DOUBLE_EQ(quotes[1].prices.ask[0], 0.0);
}

TEST(FrameDecoderTest, ExRightsDataIsGroupedByStock) {
  ByteVector frame = FileDataFrame(1, 6, 3, 0, 999, "", 60);
  PutStockHeader(frame, 292, "SH", "600000");
  const DecodedFrame decoded = DecodeFrame(kFileData, frame);
  ASSERT_TRUE(decoded.ok()) << decoded.error;
  const auto& file = std::get<FileDataContent>(decoded.content);
  EXPECT_EQ(file.header.file_type, 6);
  EXPECT_EQ(file.header.file_length, 999);
  EXPECT_EQ(file.header.data_pointer, 0x12345678u);  // left as it came
  ASSERT_EQ(file.data.size(), 60u);
  EXPECT_EQ(file.data.data(), frame.data() + 292);
  ASSERT_EQ(file.sections.size(), 1u);
  ASSERT_TRUE(file.sections[0].stock.has_value());
  EXPECT_EQ(wire::MarketText(file.sections[0].stock->market), "SH");
  EXPECT_EQ(file.sections[0].stock->code, "600000");
  EXPECT_EQ(file.sections[0].record_count, 2u);
  EXPECT_EQ(file.sections[0].records.data(), frame.data() + 292 + 20);
  EXPECT_EQ(file.sections[0].records.size(), 40u);
}

TEST(FrameDecoderTest, MinuteDataBeforeTheFirstStockHeaderHasNoStock) {
  ByteVector frame = FileDataFrame(1, 4, 4, 0, 0, "", 64);
  PutStockHeader(frame, 292 + 16, "SZ", "000001");
  const DecodedFrame decoded = DecodeFrame(kFileData, frame);
  ASSERT_TRUE(decoded.ok()) << decoded.error;
  const auto& sections = std::get<FileDataContent>(decoded.content).sections;
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_FALSE(sections[0].stock.has_value());
  EXPECT_EQ(sections[0].record_count, 1u);
  ASSERT_TRUE(sections[1].stock.has_value());
  EXPECT_EQ(sections[1].stock->code, "000001");
  EXPECT_EQ(sections[1].record_count, 2u);
}

TEST(FrameDecoderTest, NewsTextIsTheFileLengthBytesAfterTheHeader) {
  const ByteVector frame = FileDataFrame(3, 0x1002, 1, 6, 500, "News\\title.txt", 500);
  const DecodedFrame decoded = DecodeFrame(kFileData, frame);
  ASSERT_TRUE(decoded.ok()) << decoded.error;
  const auto& file = std::get<FileDataContent>(decoded.content);
  EXPECT_EQ(file.header.file_name, "News\\title.txt");
  EXPECT_EQ(file.header.attribute, 6);
  EXPECT_EQ(ByteVector(file.data.begin(), file.data.end()),
            ByteVector(frame.begin() + 292, frame.end()));
  EXPECT_TRUE(file.sections.empty());
}

TEST(FrameDecoderTest, TickLevelsUseTheUnitOfTheReferencePrice) {
  struct Case {
    const char* name;
    float reference;
    TickFields tick;
    double bid1, ask1;
  };
  const Case kCases[] = {
      {"above 5: hundredths", 5.01f, {93001, 12.5f, 3, -2}, 12.5 + 0.03, 12.5 - 0.02},
      {"exactly 5: thousandths", 5.0f, {93001, 4.5f, 5, -32768}, 4.5 + 0.005, 0.0},
  };
  for (const auto& c : kCases) {
    const DecodedFrame decoded = DecodeFrame(kTick, TickFrame(9, c.reference, {c.tick}));
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error;
    const auto& ticks = std::get<TickContent>(decoded.content);
    EXPECT_EQ(wire::MarketText(ticks.header.market), "SZ") << c.name;
    EXPECT_EQ(ticks.header.code, "000001") << c.name;
    EXPECT_EQ(ticks.header.date, 20240315) << c.name;
    ASSERT_EQ(ticks.ticks.size(), 1u) << c.name;
    EXPECT_EQ(ticks.ticks[0].record.time, 93001) << c.name;
    EXPECT_NEAR(ticks.ticks[0].prices.bid[0], c.bid1, 1e-6) << c.name;
    EXPECT_NEAR(ticks.ticks[0].prices.ask[0], c.ask1, 1e-6) << c.name;
  }
}

TEST(FrameDecoderTest, FiveMinuteBarsAreCarriedUnchanged) {
  const ByteVector frame = FiveMinuteFrame(4, 2, 2);
  const DecodedFrame decoded = DecodeFrame(kFiveMinute, frame);
  ASSERT_TRUE(decoded.ok()) << decoded.error;
  const auto& bars = std::get<FiveMinuteContent>(decoded.content);
  EXPECT_EQ(bars.header.count, 2);
  EXPECT_EQ(bars.header.carried[0], 8);  // frame byte 8: the header's fifth byte
  ASSERT_EQ(bars.records.size(), 2u);
  EXPECT_TRUE(std::equal(bars.records[1].begin(), bars.records[1].end(), frame.begin() + 52));
}

// ---- Refused frames ------------------------------------------------------------------

TEST(FrameDecoderTest, FramesWhoseCountsDisagreeWithTheirLengthAreMalformed) {
  const ByteVector report = ReportFrame(1, kTwoQuotes);
  const ByteVector ex_rights = FileDataFrame(1, 6, 3, 0, 0, "", 60);
  const ByteVector news = FileDataFrame(1, 0x1002, 1, 6, 500, "n.txt", 500);
  const ByteVector ticks = TickFrame(1, 12.0f, {{93001, 12.5f, 0, 0}, {93002, 12.5f, 0, 0}});
  const ByteVector bars = FiveMinuteFrame(1, 2, 2);
  struct Case {
    const char* name;
    std::uint32_t code;
    ByteVector frame;
  };
  const Case kCases[] = {
      {"report without its count", kReport, Resized(report, 7)},
      {"report one record short", kReport, Resized(report, 118)},
      {"report with bytes to spare", kReport, Resized(report, 229)},
      {"report count negative", kReport, WithField(report, 4, 4, -1)},
      {"report count huge", kReport, WithField(report, 4, 4, 0x7FFFFFFF)},
      {"file data without its whole header", kFileData, Resized(ex_rights, 291)},
      {"ex-rights a byte short", kFileData, Resized(ex_rights, 351)},
      {"ex-rights count negative", kFileData, WithField(ex_rights, 8, 4, -3)},
      {"news shorter than its length", kFileData, Resized(news, 791)},
      {"news longer than its length", kFileData, Resized(news, 793)},
      {"news length negative", kFileData, WithField(news, 16, 4, -1)},
      {"tick without its whole header", kTick, Resized(ticks, 29)},
      {"tick one record short", kTick, Resized(ticks, 114)},
      {"tick count says more", kTick, WithField(ticks, 28, 2, 3)},
      {"five-minute without its header", kFiveMinute, Resized(bars, 19)},
      {"five-minute count negative", kFiveMinute, WithField(bars, 4, 4, -2)},
      {"five-minute with bytes to spare", kFiveMinute, Resized(bars, 85)},
      {"no sequence", kReport, Resized(report, 3)},
  };
  for (const auto& c : kCases) {
    const auto exact = ExactCopy(c.frame, c.frame.size());
    const DecodedFrame decoded = DecodeFrame(c.code, Bytes(exact.get(), c.frame.size()));
    EXPECT_EQ(decoded.status, FrameStatus::kMalformed) << c.name;
    EXPECT_FALSE(decoded.error.empty()) << c.name;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(decoded.content)) << c.name;
    EXPECT_EQ(decoded.RecordCount(), 0) << c.name;
    EXPECT_EQ(decoded.sequence.has_value(), c.frame.size() >= 4) << c.name;
  }
}

TEST(FrameDecoderTest, EveryCutOfAGoodFrameIsRefusedWithoutReadingPastIt) {
  const std::vector<std::pair<std::uint32_t, ByteVector>> frames = {
      {kReport, ReportFrame(1, kTwoQuotes)},
      {kFileData, FileDataFrame(1, 0x1002, 1, 6, 40, "n.txt", 40)},
      {kTick, TickFrame(1, 12.0f, {{93001, 12.5f, 0, 0}})},
      {kFiveMinute, FiveMinuteFrame(1, 1, 1)},
  };
  for (const auto& [code, frame] : frames) {
    for (std::size_t size = 0; size < frame.size(); ++size) {
      const auto exact = ExactCopy(frame, size);
      const DecodedFrame decoded = DecodeFrame(code, Bytes(exact.get(), size));
      EXPECT_EQ(decoded.status, FrameStatus::kMalformed) << std::hex << code << " cut to " << size;
    }
  }
}

// Only the four codes are read. Any other is unknown, whatever its bytes
// would read as: the neighbours of each code carry frames that are well
// formed for it, and none of them is taken for that kind.
TEST(FrameDecoderTest, OtherCodesAreUnknownButKeepTheirSequence) {
  struct Case {
    std::uint32_t code;
    ByteVector frame;
  };
  const Case kCases[] = {
      {kFiveMinute - 1, FiveMinuteFrame(42, 2, 2)},
      {kFiveMinute + 1, FiveMinuteFrame(42, 2, 2)},
      {kReport - 1, ReportFrame(42, kTwoQuotes)},
      {kTick + 1, TickFrame(42, 12.0f, {{93001, 12.5f, 0, 0}})},
      {0x1F2F003F, ReportFrame(42, kTwoQuotes)},  // a quotes request code
      {0, FiveMinuteFrame(42, 0, 0)},
      {0xFFFFFFFF, FiveMinuteFrame(42, 0, 0)},
  };
  for (const Case& c : kCases) {
    const DecodedFrame decoded = DecodeFrame(c.code, c.frame);
    EXPECT_EQ(decoded.status, FrameStatus::kUnknownCode) << std::hex << c.code;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(decoded.content)) << std::hex << c.code;
    EXPECT_EQ(decoded.RecordCount(), 0) << std::hex << c.code;
    EXPECT_EQ(decoded.sequence, 42) << std::hex << c.code;
    EXPECT_EQ(decoded.frame_bytes, c.frame.size()) << std::hex << c.code;
  }
  // Too short for a sequence: still unknown, not malformed.
  EXPECT_EQ(DecodeFrame(kFiveMinute + 1, ByteVector(3)).status, FrameStatus::kUnknownCode);
  EXPECT_EQ(FrameSequence(ByteVector(3)), std::nullopt);
}

TEST(FrameDecoderTest, StockSectionsNeedWholeRecords) {
  ByteVector data(50);
  PutStockHeader(data, 0, "SH", "600000");
  EXPECT_TRUE(StockSectionsOf(data, 20).empty());
  EXPECT_TRUE(StockSectionsOf(Bytes(data.data(), 48), 12).empty());  // too small for a header
}

TEST(FrameDecoderTest, FileDataCopyOutlivesTheFrame) {
  auto frame = std::make_unique<ByteVector>(FileDataFrame(77, 0x1002, 1, 6, 30, "News\\a.txt", 30));
  const ByteVector expected_data(frame->begin() + 292, frame->end());
  std::optional<FileDataCopy> copy = FileDataCopy::Of(*frame);
  frame.reset();
  ASSERT_TRUE(copy.has_value());
  const FileDataCopy moved = std::move(*copy);
  EXPECT_EQ(moved.sequence(), 77);
  EXPECT_EQ(moved.header().file_name, "News\\a.txt");
  EXPECT_EQ(moved.header().data_pointer, 0x12345678u);
  EXPECT_EQ(moved.block().size(), 288u + 30u);
  EXPECT_EQ(ByteVector(moved.data().begin(), moved.data().end()), expected_data);
  EXPECT_EQ(moved.data().data(), moved.block().data() + 288);

  EXPECT_FALSE(FileDataCopy::Of(Resized(FileDataFrame(1, 0x1002, 1, 6, 30, "", 30), 300)));
  EXPECT_FALSE(FileDataCopy::Of(ReportFrame(1, kTwoQuotes)));
}

}  // namespace
}  // namespace tovik::sdk
