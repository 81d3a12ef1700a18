#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace tovik::platform {
namespace {

// The lock is per open file, so a second process is the real test.
bool OtherProcessGetsLock(const std::filesystem::path& dir) {
  const pid_t child = fork();
  if (child == 0) _exit(InstanceLock::TryAcquire(dir) ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(InstanceLockTest, OneHolderAtATimeAndFreedOnRelease) {
  testing::TempDir dir;
  auto lock = InstanceLock::TryAcquire(dir.path());
  ASSERT_NE(lock, nullptr);
  EXPECT_FALSE(OtherProcessGetsLock(dir.path()));
  lock.reset();
  EXPECT_TRUE(OtherProcessGetsLock(dir.path()));
}

TEST(InstanceLockTest, SeparateRuntimeFoldersDoNotMeet) {
  testing::TempDir a;
  testing::TempDir b;
  auto lock = InstanceLock::TryAcquire(a.path());
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(OtherProcessGetsLock(b.path()));
}

}  // namespace
}  // namespace tovik::platform
