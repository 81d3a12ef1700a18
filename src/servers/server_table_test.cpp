#include "servers/server_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tovik::servers {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// GBK texts written out byte by byte.
const std::string kGbkMain1 = "\xd6\xf7\xd5\xbe\xd2\xbb(\xb5\xe7\xd0\xc5)";  // 主站一(电信)
const std::string kGbkMain2 = "\xd6\xf7\xd5\xbe\xb6\xfe(\xcd\xf8\xcd\xa8)";  // 主站二(网通)
const std::string kGbkMain3 = "\xd6\xf7\xd5\xbe\xc8\xfd(\xcc\xfa\xcd\xa8)";  // 主站三(铁通)
const std::string kGbkMain4 = "\xd6\xf7\xd5\xbe\xcb\xc4(\xba\xea\xd4\xb4)";  // 主站四(宏源)
const std::string kGbkMain5 = "\xd6\xf7\xd5\xbe\xce\xe5(\xb5\xe7\xd0\xc5)";  // 主站五(电信)
const std::string kGbkTestInternal = "\xb2\xe2\xca\xd4\xd5\xbe(\xc4\xda\xb2\xbf)";  // 测试站(内部)
const std::string kGbkTestLocal = "\xb2\xe2\xca\xd4\xd5\xbe(\xb1\xbe\xbb\xfa)";  // 测试站(本机)
const std::string kGbkExternal = "\xcd\xe2\xbd\xd3";                             // 外接

const std::vector<std::string> kBuiltInLines = {"主站1(电信)", "主站2(网通)", "主站3(铁通)",
                                                "主站4(宏源)", "主站5(电信)"};

// One record as a file's author would write it, and the line it should show.
struct Rec {
  std::string name_gbk;
  std::string line;
  std::uint32_t address;
  std::int32_t port;
  std::int32_t carrier;
  std::int32_t reserved;
  std::int32_t mark = kValidMark;
};

Rec R(int n, int carrier, std::int32_t mark = kValidMark) {
  const std::string name = "S" + std::to_string(n);
  return {name, name, 0x0A000000u + static_cast<std::uint32_t>(n), 3700 + n, carrier, 7 * n, mark};
}

void Put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

std::string RecordBytes(const Rec& r) {
  std::string b(45, '\0');
  Put32(b, 0, 1000);  // the file's index, which the loader must ignore
  b[4] = static_cast<char>(r.name_gbk.size());
  b.replace(5, r.name_gbk.size(), r.name_gbk);
  Put32(b, 25, r.address);
  Put32(b, 29, static_cast<std::uint32_t>(r.port));
  Put32(b, 33, static_cast<std::uint32_t>(r.carrier));
  Put32(b, 37, static_cast<std::uint32_t>(r.reserved));
  Put32(b, 41, static_cast<std::uint32_t>(r.mark));
  return b;
}

std::string Records(const std::vector<Rec>& recs) {
  std::string raw;
  for (const Rec& r : recs) raw += RecordBytes(r);
  return raw;
}

// A packed block: the raw size, then zlib's compress2 output at the level.
std::string Packed(const std::string& raw, int level = Z_BEST_SPEED) {
  uLongf size = compressBound(raw.size());
  std::string stream(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(stream.data()), &size,
                      reinterpret_cast<const Bytef*>(raw.data()), raw.size(), level),
            Z_OK);
  stream.resize(size);
  std::string block(4, '\0');
  Put32(block, 0, static_cast<std::uint32_t>(raw.size()));
  return block + stream;
}

