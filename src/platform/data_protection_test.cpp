#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/child_processes.h"
#include "support/temp_dir.h"

namespace tovik::platform {
namespace {

class DataProtectionTest : public ::testing::Test {
 protected:
  tovik::testing::TempDir home_;
  std::filesystem::path key_file_ = DataProtection::KeyFileIn(home_.path());
};

void WriteFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

TEST_F(DataProtectionTest, ProtectedTextRoundTrips) {
  DataProtection protection(key_file_);
  const std::vector<std::string> texts = {"a", "guest123", "密码 with spaces",
                                          std::string(1000, 'x'), std::string("nul\0inside", 10)};
  for (const std::string& clear : texts) {
    const std::string stored = protection.Protect(clear);
    EXPECT_TRUE(DataProtection::IsProtected(stored));
    if (clear.size() >= 8) {
      EXPECT_EQ(stored.find(clear), std::string::npos) << clear << " in " << stored;
    }
    EXPECT_EQ(protection.Unprotect(stored), clear);
  }
}

TEST_F(DataProtectionTest, EveryProtectionUsesAFreshNonce) {
  DataProtection protection(key_file_);
  EXPECT_NE(protection.Protect("same"), protection.Protect("same"));
}

TEST_F(DataProtectionTest, EmptyTextStaysEmpty) {
  DataProtection protection(key_file_);
  EXPECT_EQ(protection.Protect(""), "");
  EXPECT_EQ(protection.Unprotect(""), "");
}

TEST_F(DataProtectionTest, TextNotProtectedHereComesBackAsGiven) {
  DataProtection protection(key_file_);
  const std::string good = protection.Protect("secret");
  std::string flipped = good;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';

  const std::vector<std::string> as_given = {
      "plain password",
      "DP1:uppercase prefix is not ours",
      "dp1:",
      "dp1:not base64 at all!",
      "dp1:AAAA",                       // decodes, too short for a box
      good.substr(0, good.size() - 4),  // cut short
      flipped,                          // fails authentication
      good + "AAAA",                    // trailing bytes
  };
  for (const std::string& stored : as_given) {
    EXPECT_EQ(protection.Unprotect(stored), stored) << stored;
  }
}

TEST_F(DataProtectionTest, TextProtectedUnderAnotherKeyComesBackAsGiven) {
  tovik::testing::TempDir other_home;
  DataProtection other(DataProtection::KeyFileIn(other_home.path()));
  const std::string foreign = other.Protect("secret");

  EXPECT_EQ(DataProtection(key_file_).Unprotect(foreign), foreign);
}

TEST_F(DataProtectionTest, KeyFileIsPrivateAndSharedByLaterObjects) {
  const std::string stored = DataProtection(key_file_).Protect("secret");

  struct stat info {};
  ASSERT_EQ(::stat(key_file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, static_cast<off_t>(DataProtection::kKeySize));
  EXPECT_EQ(DataProtection(key_file_).Unprotect(stored), "secret");
  // Nothing left behind from the making of the key.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.path()), {}), 1);
}

// Processes starting together on a fresh home all end up with one key: what
// each protected, the others can read.
TEST_F(DataProtectionTest, ProcessesMakingTheKeyAtOnceShareOne) {
  constexpr int kChildren = 4;
  const auto statuses = testing::RunInChildren(kChildren, [&](int child) {
    DataProtection protection(key_file_);
    WriteFile(home_ / ("stored-" + std::to_string(child)),
              protection.Protect("secret " + std::to_string(child)));
    return 0;
  });
  EXPECT_EQ(statuses, std::vector<int>(kChildren, 0));

  DataProtection protection(key_file_);
  for (int child = 0; child < kChildren; ++child) {
    std::ifstream in(home_ / ("stored-" + std::to_string(child)));
    std::string stored;
    std::getline(in, stored);
    EXPECT_EQ(protection.Unprotect(stored), "secret " + std::to_string(child));
  }
}

TEST_F(DataProtectionTest, KeyFileOfTheWrongSizeRaises) {
  for (const std::string& bytes : {std::string(), std::string(31, 'k'), std::string(33, 'k')}) {
    WriteFile(key_file_, bytes);
    EXPECT_THROW(DataProtection protection(key_file_), DataProtectionError) << bytes.size();
  }
}

TEST_F(DataProtectionTest, MissingHomeFolderRaises) {
  EXPECT_THROW(DataProtection protection(home_ / "missing" / "protect.key"), DataProtectionError);
}

}  // namespace
}  // namespace tovik::platform
