#include "platform/peer_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/failing_disk.h"
#include "support/temp_dir.h"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::uint8_t kBytes[] = {'p', 'u', 's', 'h', 'e', 'd'};

class PeerFilesTest : public ::testing::Test {
 protected:
  PeerFilesTest() {
    fs::create_directories(data_);
    fs::create_directories(state_);
    fs::create_directories(outside_);
    std::ofstream(state_ / "registry.db") << "store";
  }
  void Write(const fs::path& path) { WritePeerFile(area_, path, kBytes); }
  // A source of its own for a copy, beside the areas.
  fs::path Source(const std::string& content) {
    const fs::path source = dir_ / "source";
    std::ofstream(source, std::ios::binary | std::ios::trunc) << content;
    return source;
  }

  testing::TempDir dir_;
  fs::path data_ = dir_ / "home";
  fs::path state_ = dir_ / "home.state";
  fs::path outside_ = dir_ / "elsewhere";
  PeerFileArea area_{data_, state_};
};

TEST_F(PeerFilesTest, WritesBelowTheBaseMakingFoldersAndReplacingReadOnlyFiles) {
  Write(data_ / "Data" / "sub" / "a.txt");
  EXPECT_EQ(ReadText(data_ / "Data" / "sub" / "a.txt"), "pushed");
  std::ofstream(data_ / "ro.txt") << "old";
  fs::permissions(data_ / "ro.txt", fs::perms::owner_read);
  Write(data_ / "ro.txt");
  EXPECT_EQ(ReadText(data_ / "ro.txt"), "pushed");
}

TEST_F(PeerFilesTest, BaseReachedThroughALinkIsTheUsersOwnLayout) {
  fs::create_directory_symlink(outside_, dir_ / "linked-base");
  WritePeerFile(PeerFileArea{dir_ / "linked-base", state_}, dir_ / "linked-base" / "a.txt", kBytes);
  EXPECT_EQ(ReadText(outside_ / "a.txt"), "pushed");
}

struct RefusalCase {
  const char* name;
  std::function<fs::path(const fs::path& dir)> plant;  // returns the path written
};

class PeerFileRefusalTest : public PeerFilesTest,
                            public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PeerFileRefusalTest, NothingOutsideTheBaseOrInTheStateFolderChanges) {
  const fs::path path = GetParam().plant(dir_.path());
  EXPECT_THROW(Write(path), PeerFileRefused);
  EXPECT_THROW(CopyFileAsPeerFile(area_, path, Source("copied"), 1 << 20), PeerFileRefused);
  EXPECT_EQ(ReadText(state_ / "registry.db"), "store");
  EXPECT_TRUE(fs::is_empty(outside_));
  EXPECT_FALSE(fs::exists(state_ / "x.txt"));
}

// A file written in pieces is refused where its folder is, before a byte.
class PeerFileStreamRefusalTest : public PeerFileRefusalTest {};

TEST_P(PeerFileStreamRefusalTest, NothingOutsideTheBaseOrInTheStateFolderIsMade) {
  const fs::path path = GetParam().plant(dir_.path());
  EXPECT_THROW(PeerFileStream(area_, path), PeerFileRefused);
  EXPECT_EQ(ReadText(state_ / "registry.db"), "store");
  EXPECT_TRUE(fs::is_empty(outside_));
  EXPECT_EQ(std::distance(fs::directory_iterator(state_), fs::directory_iterator()), 1);
}

const RefusalCase kFileLinkRefusals[] = {
    RefusalCase{"LinkToTheStoreInPlaceOfTheFile",
                [](const fs::path& d) {
                  fs::create_symlink(d / "home.state" / "registry.db", d / "home" / "registry.db");
                  return d / "home" / "registry.db";
                }},
    RefusalCase{"FileLinkOutside",
                [](const fs::path& d) {
                  fs::create_symlink(d / "elsewhere" / "x.txt", d / "home" / "x.txt");
                  return d / "home" / "x.txt";
                }},
};