std::string Unpacked(const std::vector<std::uint8_t>& block) {
  if (block.size() < 4) return {};
  uLongf raw_size = 0;
  for (int i = 3; i >= 0; --i) raw_size = raw_size << 8 | block[static_cast<std::size_t>(i)];
  std::string raw(raw_size, '\0');
  uLongf size = raw_size;
  EXPECT_EQ(
      uncompress(reinterpret_cast<Bytef*>(raw.data()), &size, block.data() + 4, block.size() - 4),
      Z_OK);
  raw.resize(size);
  return raw;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<Rec> Numbered(int count) {
  std::vector<Rec> recs;
  for (int n = 1; n <= count; ++n) recs.push_back(R(n, 1));
  return recs;
}

void ExpectEntries(const ServerTable& table, const std::vector<Rec>& expected) {
  ASSERT_EQ(table.Count(), static_cast<int>(expected.size()));
  ASSERT_EQ(table.Lines().size(), expected.size());
  for (int i = 0; i < table.Count(); ++i) {
    const Rec& r = expected[static_cast<std::size_t>(i)];
    EXPECT_EQ(table.Entry(i),
              (ServerEntry{i, r.name_gbk, r.address, r.port, r.carrier, r.reserved}))
        << "entry " << i;
    EXPECT_EQ(table.Lines()[static_cast<std::size_t>(i)], r.line) << "line " << i;
  }
}

class ServerTableTest : public ::testing::Test {
 protected:
  ServerTable BuiltIn() const { return BuiltInServerTable(settings_); }
  fs::path ServerFile() const { return ServerFilePath(home_.path() / "windows"); }

  testing::TempDir home_;
  settings::SettingsStore settings_{home_.path()};
};

TEST_F(ServerTableTest, BuiltInTableHasFiveLoopbackEntriesAndTheDesignLines) {
  const ServerTable table = BuiltIn();
  ASSERT_EQ(table.Count(), 5);
  EXPECT_EQ(table.Lines(), kBuiltInLines);
  const std::string names[] = {kGbkMain1, kGbkMain2, kGbkMain3, kGbkMain4, kGbkMain5};
  const std::int32_t carriers[] = {1, 2, 1, 3, 1};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(table.Entry(i), (ServerEntry{i, names[i], 0x7F000001u + static_cast<std::uint32_t>(i),
                                           3743, carriers[i], 0}))
        << i;
  }
}

TEST_F(ServerTableTest, BuiltInAddressesAreSettings) {
  settings_.WriteSettingString(settings::kServerAddress1, "10.1.2.3");
  settings_.WriteSettingString(settings::kServerAddress5, "not an address");
  const ServerTable table = BuiltIn();
  EXPECT_EQ(table.Entry(0).address, 0x0A010203u);
  EXPECT_EQ(table.Entry(4).address, 0u);
  EXPECT_EQ(table.Entry(1).address, 0x7F000002u);
}

struct FileCase {
  const char* what;
  std::optional<std::string> file;  // nothing: no file at all
  int filter;
  ServerFileResult result;
  std::optional<std::vector<Rec>> entries;  // nothing: the built-in table stays
};

