// The notes of one reply filed together (DoInfoFiles): the files are byte
// for byte those that filing each note in a call of its own leaves, and a
// disk that fails at any write, sync or rename of a reply loses nothing
// filed before and leaves each of the reply's notes whole or absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "infofiles/info_files.h"
#include "infofiles/info_test_bytes.h"
#include "platform/failing_disk.h"
#include "settings/settings_catalogue.h"
#include "settings/settings_store.h"
#include "support/file_tree.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tovik::infofiles {
namespace {

using namespace testbytes;
namespace fs = std::filesystem;
using platform::FailingDisk;
using Fault = FailingDisk::Fault;

constexpr std::int32_t kDay13 = 1242172800;  // 2009-05-13 00:00, no zone shift
constexpr std::int32_t kDay14 = kDay13 + 86400;
constexpr std::int32_t kNineThirty = 9 * 3600 + 30 * 60;

Note NoteFor(const std::string& label, int number, std::int32_t day) {
  Note n;
  n.label = label;
  n.time1 = 1242190800 + number;
  n.item = number % 4;
  n.time2 = day + kNineThirty + 60 * number;
  n.title = "note " + std::to_string(number);
  n.text = "text of note " + std::to_string(number) +
           std::string(static_cast<std::size_t>(number % 7), '+');
  return n;
}

// What the worker may have staged: a note, or a file that is none, or a
// path whose file has gone.
struct Staged {
  std::optional<Note> note;
  ByteVec other;         // written as it is when there is no note
  bool missing = false;  // nothing is written
};

// Notes of four stocks over two trading days, with every kind of
// duplicate, notes that begin a stock's YM history half way through a reply,
// labels in other letters, and staged files that file nothing.
std::vector<Staged> Sequence() {
  std::vector<Staged> s;
  auto add = [&](const Note& n) { s.push_back({n, {}, false}); };
  // A market the YM package does not take, so that nothing is written
  // between the two: the second finds the first's files ignoring case.
  add(NoteFor("HK000001", 50, kDay13));
  add(NoteFor("hk000001", 51, kDay13));
  for (int i = 0; i < 6; ++i) add(NoteFor("SH600100", i, kDay13));
  add(NoteFor("SH600100", 3, kDay13));  // the same note again
  add(NoteFor("SZ000001", 6, kDay13));  // the stock's first: its YM history begins
  add(NoteFor("SH600200", 7, kDay13));  // the first here, with older notes in the info folder
  s.push_back({std::nullopt, ByteVec(100, 7), false});  // shorter than a note
  Note same_key = NoteFor("SH600100", 8, kDay13);
  same_key.time1 = NoteFor("SH600100", 4, kDay13).time1;  // a duplicate in the stock index,
  same_key.item = NoteFor("SH600100", 4, kDay13).item;    // new to the YM files
  add(same_key);
  Note same_ym = NoteFor("SH600100", 9, kDay13);
  same_ym.time2 = NoteFor("SH600100", 5, kDay13).time2;  // new to the stock index,
  same_ym.title = NoteFor("SH600100", 5, kDay13).title;  // a duplicate in the YM files
  add(same_ym);
  add(NoteFor("sh600100", 10, kDay13));  // the same files, spelt in small letters
  Note long_title = NoteFor("SZ000001", 11, kDay13);
  long_title.title = std::string(70, 'T');  // cut at 63 in the index, 64 in the YM files
  add(long_title);
  s.push_back({std::nullopt, {}, true});
  for (int i = 12; i < 18; ++i) add(NoteFor(i % 2 ? "SZ000001" : "SH600100", i, kDay14));
  add(NoteFor("SZ000001", 13, kDay14));  // again, on the new day
  add(NoteFor("SH600100", 18, kDay13));  // an older day again: ND goes back
  for (int i = 19; i < 24; ++i) add(NoteFor("SH600200", i, kDay14));
  return s;
}

constexpr std::size_t kOtherWriterAt = 18;  // before the reply with this entry

// Every file below the folder, by its path relative to it.
std::map<std::string, ByteVec> FilesByNameBelow(const fs::path& folder) {
  std::map<std::string, ByteVec> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), folder).string()] = ReadFileBytes(entry.path());
    }
  }
  return files;
}

