#include "wire/file_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovik::wire {
namespace {

using Buffer = std::vector<std::uint8_t>;

// A record laid out by hand: header fields at their offsets, then the file.
Buffer Record(std::uint8_t marker, std::uint8_t action, std::uint8_t target, std::uint8_t folder,
              const std::string& folder_path, const std::string& name, std::uint32_t file_size,
              std::size_t bytes_after_header) {
  Buffer b(110 + bytes_after_header, 0);
  b[0] = marker;
  b[1] = action;
  b[2] = target;
  b[3] = folder;
  b[4] = static_cast<std::uint8_t>(folder_path.size());
  std::copy(folder_path.begin(), folder_path.end(), b.begin() + 5);
  b[69] = static_cast<std::uint8_t>(name.size());
  std::copy(name.begin(), name.end(), b.begin() + 70);
  PutU32(b, 106, file_size);
  for (std::size_t i = 0; i < bytes_after_header; ++i) b[110 + i] = static_cast<std::uint8_t>(i);
  return b;
}

Buffer Plain(const std::string& name, std::uint32_t size = 5, std::size_t after = 5) {
  return Record(0x88, 1, 0, 2, "", name, size, after);
}

TEST(FileRecord, ChecksTable) {
  struct Case {
    const char* name;
    Buffer payload;
    std::optional<FileRecordFault> fault;  // nothing: accepted
  } cases[] = {
      {"good", Plain("quote.txt"), std::nullopt},
      {"empty file", Plain("empty.dat", 0, 0), std::nullopt},
      {"more bytes than FileSize", Plain("a.txt", 5, 9), std::nullopt},
      {"109 bytes", Buffer(109, 0x88), FileRecordFault::kTooShort},
      {"wrong marker", Record(0x87, 1, 0, 2, "", "a.txt", 5, 5), FileRecordFault::kBadMarker},
      {"FileSize beyond the bytes", Plain("a.txt", 6, 5), FileRecordFault::kSizeBeyondData},
      {"FileSize huge", Plain("a.txt", 0xFFFFFFFFu, 5), FileRecordFault::kSizeBeyondData},
      {"empty name", Plain(""), FileRecordFault::kNotPlainFileName},
      {"drive", Plain("c:a.txt"), FileRecordFault::kNotPlainFileName},
      {"backslash", Plain("sub\\a.txt"), FileRecordFault::kNotPlainFileName},
      {"slash", Plain("sub/a.txt"), FileRecordFault::kNotPlainFileName},
      {"dot dot", Plain(".."), FileRecordFault::kNotPlainFileName},
      {"dot dot inside", Plain("a..txt"), FileRecordFault::kNotPlainFileName},
      {"dot", Plain("."), FileRecordFault::kNotPlainFileName},
      {"nul", Plain(std::string("a\0b", 3)), FileRecordFault::kNotPlainFileName},
      // GBK: the second byte of 誠 (D5 5C) and 運 (DF 5C) is no backslash.
      {"GBK second bytes 0x5C", Plain("\xD5\x5C\xDF\x5C.txt"), std::nullopt},
      {"backslash after a GBK character", Plain("\xD5\x5C\\a.txt"),
       FileRecordFault::kNotPlainFileName},
      {"slash after a lone lead byte", Plain("\xD5/a.txt"), FileRecordFault::kNotPlainFileName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileRecordResult result = ParseFileRecord(c.payload);
    if (c.fault) {
      EXPECT_FALSE(result.record.has_value());
      EXPECT_EQ(result.fault, *c.fault);
    } else {
      EXPECT_TRUE(result.record.has_value());
    }
  }
}

TEST(FileRecord, FieldsAndDataView) {
  const Buffer payload = Record(0x88, 4, 3, 1, "  D:\\Stock\\bin \t", "setup.bin", 3, 7);
  const FileRecordResult result = ParseFileRecord(payload);
  ASSERT_TRUE(result.record);
  const FileRecord& r = *result.record;
  EXPECT_EQ(r.action, 4);
  EXPECT_EQ(r.target, 3);
  EXPECT_EQ(r.folder, 1);
  EXPECT_EQ(r.folder_path, "D:\\Stock\\bin");
  EXPECT_EQ(r.file_name, "setup.bin");
  ASSERT_EQ(r.data.size(), 3u);
  EXPECT_EQ(r.data.data(), payload.data() + 110);
  EXPECT_TRUE(IsUpdate(r));
}

TEST(FileRecord, ActionTable) {
  struct Case {
    std::uint8_t action;
    bool stores, runs, deletes;
  } cases[] = {
      {0, false, false, false}, {1, true, false, false}, {2, true, false, true},
      {3, true, false, false},  {4, true, true, true},   {5, true, true, false},
      {6, false, false, false}, {7, false, true, false}, {255, false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ActionStores(c.action), c.stores) << int{c.action};
    EXPECT_EQ(ActionRuns(c.action), c.runs) << int{c.action};
    EXPECT_EQ(ActionDeletesAfter(c.action), c.deletes) << int{c.action};
  }
}

TEST(FileRecord, InfoNoteNeedsExactExtensionAndBytes) {
  auto note = [](const std::string& name, std::uint32_t size) {
    return ParseFileRecord(Record(0x88, 1, 0, 2, "", name, size, size)).record->file_name.empty()
               ? false
               : IsInfoNote(*ParseFileRecord(Record(0x88, 1, 0, 2, "", name, size, size)).record);
  };
  EXPECT_TRUE(note("600100.tovikx", 10));
  EXPECT_FALSE(note("600100.tovikx", 0));
  EXPECT_FALSE(note("600100.TOVIKX", 10));
  EXPECT_FALSE(note("600100.tovikx.txt", 10));
}

TEST(FileRecord, PathByFolderAndTarget) {
  std::vector<std::string> peer_paths;
  PushFolders folders;
  folders.data_root = "/home/u/data";
  folders.windows = "/home/u/windows";
  folders.system = "/home/u/windows/system";
  folders.package = "/pkg";
  folders.map_peer_path = [&](std::string_view p) -> std::optional<std::filesystem::path> {
    peer_paths.emplace_back(p);
    if (p.find("..") != std::string_view::npos) return std::nullopt;
    return std::filesystem::path("/mapped") / std::string(p);
  };
  struct Case {
    std::uint8_t target, folder;
    std::string folder_path;
    std::optional<std::string> path;
    std::string peer;  // what the server's own notation asked for, if anything
  } cases[] = {
      {0, 0, "", "/mapped/\\f.bin", "\\f.bin"},
      {0, 9, "", "/mapped/\\f.bin", "\\f.bin"},
      {0, 1, " C:\\Stock ", "/mapped/C:\\Stock\\f.bin", "C:\\Stock\\f.bin"},
      {0, 1, "C:\\..\\etc", std::nullopt, "C:\\..\\etc\\f.bin"},
      {0, 2, "", "/home/u/data/f.bin", ""},
      {0, 3, "", "/home/u/data/temp/f.bin", ""},
      {0, 4, "", "/home/u/windows/f.bin", ""},
      {0, 5, "", "/home/u/windows/system/f.bin", ""},
      {0, 6, "", "/pkg/f.bin", ""},
      {18, 4, "", "/home/u/data/Data/f.bin", ""},
      {19, 1, "C:\\x", "/home/u/data/Data/f.bin", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.target) + "/" + std::to_string(c.folder));
    peer_paths.clear();
    const auto record =
        ParseFileRecord(Record(0x88, 1, c.target, c.folder, c.folder_path, "f.bin", 1, 1)).record;
    ASSERT_TRUE(record);
    const auto path = PushedFilePath(*record, folders);
    EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, c.path);
    EXPECT_EQ(peer_paths.empty() ? std::string() : peer_paths.front(), c.peer);
  }
  folders.package.clear();
  const auto record = ParseFileRecord(Record(0x88, 1, 0, 6, "", "f.bin", 1, 1)).record;
  EXPECT_EQ(PushedFilePath(*record, folders)->string(), "/mapped/\\f.bin");
}

TEST(FileRecord, WriterMatchesHandLayout) {
  const Buffer data = {0, 1, 2};
  EXPECT_EQ(WriteFileRecord(4, 3, 1, "C:\\x", "s.bin", data),
            Record(0x88, 4, 3, 1, "C:\\x", "s.bin", 3, 3));
}

}  // namespace
}  // namespace tovik::wire
