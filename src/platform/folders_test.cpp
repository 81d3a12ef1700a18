#include "platform/folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace tovik::platform {
namespace {

Environment FakeEnvironment(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

struct EnvironmentCase {
  const char* name;
  std::map<std::string, std::string> variables;
  std::string home;
  std::string runtime;  // "" means /tmp/MarlStockclt-<uid>
  std::string state;
};

const EnvironmentCase kEnvironmentCases[] = {
    {"OwnVariablesWin",
     {{"TOVIK_HOME", "/srv/tovik/"},
      {"XDG_DATA_HOME", "/x"},
      {"HOME", "/home/u"},
      {"TOVIK_RUNTIME_DIR", "/run/tovik"},
      {"XDG_RUNTIME_DIR", "/run/user/7"}},
     "/srv/tovik",
     "/run/tovik",
     "/srv/tovik.state"},
    {"OwnStateFolderWins",
     {{"TOVIK_HOME", "/srv/tovik"}, {"TOVIK_STATE_DIR", "/var/tovik/"}, {"XDG_STATE_HOME", "/s"}},
     "/srv/tovik",
     "",
     "/var/tovik"},
    {"XdgFolders",
     {{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}, {"XDG_RUNTIME_DIR", "/run/user/7"}},
     "/data/MarlStockclt",
     "/run/user/7/MarlStockclt",
     "/home/u/.local/state/MarlStockclt"},
    {"XdgStateFolder",
     {{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/st"}},
     "/home/u/.local/share/MarlStockclt",
     "",
     "/st/MarlStockclt"},
    {"HomeOnly",
     {{"HOME", "/home/u"}},
     "/home/u/.local/share/MarlStockclt",
     "",
     "/home/u/.local/state/MarlStockclt"},
    {"EmptyCountsAsUnset",
     {{"TOVIK_HOME", ""},
      {"XDG_DATA_HOME", ""},
      {"HOME", "/home/u"},
      {"TOVIK_RUNTIME_DIR", ""},
      {"XDG_RUNTIME_DIR", ""},
      {"TOVIK_STATE_DIR", ""},
      {"XDG_STATE_HOME", ""}},
     "/home/u/.local/share/MarlStockclt",
     "",
     "/home/u/.local/state/MarlStockclt"},
    {"RelativeXdgIgnored",
     {{"XDG_DATA_HOME", "data"},
      {"HOME", "/home/u"},
      {"XDG_RUNTIME_DIR", "run"},
      {"XDG_STATE_HOME", "state"}},
     "/home/u/.local/share/MarlStockclt",
     "",
     "/home/u/.local/state/MarlStockclt"},
    {"PathsTidied",
     {{"TOVIK_HOME", "/srv//a/./b/"}, {"TOVIK_RUNTIME_DIR", "/run/x/../y"}},
     "/srv/a/b",
     "/run/y",
     "/srv/a/b.state"},
};

void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.name; }

class ResolveProgramFoldersTest : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(ResolveProgramFoldersTest, FoldersFollowTheEnvironment) {
  const EnvironmentCase& c = GetParam();
  const ProgramFolders folders = ResolveProgramFolders(FakeEnvironment(c.variables));

  const std::string runtime =
      c.runtime.empty() ? "/tmp/MarlStockclt-" + std::to_string(::getuid()) : c.runtime;
  EXPECT_EQ(folders.home, c.home);
  EXPECT_EQ(folders.windows, c.home + "/windows");
  EXPECT_EQ(folders.system, c.home + "/windows/system");
  EXPECT_EQ(folders.runtime, runtime);
  EXPECT_EQ(folders.state, c.state);
}

TEST(ResolveProgramFolders, RefusesAStateFolderInsideTheHome) {
  for (const char* state : {"/srv/tovik/state", "/srv/tovik", "/srv/tovik/./x/.."}) {
    EXPECT_THROW(ResolveProgramFolders(
                     FakeEnvironment({{"TOVIK_HOME", "/srv/tovik"}, {"TOVIK_STATE_DIR", state}})),
                 std::runtime_error)
        << state;
  }
  EXPECT_NO_THROW(ResolveProgramFolders(
      FakeEnvironment({{"TOVIK_HOME", "/srv/tovik"}, {"TOVIK_STATE_DIR", "/srv/tovik-state"}})));
}

TEST(StateFolder, MadePrivateAndTheOldStoreAndKeyMovedOnce) {
  testing::TempDir dir;
  ProgramFolders folders;
  folders.home = dir.path() / "home";
  folders.windows = folders.home / "windows";
  folders.system = folders.windows / "system";
  folders.state = dir.path() / "home.state";
  EnsureHomeFolder(folders);
  struct stat info {};
  ASSERT_EQ(::stat(folders.home.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::ofstream(folders.home / "registry.db") << "store";
  std::ofstream(folders.home / "protect.key") << "key";
  std::ofstream(folders.home / "notes.txt") << "the user's";

  EnsureStateFolder(folders);
  const std::vector<std::string> moved = MoveOldStateFromHome(folders);

  EXPECT_EQ(moved, (std::vector<std::string>{"registry.db", "protect.key"}));
  ASSERT_EQ(::stat(folders.state.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(folders.state / "registry.db"));
  EXPECT_TRUE(std::filesystem::exists(folders.state / "protect.key"));
  EXPECT_FALSE(std::filesystem::exists(folders.home / "registry.db"));
  EXPECT_TRUE(std::filesystem::exists(folders.home / "notes.txt"));

  // A store that turns up in the home later (a pushed one) never replaces it.
  std::ofstream(folders.home / "registry.db") << "pushed";
  EXPECT_TRUE(MoveOldStateFromHome(folders).empty());
  std::ifstream kept(folders.state / "registry.db");
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "store");
}

TEST(IsInsideFolder, FollowsLinksAsFarAsThePathExists) {
  testing::TempDir dir;
  const auto state = dir.path() / "state";
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(state);
  std::filesystem::create_directories(data);
  std::filesystem::create_directory_symlink(state, data / "link");
  EXPECT_TRUE(IsInsideFolder(state / "registry.db", state));
  EXPECT_TRUE(IsInsideFolder(data / "link" / "new" / "registry.db", state));
  EXPECT_TRUE(IsInsideFolder(data / ".." / "state", state));
  EXPECT_FALSE(IsInsideFolder(data / "registry.db", state));
  EXPECT_FALSE(IsInsideFolder(dir.path() / "state2" / "x", state));
}

std::string CaseName(const ::testing::TestParamInfo<EnvironmentCase>& param_info) {
  return param_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Environments, ResolveProgramFoldersTest,
                         ::testing::ValuesIn(kEnvironmentCases), CaseName);

TEST(ResolveProgramFoldersErrorTest, NoHomeAtAllRaises) {
  EXPECT_THROW(ResolveProgramFolders(FakeEnvironment({})), std::runtime_error);
}

TEST(DriveFolderTest, LettersMapToLowerCaseFoldersUnderHome) {
  EXPECT_EQ(DriveFolder("/h", 'C'), "/h/drives/c");
  EXPECT_EQ(DriveFolder("/h", 'z'), "/h/drives/z");
  for (char not_letter : {'1', ':', '\\', '\0', '['}) {
    EXPECT_THROW(DriveFolder("/h", not_letter), std::invalid_argument) << int{not_letter};
  }
}

class FolderCreationTest : public ::testing::Test {
 protected:
  // The message of EnsureRuntimeFolder's refusal ("" when it took the folder).
  static std::string RefusalOf(const ProgramFolders& folders) {
    try {
      EnsureRuntimeFolder(folders);
    } catch (const std::runtime_error& refusal) {
      return refusal.what();
    }
    return "";
  }

  static unsigned Mode(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
  }

  tovik::testing::TempDir temp_;
  ProgramFolders folders_ = ResolveProgramFolders(
      FakeEnvironment({{"TOVIK_HOME", (temp_ / "home").string()},
                       {"TOVIK_RUNTIME_DIR", (temp_ / "run" / "bus").string()}}));
};

TEST_F(FolderCreationTest, HomeFolderIsCreatedWithItsWindowsFolders) {
  EnsureHomeFolder(folders_);
  EnsureHomeFolder(folders_);  // again: nothing to do

  EXPECT_TRUE(std::filesystem::is_directory(folders_.system));
}

TEST_F(FolderCreationTest, RuntimeFolderIsCreatedPrivate) {
  EnsureRuntimeFolder(folders_);

  EXPECT_EQ(Mode(folders_.runtime), 0700u);
}

TEST_F(FolderCreationTest, OwnRuntimeFolderOpenToOthersIsNarrowed) {
  std::filesystem::create_directories(folders_.runtime);
  ASSERT_EQ(::chmod(folders_.runtime.c_str(), 0755), 0);

  EnsureRuntimeFolder(folders_);

  EXPECT_EQ(Mode(folders_.runtime), 0700u);
}

TEST_F(FolderCreationTest, RuntimeFolderThatIsALinkOrAFileIsRefused) {
  std::filesystem::create_directories(temp_ / "elsewhere");
  std::filesystem::create_directories(folders_.runtime.parent_path());
  std::filesystem::create_directory_symlink(temp_ / "elsewhere", folders_.runtime);
  EXPECT_THROW(EnsureRuntimeFolder(folders_), std::runtime_error);
  EXPECT_THAT(RefusalOf(folders_), ::testing::HasSubstr("set TOVIK_RUNTIME_DIR"));

  std::filesystem::remove(folders_.runtime);
  std::ofstream(folders_.runtime) << "not a folder";
  EXPECT_THROW(EnsureRuntimeFolder(folders_), std::runtime_error);
}

TEST_F(FolderCreationTest, RuntimeFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  constexpr uid_t kNobody = 65534;
  std::filesystem::create_directories(folders_.runtime);
  ASSERT_EQ(::chmod(folders_.runtime.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folders_.runtime.c_str(), kNobody, kNobody), 0);

  EXPECT_THROW(EnsureRuntimeFolder(folders_), std::runtime_error);
  // The refusal says how to start all the same.
  const std::string message = RefusalOf(folders_);
  EXPECT_THAT(message, ::testing::HasSubstr("owned by another user"));
  EXPECT_THAT(message, ::testing::HasSubstr("set TOVIK_RUNTIME_DIR"));
}

}  // namespace
}  // namespace tovik::platform