void AppendBytes(const fs::path& file, const ByteVec& bytes) {
  ByteVec all = ReadFileBytes(file);
  all.insert(all.end(), bytes.begin(), bytes.end());
  WriteFileBytes(file, all);
}

// The info folder, the YM folder and the state under one root, with three
// older notes of SH600200 in the info folder.
class Filer {
 public:
  explicit Filer(const fs::path& root) : root_(WithFolders(root)) {
    settings_.WriteSettingString(settings::kSSInfoPath, Info().string());
    Make()->PrepareInfoFolders();
  }

  fs::path Info() const { return root_ / "info"; }
  fs::path Ym() const { return root_ / "ym"; }
  fs::path Temp() const { return root_ / "data" / "temp"; }
  void SetDisk(platform::Disk* disk) { disk_ = disk; }

  std::unique_ptr<InfoFiles> Make() {
    InfoFilesOptions options;
    options.home = root_;
    options.data_root = root_ / "data";
    options.state_folder = root_ / "state";
    options.now = [] { return platform::EncodeDateTime(2009, 5, 13, 10, 30, 0, 0); };
    options.ym_package_folder = [this] { return Ym().string(); };
    options.disk = disk_;
    return std::make_unique<InfoFiles>(settings_, std::move(options));
  }

  void SeedOlderNotes() {
    ByteVec lst;
    ByteVec dat;
    for (int i = 100; i < 103; ++i) {
      const Note n = NoteFor("SH600200", i, kDay13 - 86400);
      const ByteVec r = StockIndexOf(n, static_cast<std::int32_t>(dat.size()));
      lst.insert(lst.end(), r.begin(), r.end());
      dat.insert(dat.end(), n.text.begin(), n.text.end());
    }
    WriteFileBytes(Info() / "stkinfo" / "SH600200.lst", lst);
    WriteFileBytes(Info() / "stkinfo" / "SH600200.dat", dat);
  }

  // Stages the entries of one reply under names of their own.
  std::vector<fs::path> Stage(std::span<const Staged> reply) const {
    std::vector<fs::path> paths;
    for (const Staged& staged : reply) {
      const fs::path path = Temp() / ("n" + std::to_string(paths.size()) + ".tovikx");
      if (staged.note) {
        WriteFileBytes(path, NoteBytes(*staged.note));
      } else if (!staged.missing) {
        WriteFileBytes(path, staged.other);
      }
      paths.push_back(path);
    }
    return paths;
  }

  static fs::path WithFolders(const fs::path& root) {
    for (const char* market : {"shase", "sznse"}) {
      for (const char* info : {"Info1", "Info2"}) {
        fs::create_directories(root / "ym" / "Data" / market / info);
      }
    }
    fs::create_directories(root / "state");
    return root;
  }

  std::int32_t Nd() const {
    return settings_.ReadSettingDay(settings::kND,
                                    platform::EncodeDateTime(2000, 1, 1, 0, 0, 0, 0));
  }

 private:
  fs::path root_;
  platform::Disk* disk_ = &platform::RealDisk();
  settings::SettingsStore settings_{root_ / "state"};
};

// How the notes are handed to the filing.
enum class HandOver {
  kEachAlone,        // each note in a call of its own to a new InfoFiles (nothing remembered)
  kAReplyACall,      // DoInfoFiles a reply
  kPlannedOneByOne,  // each note planned as it comes, the reply's written together
};