std::vector<FileCase> FileCases() {
  Rec external = R(3, 1);
  external.name_gbk = kGbkExternal + "3";
  external.line = "外接3";
  const std::vector<Rec> mixed = {R(1, 1), R(2, 2), external};
  const std::vector<Rec> seventy = Numbered(70);
  const std::vector<Rec> sixty_six(seventy.begin(), seventy.begin() + 66);

  // A stored (level 0) block cut in the second record: the stream breaks
  // off after the first whole record.
  std::string truncated = Packed(Records({R(1, 1), R(2, 1), R(3, 1)}), Z_NO_COMPRESSION);
  truncated.resize(4 + 2 + 5 + 45 + 20);
  // A zlib header whose check bits are wrong: nothing inflates.
  std::string bad_header = Packed(Records({R(1, 1)}));
  bad_header[5] = static_cast<char>(bad_header[5] ^ 0x01);
  // The size field claims three records, the stream holds two.
  std::string short_stream = Packed(Records({R(1, 1), R(2, 1)}));
  Put32(short_stream, 0, 3 * 45);
  // The size field ends the data in the middle of the second record.
  std::string short_size = Packed(Records({R(1, 1), R(2, 1), R(3, 1)}));
  Put32(short_size, 0, 45 + 30);

  return {
      {"missing file", std::nullopt, 0, ServerFileResult::kMissing, std::nullopt},
      {"carriers 1,2,1 with filter 1", Packed(Records(mixed)), 1, ServerFileResult::kLoaded,
       std::vector<Rec>{R(1, 1), external}},
      {"carriers 1,2,1 with filter 2", Packed(Records(mixed)), 2, ServerFileResult::kLoaded,
       std::vector<Rec>{R(2, 2)}},
      {"carriers 1,2,1 with filter 0", Packed(Records(mixed)), 0, ServerFileResult::kLoaded, mixed},
      {"carrier 3 only passes filter 0", Packed(Records({R(1, 3)})), 1, ServerFileResult::kLoaded,
       std::vector<Rec>{}},
      {"70 records", Packed(Records(seventy)), 0, ServerFileResult::kLoaded, sixty_six},
      {"unmarked record between two marked", Packed(Records({R(1, 1), R(2, 1, 0), R(3, 1)})), 0,
       ServerFileResult::kLoaded, std::vector<Rec>{R(1, 1), R(3, 1)}},
      {"all filtered out", Packed(Records({R(1, 2), R(2, 2)})), 1, ServerFileResult::kLoaded,
       std::vector<Rec>{}},
      {"stream breaks off after a record", truncated, 0, ServerFileResult::kDamaged,
       std::vector<Rec>{R(1, 1)}},
      {"damaged before the first record", bad_header, 0, ServerFileResult::kDamaged, std::nullopt},
      {"stream shorter than its size field", short_stream, 0, ServerFileResult::kDamaged,
       std::vector<Rec>{R(1, 1), R(2, 1)}},
      {"size field ends inside a record", short_size, 0, ServerFileResult::kLoaded,
       std::vector<Rec>{R(1, 1)}},
      {"file of 12 bytes", Packed(Records({R(1, 1)})).substr(0, 12), 0,
       ServerFileResult::kNoValidRecord, std::nullopt},
      {"empty file", std::string(), 0, ServerFileResult::kNoValidRecord, std::nullopt},
      {"no marked record", Packed(Records({R(1, 1, 0), R(2, 1, 169)})), 0,
       ServerFileResult::kNoValidRecord, std::nullopt},
  };
}

TEST_F(ServerTableTest, ServerFileCases) {
  for (const FileCase& c : FileCases()) {
    SCOPED_TRACE(c.what);
    fs::remove(ServerFile());
    if (c.file) WriteFile(ServerFile(), *c.file);
    ServerTable table = BuiltIn();
    EXPECT_EQ(OpenSvrHostFile(ServerFile(), c.filter, table), c.result);
    if (c.entries) {
      ExpectEntries(table, *c.entries);
    } else {
      EXPECT_EQ(table.Lines(), kBuiltInLines);
      ASSERT_EQ(table.Count(), 5);
      for (int i = 0; i < 5; ++i) EXPECT_EQ(table.Entry(i), BuiltIn().Entry(i));
    }
  }
}

TEST_F(ServerTableTest, AFolderInPlaceOfTheFileCountsAsMissing) {
  fs::create_directories(ServerFile());
  ServerTable table = BuiltIn();
  EXPECT_EQ(OpenSvrHostFile(ServerFile(), 0, table), ServerFileResult::kMissing);
  EXPECT_EQ(table.Lines(), kBuiltInLines);
}

TEST_F(ServerTableTest, NamesThatAreNotGbkShowReplacementCharacters) {
  Rec broken = R(1, 1);
  broken.name_gbk =
      "A\xff" + kGbkExternal.substr(0, 3);  // 0xFF is no GBK byte; a lead byte ends it
  broken.line = "A\xEF\xBF\xBD\xE5\xA4\x96\xEF\xBF\xBD";  // A, U+FFFD, 外, U+FFFD
  ServerTable table = BuiltIn();
  const std::string file = Packed(Records({broken}));
  EXPECT_EQ(LoadServerFileBytes({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()},
                                0, table),
            ServerFileResult::kLoaded);
  ExpectEntries(table, {broken});
}

TEST_F(ServerTableTest, EncodedEntryHasTheFileLayout) {
  Rec r = R(4, 2, 168);
  r.name_gbk = kGbkMain2;
  const ServerEntry entry{1000, kGbkMain2, r.address, r.port, r.carrier, r.reserved};
  const auto bytes = EncodeServerEntry(entry, kValidMark);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), RecordBytes(r));

  const std::string raw = RecordBytes(r);
  const auto decoded =
      DecodeServerEntry({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->entry, entry);
  EXPECT_EQ(decoded->valid_mark, kValidMark);
  EXPECT_FALSE(DecodeServerEntry({reinterpret_cast<const std::uint8_t*>(raw.data()), 44}));
}

