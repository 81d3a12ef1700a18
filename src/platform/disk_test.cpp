#include "platform/disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/failing_disk.h"
#include "support/temp_dir.h"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;
using Fault = FailingDisk::Fault;

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> NamesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

class ReplacementFileTest : public ::testing::Test {
 protected:
  ReplacementFileTest() { std::ofstream(target_) << "old"; }

  // Replaces the target with "new content" in two writes.
  void Replace(Disk& disk) {
    ReplacementFile file(disk, ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                         target_.filename(), target_);
    file.Write(std::span(reinterpret_cast<const std::uint8_t*>("new "), 4));
    file.Write(std::span(reinterpret_cast<const std::uint8_t*>("content"), 7));
    file.Commit();
  }

  testing::TempDir dir_;
  fs::path target_ = dir_ / "file.dat";
};

TEST_F(ReplacementFileTest, WritesSyncsThenRenamesOverTheTarget) {
  FailingDisk disk;
  Replace(disk);
  EXPECT_EQ(ReadText(target_), "new content");
  EXPECT_EQ(NamesIn(dir_.path()), std::vector<std::string>{"file.dat"});
  EXPECT_EQ(disk.Reached().writes, 2);
  EXPECT_EQ(disk.Reached().syncs, 1);
  EXPECT_EQ(disk.Reached().renames, 1);
}

struct FaultCase {
  const char* name;
  Fault fault;
  int n;
  int error;
  int renames_reached;  // a failed sync never reaches the rename
};

class ReplacementFileFaultTest : public ReplacementFileTest,
                                 public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ReplacementFileFaultTest, LeavesTheOldFileAndNoTemporaryFile) {
  FailingDisk disk(GetParam().fault, GetParam().n);
  try {
    Replace(disk);
    ADD_FAILURE() << "no failure raised";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code().value(), GetParam().error);
    EXPECT_EQ(error.path1(), target_);
  }
  EXPECT_EQ(ReadText(target_), "old");
  EXPECT_EQ(NamesIn(dir_.path()), std::vector<std::string>{"file.dat"});
  EXPECT_EQ(disk.Reached().renames, GetParam().renames_reached);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReplacementFileFaultTest,
    ::testing::Values(FaultCase{"FirstWrite", Fault::kWrite, 1, EIO, 0},
                      FaultCase{"SecondWrite", Fault::kWrite, 2, EIO, 0},
                      FaultCase{"Sync", Fault::kSync, 1, EIO, 0},
                      FaultCase{"Rename", Fault::kRename, 1, EIO, 1},
                      // Half of "new " is written, then the disk is full.
                      FaultCase{"FullAtTheFirstWrite", Fault::kFull, 1, ENOSPC, 0},
                      FaultCase{"FullAtTheSecondWrite", Fault::kFull, 2, ENOSPC, 0}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(ReplacementFileTest, AHealedDiskServesEveryCallAndCountsAgain) {
  FailingDisk disk(Fault::kFull, 1);
  EXPECT_THROW(Replace(disk), fs::filesystem_error);
  disk.Heal();
  Replace(disk);
  EXPECT_EQ(ReadText(target_), "new content");
  EXPECT_EQ(disk.Reached().writes, 2);
}

}  // namespace
}  // namespace tovik::platform
