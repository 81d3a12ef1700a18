#include "platform/shell_action.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tovik::platform {
namespace {

using namespace std::chrono_literals;

void WriteFile(const std::filesystem::path& file, const std::string& text, mode_t mode) {
  std::ofstream(file, std::ios::binary) << text;
  ::chmod(file.c_str(), mode);
}

// A program that writes its arguments after the first, one a line, to the
// file named by the first, and "leaked" when the descriptor numbered by its
// third argument is open in it; written whole, then renamed into place, so
// that a reader never sees half of it.
const char* const kRecordArgsScript =
    "#!/bin/sh\n"
    "out=\"$1\"; shift\n"
    "{ printf '%s\\n' \"$@\"; if [ -e /proc/$$/fd/\"$2\" ]; then echo leaked; fi; } > "
    "\"$out.part\"\n"
    "mv \"$out.part\" \"$out\"\n";

// A stand-in for xdg-open that records the one argument it is given.
std::string FakeOpenerScript(const std::filesystem::path& marker) {
  return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker.string() + ".part' && mv '" +
         marker.string() + ".part' '" + marker.string() + "'\n";
}

// Waits (bounded) for a started process to write its marker file.
std::vector<std::string> WaitForLines(const std::filesystem::path& marker) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::vector<std::string> lines;
  std::ifstream in(marker);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class SpawnShellActionTest : public ::testing::Test {
 protected:
  tovik::testing::TempDir dir_;
  std::filesystem::path marker_ = dir_ / "marker";
  std::filesystem::path opener_ = dir_ / "opener";

  void SetUp() override { WriteFile(opener_, FakeOpenerScript(marker_), 0755); }
};

TEST_F(SpawnShellActionTest, ProgramRunsWithItsArgumentsAsGivenAndNoInheritedDescriptors) {
  const std::filesystem::path program = dir_ / "update";
  WriteFile(program, kRecordArgsScript, 0755);
  // A descriptor without close-on-exec, like a socket made by a library.
  const int stray = ::fcntl(STDERR_FILENO, F_DUPFD, 47);
  ASSERT_GE(stray, 47);
  const std::vector<std::string> args = {"AUTO", std::to_string(stray), "two words",
                                         "$(touch pwned)", "; touch pwned"};
  std::vector<std::string> all_args = {marker_.string()};
  all_args.insert(all_args.end(), args.begin(), args.end());

  const bool started = SpawnShellAction(opener_).Open(program, all_args);
  ::close(stray);

  ASSERT_TRUE(started);
  EXPECT_EQ(WaitForLines(marker_), args);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));
}

TEST_F(SpawnShellActionTest, DocumentGoesToTheOpenerByItsFullPath) {
  const std::filesystem::path document = dir_ / "-notice.txt";
  WriteFile(document, "text", 0644);

  ASSERT_TRUE(SpawnShellAction(opener_).Open(document, {"ignored"}));
  EXPECT_EQ(WaitForLines(marker_), std::vector<std::string>{document.string()});
}

TEST_F(SpawnShellActionTest, WebAddressGoesToTheOpener) {
  const std::string url = "HTTPS://127.0.0.1:9/notice?id=7&x=y";
  ASSERT_TRUE(SpawnShellAction(opener_).OpenUrl(url));
  EXPECT_EQ(WaitForLines(marker_), std::vector<std::string>{url});
}

TEST_F(SpawnShellActionTest, NothingStartsWhenTargetOrOpenerIsMissingOrUnfit) {
  const std::filesystem::path document = dir_ / "doc.txt";
  WriteFile(document, "text", 0644);
  const std::filesystem::path not_a_program = dir_ / "not-a-program";
  WriteFile(not_a_program, "no interpreter line", 0755);

  EXPECT_FALSE(SpawnShellAction(opener_).Open(dir_ / "missing", {}));
  EXPECT_FALSE(SpawnShellAction(opener_).Open("", {}));
  EXPECT_FALSE(SpawnShellAction(opener_).Open(not_a_program, {}));
  EXPECT_FALSE(SpawnShellAction(dir_ / "no-opener").Open(document, {}));
  EXPECT_FALSE(SpawnShellAction("tovik-no-such-opener").Open(document, {}));
  EXPECT_FALSE(SpawnShellAction("tovik-no-such-opener").OpenUrl("http://127.0.0.1/"));
}

TEST(WebAddress, OnlyWebAndMailAddressesAreOpened) {
  struct Case {
    std::string url;
    bool opened;
  };
  const Case cases[] = {
      {"http://127.0.0.1/a", true},
      {"https://127.0.0.1/a", true},
      {"Http://127.0.0.1", true},
      {"http://", false},
      {"https://", false},
      {"", false},
      {"file:///etc/passwd", false},
      {"ftp://127.0.0.1/f", false},
      {"javascript:alert(1)", false},
      {"mailto:a@b.c", true},
      {"MAILTO:a@b.c", true},
      {"mailto:", false},
      {"mailto:a@b.c --help", false},
      {"httpx://127.0.0.1", false},
      {" http://127.0.0.1", false},
      {"http://127.0.0.1/a b", false},
      {"http://127.0.0.1/\n--help", false},
      {std::string("http://127.0.0.1/\0", 18), false},
      {"/home/u/page.html", false},
  };
  // An opener that starts and does nothing, so that false means refused.
  SpawnShellAction action("true");
  for (const Case& c : cases) {
    EXPECT_EQ(action.OpenUrl(c.url), c.opened) << c.url;
  }
}

TEST(RecordingShellAction, RecordsEveryCallAndAnswersAsTold) {
  RecordingShellAction action;
  EXPECT_TRUE(action.Open("/a/update", {"AUTO"}));
  action.SetResult(false);
  EXPECT_FALSE(action.OpenUrl("http://127.0.0.1/n"));
  EXPECT_FALSE(action.Open("/a/doc.txt", {}));

  const std::vector<RecordingShellAction::OpenCall> opened = action.Opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].target, "/a/update");
  EXPECT_EQ(opened[0].args, std::vector<std::string>{"AUTO"});
  EXPECT_EQ(opened[1].target, "/a/doc.txt");
  EXPECT_TRUE(opened[1].args.empty());
  EXPECT_EQ(action.OpenedUrls(), std::vector<std::string>{"http://127.0.0.1/n"});
}

}  // namespace
}  // namespace tovik::platform