TEST_F(ServerTableTest, NamesAreCutToTwentyBytes) {
  const std::string long_name(25, 'N');
  const auto bytes = EncodeServerEntry({0, long_name, 0, 0, 0, 0}, 0);
  EXPECT_EQ(bytes[4], 20);
  EXPECT_EQ(DecodeServerEntry(bytes)->entry.name, std::string(20, 'N'));

  std::string raw = RecordBytes(R(1, 1));
  raw[4] = static_cast<char>(200);  // a length byte beyond the field
  EXPECT_EQ(DecodeServerEntry({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()})
                ->entry.name.size(),
            20u);

  ServerTable table;
  ASSERT_TRUE(table.Append({0, long_name, 0, 0, 0, 0}, "line"));
  EXPECT_EQ(table.Entry(0).name, std::string(20, 'N'));
}

TEST_F(ServerTableTest, BuiltServerFileHoldsMarkedRecords) {
  Rec a = R(1, 1);
  Rec b = R(2, 2);
  b.name_gbk = kGbkMain3;
  const std::vector<ServerEntry> entries = {
      {1000, a.name_gbk, a.address, a.port, a.carrier, a.reserved},
      {1000, b.name_gbk, b.address, b.port, b.carrier, b.reserved}};
  EXPECT_EQ(Unpacked(BuildServerFile(entries)), RecordBytes(a) + RecordBytes(b));
  EXPECT_TRUE(BuildServerFile({}).empty());
}

TEST_F(ServerTableTest, TableHoldsAtMostSixtySixEntries) {
  ServerTable table;
  for (int i = 0; i < kMaxServers; ++i) ASSERT_TRUE(table.Append({}, "x")) << i;
  EXPECT_FALSE(table.Append({}, "y"));
  EXPECT_EQ(table.Count(), kMaxServers);
  EXPECT_EQ(table.Lines().size(), static_cast<std::size_t>(kMaxServers));
  EXPECT_EQ(table.Entry(kMaxServers - 1).index, kMaxServers - 1);
  EXPECT_THROW(table.Entry(kMaxServers), std::out_of_range);
  EXPECT_THROW(table.Entry(-1), std::out_of_range);
}

TEST_F(ServerTableTest, PortChoices) {
  const struct {
    int choice;
    std::uint16_t port;
    int next;
  } cases[] = {{0, 3743, 1}, {1, 22223, 2}, {2, 110, 3}, {3, 443, 0}, {-1, 3743, 0}, {4, 3743, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(PortOfChoice(c.choice), c.port) << c.choice;
    EXPECT_EQ(NextPortChoice(c.choice), c.next) << c.choice;
  }
}

TEST_F(ServerTableTest, GetHostPortWithoutServerFileAndPortChoiceOne) {
  ServerTable table = BuiltIn();
  ASSERT_EQ(OpenSvrHostFile(ServerFile(), 0, table), ServerFileResult::kMissing);
  std::string host;
  std::uint16_t port = 0;
  ASSERT_TRUE(GetHost_Port(table, 0, 1, host, port));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, 22223);
}

TEST_F(ServerTableTest, GetHostPortTakesThePortOfTheChoiceNotOfTheEntry) {
  ServerTable table;
  table.Append({0, "S", 0xC0A80102u, 9999, 1, 0}, "S");
  std::string host;
  std::uint16_t port = 0;
  ASSERT_TRUE(GetHost_Port(table, 0, 3, host, port));
  EXPECT_EQ(host, "192.168.1.2");
  EXPECT_EQ(port, 443);
}

TEST_F(ServerTableTest, GetHostPortOutsideTheTableLeavesHostAndPort) {
  const ServerTable built_in = BuiltIn();
  const ServerTable empty;
  const struct {
    const ServerTable* table;
    int index;
  } cases[] = {{&built_in, 5}, {&built_in, -1}, {&empty, 0}};
  for (const auto& c : cases) {
    std::string host = "before";
    std::uint16_t port = 7;
    EXPECT_FALSE(GetHost_Port(*c.table, c.index, 1, host, port)) << c.index;
    EXPECT_EQ(host, "before");
    EXPECT_EQ(port, 7);
  }
}