const RefusalCase kFolderRefusals[] = {
    RefusalCase{"FolderLinkIntoTheStateFolder",
                [](const fs::path& d) {
                  fs::create_directory_symlink(d / "home.state", d / "home" / "Data");
                  return d / "home" / "Data" / "x.txt";
                }},
    RefusalCase{"FolderLinkOutside",
                [](const fs::path& d) {
                  fs::create_directories(d / "home" / "temp");
                  fs::create_directory_symlink(d / "elsewhere", d / "home" / "temp" / "deep");
                  return d / "home" / "temp" / "deep" / "x.txt";
                }},
    RefusalCase{"DotDotOutOfTheBase",
                [](const fs::path& d) { return d / "home" / ".." / "elsewhere" / "x.txt"; }},
    RefusalCase{"BaseInsideTheStateFolder",
                [](const fs::path& d) {
                  // A data root that a value of the store once pointed there.
                  fs::create_directory_symlink(d / "home.state", d / "home" / "root");
                  return d / "home" / "root" / "x.txt";
                }},
};

std::string CaseName(const ::testing::TestParamInfo<RefusalCase>& test_case) {
  return test_case.param.name;
}

INSTANTIATE_TEST_SUITE_P(FileLinks, PeerFileRefusalTest, ::testing::ValuesIn(kFileLinkRefusals),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Folders, PeerFileRefusalTest, ::testing::ValuesIn(kFolderRefusals),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Folders, PeerFileStreamRefusalTest, ::testing::ValuesIn(kFolderRefusals),
                         CaseName);

TEST_F(PeerFilesTest, BaseInsideTheStateFolderIsRefused) {
  EXPECT_THROW(WritePeerFile(PeerFileArea{state_, state_}, state_ / "registry.db", kBytes),
               PeerFileRefused);
  EXPECT_THROW(WritePeerFile(PeerFileArea{state_ / "sub", state_}, state_ / "sub" / "x", kBytes),
               PeerFileRefused);
  EXPECT_EQ(ReadText(state_ / "registry.db"), "store");
}

TEST_F(PeerFilesTest, RemoveTakesALinkItselfNeverWhatItNames) {
  fs::create_symlink(state_ / "registry.db", data_ / "msg.txt");
  RemovePeerFile(area_, data_ / "msg.txt");
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "msg.txt")));
  EXPECT_EQ(ReadText(state_ / "registry.db"), "store");
  Write(data_ / "ro.txt");
  fs::permissions(data_ / "ro.txt", fs::perms::owner_read);
  RemovePeerFile(area_, data_ / "ro.txt");
  EXPECT_FALSE(fs::exists(data_ / "ro.txt"));
  EXPECT_NO_THROW(RemovePeerFile(area_, data_ / "never-there.txt"));
}

// The names in a folder, sorted: a temporary file left behind shows here.
std::vector<std::string> NamesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct TargetCase {
  const char* name;
  std::function<void(const fs::path& target, const fs::path& outside)> plant;
};

class PeerFileStreamCommitTest : public PeerFilesTest,
                                 public ::testing::WithParamInterface<TargetCase> {};

TEST_P(PeerFileStreamCommitTest, CommitPutsTheWholeFileInPlace) {
  const fs::path target = data_ / "Data" / "fin.dat";
  fs::create_directories(target.parent_path());
  std::ofstream(outside_ / "x.txt") << "theirs";
  GetParam().plant(target, outside_);
  {
    PeerFileStream stream(area_, target);
    stream.Write(std::span(kBytes).first(2));
    stream.Write(std::span(kBytes).subspan(2));
    stream.Commit();
  }
  EXPECT_EQ(ReadText(target), "pushed");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(NamesIn(target.parent_path()), std::vector<std::string>{"fin.dat"});
  EXPECT_EQ(ReadText(outside_ / "x.txt"), "theirs");
}

