#include "recorder/recording_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "recorder/recorder_test_records.h"
#include "recorder/recording_reader.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tovik::recorder {
namespace {

using namespace test;

class RecordingFilesTest : public ::testing::Test {
 protected:
  RecordingFilesOptions Options(std::uint64_t max_file_bytes = kDefaultMaxFileBytes,
                                int files_kept = kDefaultFilesKept) {
    return RecordingFilesOptions{dir_.path(), max_file_bytes, files_kept, [this] { return now_; },
                                 [] { return std::uint64_t{42}; }};
  }
  void WriteAll(RecordingFiles& files, const std::vector<Record>& records) {
    for (const Record& record : records) ASSERT_TRUE(files.Write(record)) << files.Failure();
  }
  std::vector<Record> ReadFolder() {
    RecordingReader reader(dir_.path());
    auto records = ReadAll(reader);
    counts_ = reader.counts();
    return records;
  }

  testing::TempDir dir_;
  platform::DateTime now_ = platform::EncodeDateTime(2024, 5, 17, 9, 30, 12, 0);
  ReadCounts counts_;
};

// A request, a reply with a payload, one without, a drop marker and a reply
// as large as the session takes.
std::vector<Record> MixedRecords() {
  return {Request(1, 100),
          Reply(1, 0, 250),
          Request(2, 300),
          Reply(2, 5000, 400),
          Marker(3, 450),
          Request(3, 500),
          Reply(3, wire::kReceiveBufferSize - 1, 600)};
}

TEST_F(RecordingFilesTest, RecordsReadBackAsWrittenFromAPrivateFile) {
  {
    RecordingFiles files(Options());
    WriteAll(files, MixedRecords());
    EXPECT_EQ(files.current_file().filename(), "session-20240517-093012-0000.tvrec");
  }
  EXPECT_EQ(ReadFolder(), MixedRecords());
  EXPECT_EQ(counts_.files, 1u);
  EXPECT_EQ(counts_.damaged + counts_.cut_tails + counts_.unreadable_files, 0u);
  EXPECT_EQ(counts_.dropped, 3u);

  const auto file = dir_ / "session-20240517-093012-0000.tvrec";
  EXPECT_EQ(ModeOf(file), 0600u);
  const auto header = DecodeFileHeader(FileBytes(file));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->wall_ms, LocalUnixMs(now_));
  EXPECT_EQ(header->monotonic_ns, 42u);
}

// The last record of a file cut short anywhere: the records before it are
// read, the cut one is not, and the next file is read in full.
TEST_F(RecordingFilesTest, ARecordCutShortEndsItsFileAndTheNextFileIsRead) {
  const std::vector<Record> first = {Request(1), Reply(1, 0), Reply(2, 300)};
  const std::vector<Record> second = {Request(3), Reply(3, 40)};
  const std::size_t last_start = kFileHeaderSize + 2 * (kRecordHeaderSize + 65);
  const std::size_t last_size = kRecordHeaderSize + 65 + 300;
  for (const std::size_t kept : {std::size_t{1}, kRecordHeaderSize - 1, kRecordHeaderSize,
                                 kRecordHeaderSize + 100, last_size - 1}) {
    SCOPED_TRACE(kept);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    std::filesystem::path first_file;
    {
      RecordingFiles files(Options());
      WriteAll(files, first);
      first_file = files.current_file();
    }
    {
      RecordingFiles files(Options());  // the same second: the next serial
      WriteAll(files, second);
      EXPECT_GT(files.current_file(), first_file);
    }
    std::vector<std::uint8_t> bytes = FileBytes(first_file);
    ASSERT_EQ(bytes.size(), last_start + last_size);
    bytes.resize(last_start + kept);
    WriteFileBytes(first_file, bytes);

    EXPECT_EQ(ReadFolder(),
              (std::vector<Record>{Request(1), Reply(1, 0), Request(3), Reply(3, 40)}));
    EXPECT_EQ(counts_.cut_tails, 1u);
    EXPECT_EQ(counts_.damaged, 0u);
    EXPECT_EQ(counts_.files, 2u);
  }
}

// One byte of the second record changed, wherever it is: that record is
// skipped and the ones around it are read.
TEST_F(RecordingFilesTest, AFlippedByteCostsOnlyItsRecord) {
  const std::vector<Record> records = {Request(1), Reply(1, 200), Request(2), Reply(2, 0)};
  const std::size_t second = kFileHeaderSize + kRecordHeaderSize + 65;
  const std::size_t second_size = kRecordHeaderSize + 65 + 200;
  struct Case {
    const char* where;
    std::size_t offset;
    std::uint8_t mask;
  };
  for (const Case& c :
       {Case{"magic", 0, 0x01}, Case{"length, low byte", 4, 0x01},
        Case{"length, high byte", 7, 0x80}, Case{"crc", 9, 0x10}, Case{"stamp", 13, 0x01},
        Case{"kind", 20, 0x01}, Case{"reserved", 22, 0x01}, Case{"first body byte", 24, 0xFF},
        Case{"last body byte", second_size - 1, 0x01}}) {
    SCOPED_TRACE(c.where);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    std::filesystem::path file;
    {
      RecordingFiles files(Options());
      WriteAll(files, records);
      file = files.current_file();
    }
    std::vector<std::uint8_t> bytes = FileBytes(file);
    bytes[second + c.offset] ^= c.mask;
    WriteFileBytes(file, bytes);

    EXPECT_EQ(ReadFolder(), (std::vector<Record>{Request(1), Request(2), Reply(2, 0)}));
    EXPECT_EQ(counts_.damaged, 1u);
    EXPECT_EQ(counts_.cut_tails, 0u);
    EXPECT_TRUE(tovik::test::LogHas("a damaged record skipped"));
  }
}