// Files the sequence in replies of reply_size entries (another program
// appends to two files before the reply with entry kOtherWriterAt). Returns
// the info and YM folders' files and ND.
std::map<std::string, ByteVec> FileSequence(const fs::path& root, std::size_t reply_size,
                                            HandOver hand_over) {
  Filer filer(root);
  filer.SeedOlderNotes();
  const std::vector<Staged> sequence = Sequence();
  std::unique_ptr<InfoFiles> files = filer.Make();
  bool written = false;
  for (std::size_t at = 0; at < sequence.size(); at += reply_size) {
    if (!written && at + reply_size > kOtherWriterAt) {
      AppendBytes(filer.Info() / "stkinfo" / "SH600100.dat", BytesOf("another program's text"));
      AppendBytes(filer.Ym() / "Data" / "sznse" / "Info2" / "000001.GEN", BytesOf("more"));
      written = true;
    }
    const std::size_t end = std::min(at + reply_size, sequence.size());
    const std::vector<fs::path> staged = filer.Stage(std::span(sequence).subspan(at, end - at));
    switch (hand_over) {
      case HandOver::kEachAlone:
        for (const fs::path& path : staged) filer.Make()->DoInfoFile(path);
        break;
      case HandOver::kAReplyACall: files->DoInfoFiles(staged); break;
      case HandOver::kPlannedOneByOne:
        for (const fs::path& path : staged) files->PlanInfoFiles(std::span(&path, 1));
        files->WritePlannedInfoFiles();
        break;
    }
    for (const fs::path& path : staged) EXPECT_FALSE(fs::exists(path)) << path;
  }
  std::map<std::string, ByteVec> result = FilesByNameBelow(filer.Info());
  for (auto& [name, bytes] : FilesByNameBelow(filer.Ym())) result["ym/" + name] = std::move(bytes);
  result["ND"] = BytesOf(std::to_string(filer.Nd()));
  return result;
}

class ReplyFilingTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ReplyFilingTest, LeavesTheBytesOfFilingEachNoteAlone) {
  tovik::testing::TempDir dir;
  // Both runs in the same folder: the YM records hold the path of their text file.
  const fs::path root = dir / "run";
  const auto alone = FileSequence(root, GetParam(), HandOver::kEachAlone);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : alone) names.push_back(name);
  for (const HandOver together_by : {HandOver::kAReplyACall, HandOver::kPlannedOneByOne}) {
    SCOPED_TRACE(together_by == HandOver::kAReplyACall ? "a reply a call" : "planned one by one");
    fs::remove_all(root);
    const auto together = FileSequence(root, GetParam(), together_by);
    std::vector<std::string> other_names;
    for (const auto& [name, bytes] : together) other_names.push_back(name);
    ASSERT_EQ(names, other_names);
    for (const auto& [name, bytes] : alone) {
      EXPECT_TRUE(together.at(name) == bytes)
          << name << ": " << bytes.size() << " bytes filed note by note, "
          << together.at(name).size() << " a reply at a time";
    }
  }
  // The sequence reached what it is meant to: both days' lists, the three
  // YM histories, and the older notes in the rebuilt one.
  EXPECT_FALSE(alone.contains("stkinfo/hk000001.lst"));
  for (const char* name :
       {"News/20090513.lst", "News/20090514.lst", "ym/Data/shase/Info1/600200.HID",
        "ym/Data/sznse/Info1/000001.HID", "ym/Data/shase/Info2/600100.RID"}) {
    EXPECT_TRUE(alone.contains(name)) << name;
  }
  EXPECT_EQ(alone.at("ym/Data/shase/Info1/600200.HID").size(), 16u + 256u * (3 + 1 + 5));
  EXPECT_EQ(alone.at("ND"), BytesOf(std::to_string(39946 + 1)));  // 2009-05-14
}

// One note a reply, a few, more than the days or stocks change in, and all.
INSTANTIATE_TEST_SUITE_P(NotesAReply, ReplyFilingTest, ::testing::Values(1, 2, 3, 7, 64),
                         [](const auto& test_case) {
                           return std::to_string(test_case.param) + "Entries";
                         });

// ---- A failing disk -------------------------------------------------------------------

bool IsYmIndex(const fs::path& file) {
  return file.extension() == ".HID" || file.extension() == ".RID";
}

