// The YM package's Info1/Info2 layout, its duplicate check, the
// Info2 reset and the full-history rebuild.
#include <gtest/gtest.h>

#include "infofiles/info_files.h"
#include "infofiles/info_files_fixture.h"

namespace tovik::infofiles {
namespace {

using namespace testbytes;
namespace fs = std::filesystem;

class YmTest : public InfoFilesFixture {
 protected:
  YmTest() {
    ym_folder_ = (home_ / "ym").string();
    for (const char* market : {"shase", "sznse"}) {
      for (const char* info : {"Info1", "Info2"}) {
        fs::create_directories(fs::path(ym_folder_) / "Data" / market / info);
      }
    }
  }
  std::string saved_ym_;
  fs::path Ym(const std::string& relative) const { return fs::path(ym_folder_) / relative; }
  static Cps CpsOf(const Note& n, const fs::path& gen, std::int32_t offset,
                   const std::string& code) {
    // Dates and times as the layout gives them: time 2 with no zone shift.
    const std::int32_t seconds = n.time2 - kUnix20090513;
    return Cps{20090513, seconds / 3600 * 10000 + seconds / 60 % 60 * 100 + seconds % 60,
               n.title,  gen.string(),
               offset,   static_cast<std::int32_t>(n.text.size()),
               code};
  }
};

TEST_F(YmTest, NoteForSz000001GoesToSznseWithCodeText1000001) {
  Make();
  Note note;
  note.label = "SZ000001";
  note.text = "深发展公告";
  Ingest(note);
  const fs::path gen1 = Ym("Data/sznse/Info1/000001.GEN");
  const fs::path gen2 = Ym("Data/sznse/Info2/000001.GEN");
  EXPECT_EQ(Read(Ym("Data/sznse/Info1/000001.HID")),
            Concat({CpsHeader(1), CpsRecord(CpsOf(note, gen1, 0, "1000001"))}));
  EXPECT_EQ(Read(gen1), BytesOf(note.text));
  EXPECT_EQ(Read(Ym("Data/sznse/Info2/000001.RID")),
            Concat({CpsHeader(1), CpsRecord(CpsOf(note, gen2, 0, "1000001"))}));
  EXPECT_EQ(Read(gen2), BytesOf(note.text));
  EXPECT_TRUE(fs::is_empty(Ym("Data/shase/Info1")));
}

TEST_F(YmTest, ShNoteHasCodeText0AndTime091500) {
  Make();
  Note note;  // SH600100, 2009-05-13 09:15:00
  Ingest(note);
  const ByteVec hid = Read(Ym("Data/shase/Info1/600100.HID"));
  ASSERT_EQ(hid.size(), 16u + 256u);
  EXPECT_EQ(Get32(hid, 16 + 3), 20090513);
  EXPECT_EQ(Get32(hid, 16 + 7), 91500);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(hid.data()) + 16 + 163), "0600100");
}

TEST_F(YmTest, FirstNoteRebuildsTheFullHistoryFromTheInfoFolder) {
  Make();
  std::vector<Note> notes(4);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    notes[i].time1 += static_cast<std::int32_t>(i);
    notes[i].time2 += static_cast<std::int32_t>(60 * i);
    notes[i].title = "title " + std::to_string(i);
    notes[i].text = std::string(10 + i, static_cast<char>('a' + i));
  }
  ym_folder_.swap(saved_ym_);  // the YM client has not registered yet
  for (std::size_t i = 0; i < 3; ++i) Ingest(notes[i]);
  EXPECT_FALSE(fs::exists(Ym("Data/shase/Info1/600100.HID")));
  ym_folder_.swap(saved_ym_);
  Ingest(notes[3]);

  const fs::path gen1 = Ym("Data/shase/Info1/600100.GEN");
  ByteVec expected = CpsHeader(4);
  std::int32_t offset = 0;
  for (const Note& n : notes) {
    expected = Concat({expected, CpsRecord(CpsOf(n, gen1, offset, "0600100"))});
    offset += static_cast<std::int32_t>(n.text.size());
  }
  EXPECT_EQ(Read(Ym("Data/shase/Info1/600100.HID")), expected);
  EXPECT_EQ(Read(gen1), Read(Stk("SH600100.dat")));
  // Info2 holds only the note that arrived.
  EXPECT_EQ(fs::file_size(Ym("Data/shase/Info2/600100.RID")), 16u + 256u);
  EXPECT_EQ(Read(Ym("Data/shase/Info2/600100.GEN")), BytesOf(notes[3].text));
  // No temporary file is left beside the replaced files.
  EXPECT_EQ(std::distance(fs::directory_iterator(Ym("Data/shase/Info1")), fs::directory_iterator()),
            2);
}

