// The info-mine filing, the info root check and the check box
// that moves the info folder. Every expected file is built byte by byte
// from the layout tables (info_test_bytes.h).
#include "infofiles/info_files.h"

#include <gtest/gtest.h>

#include "infofiles/info_files_fixture.h"
#include "support/test_log.h"

namespace tovik::infofiles {
namespace {

using namespace testbytes;
namespace fs = std::filesystem;

using IngestTest = InfoFilesFixture;

TEST_F(IngestTest, FirstNoteGoesToItsStockAndTheDayListByteForByte) {
  Make();
  Note note;
  note.category1 = "123456789";  // 9 bytes, no zero: cut at 8
  note.category2 = "abcdefghijklmnopq";
  note.title = std::string(69, 'T');  // no zero: cut at 63
  note.text = "公告正文";
  const fs::path staged = Stage(NoteBytes(note));
  files_->DoInfoFile(staged);

  EXPECT_EQ(Read(Stk("SH600100.dat")), BytesOf(note.text));
  EXPECT_EQ(Read(Stk("SH600100.lst")), StockIndexOf(note, 0));
  EXPECT_EQ(Read(Day("20090513.dat")), BytesOf(note.text));
  EXPECT_EQ(Read(Day("20090513.lst")), DayIndexOf(note, 0));
  const ByteVec lst = Read(Stk("SH600100.lst"));
  for (std::size_t i = 113; i <= 118; ++i) EXPECT_EQ(lst[i], 0) << i;
  EXPECT_EQ(lst[32], 0);  // category 1 ends in a zero
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(IngestTest, SecondNoteAppendsWithTheDatSizeAsOffset) {
  Make();
  Note a;
  Note b;
  b.time1 += 60;
  b.text = "second text, longer than the first";
  Ingest(a);
  Ingest(b);
  EXPECT_EQ(Read(Stk("SH600100.dat")), Concat({BytesOf(a.text), BytesOf(b.text)}));
  const auto second = static_cast<std::int32_t>(a.text.size());
  EXPECT_EQ(Read(Stk("SH600100.lst")), Concat({StockIndexOf(a, 0), StockIndexOf(b, second)}));
  EXPECT_EQ(Read(Day("20090513.lst")), Concat({DayIndexOf(a, 0), DayIndexOf(b, second)}));
}

// Files that store nothing: each is still deleted, and no file appears.
struct NothingCase {
  const char* name;
  ByteVec bytes;
};

class StoresNothingTest : public InfoFilesFixture,
                          public ::testing::WithParamInterface<NothingCase> {};

TEST_P(StoresNothingTest, FileIsDroppedAndDeleted) {
  Make();
  const fs::path staged = Stage(GetParam().bytes);
  files_->DoInfoFile(staged);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(fs::is_empty(info_root_ / "stkinfo"));
  EXPECT_TRUE(fs::is_empty(info_root_ / "News"));
  EXPECT_EQ(files_->TradingDay(), kDay20090513);
}

ByteVec WithLabel(const std::string& label) {
  Note n;
  n.label = label;
  return NoteBytes(n);
}
ByteVec HeaderOnly() {
  Note n;
  n.text.clear();
  return NoteBytes(n);  // exactly 134 bytes
}

INSTANTIATE_TEST_SUITE_P(Cases, StoresNothingTest,
                         ::testing::Values(NothingCase{"Exactly134Bytes", HeaderOnly()},
                                           NothingCase{"ShorterThanHeader", ByteVec(100, 1)},
                                           NothingCase{"Empty", ByteVec{}},
                                           NothingCase{"Label7Characters", WithLabel("SH60010")},
                                           NothingCase{"Label7AndBlanks", WithLabel(" SH60010 ")},
                                           NothingCase{"Label9Characters", WithLabel("SH6001000")},
                                           NothingCase{"LabelWithSlash", WithLabel("SH/00100")},
                                           NothingCase{"LabelWithBackslash",
                                                       WithLabel("..\\00100")}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(IngestTest, MissingFileIsHarmless) {
  Make();
  files_->DoInfoFile(data_root_ / "temp" / "none.tovikx");
  EXPECT_TRUE(fs::is_empty(info_root_ / "stkinfo"));
}

TEST_F(IngestTest, LabelWithBlanksAtTheEndIsFiledUnderTheLabelAsStored) {
  Make();
  Note n;
  n.label = "SH600100 ";  // 9 bytes; trimmed, 8
  Ingest(n);
  EXPECT_TRUE(fs::exists(Stk("SH600100 .lst")));
  // The record keeps at most 8 bytes of the label.
  n.label = "SH600100";
  EXPECT_EQ(Read(Stk("SH600100 .lst")), StockIndexOf(n, 0));
}

// Duplicates are time 1 and item number together.
struct DuplicateCase {
  const char* name;
  std::int32_t time1_delta;
  std::int32_t item_delta;
  bool duplicate;
};

class DuplicateTest : public InfoFilesFixture,
                      public ::testing::WithParamInterface<DuplicateCase> {};

TEST_P(DuplicateTest, SecondNoteIsStoredUnlessTime1AndItemMatch) {
  Make();
  Note first;
  Note second = first;
  second.time1 += GetParam().time1_delta;
  second.item += GetParam().item_delta;
  second.text = "another text";
  second.title = "another title";
  Ingest(first);
  Ingest(second);
  const std::size_t records = GetParam().duplicate ? 1 : 2;
  EXPECT_EQ(fs::file_size(Stk("SH600100.lst")), 128 * records);
  EXPECT_EQ(fs::file_size(Day("20090513.lst")), 128 * records);
  EXPECT_EQ(fs::file_size(Stk("SH600100.dat")),
            first.text.size() + (GetParam().duplicate ? 0 : second.text.size()));
  EXPECT_EQ(fs::file_size(Day("20090513.dat")), fs::file_size(Stk("SH600100.dat")));
}

INSTANTIATE_TEST_SUITE_P(Cases, DuplicateTest,
                         ::testing::Values(DuplicateCase{"SameTime1AndItem", 0, 0, true},
                                           DuplicateCase{"OtherItem", 0, 1, false},
                                           DuplicateCase{"OtherTime1", 1, 0, false}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(IngestTest, DuplicateFoundPastTheFirstScanBlock) {
  Make();
  // 600 records (75 KiB): the match sits in the second 64 KiB block.
  ByteVec lst;
  Note target;
  target.time1 = 5000;
  target.item = 77;
  for (int i = 0; i < 600; ++i) {
    Note n;
    n.time1 = i == 590 ? target.time1 : 100000 + i;
    n.item = i == 590 ? target.item : i;
    const ByteVec r = StockIndexOf(n, 0);
    lst.insert(lst.end(), r.begin(), r.end());
  }
  WriteFileBytes(Stk("SH600100.lst"), lst);
  Ingest(target);
  EXPECT_EQ(fs::file_size(Stk("SH600100.lst")), lst.size());
  EXPECT_FALSE(fs::exists(Day("20090513.lst")));
}

TEST_F(IngestTest, SameNoteForTwoStocksIsStoredForEachAndTwiceInTheDayList) {
  Make();
  Note sh;
  Note sz = sh;
  sz.label = "SZ000001";
  Ingest(sh);
  Ingest(sz);
  EXPECT_EQ(Read(Stk("SH600100.lst")), StockIndexOf(sh, 0));
  EXPECT_EQ(Read(Stk("SZ000001.lst")), StockIndexOf(sz, 0));
  const auto len = static_cast<std::int32_t>(sh.text.size());
  EXPECT_EQ(Read(Day("20090513.lst")), Concat({DayIndexOf(sh, 0), DayIndexOf(sz, len)}));
  EXPECT_EQ(Read(Day("20090513.dat")), Concat({BytesOf(sh.text), BytesOf(sz.text)}));
}

TEST_F(IngestTest, IndexOf300BytesGetsTheNextRecordAt256) {
  Make();
  Note old1;
  old1.time1 = 1;
  Note old2;
  old2.time1 = 2;
  const ByteVec stray(44, 0xEE);
  const ByteVec before = Concat({StockIndexOf(old1, 0), StockIndexOf(old2, 0), stray});
  WriteFileBytes(Stk("SH600100.lst"), before);
  WriteFileBytes(Stk("SH600100.dat"), ByteVec(10, 'x'));
  Note next;
  Ingest(next);
  const ByteVec after = Read(Stk("SH600100.lst"));
  EXPECT_EQ(after.size(), 384u);
  EXPECT_EQ(ByteVec(after.begin(), after.begin() + 256),
            ByteVec(before.begin(), before.begin() + 256));
  EXPECT_EQ(ByteVec(after.begin() + 256, after.end()), StockIndexOf(next, 10));
}

TEST_F(IngestTest, NewTradingDateMovesNdBeforeTheDayListCopy) {
  settings_.WriteSettingDay(settings::kND, kDay20090512);
  Make();
  EXPECT_EQ(files_->TradingDay(), kDay20090512);
  Note note;  // time 2 on 2009-05-13
  Ingest(note);
  EXPECT_EQ(files_->TradingDay(), kDay20090513);
  EXPECT_EQ(settings_.ReadSettingDay(settings::kND, now_), kDay20090513);
  EXPECT_EQ(Read(Day("20090513.lst")), DayIndexOf(note, 0));
  EXPECT_FALSE(fs::exists(Day("20090512.lst")));
}

TEST_F(IngestTest, TradingDateIsTime2WithoutZoneShift) {
  Make();
  Note note;
  note.time2 = kUnix20090513 - 1;  // 2009-05-12 23:59:59, though 07:59:59 in Beijing
  Ingest(note);
  EXPECT_EQ(files_->TradingDay(), kDay20090512);
  EXPECT_TRUE(fs::exists(Day("20090512.lst")));
}

TEST_F(IngestTest, IndexOf100BytesCountsAsNewAndKeepsNd) {
  settings_.WriteSettingDay(settings::kND, kDay20090512);
  Make();
  WriteFileBytes(Stk("SH600100.lst"), ByteVec(100, 0xEE));
  Note note;
  Ingest(note);
  EXPECT_EQ(files_->TradingDay(), kDay20090512);
  EXPECT_EQ(settings_.ReadSettingDay(settings::kND, now_), kDay20090512);
  EXPECT_EQ(Read(Stk("SH600100.lst")), StockIndexOf(note, 0));  // the stray bytes overwritten
  EXPECT_EQ(Read(Day("20090512.lst")), DayIndexOf(note, 0));
}

TEST_F(IngestTest, ChkSameInfoSetsNdWhenTheIndexIsMissing) {
  Make();
  Note note;
  note.time2 = kUnix20090513 + 86400;
  const auto header = *ReadInfoFileHeader(NoteBytes(note));
  EXPECT_FALSE(files_->ChkSameInfo(Stk("none.lst"), header));
  EXPECT_EQ(files_->TradingDay(), kDay20090513 + 1);
}

TEST_F(IngestTest, ScanEndsAtShutdownAndTheNoteCountsAsNew) {
  Make();
  Note note;
  Ingest(note);
  shutting_down_ = true;
  const auto header = *ReadInfoFileHeader(NoteBytes(note));
  EXPECT_FALSE(files_->ChkSameInfo(Stk("SH600100.lst"), header));
}

// Planned notes wait for their write, counting as filed meanwhile; once
// their check is done, a shutdown does not drop them, while a note that
// comes after it is abandoned as its check is.
TEST_F(IngestTest, PlannedNotesAreWrittenTogetherAlsoOnceTheProgramShutsDown) {
  Make();
  Note a;
  Note b;
  b.time1 += 1;
  b.text = "second";
  Note late;
  late.time1 += 2;
  const fs::path staged_a = Stage(NoteBytes(a), "a.tovikx");
  const fs::path staged_b = Stage(NoteBytes(b), "b.tovikx");
  const fs::path staged_again = Stage(NoteBytes(a), "again.tovikx");
  for (const fs::path& staged : {staged_a, staged_b, staged_again}) {
    files_->PlanInfoFiles(std::span(&staged, 1));
    EXPECT_FALSE(fs::exists(staged));
  }
  EXPECT_FALSE(fs::exists(Stk("SH600100.lst")));
  shutting_down_ = true;
  const fs::path staged_late = Stage(NoteBytes(late), "late.tovikx");
  files_->PlanInfoFiles(std::span(&staged_late, 1));
  files_->WritePlannedInfoFiles();

  EXPECT_EQ(Read(Stk("SH600100.dat")), Concat({BytesOf(a.text), BytesOf(b.text)}));
  const auto second = static_cast<std::int32_t>(a.text.size());
  EXPECT_EQ(Read(Stk("SH600100.lst")), Concat({StockIndexOf(a, 0), StockIndexOf(b, second)}));
  EXPECT_EQ(Read(Day("20090513.lst")), Concat({DayIndexOf(a, 0), DayIndexOf(b, second)}));
}

TEST_F(IngestTest, FailedIndexWriteLeavesTheFilesUsableAndLaterOffsetsRight) {
  Make();
  Note first;
  Ingest(first);
  // The day index cannot be written (a folder stands in its place): the
  // stock's files take the note, the day list's text is appended, the rest
  // is abandoned, and the staged file is still deleted.
  fs::rename(Day("20090513.lst"), home_ / "saved.lst");
  fs::create_directory(Day("20090513.lst"));
  Note second;
  second.time1 += 1;
  second.text = "orphan";
  const fs::path staged = Stage(NoteBytes(second));
  files_->DoInfoFile(staged);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(tovik::test::LogHas("20090513.lst"));  // the abandoned note leaves a log line
  fs::remove(Day("20090513.lst"));
  fs::rename(home_ / "saved.lst", Day("20090513.lst"));

  Note third;
  third.time1 += 2;
  Ingest(third);
  const auto len1 = static_cast<std::int32_t>(first.text.size());
  const auto len2 = static_cast<std::int32_t>(second.text.size());
  EXPECT_EQ(Read(Day("20090513.lst")),
            Concat({DayIndexOf(first, 0), DayIndexOf(third, len1 + len2)}));
  EXPECT_EQ(Read(Day("20090513.dat")),
            Concat({BytesOf(first.text), BytesOf(second.text), BytesOf(third.text)}));
  EXPECT_EQ(Read(Stk("SH600100.lst")), Concat({StockIndexOf(first, 0), StockIndexOf(second, len1),
                                               StockIndexOf(third, len1 + len2)}));
}

TEST_F(IngestTest, UnreadableIndexAbandonsTheNoteBeforeAnyAppend) {
  Make();
  fs::create_directory(Stk("SH600100.lst"));  // cannot be read as a file
  const fs::path staged = Stage(NoteBytes(Note{}));
  files_->DoInfoFile(staged);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(Stk("SH600100.dat")));
  EXPECT_FALSE(fs::exists(Day("20090513.dat")));
}

TEST_F(IngestTest, MissingStockFolderStoresNothing) {
  Make();
  fs::remove_all(info_root_ / "stkinfo");
  Note note;
  const fs::path staged = Stage(NoteBytes(note));
  files_->DoInfoFile(staged);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(info_root_ / "stkinfo"));
  EXPECT_FALSE(fs::exists(Day("20090513.lst")));
}

// The info root and the YM folder are values others write; a link or a
// folder that leads into the program's state folder files nothing there.
TEST_F(IngestTest, NothingIsFiledIntoTheStateFolder) {
  fs::create_directories(state_folder_ / "Data" / "shase" / "Info1");
  fs::create_directories(state_folder_ / "Data" / "shase" / "Info2");
  Make();
  fs::remove_all(info_root_ / "stkinfo");
  fs::create_directory_symlink(state_folder_, info_root_ / "stkinfo");
  ym_folder_ = state_folder_.string();
  Ingest(Note{});
  EXPECT_FALSE(fs::exists(state_folder_ / "SH600100.dat"));
  EXPECT_FALSE(fs::exists(state_folder_ / "SH600100.lst"));
  EXPECT_TRUE(fs::is_empty(state_folder_ / "Data" / "shase" / "Info1"));
  EXPECT_TRUE(tovik::test::LogHas("inside the state folder"));
}

TEST_F(IngestTest, NewsFolderSpeltInCapitalsIsTheSameFolder) {
  fs::create_directories(info_root_ / "NEWS");
  Make();  // PrepareInfoFolders finds NEWS and makes no News beside it
  EXPECT_FALSE(fs::exists(info_root_ / "News"));
  Note note;
  Ingest(note);
  EXPECT_EQ(Read(info_root_ / "NEWS" / "20090513.lst"), DayIndexOf(note, 0));
}

// ---- The info root --------------------------------------------------------------------

using InfoRootTest = InfoFilesFixture;

TEST_F(InfoRootTest, EmptySettingBecomesTheDataRootAndIsWrittenBack) {
  settings_.WriteSettingString(settings::kSSInfoPath, "");
  Make();
  EXPECT_EQ(files_->InfoRoot(), data_root_);
  EXPECT_EQ(settings_.ReadSettingString(settings::kSSInfoPath), data_root_.string());
  EXPECT_TRUE(fs::is_directory(data_root_ / "stkinfo"));
  EXPECT_TRUE(fs::is_directory(data_root_ / "News"));
}

TEST_F(InfoRootTest, WindowsStyleSettingMapsToItsDriveFolder) {
  settings_.WriteSettingString(settings::kSSInfoPath, "D:\\Stock\\Info");
  Make();
  EXPECT_EQ(files_->InfoRoot(), home_.path() / "drives" / "d" / "Stock" / "Info");
}

TEST_F(InfoRootTest, StartUpSetsTheThreeHints) {
  Make();
  const std::string hint = "信息地雷路径：“" + (info_root_ / "stkinfo").string() + "”";
  EXPECT_EQ(files_->Hints(), (InfoHints{hint, hint, hint}));
  ASSERT_EQ(hints_seen_.size(), 1u);
  EXPECT_EQ(hints_seen_[0].add_zentaq_info, hint);
}

TEST_F(InfoRootTest, ChkInfoPathKeepsAnExistingRoot) {
  Make();
  files_->CHKINFOPATH();
  EXPECT_EQ(files_->InfoRoot(), info_root_);
  EXPECT_EQ(settings_.ReadSettingString(settings::kSSInfoPath), info_root_.string());
}

TEST_F(InfoRootTest, ChkInfoPathReplacesAMissingRootByTheDataRoot) {
  settings_.WriteSettingString(settings::kSSInfoPath, (home_ / "gone").string());
  InfoFilesOptions options;
  options.data_root = data_root_;
  options.now = [this] { return now_; };
  options.hints_changed = [this](const InfoHints& h) { hints_seen_.push_back(h); };
  InfoFiles files(settings_, std::move(options));
  EXPECT_TRUE(files.Hints().add_zentaq_info.empty());
  files.CHKINFOPATH();
  EXPECT_EQ(files.InfoRoot(), data_root_);
  EXPECT_EQ(settings_.ReadSettingString(settings::kSSInfoPath), data_root_.string());
  EXPECT_TRUE(fs::is_directory(data_root_ / "stkinfo"));
  EXPECT_TRUE(fs::is_directory(data_root_ / "News"));
  EXPECT_EQ(files.Hints().info_edit_label, InfoHintText(data_root_));
  EXPECT_EQ(hints_seen_.size(), 1u);
}

TEST_F(InfoRootTest, NdDefaultsToToday) {
  Make();
  EXPECT_EQ(files_->TradingDay(), kDay20090513);
}

// ---- The check box "接收信息地雷" ---------------------------------------------------------

using AddZentaqInfoTest = InfoFilesFixture;

const std::string kCopied = " (已经复制)　　　";
const std::string kQuestion = "\r\n\r\n是否修改历史信息地雷保存路径？　　";
const std::string kBrowse =
    "选择信息地雷保存目录 - (历史信息地雷文件将保存到你选择的目录下的\\stkinfo子目录下)";
const std::string kCopyNote =
    "\r\n\r\n假如你设置了新的路径，可能需要将原来的信息地雷历史文件复制到新的目录下．　　";

TEST_F(AddZentaqInfoTest, UncheckingStoresTheStateOnly) {
  Make();
  files_->CheckBox_AddZentaqInfoClick(false);
  EXPECT_FALSE(settings_.ReadSettingBool(settings::kAddZentaqInfo));
  EXPECT_TRUE(dialogs_.shown().empty());
  EXPECT_TRUE(dialogs_.clipboard().empty());
  EXPECT_EQ(fox_upkeep_, 0);
}

TEST_F(AddZentaqInfoTest, BeforeTheHintIsSetNothingIsAsked) {
  InfoFilesOptions options;
  options.data_root = data_root_;
  options.dialogs = &dialogs_;
  InfoFiles files(settings_, std::move(options));
  settings_.WriteSettingBool(settings::kAddZentaqInfo, false);
  files.CheckBox_AddZentaqInfoClick(true);
  EXPECT_TRUE(settings_.ReadSettingBool(settings::kAddZentaqInfo));
  EXPECT_TRUE(dialogs_.shown().empty());
}

TEST_F(AddZentaqInfoTest, NoKeepsTheFolderAndAsksForFoxUpkeep) {
  Make();
  dialogs_.Answer(platform::MessageAnswer::kNo);
  files_->CheckBox_AddZentaqInfoClick(true);
  const std::string hint = InfoHintText(info_root_);
  ASSERT_EQ(dialogs_.shown().size(), 1u);
  EXPECT_EQ(dialogs_.shown()[0].text, hint + kCopied + kQuestion);
  EXPECT_EQ(dialogs_.shown()[0].caption, "Tovik");
  EXPECT_EQ(dialogs_.shown()[0].buttons, platform::MessageButtons::kYesNo);
  EXPECT_EQ(dialogs_.clipboard(), std::vector<std::string>{(info_root_ / "stkinfo").string()});
  EXPECT_TRUE(dialogs_.folder_requests().empty());
  EXPECT_EQ(main_window_shown_, 0);
  EXPECT_EQ(fox_upkeep_, 1);
  EXPECT_EQ(files_->InfoRoot(), info_root_);
}

TEST_F(AddZentaqInfoTest, YesWithANewFolderMovesTheRoot) {
  Make();
  const fs::path moved = home_ / "moved";
  dialogs_.Answer(platform::MessageAnswer::kYes);
  dialogs_.ChooseFolder(moved.string());
  files_->CheckBox_AddZentaqInfoClick(true);

  ASSERT_EQ(dialogs_.folder_requests().size(), 1u);
  EXPECT_EQ(dialogs_.folder_requests()[0].first, kBrowse);
  EXPECT_EQ(dialogs_.folder_requests()[0].second, info_root_.string());
  EXPECT_EQ(files_->InfoRoot(), moved);
  EXPECT_EQ(settings_.ReadSettingString(settings::kSSInfoPath), moved.string());
  EXPECT_TRUE(fs::is_directory(moved / "stkinfo"));
  EXPECT_TRUE(fs::is_directory(moved / "News"));
  EXPECT_EQ(dialogs_.clipboard(), (std::vector<std::string>{(info_root_ / "stkinfo").string(),
                                                            (moved / "stkinfo").string()}));
  const std::string new_hint = InfoHintText(moved);
  EXPECT_EQ(files_->Hints(), (InfoHints{new_hint, new_hint, new_hint}));
  EXPECT_EQ(hints_seen_.back().info_editor_image, new_hint);
  ASSERT_EQ(dialogs_.shown().size(), 2u);
  EXPECT_EQ(dialogs_.shown()[1].text, new_hint + kCopied + kCopyNote);
  EXPECT_EQ(dialogs_.shown()[1].buttons, platform::MessageButtons::kOk);
  EXPECT_EQ(main_window_shown_, 1);
  EXPECT_EQ(fox_upkeep_, 1);

  Note note;
  Ingest(note);
  EXPECT_EQ(Read(moved / "stkinfo" / "SH600100.lst"), StockIndexOf(note, 0));
}

TEST_F(AddZentaqInfoTest, YesWithTheSameFolderLeavesOutTheCopyNote) {
  Make();
  dialogs_.Answer(platform::MessageAnswer::kYes);
  dialogs_.ChooseFolder(info_root_.string() + "/");
  files_->CheckBox_AddZentaqInfoClick(true);
  ASSERT_EQ(dialogs_.shown().size(), 2u);
  EXPECT_EQ(dialogs_.shown()[1].text, InfoHintText(info_root_ / "") + kCopied);
}

TEST_F(AddZentaqInfoTest, YesThenCancelShowsTheWindowAndKeepsTheRoot) {
  fs::remove_all(info_root_);
  Make();
  fs::remove_all(info_root_);
  dialogs_.Answer(platform::MessageAnswer::kYes);
  files_->CheckBox_AddZentaqInfoClick(true);
  EXPECT_TRUE(fs::is_directory(info_root_));  // made so that the picker can open there
  EXPECT_EQ(dialogs_.shown().size(), 1u);
  EXPECT_EQ(files_->InfoRoot(), info_root_);
  EXPECT_EQ(main_window_shown_, 1);
  EXPECT_EQ(fox_upkeep_, 1);
}

}  // namespace
}  // namespace tovik::infofiles
