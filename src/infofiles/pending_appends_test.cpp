// The commit of one call's appends: texts at the end of their files with
// the records' offsets taken from the files' sizes at the commit (so that
// another program's text appended meanwhile is stepped over), records after
// the last whole record, the YM index's header counting them, and a pair
// begun afresh.
#include "infofiles/pending_appends.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "infofiles/info_test_bytes.h"
#include "support/temp_dir.h"

namespace tovik::infofiles {
namespace {

using namespace testbytes;
namespace fs = std::filesystem;

ByteVec InfoRecord(const std::string& title, std::int32_t offset, std::int32_t length) {
  return IndexBytes({1, offset, length, 2, 3, 4, "c1", "c2", title, "SH600100"});
}
ByteVec CpsOf(const std::string& title, std::int32_t offset, std::int32_t length) {
  return CpsRecord({20090513, 93000, title, "/ym/600100.GEN", offset, length, "0600100"});
}

struct CommitCase {
  const char* name;
  IndexKind kind;
  ByteVec index_before;  // empty: no file
  ByteVec text_before;
  ByteVec another_programs_text;  // appended after the notes were planned
  bool afresh;
  ByteVec index_after;
  ByteVec text_after;
};

const ByteVec kOld = BytesOf("old text");
const ByteVec kTheirs = BytesOf("theirs");
const std::string kFirst = "first note";
const std::string kSecond = "the second";

ByteVec Record(IndexKind kind, const std::string& title, std::int32_t offset) {
  const auto length = static_cast<std::int32_t>(title.size());
  return kind == IndexKind::kInfo ? InfoRecord(title, offset, length)
                                  : CpsOf(title, offset, length);
}

std::vector<CommitCase> Cases() {
  const ByteVec stray(44, 0xEE);
  const auto after_theirs = static_cast<std::int32_t>(kOld.size() + kTheirs.size());
  const auto second_at = after_theirs + static_cast<std::int32_t>(kFirst.size());
  const ByteVec both_texts = Concat({kOld, kTheirs, BytesOf(kFirst), BytesOf(kSecond)});
  return {
      {"NewFiles",
       IndexKind::kInfo,
       {},
       {},
       {},
       false,
       Concat({Record(IndexKind::kInfo, kFirst, 0),
               Record(IndexKind::kInfo, kSecond, static_cast<std::int32_t>(kFirst.size()))}),
       Concat({BytesOf(kFirst), BytesOf(kSecond)})},
      {"AfterTheLastWholeRecordAndTheirText", IndexKind::kInfo,
       Concat({Record(IndexKind::kInfo, "old", 0), stray}), kOld, kTheirs, false,
       Concat({Record(IndexKind::kInfo, "old", 0), Record(IndexKind::kInfo, kFirst, after_theirs),
               Record(IndexKind::kInfo, kSecond, second_at)}),
       both_texts},
      {"YmIndexCountsItsWholeRecords", IndexKind::kCps,
       Concat({CpsHeader(9), Record(IndexKind::kCps, "old", 0), ByteVec(100, 0xEE)}), kOld, kTheirs,
       false,
       Concat({CpsHeader(3), Record(IndexKind::kCps, "old", 0),
               Record(IndexKind::kCps, kFirst, after_theirs),
               Record(IndexKind::kCps, kSecond, second_at)}),
       both_texts},
      {"AfreshDeletesBothFirst",
       IndexKind::kCps,
       Concat({CpsHeader(1), Record(IndexKind::kCps, "old", 0)}),
       kOld,
       {},
       true,
       Concat({CpsHeader(2), Record(IndexKind::kCps, kFirst, 0),
               Record(IndexKind::kCps, kSecond, static_cast<std::int32_t>(kFirst.size()))}),
       Concat({BytesOf(kFirst), BytesOf(kSecond)})},
  };
}

class PendingCommitTest : public ::testing::TestWithParam<CommitCase> {};

TEST_P(PendingCommitTest, WritesTheTextsThenTheRecords) {
  const CommitCase& c = GetParam();
  tovik::testing::TempDir dir;
  const fs::path index = dir / "600100.idx";
  const fs::path text = dir / "600100.txt";
  if (!c.index_before.empty()) WriteFileBytes(index, c.index_before);
  if (!c.text_before.empty()) WriteFileBytes(text, c.text_before);

  PendingAppends pending;
  if (c.afresh) {
    // A note pending before the pair begins afresh is dropped with it.
    pending.Append(text, index, c.kind, nullptr, BytesOf("dropped"), Record(c.kind, "dropped", 0),
                   0);
    pending.StartAfresh(text, index, c.kind);
  }
  for (const std::string& title : {kFirst, kSecond}) {
    // The offset given is replaced: it is the text's place in its file.
    pending.Append(text, index, c.kind, nullptr, BytesOf(title), Record(c.kind, title, 777), 0);
  }
  ASSERT_NE(pending.Find(index), nullptr);
  EXPECT_EQ(pending.Find(index)->RecordCount(), 2u);
  if (!c.another_programs_text.empty()) {
    WriteFileBytes(text, Concat({ReadFileBytes(text), c.another_programs_text}));
  }
  pending.Commit(platform::RealDisk());

  EXPECT_EQ(ReadFileBytes(index), c.index_after);
  EXPECT_EQ(ReadFileBytes(text), c.text_after);
  EXPECT_TRUE(pending.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PendingCommitTest, ::testing::ValuesIn(Cases()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(PendingAppendsTest, TextsPastTheOffsetRangeFailThePairAndWriteNothingOfIt) {
  tovik::testing::TempDir dir;
  const fs::path index = dir / "SH600100.lst";
  const fs::path text = dir / "SH600100.dat";
  WriteFileBytes(text, BytesOf("0123456789"));
  PendingAppends pending;
  pending.Append(text, index, IndexKind::kInfo, nullptr, BytesOf("note"),
                 Record(IndexKind::kInfo, "note", 0), 0);
  EXPECT_THROW(pending.Commit(platform::RealDisk(), 12), std::system_error);
  EXPECT_EQ(ReadFileBytes(text), BytesOf("0123456789"));
  EXPECT_FALSE(fs::exists(index));
  EXPECT_TRUE(pending.empty());
}

}  // namespace
}  // namespace tovik::infofiles