// Duplicates are date, time and the 64-byte title field together.
struct YmDuplicateCase {
  const char* name;
  std::int32_t time2_delta;
  std::string title;
  bool duplicate;
  std::size_t rid_records_after;  // a later date empties Info2 first
};

class YmDuplicateTest : public YmTest, public ::testing::WithParamInterface<YmDuplicateCase> {};

TEST_P(YmDuplicateTest, SecondNoteChangesNothingWhenDateTimeAndTitleMatch) {
  Make();
  // A first note makes the ".HID" by the rebuild, whose titles come from the
  // info index (63 bytes at most); the note under test is then appended
  // with its full 64-byte title field.
  Note warm_up;
  warm_up.time1 -= 100;
  warm_up.time2 -= 100;
  warm_up.title = "warm-up";
  Ingest(warm_up);
  Note first;
  first.title = std::string(64, 'A') + "tail1";
  Ingest(first);
  Note second = first;
  second.time1 += 1;  // a new note for the info-mine files
  second.time2 += GetParam().time2_delta;
  second.title = GetParam().title;
  second.text = "other";
  const ByteVec hid = Read(Ym("Data/shase/Info1/600100.HID"));
  const ByteVec gen1 = Read(Ym("Data/shase/Info1/600100.GEN"));
  const ByteVec rid = Read(Ym("Data/shase/Info2/600100.RID"));
  const ByteVec gen2 = Read(Ym("Data/shase/Info2/600100.GEN"));
  Ingest(second);
  EXPECT_EQ(fs::file_size(Stk("SH600100.lst")), 3 * 128u);
  if (GetParam().duplicate) {
    EXPECT_EQ(Read(Ym("Data/shase/Info1/600100.HID")), hid);
    EXPECT_EQ(Read(Ym("Data/shase/Info1/600100.GEN")), gen1);
    EXPECT_EQ(Read(Ym("Data/shase/Info2/600100.RID")), rid);
    EXPECT_EQ(Read(Ym("Data/shase/Info2/600100.GEN")), gen2);
  } else {
    EXPECT_EQ(fs::file_size(Ym("Data/shase/Info1/600100.HID")), 16u + 3 * 256u);
  }
  EXPECT_EQ(fs::file_size(Ym("Data/shase/Info2/600100.RID")),
            16u + 256u * GetParam().rid_records_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YmDuplicateTest,
    ::testing::Values(
        YmDuplicateCase{"SameDateTimeTitle", 0, std::string(64, 'A') + "tail1", true, 2},
        YmDuplicateCase{"TitleDiffersPastByte64", 0, std::string(64, 'A') + "tail2", true, 2},
        YmDuplicateCase{"OtherTitle", 0, std::string(63, 'A') + "B", false, 3},
        YmDuplicateCase{"OtherTime", 1, std::string(64, 'A') + "tail1", false, 3},
        YmDuplicateCase{"OtherDate", 86400, std::string(64, 'A') + "tail1", false, 1}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(YmTest, NoteOfALaterDateEmptiesInfo2) {
  Make();
  const fs::path rid = Ym("Data/shase/Info2/600100.RID");
  const fs::path gen2 = Ym("Data/shase/Info2/600100.GEN");
  const ByteVec old_text(30, 'o');
  WriteFileBytes(gen2, old_text);
  WriteFileBytes(rid, Concat({CpsHeader(1), CpsRecord({20081009, 150000, "old", gen2.string(), 0,
                                                       30, "0600100"})}));
  Note note;
  note.time2 = 1223596800 + 10 * 3600;  // 2008-10-10 10:00:00
  Ingest(note);
  EXPECT_EQ(
      Read(rid),
      Concat({CpsHeader(1), CpsRecord({20081010, 100000, note.title, gen2.string(), 0,
                                       static_cast<std::int32_t>(note.text.size()), "0600100"})}));
  EXPECT_EQ(Read(gen2), BytesOf(note.text));
}

TEST_F(YmTest, NoteOfTheSameDateIsAddedToInfo2) {
  Make();
  const fs::path rid = Ym("Data/shase/Info2/600100.RID");
  const fs::path gen2 = Ym("Data/shase/Info2/600100.GEN");
  WriteFileBytes(gen2, ByteVec(30, 'o'));
  WriteFileBytes(
      rid,
      Concat({CpsHeader(1), CpsRecord({20090513, 80000, "old", gen2.string(), 0, 30, "0600100"})}));
  Ingest(Note{});
  EXPECT_EQ(fs::file_size(rid), 16u + 512u);
  EXPECT_EQ(Get32(Read(rid), 16 + 256 + 155), 30);  // offset in the Info2 text file
}

TEST_F(YmTest, HidOf16Plus768Plus100BytesGetsTheRecordAt784AndCount4) {
  Make();
  const fs::path hid = Ym("Data/shase/Info1/600100.HID");
  const fs::path gen1 = Ym("Data/shase/Info1/600100.GEN");
  ByteVec before = CpsHeader(3);
  for (int i = 0; i < 3; ++i) {
    before = Concat({before, CpsRecord({20090101 + i, 0, "r" + std::to_string(i), gen1.string(), 0,
                                        1, "0600100"})});
  }
  before = Concat({before, ByteVec(100, 0xEE)});
  WriteFileBytes(hid, before);
  WriteFileBytes(gen1, ByteVec(50, 'g'));
  Note note;
  Ingest(note);
  const ByteVec after = Read(hid);
  ASSERT_EQ(after.size(), 784u + 256u);
  EXPECT_EQ(ByteVec(after.begin(), after.begin() + 16), CpsHeader(4));
  EXPECT_EQ(ByteVec(after.begin() + 16, after.begin() + 784),
            ByteVec(before.begin() + 16, before.begin() + 784));
  EXPECT_EQ(ByteVec(after.begin() + 784, after.end()), CpsRecord(CpsOf(note, gen1, 50, "0600100")));
  EXPECT_EQ(fs::file_size(gen1), 50u + note.text.size());  // no rebuild: the index existed
}

TEST_F(YmTest, NothingIsWrittenWhileTheYmClientIsUnknown) {
  ym_folder_.clear();
  Make();
  Ingest(Note{});
  EXPECT_TRUE(fs::exists(Stk("SH600100.lst")));
  for (const auto& entry : fs::recursive_directory_iterator(home_ / "ym")) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
}

TEST_F(YmTest, OtherMarketsAreNotConverted) {
  Make();
  Note note;
  note.label = "HK000001";
  Ingest(note);
  EXPECT_TRUE(fs::exists(Stk("HK000001.lst")));
  for (const auto& entry : fs::recursive_directory_iterator(home_ / "ym")) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
}

TEST_F(YmTest, LowerCaseMarketLettersAreConverted) {
  Make();
  Note note;
  note.label = "sz000002";
  Ingest(note);
  EXPECT_TRUE(fs::exists(Ym("Data/sznse/Info1/000002.HID")));
}

TEST_F(YmTest, PackageWithoutDataFoldersIsLeftAloneAndTheStockFilingStands) {
  fs::remove_all(Ym("Data"));
  Make();
  Note note;
  const fs::path staged = Stage(NoteBytes(note));
  files_->DoInfoFile(staged);
  EXPECT_FALSE(fs::exists(Ym("Data")));
  EXPECT_EQ(Read(Stk("SH600100.lst")), StockIndexOf(note, 0));
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(YmTest, FoldersSpeltInAnotherCaseAreUsed) {
  fs::remove_all(Ym("Data"));
  fs::create_directories(Ym("DATA/SHASE/INFO1"));
  fs::create_directories(Ym("DATA/SHASE/INFO2"));
  Make();
  Ingest(Note{});
  const fs::path gen1 = Ym("DATA/SHASE/INFO1/600100.GEN");
  EXPECT_EQ(Read(Ym("DATA/SHASE/INFO1/600100.HID")),
            Concat({CpsHeader(1), CpsRecord(CpsOf(Note{}, gen1, 0, "0600100"))}));
  EXPECT_FALSE(fs::exists(Ym("Data")));
}

TEST_F(YmTest, RebuildIgnoresIndexesOfOtherMarketsAndShortIndexes) {
  Make();
  WriteFileBytes(Stk("HK000001.lst"), StockIndexOf(Note{}, 0));
  WriteFileBytes(Stk("SH600200.lst"), ByteVec(100, 0));
  WriteFileBytes(Stk("SH600200.dat"), ByteVec(1, 0));
  files_->ZentaqInfo2CPS(Stk("HK000001.lst"), ym_folder_);
  files_->ZentaqInfo2CPS(Stk("SH600200.lst"), ym_folder_);
  files_->ZentaqInfo2CPS(Stk("SH600300.lst"), ym_folder_);  // missing
  EXPECT_TRUE(fs::is_empty(Ym("Data/shase/Info1")));
}

TEST_F(YmTest, RebuildFindsTheDatInAnyLetterCaseAndSkipsAShortLastRecord) {
  Make();
  Note a;
  Note b;
  b.time1 += 1;
  WriteFileBytes(Stk("SZ000001.LST"),
                 Concat({StockIndexOf(a, 0), StockIndexOf(b, 15), ByteVec(40, 0xEE)}));
  WriteFileBytes(Stk("SZ000001.DAT"), ByteVec(30, 'd'));
  files_->ZentaqInfo2CPS(Stk("SZ000001.LST"), ym_folder_);
  const fs::path gen1 = Ym("Data/sznse/Info1/000001.GEN");
  EXPECT_EQ(Read(gen1), ByteVec(30, 'd'));
  EXPECT_EQ(Read(Ym("Data/sznse/Info1/000001.HID")),
            Concat({CpsHeader(2), CpsRecord(CpsOf(a, gen1, 0, "1000001")),
                    CpsRecord(CpsOf(b, gen1, 15, "1000001"))}));
}

TEST_F(YmTest, DuplicateScanEndsAtShutdown) {
  Make();
  Note note;
  Ingest(note);
  shutting_down_ = true;
  const auto header = *ReadInfoFileHeader(NoteBytes(note));
  EXPECT_FALSE(files_->ChkSameInfo_YM(Ym("Data/shase/Info1/600100.HID"), header));
  shutting_down_ = false;
  EXPECT_TRUE(files_->ChkSameInfo_YM(Ym("Data/shase/Info1/600100.HID"), header));
}

// At shutdown the duplicate scans end without an answer; a note that
// arrives then is filed nowhere, so it can never be filed a second time,
// and its date does not move ND.
TEST_F(YmTest, NoteArrivingAtShutdownIsAbandonedEverywhere) {
  Make();
  Note note;
  Ingest(note);
  const std::vector<fs::path> files = {Stk("SH600100.lst"),
                                       Stk("SH600100.dat"),
                                       Day("20090513.lst"),
                                       Day("20090513.dat"),
                                       Ym("Data/shase/Info1/600100.HID"),
                                       Ym("Data/shase/Info1/600100.GEN"),
                                       Ym("Data/shase/Info2/600100.RID"),
                                       Ym("Data/shase/Info2/600100.GEN")};
  std::vector<ByteVec> before;
  for (const fs::path& file : files) before.push_back(Read(file));

  shutting_down_ = true;
  note.time2 += 86400;  // a later day, which would move ND
  const fs::path staged = Stage(NoteBytes(note));
  files_->DoInfoFile(staged);

  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(Read(files[i]), before[i]) << files[i];
  EXPECT_EQ(files_->TradingDay(), kDay20090513);
  EXPECT_FALSE(fs::exists(staged));
}

}  // namespace
}  // namespace tovik::infofiles
