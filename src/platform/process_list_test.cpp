#include "platform/process_list.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

extern char** environ;

namespace tovik::platform {
namespace {

// A copy of sleep under a name of this test's own, so that nothing else on
// the machine matches.
class ProcessListTest : public ::testing::Test {
 protected:
  // posix_spawn returns once the child runs the new image.
  pid_t Start(const std::string& name) {
    const auto exe = dir_ / name;
    std::filesystem::copy_file("/bin/sleep", exe);
    std::string path = exe.string();
    std::string seconds = "30";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
  }
  // The child's end, reaped; whether a signal ended it.
  static bool EndedBySignal(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status);
  }
  testing::TempDir dir_;
  const std::string tag_ = "tvkproc" + std::to_string(getpid());
};

// A hung shutdown ends its own process only: another process of the same
// executable name (another instance, on another state folder) lives on.
TEST_F(ProcessListTest, HaltEndsThisProcessAndNoOtherOfItsName) {
  const std::string own_name = std::filesystem::read_symlink("/proc/self/exe").filename();
  const pid_t other = Start(own_name);
  const pid_t halting = fork();
  if (halting == 0) HaltThisProcess();
  int status = -1;
  ASSERT_EQ(waitpid(halting, &status, 0), halting);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "the other process was ended";
  kill(other, SIGKILL);
  EXPECT_TRUE(EndedBySignal(other));
}

TEST_F(ProcessListTest, ExactNameMatchesOnlyThatExecutable) {
  const pid_t own = Start(tag_);
  const pid_t helper = Start(tag_ + "-tap");
  EXPECT_EQ(ProcessesNamed(tag_, NameMatch::kExact), std::vector<pid_t>{own});
  EXPECT_EQ(KillProcessesNamed(tag_, NameMatch::kExact), 1);
  EXPECT_TRUE(EndedBySignal(own));
  EXPECT_EQ(ProcessesNamed(tag_ + "-tap", NameMatch::kExact), std::vector<pid_t>{helper});
  kill(helper, SIGKILL);
  EndedBySignal(helper);
}

// Under Wine the executable is the loader; the package's program is the
// command line's first argument, a Windows path.
TEST_F(ProcessListTest, AProgramUnderWineIsFoundByItsCommandName) {
  const auto loader = dir_ / (tag_ + "-loader");
  std::filesystem::copy_file("/bin/sleep", loader);
  std::string path = loader.string();
  std::string shown = "C:\\Zentaq\\" + tag_ + "Zentaq.exe";
  std::string seconds = "30";
  char* argv[] = {shown.data(), seconds.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  // The new image's command line shows a moment after the exec.
  const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
  for (int i = 0; i < 10'000 && std::ifstream(cmdline).peek() == EOF; ++i) usleep(1000);
  EXPECT_EQ(ProcessesNamed(tag_ + "zentaq.exe", NameMatch::kPrefixIgnoringCase),
            std::vector<pid_t>{pid});
  EXPECT_EQ(KillProcessesNamed(tag_ + "Zentaq.exe", NameMatch::kPrefixIgnoringCase), 1);
  EXPECT_TRUE(EndedBySignal(pid));
}

TEST_F(ProcessListTest, PrefixMatchIgnoresCase) {
  const pid_t child = Start(tag_ + "Helper.exe");
  std::string upper = tag_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(KillProcessesNamed(upper, NameMatch::kPrefixIgnoringCase), 1);
  EXPECT_TRUE(EndedBySignal(child));
  // Nothing is taken for an empty name, whatever the match.
  EXPECT_TRUE(ProcessesNamed("", NameMatch::kExact).empty());
  EXPECT_TRUE(ProcessesNamed("", NameMatch::kPrefixIgnoringCase).empty());
}

// Windows names in the kill steps ("hypzentaq.exe") take the executable
// named without ".exe" here, and only that one.
TEST_F(ProcessListTest, WindowsExeNameMatchesTheExecutableWithoutIt) {
  const pid_t plain = Start(tag_ + "zentaq");
  const pid_t longer = Start(tag_ + "zentaqd");
  EXPECT_EQ(KillProcessesNamed(tag_ + "ZENTAQ.exe", NameMatch::kPrefixIgnoringCase), 1);
  EXPECT_TRUE(EndedBySignal(plain));
  EXPECT_EQ(ProcessesNamed(tag_ + "zentaqd", NameMatch::kExact), std::vector<pid_t>{longer});
  kill(longer, SIGKILL);
  EndedBySignal(longer);
}

}  // namespace
}  // namespace tovik::platform
