// The duplicate checks' memory of the index files: its answers are the full
// scan's whatever another writer did to the file between two checks, our own
// appends are known without reading the file again, and its memory stays
// within its limit. Then the filing as a whole: the same notes filed by one
// InfoFiles and by a fresh InfoFiles for each note leave the same bytes.
#include "infofiles/index_keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "infofiles/info_files.h"
#include "infofiles/info_test_bytes.h"
#include "settings/settings_catalogue.h"
#include "settings/settings_store.h"
#include "support/temp_dir.h"

namespace tovik::infofiles {
namespace {

using namespace testbytes;
namespace fs = std::filesystem;

// A small layout of its own: a 4-byte header, then 8-byte records whose
// first 4 bytes are the key. The digest gives many keys one value, so that
// the answers rest on the records' own bytes.
constexpr std::size_t kStart = 4;
constexpr std::size_t kRecord = 8;

std::uint64_t KeyDigest(std::int32_t key) { return static_cast<std::uint32_t>(key) % 1024; }
std::uint64_t RecordDigest(wire::Bytes record) { return KeyDigest(wire::GetI32(record, 0)); }

ByteVec RecordOf(std::int32_t key) {
  ByteVec b(kRecord, 0xCC);
  Put32(b, 0, key);
  return b;
}
ByteVec IndexOf(const std::vector<std::int32_t>& keys) {
  ByteVec b(kStart, 0xAA);
  for (const std::int32_t key : keys) {
    const ByteVec r = RecordOf(key);
    b.insert(b.end(), r.begin(), r.end());
  }
  return b;
}
std::vector<std::int32_t> KeysFrom(std::int32_t first, std::int32_t count) {
  std::vector<std::int32_t> keys;
  for (std::int32_t i = 0; i < count; ++i) keys.push_back(first + i);
  return keys;
}

ByteVec ReadAll(const fs::path& file) {
  if (!fs::exists(file)) return {};
  ByteVec b(fs::file_size(file));
  std::ifstream in(file, std::ios::binary);
  in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return b;
}

// What the full scan answers: a whole record from kStart on has the key.
bool ScanFinds(const ByteVec& file, std::int32_t key) {
  for (std::size_t at = kStart; at + kRecord <= file.size(); at += kRecord) {
    if (Get32(file, at) == key) return true;
  }
  return false;
}

// Our own append, as the index append rules make it: the record after the
// last whole record, then the header.
void AppendOwn(const fs::path& file, std::int32_t key) {
  const std::uintmax_t size = fs::file_size(file);
  const std::uintmax_t whole = size > kStart ? (size - kStart) / kRecord : 0;
  const ByteVec r = RecordOf(key);
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(kStart + whole * kRecord));
  out.write(reinterpret_cast<const char*>(r.data()), kRecord);
  out.seekp(0);
  out.write("\xAA\xAA\xAA\xAA", kStart);
}

// Writes bytes over the file from offset, as another program's editor
// would, and moves its modification time on as a later clock tick shows it.
void OverwriteInPlace(const fs::path& file, std::size_t offset, const ByteVec& bytes) {
  const auto modified = fs::last_write_time(file);
  {
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  fs::last_write_time(file, modified + std::chrono::seconds(1));
}

class IndexKeyCacheTest : public ::testing::Test {
 protected:
  IndexKeyCache& Make(IndexMemoryLimits limits = {1, 1'000'000}) {
    cache_ = std::make_unique<IndexKeyCache>(IndexLayout{kStart, kRecord, RecordDigest}, limits);
    return *cache_;
  }
  bool Contains(const fs::path& file, std::int32_t key) {
    return cache_->Contains(
        file, KeyDigest(key), [key](wire::Bytes record) { return wire::GetI32(record, 0) == key; },
        [this] { return stop_(); });
  }
  // Every probe answers as the full scan does.
  void ExpectScanAnswers(const fs::path& file, const std::vector<std::int32_t>& probes) {
    const ByteVec bytes = ReadAll(file);
    for (const std::int32_t key : probes) {
      EXPECT_EQ(Contains(file, key), ScanFinds(bytes, key)) << "key " << key;
    }
  }

  tovik::testing::TempDir dir_;
  fs::path index_ = dir_ / "index";
  std::unique_ptr<IndexKeyCache> cache_;
  std::function<bool()> stop_ = [] { return false; };
};

// 20,000 records (keys 1000 to 20999) are checked once, then changed by
// another writer (or not), then probed.
struct ChangeCase {
  const char* name;
  std::function<void(const fs::path& index)> change;
};

class IndexChangeTest : public IndexKeyCacheTest,
                        public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(IndexChangeTest, AnswersAsTheFullScanAfterTheChange) {
  Make();
  WriteFileBytes(index_, IndexOf(KeysFrom(1000, 20'000)));
  ASSERT_TRUE(Contains(index_, 11'000));
  GetParam().change(index_);
  ExpectScanAnswers(index_, {999, 1000, 1001, 5000, 11'000, 15'000, 20'999, 21'000, 21'001, 77, -5,
                             500'000, 500'001});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexChangeTest,
    ::testing::Values(
        ChangeCase{"Unchanged", [](const fs::path&) {}},
        ChangeCase{"OurOwnAppends",
                   [](const fs::path& f) {
                     // Not reported with Appended: the cache must see them as a change.
                     AppendOwn(f, 21'000);
                     AppendOwn(f, 500'000);
                   }},
        ChangeCase{"EditInPlaceByAnotherWriter",
                   [](const fs::path& f) {
                     OverwriteInPlace(f, kStart + 10'000 * kRecord, RecordOf(500'000));
                     OverwriteInPlace(f, kStart + 4000 * kRecord, RecordOf(77));
                   }},
        ChangeCase{"AppendByAnotherWriter",
                   [](const fs::path& f) {
                     ByteVec b = ReadAll(f);
                     const ByteVec r = RecordOf(21'001);
                     b.insert(b.end(), r.begin(), r.end());
                     WriteFileBytes(f, b);
                   }},
        ChangeCase{"PartialRecordAppended",
                   [](const fs::path& f) {
                     ByteVec b = ReadAll(f);
                     const ByteVec r = RecordOf(21'000);
                     b.insert(b.end(), r.begin(), r.begin() + 5);
                     WriteFileBytes(f, b);
                   }},
        ChangeCase{"Deleted", [](const fs::path& f) { fs::remove(f); }},
        ChangeCase{"DeletedAndWrittenAnew",
                   [](const fs::path& f) {
                     fs::remove(f);
                     WriteFileBytes(f, IndexOf({77, -5, 20'999}));
                   }},
        ChangeCase{"TruncatedToHalf",
                   [](const fs::path& f) { fs::resize_file(f, kStart + 10'000 * kRecord); }},
        ChangeCase{"TruncatedInsideARecord",
                   [](const fs::path& f) { fs::resize_file(f, kStart + 4000 * kRecord + 7); }},
        ChangeCase{"TruncatedToTheHeader", [](const fs::path& f) { fs::resize_file(f, kStart); }},
        ChangeCase{"ReplacedByAFileOfTheSameSize",
                   [](const fs::path& f) {
                     std::vector<std::int32_t> keys = KeysFrom(1000, 20'000);
                     keys[10'000] = 500'001;
                     keys[19'999] = 21'000;
                     WriteFileBytes(f.parent_path() / "new", IndexOf(keys));
                     fs::rename(f.parent_path() / "new", f);
                   }}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(IndexKeyCacheTest, OwnAppendsAreKnownWithoutReadingTheFileAgain) {
  IndexKeyCache& cache = Make();
  WriteFileBytes(index_, IndexOf(KeysFrom(0, 3000)));
  EXPECT_FALSE(Contains(index_, 3000));
  // More appends than the batch of recent ones, so that they are merged too;
  // each has the digest of records already there.
  for (std::int32_t key = 3000; key < 3600; ++key) {
    ASSERT_FALSE(Contains(index_, key * 7)) << key;
    AppendOwn(index_, key * 7);
    cache.Appended(index_, KeyDigest(key * 7));
  }
  ExpectScanAnswers(index_, {0, 1, 2999, 3000, 3001, 3000 * 7, 3001 * 7, 3599 * 7, 3600 * 7});
  EXPECT_EQ(cache.WholeReads(), 1u);
  EXPECT_EQ(cache.RecordsHeld(), 3600u);
}

// One call's records, written with one write: told together.
TEST_F(IndexKeyCacheTest, SeveralOwnAppendsToldTogetherAreKnownWithoutReadingTheFileAgain) {
  IndexKeyCache& cache = Make();
  WriteFileBytes(index_, IndexOf(KeysFrom(0, 100)));
  EXPECT_FALSE(Contains(index_, 500));
  std::vector<std::uint64_t> digests;
  for (std::int32_t key = 500; key < 800; ++key) {  // more than are merged at once
    AppendOwn(index_, key);
    digests.push_back(KeyDigest(key));
  }
  cache.Appended(index_, digests);
  ExpectScanAnswers(index_, {0, 99, 100, 500, 650, 799, 800});
  EXPECT_EQ(cache.WholeReads(), 1u);
  EXPECT_EQ(cache.RecordsHeld(), 400u);
}

TEST_F(IndexKeyCacheTest, FewerRecordsToldThanTheFileGainedReadsTheFileAgain) {
  IndexKeyCache& cache = Make();
  WriteFileBytes(index_, IndexOf(KeysFrom(0, 100)));
  EXPECT_FALSE(Contains(index_, 500));
  for (const std::int32_t key : {500, 501, 502}) AppendOwn(index_, key);
  const std::vector<std::uint64_t> two{KeyDigest(500), KeyDigest(501)};
  cache.Appended(index_, two);
  ExpectScanAnswers(index_, {500, 501, 502});
  EXPECT_EQ(cache.WholeReads(), 2u);
}

TEST_F(IndexKeyCacheTest, AppendedAfterAnotherWritersChangeReadsTheFileAgain) {
  IndexKeyCache& cache = Make();
  WriteFileBytes(index_, IndexOf(KeysFrom(0, 100)));
  EXPECT_FALSE(Contains(index_, 500));
  AppendOwn(index_, 500);  // ours
  AppendOwn(index_, 600);  // another writer's, just after
  cache.Appended(index_, KeyDigest(500));
  EXPECT_TRUE(Contains(index_, 600));
  EXPECT_TRUE(Contains(index_, 500));
  EXPECT_EQ(cache.WholeReads(), 2u);
}

TEST_F(IndexKeyCacheTest, AppendToAFileThatHeldNoWholeRecordIsReadAtTheNextCheck) {
  IndexKeyCache& cache = Make();
  WriteFileBytes(index_, IndexOf(KeysFrom(0, 100)));
  EXPECT_TRUE(Contains(index_, 50));
  // Truncated by another program to a partial record; our filing finds no
  // whole record, so it does not ask, and appends.
  fs::resize_file(index_, kStart + 3);
  AppendOwn(index_, 7);
  cache.Appended(index_, KeyDigest(7));
  ExpectScanAnswers(index_, {7, 50});
}

TEST_F(IndexKeyCacheTest, FilesBelowTheLowerLimitAreNotRemembered) {
  IndexKeyCache& cache = Make({500, 1'000'000});
  WriteFileBytes(index_, IndexOf(KeysFrom(0, 499)));
  ExpectScanAnswers(index_, {0, 498, 499});
  EXPECT_EQ(cache.RecordsHeld(), 0u);
  AppendOwn(index_, 499);
  cache.Appended(index_, KeyDigest(499));
  ExpectScanAnswers(index_, {0, 499, 500});
  EXPECT_EQ(cache.RecordsHeld(), 500u);
}

TEST_F(IndexKeyCacheTest, LeastRecentlyUsedFilesAreForgottenBeyondTheLimit) {
  IndexKeyCache& cache = Make({1, 2500});
  const fs::path a = dir_ / "a";
  const fs::path b = dir_ / "b";
  const fs::path c = dir_ / "c";
  const fs::path big = dir_ / "big";
  WriteFileBytes(a, IndexOf(KeysFrom(0, 1000)));
  WriteFileBytes(b, IndexOf(KeysFrom(5000, 1000)));
  WriteFileBytes(c, IndexOf(KeysFrom(20'000, 1000)));
  WriteFileBytes(big, IndexOf(KeysFrom(9000, 3000)));
  ExpectScanAnswers(a, {1, 5001});
  ExpectScanAnswers(b, {1, 5001});
  ExpectScanAnswers(a, {2, 5002});  // a is now the more recently used
  EXPECT_EQ(cache.RecordsHeld(), 2000u);
  ExpectScanAnswers(c, {20'000, 1});
  EXPECT_EQ(cache.RecordsHeld(), 2000u);  // b was forgotten
  const std::uint64_t reads = cache.WholeReads();
  ExpectScanAnswers(a, {3, 20'000});
  EXPECT_EQ(cache.WholeReads(), reads);
  ExpectScanAnswers(b, {5003, 999});
  EXPECT_EQ(cache.WholeReads(), reads + 1);
  // A file larger than the whole limit is read at every check and not kept.
  ExpectScanAnswers(big, {9000, 11'999, 12'000});
  EXPECT_EQ(cache.WholeReads(), reads + 4);
  EXPECT_EQ(cache.RecordsHeld(), 2000u);
}

// Small files are remembered too, each with its share beside its records,
// so that many of them stay within the limit.
TEST_F(IndexKeyCacheTest, EachFileCountsItsShareAgainstTheLimit) {
  constexpr std::uint64_t kShare = IndexKeyCache::kFileOverheadRecords + 2;
  IndexKeyCache& cache = Make({1, 3 * kShare});
  std::vector<fs::path> files;
  for (std::int32_t i = 0; i < 4; ++i) {
    files.push_back(dir_ / ("small" + std::to_string(i)));
    WriteFileBytes(files.back(), IndexOf(KeysFrom(10 * i, 2)));
  }
  for (std::size_t i = 0; i < 3; ++i) ExpectScanAnswers(files[i], {0, 10, 20});
  EXPECT_EQ(cache.WholeReads(), 3u);
  EXPECT_EQ(cache.RecordsHeld(), 6u);
  ExpectScanAnswers(files[3], {30});  // the first is forgotten
  EXPECT_EQ(cache.RecordsHeld(), 6u);
  ExpectScanAnswers(files[1], {10});
  ExpectScanAnswers(files[2], {20});
  ExpectScanAnswers(files[3], {31});
  EXPECT_EQ(cache.WholeReads(), 4u);
  ExpectScanAnswers(files[0], {1});
  EXPECT_EQ(cache.WholeReads(), 5u);
}

TEST_F(IndexKeyCacheTest, CheckStoppedWhileReadingAnswersFalseAndKeepsNothing) {
  IndexKeyCache& cache = Make();
  WriteFileBytes(index_, IndexOf(KeysFrom(0, 20'000)));  // three read blocks
  int asked = 0;
  stop_ = [&] { return ++asked > 2; };
  EXPECT_FALSE(Contains(index_, 19'000));
  EXPECT_EQ(cache.RecordsHeld(), 0u);
  stop_ = [] { return false; };
  EXPECT_TRUE(Contains(index_, 19'000));
  EXPECT_EQ(cache.RecordsHeld(), 20'000u);
  stop_ = [] { return true; };
  EXPECT_FALSE(Contains(index_, 19'000));
}

// ---- The filing with its memory against fresh filers --------------------------------------

constexpr std::int32_t kNineOClock = 1242172800 + 9 * 3600;  // 2009-05-13, no zone shift
constexpr int kSeeded = 600;  // notes already in the files, more than is remembered at least
constexpr int kNotes = 1100;

// Notes for one stock: the first kSeeded are in the files before the run;
// the others are filed, with duplicates of every kind among them, and are
// enough for our appends to be merged into what is remembered.
std::vector<Note> NoteSequence() {
  std::vector<Note> notes;
  for (int i = 0; i < kNotes; ++i) {
    Note n;
    n.time1 = 1242190800 + i;
    n.item = i % 5;
    n.time2 = kNineOClock + 7 * i;  // one trading day: the settings are not written
    n.title = "title " + std::to_string(i);
    n.text = "text " + std::to_string(i);
    const auto at = static_cast<std::size_t>(i);
    if (i < kSeeded) {
      // as it is
    } else if (i % 50 == 49) {
      n = notes[at - 3];  // the same note again
    } else if (i % 50 == 17) {
      n = notes[at - 400];  // an old note again
    } else if (i % 37 == 36) {
      n.time1 = notes[at - 5].time1;  // a duplicate in the stock index, new to the YM files
      n.item = notes[at - 5].item;
    } else if (i % 41 == 40) {
      n.time2 = notes[at - 2].time2;  // new to the stock index, a duplicate in the YM files
      n.title = notes[at - 2].title;
    }
    notes.push_back(n);
  }
  return notes;
}

fs::path StockIndex(const fs::path& root) { return root / "info" / "stkinfo" / "SH600100.lst"; }
fs::path Hid(const fs::path& root) {
  return root / "ym" / "Data" / "shase" / "Info1" / "600100.HID";
}

ByteVec StockKeyOf(const Note& n) {
  ByteVec r = StockIndexOf(n, 0);
  Put32(r, 4, 12345);  // another program's offset
  return r;
}

// What other programs do to the files before the note of that number is
// filed: each change shows in the file's size, inode or time.
std::map<int, std::function<void(const fs::path& root, const std::vector<Note>& notes)>>
OtherWriters() {
  return {
      {900,
       [](const fs::path& root, const std::vector<Note>& notes) {
         ByteVec lst = ReadAll(StockIndex(root));
         const ByteVec r = StockKeyOf(notes[905]);
         lst.insert(lst.end(), r.begin(), r.end());
         WriteFileBytes(StockIndex(root), lst);
       }},
      {920,
       [](const fs::path& root, const std::vector<Note>& notes) {
         OverwriteInPlace(StockIndex(root), 10 * 128, StockKeyOf(notes[925]));
       }},
      {940, [](const fs::path& root,
               const std::vector<Note>&) { fs::resize_file(Hid(root), 16 + 256 * 300 + 100); }},
      {960, [](const fs::path& root, const std::vector<Note>&) { fs::remove(Hid(root)); }},
      {980,
       [](const fs::path& root, const std::vector<Note>& notes) {
         ByteVec lst = ReadAll(StockIndex(root));
         const ByteVec r = StockKeyOf(notes[985]);
         std::copy(r.begin(), r.end(), lst.begin() + 20 * 128);
         WriteFileBytes(root / "replacement", lst);
         fs::rename(root / "replacement", StockIndex(root));
       }},
      {1000, [](const fs::path& root,
                const std::vector<Note>&) { fs::resize_file(StockIndex(root), 128 * 500 + 50); }},
  };
}

// Every file below the folder, by its path relative to it.
std::map<std::string, ByteVec> FilesBelow(const fs::path& folder) {
  std::map<std::string, ByteVec> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), folder).string()] = ReadAll(entry.path());
    }
  }
  return files;
}

// The seeded notes in the stock's files and the YM full history, as
// filing them would have left them.
void Seed(const fs::path& root, const std::vector<Note>& notes) {
  const fs::path gen = root / "ym" / "Data" / "shase" / "Info1" / "600100.GEN";
  ByteVec lst;
  ByteVec dat;
  ByteVec hid = CpsHeader(kSeeded);
  for (std::size_t i = 0; i < kSeeded; ++i) {
    const Note& n = notes[i];
    const auto offset = static_cast<std::int32_t>(dat.size());
    const std::int32_t seconds = n.time2 - kNineOClock;
    const ByteVec index = StockIndexOf(n, offset);
    const ByteVec record = CpsRecord(
        {20090513, (9 + seconds / 3600) * 10000 + seconds / 60 % 60 * 100 + seconds % 60, n.title,
         gen.string(), offset, static_cast<std::int32_t>(n.text.size()), "0600100"});
    lst.insert(lst.end(), index.begin(), index.end());
    dat.insert(dat.end(), n.text.begin(), n.text.end());
    hid.insert(hid.end(), record.begin(), record.end());
  }
  WriteFileBytes(StockIndex(root), lst);
  WriteFileBytes(root / "info" / "stkinfo" / "SH600100.dat", dat);
  WriteFileBytes(Hid(root), hid);
  WriteFileBytes(gen, dat);
}

// Files the sequence under root with one InfoFiles, or with a new one for
// each note (nothing remembered between notes); returns the info and YM
// folders' files.
std::map<std::string, ByteVec> FileSequence(const fs::path& root, bool fresh_for_each_note) {
  const fs::path state = root / "state";
  for (const char* folder : {"Info1", "Info2"})
    fs::create_directories(root / "ym" / "Data" / "shase" / folder);
  fs::create_directories(state);
  settings::SettingsStore settings(state);
  settings.WriteSettingString(settings::kSSInfoPath, (root / "info").string());
  auto make = [&] {
    InfoFilesOptions options;
    options.home = root;
    options.data_root = root / "data";
    options.state_folder = state;
    options.now = [] { return platform::EncodeDateTime(2009, 5, 13, 10, 30, 0, 0); };
    options.ym_package_folder = [&] { return (root / "ym").string(); };
    auto files = std::make_unique<InfoFiles>(settings, std::move(options));
    files->PrepareInfoFolders();
    return files;
  };
  const std::vector<Note> notes = NoteSequence();
  Seed(root, notes);
  const auto other_writers = OtherWriters();
  std::unique_ptr<InfoFiles> files = make();
  for (int i = kSeeded; i < kNotes; ++i) {
    if (const auto writer = other_writers.find(i); writer != other_writers.end()) {
      writer->second(root, notes);
    }
    if (fresh_for_each_note) files = make();
    const fs::path staged = root / "data" / "temp" / "n.tovikx";
    WriteFileBytes(staged, NoteBytes(notes[static_cast<std::size_t>(i)]));
    files->DoInfoFile(staged);
  }
  std::map<std::string, ByteVec> result = FilesBelow(root / "info");
  for (auto& [name, bytes] : FilesBelow(root / "ym")) result["ym/" + name] = std::move(bytes);
  return result;
}

TEST(FilingWithMemoryTest, LeavesTheSameBytesAsFreshFilersForEachNote) {
  tovik::testing::TempDir dir;
  // Both runs in the same folder: the YM records hold the path of their text file.
  const fs::path root = dir / "run";
  const auto fresh = FileSequence(root, true);
  fs::remove_all(root);
  const auto remembered = FileSequence(root, false);

  ASSERT_EQ(fresh.size(), remembered.size());
  for (const auto& [name, bytes] : fresh) {
    const auto other = remembered.find(name);
    ASSERT_NE(other, remembered.end()) << name;
    EXPECT_TRUE(other->second == bytes) << name << ": " << bytes.size() << " bytes filed afresh, "
                                        << other->second.size() << " with the memory";
  }
  // Duplicates were found: the day list has a record for each note the
  // stock's files took, and no other writer touched it.
  const std::size_t taken = fresh.at("News/20090513.lst").size() / 128;
  EXPECT_LT(taken, std::size_t{kNotes - kSeeded} - 30);
  EXPECT_GT(taken, std::size_t{kNotes - kSeeded} - 60);
}

}  // namespace
}  // namespace tovik::infofiles
