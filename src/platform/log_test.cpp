#include "platform/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/registry_store.h"
#include "support/temp_dir.h"

namespace tovik::platform {
namespace {

std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FileLogTest, PrivateOneLineAnEntryAndBegunAgainPastItsSize) {
  testing::TempDir state;
  {
    FileLog log(state.path(), false, 200);
    log.Write(LogKind::kFault, "first entry");
    struct stat info {};
    ASSERT_EQ(::stat(FileLog::FileIn(state.path()).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    for (int i = 0; i < 20; ++i)
      log.Write(LogKind::kFault, "entry number " + std::to_string(i) + " of the run");
  }
  const std::string current = ReadText(FileLog::FileIn(state.path()));
  const std::string older = ReadText(state / "tovik.log.1");
  EXPECT_LE(current.size(), 200u);
  EXPECT_LE(older.size(), 200u);
  EXPECT_NE(current.find("entry number 19 of the run\n"), std::string::npos);
  EXPECT_EQ(older.find("first entry"), std::string::npos);  // rotated out twice over
}

class CapturingSink final : public LogSink {
 public:
  void Write(LogKind kind, std::string_view line) override {
    kinds += kind == LogKind::kUnexpected ? 'U' : kind == LogKind::kFault ? 'F' : 'N';
    lines += std::string(line) + "\n";
  }
  std::string kinds;
  std::string lines;
};

// Caught errors are sorted by their type: what the program expects is a
// fault, anything else a defect. A peer's text cannot forge a second line.
TEST(LogTest, CaughtErrorsAreSortedByTypeAndKeptToOneLine) {
  auto sink = std::make_shared<CapturingSink>();
  auto before = SetLogSink(sink);
  RunAbsorbing("test", "file", [] {
    throw std::filesystem::filesystem_error("cannot write", "/x",
                                            std::make_error_code(std::errc::read_only_file_system));
  });
  RunAbsorbing("test", "store", [] { throw RegistryError("busy"); });
  RunAbsorbing("test", "logic", [] { throw std::logic_error("a defect"); });
  RunAbsorbing("test", "other", [] { throw 7; });
  LogFault("peer", "name\nfake 00:00:00 fault line");
  SetLogSink(before);
  EXPECT_EQ(sink->kinds, "FFUUF");
  EXPECT_NE(sink->lines.find("test: logic: a defect"), std::string::npos);
  EXPECT_NE(sink->lines.find("name?fake"), std::string::npos);
}

}  // namespace
}  // namespace tovik::platform
