#include "tovik_sdk/frame_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_frames.h"

namespace tovik::sdk {
namespace {

using namespace test_frames;

ByteVector ExRightsFrame() {
  ByteVector frame = FileDataFrame(11, 6, 3, 0, 999, "", 60);
  PutStockHeader(frame, 292, "SH", "600000");
  return frame;
}

TEST(FrameTextTest, OneLinePerFrame) {
  struct Case {
    const char* name;
    std::uint32_t code;
    ByteVector frame;
    std::string line;
    std::string json;
  };
  const Case kCases[] = {
      {"report", kReport, ReportFrame(10, kTwoQuotes),
       "seq=10 code=0x3F001234 REPORT records=2 bytes=228",
       R"({"seq":10,"code":"0x3F001234","kind":"report","records":2,"bytes":228})"},
      {"file data", kFileData, ExRightsFrame(),
       "seq=11 code=0x3F001235 FILEDATA type=6 records=3 bytes=352",
       R"({"seq":11,"code":"0x3F001235","kind":"filedata","file_type":6,"records":3,"bytes":352})"},
      {"ticks", kTick, TickFrame(-13, 5.0f, {}),
       "seq=-13 code=0x3F001301 TICK stock=SZ000001 records=0 bytes=30",
       R"({"seq":-13,"code":"0x3F001301","kind":"tick","stock":"SZ000001","records":0,"bytes":30})"},
      {"five-minute", kFiveMinute, FiveMinuteFrame(14, 2, 2),
       "seq=14 code=0x20061015 FIVEMIN records=2 bytes=84",
       R"({"seq":14,"code":"0x20061015","kind":"fivemin","records":2,"bytes":84})"},
      {"unknown code", 0x1F2F003F, ReportFrame(15, {}), "seq=15 code=0x1F2F003F UNKNOWN bytes=8",
       R"({"seq":15,"code":"0x1F2F003F","kind":"unknown","bytes":8})"},
      {"five-minute bytes under another code", kFiveMinute + 1, FiveMinuteFrame(15, 2, 2),
       "seq=15 code=0x20061016 UNKNOWN bytes=84",
       R"({"seq":15,"code":"0x20061016","kind":"unknown","bytes":84})"},
      {"malformed", kReport, WithField(ReportFrame(16, {}), 4, 4, 1),
       "seq=16 code=0x3F001234 REPORT malformed bytes=8 error=count 1 needs 118 bytes, frame has 8",
       R"({"seq":16,"code":"0x3F001234","kind":"report","malformed":true,)"
       R"("error":"count 1 needs 118 bytes, frame has 8","bytes":8})"},
      {"no sequence", kReport, ByteVector(2),
       "seq=- code=0x3F001234 REPORT malformed bytes=2 error=frame shorter than its sequence "
       "number",
       R"({"seq":null,"code":"0x3F001234","kind":"report","malformed":true,)"
       R"("error":"frame shorter than its sequence number","bytes":2})"},
  };
  for (const auto& c : kCases) {
    const DecodedFrame decoded = DecodeFrame(c.code, c.frame);
    EXPECT_EQ(FrameLine(decoded), c.line) << c.name;
    EXPECT_EQ(FrameJson(decoded), c.json) << c.name;
    if (!decoded.ok()) {
      EXPECT_TRUE(RecordLines(decoded).empty()) << c.name;
      EXPECT_TRUE(RecordJson(decoded).empty()) << c.name;
    }
  }
}

TEST(FrameTextTest, QuotesShowTheirPricesAtTheirOwnPrecision) {
  std::vector<QuoteFields> quotes = kTwoQuotes;
  quotes.push_back({"SH", "600001", "AB", 3, 12000, 12345, -5, 0});
  const DecodedFrame decoded = DecodeFrame(kReport, ReportFrame(10, quotes));
  EXPECT_EQ(RecordLines(decoded),
            (std::vector<std::string>{
                "  SH600000 name=浦发银行 latest=12.34 prev_close=12.00 bid1=12.33 "
                "ask1=12.35",
                // No trade: divisor 100 although d = 3.
                "  SZ000001 name=平安 latest=0.00 prev_close=10.50 bid1=10.50 ask1=0.00",
                "  SH600001 name=AB latest=12.345 prev_close=12.000 bid1=12.340 ask1=12.345",
            }));
  EXPECT_EQ(RecordJson(decoded)[0],
            R"({"seq":10,"kind":"quote","stock":"SH600000","name":"浦发银行",)"
            R"("latest":12.34,"prev_close":12.00,"bid1":12.33,"ask1":12.35})");
}

TEST(FrameTextTest, TicksSectionsAndFiles) {
  const DecodedFrame ticks =
      DecodeFrame(kTick, TickFrame(7, 12.0f, {{93001, 12.5f, 3, -32768}, {150000, 12.6f, 0, 1}}));
  EXPECT_EQ(RecordLines(ticks), (std::vector<std::string>{
                                    "  SZ000001 time=093001 latest=12.50 bid1=12.53 ask1=0.00",
                                    "  SZ000001 time=150000 latest=12.60 bid1=12.60 ask1=12.61",
                                }));
  EXPECT_EQ(RecordJson(ticks)[0],
            R"({"seq":7,"kind":"tick","stock":"SZ000001","time":93001,"latest":12.50,)"
            R"("bid1":12.53,"ask1":0.00})");

  const DecodedFrame sections = DecodeFrame(kFileData, ExRightsFrame());
  EXPECT_EQ(RecordLines(sections), std::vector<std::string>{"  SH600000 records=2"});
  EXPECT_EQ(RecordJson(sections),
            std::vector<std::string>{
                R"({"seq":11,"kind":"stock_section","stock":"SH600000","records":2})"});

  const DecodedFrame news = DecodeFrame(kFileData, FileDataFrame(3, 0x1002, 1, 6, 5, "N\\a", 5));
  EXPECT_EQ(RecordLines(news),
            std::vector<std::string>{R"(  file name=N\x5Ca attribute=6 length=5)"});
  EXPECT_EQ(RecordJson(news),
            std::vector<std::string>{R"({"seq":3,"kind":"file","file_type":4098,"attribute":6,)"
                                     R"("name":"N\\a","length":5})"});

  // Five-minute bars: the header's carried bytes (8..19 of the frame) and
  // each bar's 32 bytes, in hex, in frame order.
  const DecodedFrame bars = DecodeFrame(kFiveMinute, FiveMinuteFrame(14, 2, 2));
  const std::string header = "08090A0B0C0D0E0F10111213";
  const std::string first = "1415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F30313233";
  const std::string second = "3435363738393A3B3C3D3E3F404142434445464748494A4B4C4D4E4F50515253";
  EXPECT_EQ(RecordLines(bars), (std::vector<std::string>{
                                   "  bar header=" + header + " record=" + first,
                                   "  bar header=" + header + " record=" + second,
                               }));
  EXPECT_EQ(RecordJson(bars), (std::vector<std::string>{
                                  R"({"seq":14,"kind":"fivemin_bar","header":")" + header +
                                      R"(","record":")" + first + R"("})",
                                  R"({"seq":14,"kind":"fivemin_bar","header":")" + header +
                                      R"(","record":")" + second + R"("})",
                              }));
  EXPECT_TRUE(RecordJson(DecodeFrame(kFiveMinute, FiveMinuteFrame(1, 0, 0))).empty());
}

