// News texts in the day lists, and the rule that makes a title.
#include <gtest/gtest.h>

#include "infofiles/info_files.h"
#include "infofiles/info_files_fixture.h"
#include "infofiles/info_layout.h"

namespace tovik::infofiles {
namespace {

using namespace testbytes;
namespace fs = std::filesystem;

// 2009-05-13 10:30:00 Beijing time is 02:30:00 UTC.
constexpr std::int32_t kUnixNow = kUnix20090513 + 2 * 3600 + 30 * 60;

struct TitleCase {
  const char* name;
  std::string file_name;
  std::string title;
};

class NewsTitleTest : public ::testing::TestWithParam<TitleCase> {};

TEST_P(NewsTitleTest, TitleOfFileName) {
  EXPECT_EQ(NewsTitle(GetParam().file_name), GetParam().title);
}

const std::string k62(62, 'a');
const std::string k61(61, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, NewsTitleTest,
    ::testing::Values(
        TitleCase{"FolderAndChineseTitle", "News\\" + std::string(kGbkZhongWen) + ".txt",
                  std::string(kGbkZhongWen)},
        TitleCase{"NoBackslashKeepsTheWholeName", std::string(kGbkZhongWen) + ".txt",
                  std::string(kGbkZhongWen)},
        TitleCase{"TxtInAnyCase", "News\\" + std::string(kGbkZhong) + ".TxT",
                  std::string(kGbkZhong)},
        TitleCase{"EveryTxtRemoved", "a.txt\\b.TXTc" + std::string(kGbkZhong) + ".txt",
                  "bc" + std::string(kGbkZhong)},
        TitleCase{"OnlyTheFirstBackslashCounts", "a\\b\\" + std::string(kGbkZhong) + ".txt",
                  "b\\" + std::string(kGbkZhong)},
        TitleCase{"SingleByteEndLosesItsLastByte", "News\\abc.txt", "ab"},
        TitleCase{"CutInsideADoubleByteCharacter",
                  "News\\" + k62 + std::string(kGbkZhongWen) + ".txt", k62},
        TitleCase{"CutAfterADoubleByteCharacter",
                  "News\\" + k61 + std::string(kGbkZhongWen) + ".txt",
                  k61 + std::string(kGbkZhong)},
        TitleCase{"SecondByteWithTheBackslashValue",
                  "\x81\x5C"
                  "x" +
                      std::string(kGbkZhong),
                  "\x81\x5C"
                  "x" +
                      std::string(kGbkZhong)},
        TitleCase{"LoneLeadByteAtTheEnd", "News\\" + std::string(kGbkZhong) + "\xB1",
                  std::string(kGbkZhong)},
        TitleCase{"Empty", "", ""}, TitleCase{"OnlyTxt", "News\\.txt", ""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

class NewsTest : public InfoFilesFixture {
 protected:
  void File(const std::string& file_name, const std::string& text) {
    files_->News2todayNews(NewsBlock(file_name, text));
  }
};

TEST_F(NewsTest, NewsGoesToTheDayListByteForByte) {
  Make();
  const std::string text = "新闻正文 text";
  File("News\\" + std::string(kGbkZhongWen) + ".txt", text);
  EXPECT_EQ(Read(Day("20090513.dat")), BytesOf(text));
  EXPECT_EQ(Read(Day("20090513.lst")),
            NewsIndexOf(kGbkZhongWen, kUnixNow, 0, static_cast<std::int32_t>(text.size())));
}

// A news text comes after the notes planned before it in the day list.
TEST_F(NewsTest, FollowsTheNotesPlannedBeforeIt) {
  Make();
  Note note;
  const fs::path staged = data_root_ / "temp" / "n.tovikx";
  WriteFileBytes(staged, NoteBytes(note));
  files_->PlanInfoFiles(std::span(&staged, 1));
  const std::string text = "news";
  File("News\\" + std::string(kGbkZhongWen) + ".txt", text);
  const auto after_note = static_cast<std::int32_t>(note.text.size());
  EXPECT_EQ(Read(Day("20090513.lst")),
            Concat({DayIndexOf(note, 0), NewsIndexOf(kGbkZhongWen, kUnixNow, after_note, 4)}));
  EXPECT_EQ(Read(Day("20090513.dat")), Concat({BytesOf(note.text), BytesOf(text)}));
}

TEST_F(NewsTest, SameTitleIsFiledOnceAndOtherTitlesInArrivalOrder) {
  Make();
  const std::string title1 = "first " + std::string(kGbkZhong);
  const std::string title2 = "second " + std::string(kGbkZhong);
  File("News\\" + title1 + ".txt", "one");
  File("News\\" + title1 + ".txt", "one again");
  File("News\\" + title2 + ".txt", "two");
  EXPECT_EQ(Read(Day("20090513.dat")), BytesOf("onetwo"));
  EXPECT_EQ(Read(Day("20090513.lst")),
            Concat({NewsIndexOf(title1, kUnixNow, 0, 3), NewsIndexOf(title2, kUnixNow, 3, 3)}));
}

TEST_F(NewsTest, NewsArrivingAtShutdownIsNotFiledAgain) {
  Make();
  const std::string title = "first " + std::string(kGbkZhong);
  File("News\\" + title + ".txt", "one");
  const ByteVec lst = Read(Day("20090513.lst"));
  shutting_down_ = true;
  File("News\\" + title + ".txt", "one again");
  EXPECT_EQ(Read(Day("20090513.lst")), lst);
  EXPECT_EQ(Read(Day("20090513.dat")), BytesOf("one"));
}

TEST_F(NewsTest, TitleMatchIsExactAndCaseSensitive) {
  Make();
  File("News\\abcd" + std::string(kGbkZhong), "1");
  File("News\\ABCD" + std::string(kGbkZhong), "2");
  EXPECT_EQ(fs::file_size(Day("20090513.lst")), 256u);
}

TEST_F(NewsTest, OneChineseCharacterIsNeverADuplicate) {
  Make();
  File("News\\" + std::string(kGbkZhong) + ".txt", "a");
  File("News\\" + std::string(kGbkZhong) + ".txt", "b");
  EXPECT_EQ(Read(Day("20090513.lst")), Concat({NewsIndexOf(kGbkZhong, kUnixNow, 0, 1),
                                               NewsIndexOf(kGbkZhong, kUnixNow, 1, 1)}));
}

TEST_F(NewsTest, ChkSameInfoNewsShortTitlesAfterTrimming) {
  Make();
  File("News\\ x" + std::string(kGbkZhong) + " ", "a");  // title " x中" (the blank at the end goes)
  const auto lst = Day("20090513.lst");
  EXPECT_TRUE(files_->ChkSameInfoNews(lst, " x" + std::string(kGbkZhong)));
  EXPECT_FALSE(
      files_->ChkSameInfoNews(lst, " " + std::string(kGbkZhong) + " "));  // 2 bytes trimmed
  EXPECT_FALSE(files_->ChkSameInfoNews(Day("none.lst"), "anything"));
}

TEST_F(NewsTest, NewsAfterMidnightGoesUnderThePreviousTradingDate) {
  Make();  // ND: 2009-05-13 (today at start-up)
  now_ = platform::EncodeDateTime(2009, 5, 14, 0, 30, 0, 0);
  File("News\\late " + std::string(kGbkZhong), "late");
  EXPECT_FALSE(fs::exists(Day("20090514.lst")));
  const std::int32_t unix_now = kUnix20090513 + 86400 + 30 * 60 - 8 * 3600;
  EXPECT_EQ(Read(Day("20090513.lst")),
            NewsIndexOf("late " + std::string(kGbkZhong), unix_now, 0, 4));
  EXPECT_EQ(files_->TradingDay(), kDay20090513);
}

TEST_F(NewsTest, DayIndexOf200BytesGetsTheNextRecordAt128) {
  Make();
  const ByteVec first = NewsIndexOf("old title", 1, 0, 5);
  WriteFileBytes(Day("20090513.lst"), Concat({first, ByteVec(72, 0xEE)}));
  WriteFileBytes(Day("20090513.dat"), ByteVec(5, 'o'));
  File("News\\new " + std::string(kGbkZhong), "new");
  EXPECT_EQ(Read(Day("20090513.lst")),
            Concat({first, NewsIndexOf("new " + std::string(kGbkZhong), kUnixNow, 5, 3)}));
}

TEST_F(NewsTest, NewsAndNotesShareTheDayList) {
  Make();
  Note note;
  Ingest(note);
  File("News\\n " + std::string(kGbkZhong), "news");
  const auto len = static_cast<std::int32_t>(note.text.size());
  EXPECT_EQ(
      Read(Day("20090513.lst")),
      Concat({DayIndexOf(note, 0), NewsIndexOf("n " + std::string(kGbkZhong), kUnixNow, len, 4)}));
}

struct NotNewsCase {
  const char* name;
  ByteVec block;
};

class NotNewsTest : public InfoFilesFixture, public ::testing::WithParamInterface<NotNewsCase> {};

TEST_P(NotNewsTest, NothingIsFiled) {
  Make();
  files_->News2todayNews(GetParam().block);
  EXPECT_TRUE(fs::is_empty(info_root_ / "News"));
}

ByteVec WithType(std::int32_t type) {
  ByteVec b = NewsBlock("News\\title", "text");
  Put32(b, 0, type);
  return b;
}
ByteVec WithPackets(std::int32_t packets) {
  ByteVec b = NewsBlock("News\\title", "text");
  Put32(b, 4, packets);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotNewsTest,
    ::testing::Values(NotNewsCase{"OtherAttribute", NewsBlock("News\\title", "text", 5)},
                      NotNewsCase{"OtherFileType", WithType(2)},
                      NotNewsCase{"NoPackets", WithPackets(0)},
                      NotNewsCase{"ZeroLength", NewsBlock("News\\title", "", 6, 0)},
                      // Dropped as the relay drops a block shorter than its
                      // file length, so the day list holds what clients got.
                      NotNewsCase{"ShorterThanItsFileLength",
                                  NewsBlock("News\\title", "held", 6, 1000)},
                      NotNewsCase{"OneByteShort", NewsBlock("News\\title", "held", 6, 5)},
                      NotNewsCase{"ShortHeader", ByteVec(287, 0)}, NotNewsCase{"Empty", ByteVec{}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(NewsTest, MissingNewsFolderFilesNothing) {
  Make();
  fs::remove_all(info_root_ / "News");
  File("News\\title " + std::string(kGbkZhong), "text");
  EXPECT_FALSE(fs::exists(info_root_ / "News"));
}

}  // namespace
}  // namespace tovik::infofiles
