// The record codecs against the layout tables, built independently.
#include "infofiles/info_layout.h"

#include <gtest/gtest.h>

#include "infofiles/info_test_bytes.h"

namespace tovik::infofiles {
namespace {

using namespace testbytes;

TEST(InfoLayoutTest, NoteHeaderFieldsAtTheirOffsets) {
  Note n;
  n.category1 = "c1";
  n.category2 = "c2";
  n.title = std::string(69, 'T');  // fills its field: no terminator
  const ByteVec bytes = NoteBytes(n);
  const auto note = ParseInfoNote(bytes);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->header.time1, n.time1);
  EXPECT_EQ(note->header.time2, n.time2);
  EXPECT_EQ(note->header.kind, n.kind);
  EXPECT_EQ(note->header.item, n.item);
  EXPECT_EQ(note->header.category1, "c1");
  EXPECT_EQ(note->header.category2, "c2");
  EXPECT_EQ(note->header.title, n.title);
  EXPECT_EQ(note->header.label, "SH600100");
  EXPECT_EQ(ByteVec(note->text.begin(), note->text.end()), BytesOf(n.text));
  // The header writer agrees, apart from the bytes the system does not read.
  const auto header = WriteInfoFileHeader(note->header);
  ByteVec written(header.begin(), header.end());
  for (std::size_t i : {0u, 1u, 2u, 3u}) written[i] = 0xA5;
  for (std::size_t i = 124; i < 134; ++i) written[i] = 0x5A;
  EXPECT_EQ(written, ByteVec(bytes.begin(), bytes.begin() + 134));
}

TEST(InfoLayoutTest, IndexRecordCutsEachText) {
  const InfoIndexRecord r{
      1, 2, 3, 4, 5, 6, "123456789", std::string(20, 'b'), std::string(80, 't'), "SH600100X"};
  const auto bytes = WriteInfoIndexRecord(r);
  EXPECT_EQ(ByteVec(bytes.begin(), bytes.end()),
            IndexBytes({1, 2, 3, 4, 5, 6, "12345678", std::string(16, 'b'), std::string(63, 't'),
                        "SH600100"}));
  const auto back = ReadInfoIndexRecord(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->category1, "12345678");
  EXPECT_EQ(back->title, std::string(63, 't'));
  EXPECT_FALSE(ReadInfoIndexRecord(ByteVec(127, 0)));
}

TEST(InfoLayoutTest, CpsHeaderAndRecord) {
  const auto header = WriteCpsInfoHeader(3);
  EXPECT_EQ(ByteVec(header.begin(), header.end()), CpsHeader(3));
  const CpsInfoRecord r{20090513, 91500,    std::string(70, 'T'), std::string(90, 'p'), 10,
                        20,       "0600100"};
  const auto bytes = WriteCpsInfoRecord(r);
  EXPECT_EQ(
      ByteVec(bytes.begin(), bytes.end()),
      CpsRecord({20090513, 91500, std::string(64, 'T'), std::string(80, 'p'), 10, 20, "0600100"}));
  const auto back = ReadCpsInfoRecord(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->title, std::string(64, 'T'));
  EXPECT_EQ(back->gen_path, std::string(80, 'p'));
  EXPECT_EQ(back->code_text, "0600100");
}

struct NamesCase {
  std::string label;
  bool converted;
  std::string market, code6, code_text;
};

class YmNamesTest : public ::testing::TestWithParam<NamesCase> {};

TEST_P(YmNamesTest, MarketFolderAndCodeText) {
  const auto names = YmNamesOf(GetParam().label);
  ASSERT_EQ(names.has_value(), GetParam().converted);
  if (!names) return;
  EXPECT_EQ(names->market_folder, GetParam().market);
  EXPECT_EQ(names->code6, GetParam().code6);
  EXPECT_EQ(names->code_text, GetParam().code_text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YmNamesTest,
    ::testing::Values(NamesCase{"SH600100", true, "shase", "600100", "0600100"},
                      NamesCase{"SZ000001", true, "sznse", "000001", "1000001"},
                      NamesCase{"sZ000001", true, "sznse", "000001", "1000001"},
                      NamesCase{"SZ000001.lst", true, "sznse", "000001", "1000001"},
                      NamesCase{"HK000001", false, "", "", ""},
                      NamesCase{"SA000001", false, "", "", ""},
                      NamesCase{"SH60010", false, "", "", ""}));

struct LabelCase {
  std::string label;
  bool usable;
};

class LabelTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelTest, EightBytesAfterTrimmingAndNoSeparator) {
  EXPECT_EQ(IsUsableLabel(GetParam().label), GetParam().usable) << GetParam().label;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LabelTest,
    ::testing::Values(LabelCase{"SH600100", true}, LabelCase{" SH600100", true},
                      LabelCase{"SH600100 ", true}, LabelCase{"SH60010", false},
                      LabelCase{"SH6001000", false}, LabelCase{"", false},
                      LabelCase{"../../ab", false}, LabelCase{"..\\..\\ab", false},
                      // "SH6001誠": 誠's second byte is no backslash.
                      LabelCase{"SH6001\xD5\x5C", true}, LabelCase{"SH6001\\x", false}));

TEST(InfoLayoutTest, NoteDateAndTimeHaveNoZoneShift) {
  EXPECT_EQ(NoteDate(1242172800 - 1), 20090512);
  EXPECT_EQ(NoteTime(1242172800 - 1), 235959);
  EXPECT_EQ(NoteDate(1242206100), 20090513);
  EXPECT_EQ(NoteTime(1242206100), 91500);
}

TEST(InfoLayoutTest, NewsBlockDecoderTakesTheFileLengthAndDropsAShortBlock) {
  const ByteVec block = NewsBlock("News\\abcd", "text and more", 6, 4);
  const auto item = DecodeNewsBlock(block);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->title, "abc");
  EXPECT_EQ(item->text.size(), 4u);
  EXPECT_EQ(item->text.data(), block.data() + 288);
  EXPECT_FALSE(DecodeNewsBlock(NewsBlock("News\\abcd", "text", 6, 100)));
}

}  // namespace
}  // namespace tovik::infofiles