// The whole records of an index, read by the layout tables.
std::vector<IndexRecord> ReadIndex(const fs::path& index) {
  return ReadIndexRecords(ReadFileBytes(index), IsYmIndex(index));
}

// The failing disk's cases: a reply of five notes, one of them beginning a
// YM history (whose rebuild renames), after a reply filed on a healthy disk;
// then a reply filed after the disk is healed.
class FailingReplyTest : public ::testing::TestWithParam<Fault> {
 protected:
  static std::vector<Staged> Reply(std::initializer_list<std::pair<const char*, int>> notes) {
    std::vector<Staged> reply;
    for (const auto& [label, number] : notes)
      reply.push_back({NoteFor(label, number, kDay13), {}, false});
    return reply;
  }
  const std::vector<Staged> before_ = Reply({{"SH600100", 1}, {"SZ000001", 2}, {"SH600100", 3}});
  const std::vector<Staged> attempt_ =
      Reply({{"SH600100", 4}, {"SZ000001", 5}, {"SH600200", 6}, {"SH600100", 7}, {"SH600200", 8}});
  const std::vector<Staged> next_ = Reply({{"SH600100", 9}, {"SH600200", 10}, {"SZ000001", 11}});

  // Every text ever filed, by its title.
  std::map<std::string, std::string> TextsByTitle() const {
    std::map<std::string, std::string> texts;
    for (const auto* reply : {&before_, &attempt_, &next_}) {
      for (const Staged& s : *reply) texts[s.note->title] = s.note->text;
    }
    for (int i = 100; i < 103; ++i) {
      const Note n = NoteFor("SH600200", i, kDay13 - 86400);
      texts[n.title] = n.text;
    }
    return texts;
  }

  // Each index beside its text file: every record points at its own text,
  // each title once at most, and a YM index's header counts its records.
  void ExpectIndexesRight(const fs::path& root) const {
    const auto texts = TextsByTitle();
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const fs::path index = entry.path();
      const std::string extension = index.extension().string();
      if (extension != ".lst" && !IsYmIndex(index)) continue;
      SCOPED_TRACE(index.string());
      const fs::path text_file =
          index.parent_path() / (index.stem().string() + (IsYmIndex(index) ? ".GEN" : ".dat"));
      const ByteVec stored = fs::exists(text_file) ? ReadFileBytes(text_file) : ByteVec{};
      std::map<std::string, int> seen;
      const auto records = ReadIndex(index);
      for (const IndexRecord& record : records) {
        ASSERT_TRUE(texts.contains(record.title)) << record.title;
        EXPECT_EQ(++seen[record.title], 1) << record.title;
        const auto end =
            static_cast<std::size_t>(record.offset) + static_cast<std::size_t>(record.length);
        ASSERT_LE(end, stored.size()) << record.title;
        EXPECT_EQ(std::string(stored.begin() + record.offset,
                              stored.begin() + static_cast<std::ptrdiff_t>(end)),
                  texts.at(record.title));
      }
      if (IsYmIndex(index)) {
        const ByteVec bytes = ReadFileBytes(index);
        ASSERT_GE(bytes.size(), 16u);
        EXPECT_EQ(ByteVec(bytes.begin(), bytes.begin() + 16),
                  CpsHeader(static_cast<std::uint16_t>(records.size())));
      }
    }
  }

  void File(Filer& filer, const std::vector<Staged>& reply) {
    const std::vector<fs::path> staged = filer.Stage(reply);
    filer.Make()->DoInfoFiles(staged);
    for (const fs::path& path : staged) EXPECT_FALSE(fs::exists(path)) << path;
  }
};