TEST(FrameTextTest, PeerTextsCannotBreakALineOrItsJson) {
  const DecodedFrame decoded =
      DecodeFrame(kReport, ReportFrame(1, {{"SH", "6\"\\ \n\xB0", "", 2, 100, 100, 0, 0}}));
  const std::string line = RecordLines(decoded).at(0);
  EXPECT_TRUE(line.starts_with(R"(  SH6"\x5C\x20\x0A\xB0 name=)")) << line;
  const std::string json = RecordJson(decoded).at(0);
  EXPECT_TRUE(json.starts_with(R"({"seq":1,"kind":"quote","stock":"SH6\"\\ \u000A\u00B0",)"))
      << json;
}

TEST(FrameTextTest, GbkNamesAreDecodedAndBadBytesReplaced) {
  struct Case {
    std::string gbk;
    std::string utf8;
  };
  const Case kCases[] = {
      {"\xC6\xD6\xB7\xA2\xD2\xF8\xD0\xD0", "浦发银行"},
      {"ST\xBD\xF0\xBB\xA8", "ST金花"},
      {"\xC6\xD6\xB7", "浦\uFFFD"},  // the name cut inside a character
      {"\xFF"
       "A\xFF"
       "B",
       "\uFFFDA\uFFFDB"},  // bytes that start no character
      {"", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(GbkToUtf8(c.gbk), c.utf8) << HexText(c.gbk);
}

// Whatever bytes a name holds, its line stays one line and its JSON stays a
// valid string: controls, blanks, quotes and backslashes escaped, bad bytes
// replaced.
TEST(FrameTextTest, NamesCannotBreakALineOrItsJson) {
  struct Case {
    std::string name;
    std::string line_name;
    std::string json_name;
  };
  const Case kCases[] = {
      {"a b\x01", R"(a\x20b\x01)", R"("a b\u0001")"},
      {"\"\\\x7F", R"("\x5C\x7F)", R"("\"\\\u007F")"},
      {"\xB0\n", "\uFFFD\\x0A", "\"\uFFFD\\u000A\""},
  };
  for (const Case& c : kCases) {
    const DecodedFrame decoded =
        DecodeFrame(kReport, ReportFrame(1, {{"SH", "600000", c.name, 2, 100, 100, 0, 0}}));
    const std::string line = RecordLines(decoded).at(0);
    EXPECT_NE(line.find(" name=" + c.line_name + " latest="), std::string::npos) << line;
    const std::string json = RecordJson(decoded).at(0);
    EXPECT_NE(json.find(R"("name":)" + c.json_name + R"(,"latest")"), std::string::npos) << json;
  }
}

}  // namespace
}  // namespace tovik::sdk