TEST_F(RecordingFilesTest, AFileWithoutItsHeaderIsSkippedAndTheNextOneRead) {
  std::filesystem::path first_file;
  {
    RecordingFiles files(Options());
    WriteAll(files, {Request(1), Reply(1, 10)});
    first_file = files.current_file();
  }
  now_ += 1.0;
  {
    RecordingFiles files(Options());
    WriteAll(files, {Request(2)});
  }
  std::vector<std::uint8_t> bytes = FileBytes(first_file);
  bytes[file_offset::kVersion] = 9;  // a version this reader does not know
  WriteFileBytes(first_file, bytes);
  EXPECT_EQ(ReadFolder(), std::vector<Record>{Request(2)});
  EXPECT_EQ(counts_.unreadable_files, 1u);
}

TEST_F(RecordingFilesTest, ANewFileBeginsAtTheSizeLimitAndALargerRecordHasOneOfItsOwn) {
  // 32 + 3 x 89 = 299 bytes fit in 300; the fourth request begins a file.
  constexpr std::uint64_t kLimit = 300;
  std::vector<Record> records;
  for (std::uint32_t i = 1; i <= 7; ++i) records.push_back(Request(i));
  records.push_back(Reply(8, 1000));
  records.push_back(Request(9));
  {
    RecordingFiles files(Options(kLimit));
    WriteAll(files, records);
  }
  const auto names = FileNames(dir_.path());
  ASSERT_EQ(names.size(), 5u);  // 3 + 3 + 1 requests, the reply, the last request
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i], "session-20240517-093012-000" + std::to_string(i) + ".tvrec");
    const auto size = std::filesystem::file_size(dir_ / names[i]);
    if (i == 3) {
      EXPECT_EQ(size, kFileHeaderSize + kRecordHeaderSize + 65 + 1000);
    } else {
      EXPECT_LE(size, kLimit);
    }
  }
  EXPECT_EQ(ReadFolder(), records);
}

TEST_F(RecordingFilesTest, ANewFileBeginsWhenTheDayChanges) {
  now_ = platform::EncodeDateTime(2024, 5, 17, 23, 59, 58, 0);
  {
    RecordingFiles files(Options());
    WriteAll(files, {Request(1), Reply(1, 0)});
    now_ = platform::EncodeDateTime(2024, 5, 17, 23, 59, 59, 999);
    WriteAll(files, {Request(2)});
    now_ = platform::EncodeDateTime(2024, 5, 18, 0, 0, 1, 0);
    WriteAll(files, {Reply(2, 0), Request(3)});
  }
  EXPECT_EQ(FileNames(dir_.path()),
            (std::vector<std::string>{"session-20240517-235958-0000.tvrec",
                                      "session-20240518-000001-0000.tvrec"}));
  EXPECT_EQ(ReadFolder(),
            (std::vector<Record>{Request(1), Reply(1, 0), Request(2), Reply(2, 0), Request(3)}));
}

TEST_F(RecordingFilesTest, OnlyTheNewestFilesAreKeptAndOtherFilesAreLeftAlone) {
  WriteFileBytes(dir_ / "notes.txt", {1, 2, 3});
  WriteFileBytes(dir_ / "session-old.tvrec", {1, 2, 3});
  {
    // Each record over the limit: one file per record.
    RecordingFiles files(Options(100, 3));
    for (std::uint32_t i = 1; i <= 6; ++i) {
      WriteAll(files, {Request(i)});
      now_ += 1.0 / 86'400;  // a second later
    }
  }
  EXPECT_EQ(FileNames(dir_.path()),
            (std::vector<std::string>{"notes.txt", "session-20240517-093015-0000.tvrec",
                                      "session-20240517-093016-0000.tvrec",
                                      "session-20240517-093017-0000.tvrec", "session-old.tvrec"}));
  EXPECT_EQ(ReadFolder(), (std::vector<Record>{Request(4), Request(5), Request(6)}));
}

TEST_F(RecordingFilesTest, TheFolderIsMadePrivateAndAFolderOthersMayWriteIsRefused) {
  const auto folder = dir_ / "a/b/records";
  EXPECT_EQ(PrepareRecordingFolder(folder), std::nullopt);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(PrepareRecordingFolder(folder), std::nullopt);  // as it is, the second time

  const auto shared = dir_ / "shared";
  std::filesystem::create_directory(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::all);
  const auto refused = PrepareRecordingFolder(shared);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("others may write"), std::string::npos);

  WriteFileBytes(dir_ / "file", {1});
  EXPECT_TRUE(PrepareRecordingFolder(dir_ / "file"));
}

}  // namespace
}  // namespace tovik::recorder