INSTANTIATE_TEST_SUITE_P(
    Targets, PeerFileStreamCommitTest,
    ::testing::Values(TargetCase{"None", [](const fs::path&, const fs::path&) {}},
                      TargetCase{"Old", [](const fs::path& file,
                                           const fs::path&) { std::ofstream(file) << "old"; }},
                      TargetCase{"ReadOnly",
                                 [](const fs::path& file, const fs::path&) {
                                   std::ofstream(file) << "old";
                                   fs::permissions(file, fs::perms::owner_read);
                                 }},
                      // The name is replaced; the file the link names is not written.
                      TargetCase{"LinkOutside",
                                 [](const fs::path& file, const fs::path& outside) {
                                   fs::create_symlink(outside / "x.txt", file);
                                 }}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(PeerFilesTest, AnUncommittedStreamLeavesTheOldFileAndNoTemporaryFile) {
  std::ofstream(data_ / "fin.dat") << "old";
  {
    PeerFileStream stream(area_, data_ / "fin.dat");
    stream.Write(kBytes);
    EXPECT_EQ(ReadText(data_ / "fin.dat"), "old");
  }
  EXPECT_EQ(ReadText(data_ / "fin.dat"), "old");
  EXPECT_EQ(NamesIn(data_), std::vector<std::string>{"fin.dat"});
}

TEST_F(PeerFilesTest, AFolderInPlaceOfTheFileIsAFileSystemError) {
  fs::create_directories(data_ / "busy.txt");
  EXPECT_THROW(Write(data_ / "busy.txt"), fs::filesystem_error);
  {
    PeerFileStream stream(area_, data_ / "busy.txt");
    EXPECT_THROW(stream.Commit(), fs::filesystem_error);
  }
  EXPECT_EQ(NamesIn(data_), std::vector<std::string>{"busy.txt"});
}

// A copy of several of its chunks replaces the old file whole, a read-only
// one too. (A link in the target's place is refused as WritePeerFile
// refuses it: the refusal cases above.)
TEST_F(PeerFilesTest, ACopyReplacesTheFileWhole) {
  const fs::path target = data_ / "Data" / "fin.dat";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "old";
  fs::permissions(target, fs::perms::owner_read);
  std::string content(700'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
  CopyFileAsPeerFile(area_, target, Source(content), content.size());
  EXPECT_EQ(ReadText(target), content);
  EXPECT_EQ(NamesIn(target.parent_path()), std::vector<std::string>{"fin.dat"});
  CopyFileAsPeerFile(area_, data_ / "new" / "made.dat", Source("made"), 4);
  EXPECT_EQ(ReadText(data_ / "new" / "made.dat"), "made");
}

// A copy that cannot be made whole leaves the target as it was and nothing
// beside it: a source too large or not a plain file, a disk that fails.
TEST_F(PeerFilesTest, ACopyThatFailsLeavesTheOldFile) {
  using Fault = FailingDisk::Fault;
  const fs::path target = data_ / "fin.dat";
  const std::string content(600'000, 'n');
  struct Case {
    const char* name;
    fs::path source;
    std::uint64_t max_bytes;
    Fault fault;
    int n;
  };
  const Case cases[] = {
      {"source above the limit", Source(content), content.size() - 1, Fault::kNone, 0},
      {"source a folder", outside_, 1 << 20, Fault::kNone, 0},
      {"source missing", dir_ / "missing", 1 << 20, Fault::kNone, 0},
      {"a write midway fails", Source(content), 1 << 20, Fault::kWrite, 2},
      {"the disk fills up", Source(content), 1 << 20, Fault::kFull, 1},
      {"the sync fails", Source(content), 1 << 20, Fault::kSync, 1},
      {"the rename fails", Source(content), 1 << 20, Fault::kRename, 1},
  };
  for (const Case& c : cases) {
    std::ofstream(target) << "old";
    FailingDisk disk(c.fault, c.n);
    EXPECT_ANY_THROW(CopyFileAsPeerFile(area_, target, c.source, c.max_bytes, disk)) << c.name;
    EXPECT_EQ(ReadText(target), "old") << c.name;
    EXPECT_EQ(NamesIn(data_), std::vector<std::string>{"fin.dat"}) << c.name;
  }
}

// Content of `count` bytes that differ from one megabyte to the next, so a
// piece written twice or dropped shows.
std::string Pattern(std::size_t count) {
  std::string content(count, '\0');
  for (std::size_t i = 0; i < count; ++i)
    content[i] = static_cast<char>((i * 7 + i / 1'000'000) % 251);
  return content;
}

// A file of several writeback steps (past the thread that hands them to the
// disk, and a part step after them) ends whole or not at all, however the
// stream ends: committed with or without a Sync() first, or dropped.
TEST_F(PeerFilesTest, ALargeStreamIsWholeWhenCommittedAndGoneWhenDropped) {
  const std::string content = Pattern((17 << 20) + 3);
  constexpr std::size_t kPiece = 256 * 1024;
  struct Case {
    const char* name;
    bool sync_first;
    bool commit;
  };
  const Case cases[] = {
      {"committed", false, true},
      {"synced, then committed", true, true},
      {"dropped", false, false},
      {"synced, then dropped", true, false},
  };
  const fs::path target = data_ / "Data" / "update.exe";
  for (const Case& c : cases) {
    fs::create_directories(target.parent_path());
    std::ofstream(target) << "old";
    {
      PeerFileStream stream(area_, target);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
      for (std::size_t at = 0; at < content.size(); at += kPiece) {
        stream.Write(std::span(bytes + at, std::min(kPiece, content.size() - at)));
      }
      if (c.sync_first) stream.Sync();
      EXPECT_EQ(ReadText(target), "old") << c.name;
      if (c.commit) stream.Commit();
    }
    EXPECT_TRUE(ReadText(target) == (c.commit ? content : "old")) << c.name;
    EXPECT_EQ(NamesIn(target.parent_path()), std::vector<std::string>{"update.exe"}) << c.name;
  }
}

// A Sync() ahead of the commit is the file's one sync: the commit then only
// renames.
TEST_F(PeerFilesTest, ACommitAfterASyncDoesNotSyncAgain) {
  FailingDisk disk;
  {
    PeerFileStream stream(area_, data_ / "fin.dat", disk);
    stream.Write(kBytes);
    stream.Sync();
    EXPECT_EQ(disk.Reached().syncs, 1);
    stream.Commit();
  }
  EXPECT_EQ(disk.Reached().syncs, 1);
  EXPECT_EQ(disk.Reached().renames, 1);
  EXPECT_EQ(ReadText(data_ / "fin.dat"), "pushed");
}

// Linux reports a lost write to one fsync only, so a second one would pass:
// once a sync has failed, the file never replaces the target, whether the
// failure came in Sync() or in Commit() and whatever is written after it.
TEST_F(PeerFilesTest, AFailedSyncFailsEveryLaterSyncAndTheCommit) {
  std::ofstream(data_ / "fin.dat") << "old";
  for (const bool sync_first : {true, false}) {
    FailingDisk disk(FailingDisk::Fault::kSync, 1);
    {
      PeerFileStream stream(area_, data_ / "fin.dat", disk);
      stream.Write(kBytes);
      if (sync_first) {
        EXPECT_THROW(stream.Sync(), fs::filesystem_error);
      } else {
        EXPECT_THROW(stream.Commit(), fs::filesystem_error);
      }
      stream.Write(kBytes);
      EXPECT_THROW(stream.Sync(), fs::filesystem_error) << sync_first;
      EXPECT_THROW(stream.Commit(), fs::filesystem_error) << sync_first;
    }
    EXPECT_EQ(disk.Reached().renames, 0) << sync_first;
    EXPECT_EQ(ReadText(data_ / "fin.dat"), "old") << sync_first;
    EXPECT_EQ(NamesIn(data_), std::vector<std::string>{"fin.dat"}) << sync_first;
  }
}

}  // namespace
}  // namespace tovik::platform