// What a failed write left: each file holds what it held, or that and more
// (an index that and whole records: a YM index's header aside).
void ExpectOldBytesKept(const std::map<fs::path, ByteVec>& before) {
  for (const auto& [path, old] : before) {
    SCOPED_TRACE(path.string());
    const ByteVec now = ReadFileBytes(path);
    ASSERT_GE(now.size(), old.size());
    const std::size_t kept_from = IsYmIndex(path) ? 16 : 0;
    EXPECT_TRUE(std::equal(old.begin() + static_cast<std::ptrdiff_t>(kept_from), old.end(),
                           now.begin() + static_cast<std::ptrdiff_t>(kept_from)));
    if (IsYmIndex(path)) {
      EXPECT_EQ((now.size() - old.size()) % 256, 0u);
    } else if (path.extension() == ".lst") {
      EXPECT_EQ((now.size() - old.size()) % 128, 0u);
    }
  }
}

using testing::HiddenFilesBelow;

TEST_P(FailingReplyTest, NothingFiledIsLostAndEachNoteIsWholeOrAbsent) {
  const Fault fault = GetParam();
  int points = 0;
  {
    tovik::testing::TempDir dir;
    Filer filer(dir.path());
    filer.SeedOlderNotes();
    File(filer, before_);
    FailingDisk healthy;
    filer.SetDisk(&healthy);
    File(filer, attempt_);
    points = healthy.Reached().Of(fault);
  }
  ASSERT_GT(points, 0) << "the reply reaches no such point";

  for (int n = 1; n <= points; ++n) {
    SCOPED_TRACE("failing at " + std::to_string(n) + " of " + std::to_string(points));
    tovik::testing::TempDir dir;
    Filer filer(dir.path());
    filer.SeedOlderNotes();
    File(filer, before_);
    const std::map<fs::path, ByteVec> before = testing::FilesBelow(dir.path() / "info");
    const std::map<fs::path, ByteVec> before_ym = testing::FilesBelow(dir.path() / "ym");
    FailingDisk disk(fault, n);
    filer.SetDisk(&disk);
    const std::size_t lines_before = tovik::test::LoggedLines().size();
    File(filer, attempt_);
    ASSERT_GT(disk.Failed(), 0);

    // The history the attempt rebuilds (SH600200's) is not among them.
    ExpectOldBytesKept(before);
    ExpectOldBytesKept(before_ym);
    ExpectIndexesRight(dir.path());
    EXPECT_EQ(HiddenFilesBelow(dir.path()), std::vector<std::string>{});
    const std::vector<std::string> lines = tovik::test::LoggedLines();
    const std::string error = std::generic_category().message(fault == Fault::kFull ? ENOSPC : EIO);
    EXPECT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end(),
                            [&](const std::string& line) {
                              return line.find("abandoned") != std::string::npos &&
                                     line.find(error) != std::string::npos;
                            }))
        << "no line of the log tells of the failure";

    disk.Heal();
    File(filer, next_);
    ExpectIndexesRight(dir.path());
    for (const Staged& s : next_) {
      const Note& note = *s.note;
      const std::string code = note.label.substr(2);
      const std::string market = note.label.starts_with("SH") ? "shase" : "sznse";
      for (const fs::path& index : {dir / "info" / "stkinfo" / (note.label + ".lst"),
                                    dir / "info" / "News" / "20090513.lst",
                                    dir / "ym" / "Data" / market / "Info1" / (code + ".HID"),
                                    dir / "ym" / "Data" / market / "Info2" / (code + ".RID")}) {
        const auto records = ReadIndex(index);
        EXPECT_EQ(std::count_if(records.begin(), records.end(),
                                [&](const IndexRecord& r) { return r.title == note.title; }),
                  1)
            << index << ": " << note.title;
      }
    }
    if (::testing::Test::HasFailure()) break;  // one failing point tells enough
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FailingReplyTest,
                         ::testing::Values(Fault::kWrite, Fault::kSync, Fault::kRename,
                                           Fault::kFull),
                         [](const auto& test_case) {
                           switch (test_case.param) {
                             case Fault::kWrite: return std::string("WriteFails");
                             case Fault::kSync: return std::string("SyncFails");
                             case Fault::kRename: return std::string("RenameFails");
                             case Fault::kFull: return std::string("DiskFull");
                             case Fault::kNone: break;
                           }
                           return std::string("None");
                         });

}  // namespace
}  // namespace tovik::infofiles
