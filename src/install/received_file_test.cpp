#include "install/received_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.h"

namespace tovik::install {
namespace {

const ReceivedFileLayout kLayout{7919, 3, 0x1A2B3C4D};

std::vector<std::uint8_t> Content(std::size_t size) {
  std::vector<std::uint8_t> content(size);
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 7 % 251);
  return content;
}

void PutLe32(std::vector<std::uint8_t>& file, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    file[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(ReceivedFile, UnpacksWhatTheServerPacked) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{300'000}}) {
    const auto content = Content(size);
    const auto file = PackReceived(content, kLayout);
    EXPECT_EQ(UnpackReceived(file, kLayout), content) << size;
  }
  EXPECT_EQ(UnpackReceived({}, kLayout), std::vector<std::uint8_t>());  // empty is empty
}

// Damage of every kind gives nothing, and no buffer of a bogus length is made.
TEST(ReceivedFile, DamagedFilesGiveNothing) {
  const auto good = PackReceived(Content(1000), kLayout);
  const std::size_t w1_at = good.size() - kTrailingBytes - 4;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> file;
  };
  std::vector<Case> cases;
  cases.push_back({"shorter than the fixed bytes", std::vector<std::uint8_t>(kFixedBytes - 1, 1)});
  auto negative = good;
  PutLe32(negative, w1_at, static_cast<std::uint32_t>(-5));
  cases.push_back({"negative length", negative});
  auto huge = good;
  PutLe32(huge, w1_at, 0x7FFFFFFF);
  cases.push_back({"length above the cap", huge});
  auto beyond_the_stream = good;
  PutLe32(beyond_the_stream, w1_at, 7919 + 3 * 100'000'000);
  cases.push_back({"a length the stream cannot hold (100 MB from a 1 KB file)", beyond_the_stream});
  auto longer = good;
  PutLe32(longer, w1_at, 7919 + 3 * 1001);
  cases.push_back({"stream shorter than the length", longer});
  auto shorter = good;
  PutLe32(shorter, w1_at, 7919 + 3 * 999);
  cases.push_back({"stream longer than the length", shorter});
  auto corrupt = good;
  corrupt[kLeadingBytes + 10] ^= 0xFF;
  cases.push_back({"corrupt zlib data", corrupt});
  for (const Case& c : cases) EXPECT_FALSE(UnpackReceived(c.file, kLayout)) << c.what;
  ReceivedFileLayout other = kLayout;
  other.stream_addend += 1;
  EXPECT_FALSE(UnpackReceived(good, other)) << "another server's addend";
}

// The refusal comes before the buffer is made: under a memory limit far
// below the announced 100 MB the call returns instead of failing to
// allocate. (Sanitizers reserve address space beyond any such limit.)
TEST(ReceivedFile, ALengthTheStreamCannotHoldIsRefusedBeforeAnyBuffer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "address-space limits do not apply under a sanitizer";
#else
  auto file = PackReceived(Content(1000), kLayout);
  PutLe32(file, file.size() - kTrailingBytes - 4, 7919 + 3 * 100'000'000);
  const pid_t child = fork();
  if (child == 0) {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    // What the child uses now, and 48 MB more.
    std::ifstream status("/proc/self/statm");
    std::uint64_t pages = 0;
    status >> pages;
    limit.rlim_cur = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) + (48u << 20);
    setrlimit(RLIMIT_AS, &limit);
    try {
      _exit(UnpackReceived(file, kLayout) ? 1 : 0);
    } catch (...) {
      _exit(2);  // the allocation failed: the buffer was made first
    }
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
}

TEST(ReceivedFile, InstallWritesOnlyAWholeFile) {
  testing::TempDir data;
  testing::TempDir package;
  testing::TempDir state;
  const platform::PeerFileArea area{package.path(), state.path()};
  const auto source = data / "YFP.dat";
  const auto target = package / "Data" / "FHSP.dat";
  EXPECT_FALSE(InstallReceivedFile(source, area, target, kLayout));  // missing source
  auto file = PackReceived(Content(5000), kLayout);
  std::ofstream(source, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  ASSERT_TRUE(InstallReceivedFile(source, area, target, kLayout));
  EXPECT_EQ(std::filesystem::file_size(target), 5000u);
  file[kLeadingBytes + 3] ^= 0xFF;
  std::ofstream(source, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  EXPECT_FALSE(InstallReceivedFile(source, area, target, kLayout));
  EXPECT_EQ(std::filesystem::file_size(target), 5000u);  // the old one stays
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(package / "Data"),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace tovik::install
