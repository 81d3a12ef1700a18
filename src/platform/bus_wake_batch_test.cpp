#include "platform/bus_wake_batch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/bus_sender.h"

namespace tovik::platform::bus {
namespace {

using namespace std::chrono_literals;

// Both ends of a Unix stream socket pair, closed at the end.
struct SocketPair {
  SocketPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) ends = {-1, -1};
  }
  ~SocketPair() {
    for (const int fd : ends) {
      if (fd >= 0) ::close(fd);
    }
  }
  void CloseReader() {
    ::close(ends[1]);
    ends[1] = -1;
  }
  // Writes until the socket has no room left.
  void Fill() const {
    const std::vector<std::uint8_t> chunk(4096, 0xAA);
    while (::send(ends[0], chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
  }
  std::vector<std::uint8_t> ReadWaiting() const {
    std::vector<std::uint8_t> got(256);
    const ssize_t n = ::recv(ends[1], got.data(), got.size(), MSG_DONTWAIT);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return got;
  }
  std::array<int, 2> ends{-1, -1};
};

const std::vector<std::uint8_t> kFrame = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// No write waits, in either way: a full socket and a closed peer say so at
// once, and each of the others gets its bytes whole.
TEST(WakeBatchTest, EachWriteIsTriedOnceWithoutWaiting) {
  for (const bool ring : {true, false}) {
    SCOPED_TRACE(ring ? "io_uring (where the system has it)" : "one by one");
    WakeBatch batch(ring);
    std::array<SocketPair, 4> pairs;
    pairs[1].Fill();
    pairs[2].CloseReader();
    std::array<ShortWrite, 4> writes;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      ASSERT_GE(pairs[i].ends[0], 0);
      writes[i] = {pairs[i].ends[0], kFrame};
    }
    batch.WriteAll(writes);
    EXPECT_EQ(writes[0].result, static_cast<ssize_t>(kFrame.size()));
    EXPECT_EQ(writes[1].result, -EAGAIN);
    EXPECT_EQ(writes[2].result, -EPIPE);
    EXPECT_EQ(writes[3].result, static_cast<ssize_t>(kFrame.size()));
    EXPECT_EQ(pairs[0].ReadWaiting(), kFrame);
    EXPECT_EQ(pairs[3].ReadWaiting(), kFrame);
    if (!ring) {
      EXPECT_FALSE(batch.UsesIoUring());
    }
  }
}

// A batch longer than the ring goes in rounds, every frame once.
TEST(WakeBatchTest, ABatchLongerThanTheRingReachesEveryConnection) {
  WakeBatch batch(true);
  std::vector<SocketPair> pairs(40);
  std::vector<ShortWrite> writes;
  for (const SocketPair& pair : pairs) writes.push_back({pair.ends[0], kFrame});
  batch.WriteAll(writes);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(writes[i].result, static_cast<ssize_t>(kFrame.size()));
    EXPECT_EQ(pairs[i].ReadWaiting(), kFrame);
  }
}

// What a frame that the batch began comes to, and what the receiver reads.
TEST(WakeBatchTest, AFrameTheBatchBeganIsCompletedOrReportedAsWriteFrameWould) {
  struct Case {
    const char* what;
    ssize_t result;
    bool reader_closed;
    WriteOutcome outcome;
    std::size_t bytes_read_from;  // where the bytes the receiver reads begin
  };
  const Case kCases[] = {
      {"went out whole", 12, false, WriteOutcome::kWritten, 12},
      {"no room then: written now", -EAGAIN, false, WriteOutcome::kWritten, 0},
      {"part went out: the rest follows", 5, false, WriteOutcome::kWritten, 5},
      {"peer gone before any byte", -EPIPE, true, WriteOutcome::kPeerGone, 12},
      {"connection reset before any byte", -ECONNRESET, true, WriteOutcome::kPeerGone, 12},
      {"part went out, then the peer went", 5, true, WriteOutcome::kFailed, 12},
      {"any other error", -EIO, false, WriteOutcome::kFailed, 12},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SocketPair pair;
    if (c.reader_closed) pair.CloseReader();
    ShortWrite write{pair.ends[0], kFrame};
    write.result = c.result;
    EXPECT_EQ(CompleteShortWrite(write, Clock::now() + 2s), c.outcome);
    if (!c.reader_closed) {
      const std::vector<std::uint8_t> rest(
          kFrame.begin() + static_cast<std::ptrdiff_t>(c.bytes_read_from), kFrame.end());
      EXPECT_EQ(pair.ReadWaiting(), rest);
    }
  }
}

}  // namespace
}  // namespace tovik::platform::bus