TEST_F(ServerTableTest, RestoredServerIndex) {
  const ServerTable five = BuiltIn();
  EXPECT_EQ(RestoredServerIndex(9, five), 0);
  EXPECT_EQ(RestoredServerIndex(5, five), 0);
  EXPECT_EQ(RestoredServerIndex(4, five), 4);
  EXPECT_EQ(RestoredServerIndex(-1, five), 0);
  EXPECT_EQ(RestoredServerIndex(0, ServerTable{}), -1);
}

TEST_F(ServerTableTest, DeveloperEntriesNeedTheTriggerFile) {
  ServerTable table = BuiltIn();
  EXPECT_EQ(AddDeveloperTestEntries(settings_, home_.path(), table), 0);
  EXPECT_EQ(table.Lines(), kBuiltInLines);

  WriteFile(home_.path() / "drives" / "e" / "MarlStockSvr" / "MarlClientTest.exe", "");
  EXPECT_EQ(AddDeveloperTestEntries(settings_, home_.path(), table), 2);
  ASSERT_EQ(table.Count(), 7);
  EXPECT_EQ(table.Entry(5), (ServerEntry{5, kGbkTestInternal, 0x7F000006u, 3743, 1, 0}));
  EXPECT_EQ(table.Entry(6), (ServerEntry{6, kGbkTestLocal, 0x7F000001u, 3743, 1, 0}));
  EXPECT_THAT(std::vector<std::string>(table.Lines().begin() + 5, table.Lines().end()),
              ElementsAre("测试站(内部)", "测试站(本机)"));
}

TEST_F(ServerTableTest, DeveloperEntryTriggerAndAddressAreSettings) {
  settings_.WriteSettingString(settings::kTestServerTrigger, "D:\\dev\\go.flag");
  settings_.WriteSettingString(settings::kTestServerAddress, "127.0.0.9");
  WriteFile(home_.path() / "drives" / "d" / "dev" / "go.flag", "");
  ServerTable table;
  EXPECT_EQ(AddDeveloperTestEntries(settings_, home_.path(), table), 2);
  EXPECT_EQ(table.Entry(0).address, 0x7F000009u);

  settings_.WriteSettingString(settings::kTestServerTrigger, "D:\\..\\..\\escape");
  EXPECT_EQ(AddDeveloperTestEntries(settings_, home_.path(), table), 0);
}

TEST_F(ServerTableTest, DeveloperEntriesNeverGoPastTheTable) {
  WriteFile(home_.path() / "drives" / "e" / "MarlStockSvr" / "MarlClientTest.exe", "");
  for (const int in_file : {66, 65}) {
    SCOPED_TRACE(in_file);
    WriteFile(ServerFile(), Packed(Records(Numbered(in_file))));
    ServerTable table = BuiltIn();
    ASSERT_EQ(OpenSvrHostFile(ServerFile(), 0, table), ServerFileResult::kLoaded);
    EXPECT_EQ(AddDeveloperTestEntries(settings_, home_.path(), table), kMaxServers - in_file);
    EXPECT_EQ(table.Count(), kMaxServers);
    EXPECT_EQ(table.Lines().size(), static_cast<std::size_t>(kMaxServers));
  }
}

TEST_F(ServerTableTest, ReloadingReplacesTheDeveloperEntries) {
  WriteFile(home_.path() / "drives" / "e" / "MarlStockSvr" / "MarlClientTest.exe", "");
  WriteFile(ServerFile(), Packed(Records({R(1, 1), R(2, 2)})));
  ServerTable table = BuiltIn();
  ASSERT_EQ(OpenSvrHostFile(ServerFile(), 0, table), ServerFileResult::kLoaded);
  ASSERT_EQ(AddDeveloperTestEntries(settings_, home_.path(), table), 2);
  ASSERT_EQ(OpenSvrHostFile(ServerFile(), 2, table), ServerFileResult::kLoaded);
  ExpectEntries(table, {R(2, 2)});
}

}  // namespace
}  // namespace tovik::servers
