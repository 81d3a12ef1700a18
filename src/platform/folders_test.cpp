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
};

const EnvironmentCase kEnvironmentCases[] = {
    {"OwnVariablesWin",
     {{"TOVIK_HOME", "/srv/tovik/"},
      {"XDG_DATA_HOME", "/x"},
      {"HOME", "/home/u"},
      {"TOVIK_RUNTIME_DIR", "/run/tovik"},
      {"XDG_RUNTIME_DIR", "/run/user/7"}},
     "/srv/tovik",
     "/run/tovik"},
    {"XdgFolders",
     {{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}, {"XDG_RUNTIME_DIR", "/run/user/7"}},
     "/data/MarlStockclt",
     "/run/user/7/MarlStockclt"},
    {"HomeOnly", {{"HOME", "/home/u"}}, "/home/u/.local/share/MarlStockclt", ""},
    {"EmptyCountsAsUnset",
     {{"TOVIK_HOME", ""},
      {"XDG_DATA_HOME", ""},
      {"HOME", "/home/u"},
      {"TOVIK_RUNTIME_DIR", ""},
      {"XDG_RUNTIME_DIR", ""}},
     "/home/u/.local/share/MarlStockclt",
     ""},
    {"RelativeXdgIgnored",
     {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}, {"XDG_RUNTIME_DIR", "run"}},
     "/home/u/.local/share/MarlStockclt",
     ""},
    {"PathsTidied",
     {{"TOVIK_HOME", "/srv//a/./b/"}, {"TOVIK_RUNTIME_DIR", "/run/x/../y"}},
     "/srv/a/b",
     "/run/y"},
};

void PrintTo(const EnvironmentCase& c, std::ostream* os) {
  *os << c.name;
}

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
