#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <vector>

#include "gtest/gtest.h"
#include "quote-sim/replay_feed.h"
#include "quote-sim/replay_server.h"
#include "recorder/recording_files.h"
#include "support/temp_dir.h"
#include "support/test_log.h"
#include "wire/session_header.h"

namespace tovik::quotesim {
namespace {

using namespace std::chrono_literals;
using recorder::Record;
using recorder::RecordKind;

std::vector<std::uint8_t> Header(std::uint32_t sequence, std::uint32_t req_type,
                                 std::uint32_t data_len = 0) {
  wire::SessionHeader h;
  h.sequence = sequence;
  h.req_type = req_type;
  h.data_len = data_len;
  const auto bytes = wire::WriteSessionHeader(h);
  return {bytes.begin(), bytes.end()};
}

Record Request(std::uint32_t sequence, std::uint64_t stamp_ns) {
  return {RecordKind::kRequest, stamp_ns,
          Header(sequence, sequence == 1 ? wire::RT_LOGIN : wire::RT_QUOTES)};
}

// A reply with `payload` bytes after its header, told apart by its sequence.
Record Reply(std::uint32_t sequence, std::uint64_t stamp_ns, std::size_t payload = 0) {
  Record reply{RecordKind::kReply, stamp_ns,
               Header(sequence, sequence == 1 ? wire::RT_LOGIN : wire::RT_QUOTES,
                      static_cast<std::uint32_t>(payload))};
  reply.body.resize(reply.body.size() + payload, static_cast<std::uint8_t>(sequence));
  return reply;
}

// A reply header whose payload the session never read: it ended there.
Record CutReply(std::uint32_t sequence, std::uint64_t stamp_ns) {
  return {RecordKind::kReply, stamp_ns, Header(sequence, wire::RT_QUOTES, 100)};
}

// Two sessions, with what a recording may hold around them: the end of an
// older session (its files removed), a drop marker, a request the session
// ended before it was answered, a reply it ended inside of.
std::vector<Record> TwoSessions() {
  return {Reply(7, 100),
          Request(8, 200),
          Request(1, 1'000),
          Reply(1, 1'500),
          Request(2, 2'000),
          Reply(2, 2'600, 40),
          Record{RecordKind::kDropped, 2'700, recorder::DropMarkerBody(1)},
          Request(3, 3'000),
          Reply(3, 3'000),
          Request(4, 4'000),
          Request(1, 10'000),
          Reply(1, 10'100),
          Request(2, 11'000),
          Reply(2, 11'250, 5000),
          Request(3, 12'000),
          CutReply(3, 12'100)};
}

class ReplayTest : public ::testing::Test {
 protected:
  void Record(const std::vector<recorder::Record>& records) {
    recorder::RecordingFiles files(recorder::RecordingFilesOptions{dir_.path()});
    for (const auto& record : records) ASSERT_TRUE(files.Write(record));
  }
  testing::TempDir dir_;
};

TEST_F(ReplayTest, TheFeedSplitsSessionsAtLoginsAndGivesEachReplyItsRecordedDelay) {
  Record(TwoSessions());
  ReplayFeed feed(dir_.path());
  struct Expected {
    std::vector<std::uint8_t> bytes;
    std::chrono::nanoseconds delay;
    bool whole = true;
  };
  const std::vector<std::vector<Expected>> sessions = {
      {{Reply(1, 0).body, 500ns}, {Reply(2, 0, 40).body, 600ns}, {Reply(3, 0).body, 0ns}},
      {{Reply(1, 0).body, 100ns},
       {Reply(2, 0, 5000).body, 250ns},
       {CutReply(3, 0).body, 100ns, false}}};
  for (const auto& session : sessions) {
    ASSERT_TRUE(feed.NextSession());
    for (const Expected& expected : session) {
      const auto reply = feed.NextReply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->bytes, expected.bytes);
      EXPECT_EQ(reply->delay, expected.delay);
      EXPECT_EQ(reply->whole, expected.whole);
    }
    EXPECT_FALSE(feed.NextReply());
  }
  EXPECT_FALSE(feed.NextSession());
  EXPECT_TRUE(tovik::test::LogHas("2 recorded messages outside a session skipped"));
  EXPECT_TRUE(tovik::test::LogHas("the recording lost 1 messages here"));
}

// A blocking client that asks as the program does: a header out, the reply back.
class Client {
 public:
  explicit Client(const ReplayServer& server) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port());
    inet_pton(AF_INET, server.address().c_str(), &to.sin_addr);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      throw std::system_error(errno, std::generic_category(), "connect");
    }
    const timeval limit{5, 0};  // a broken server fails the test, never hangs it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Client() { close(fd_); }
  // The reply's bytes (header and DataLen payload) as far as they came
  // before the server closed the connection.
  std::vector<std::uint8_t> Ask(std::uint32_t sequence) {
    const auto request = Header(sequence, sequence == 1 ? wire::RT_LOGIN : wire::RT_QUOTES);
    send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    std::vector<std::uint8_t> reply(wire::kSessionHeaderSize);
    if (!Read(reply.data(), reply.size())) return {};
    const std::size_t payload = wire::ReadSessionHeader(reply)->data_len;
    reply.resize(reply.size() + payload);
    if (!Read(reply.data() + wire::kSessionHeaderSize, payload)) {
      reply.resize(wire::kSessionHeaderSize);
    }
    return reply;
  }

 private:
  bool Read(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
      const ssize_t got = recv(fd_, out, size, 0);
      if (got <= 0) return false;
      out += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
};

TEST_F(ReplayTest, EachConnectionGetsTheNextSessionsRepliesExactlyAsRecorded) {
  Record(TwoSessions());
  ReplayServer server(ReplayOptions{"127.0.0.1", 0, dir_.path(), ReplayPace::kFast});
  ASSERT_TRUE(server.HasSession());
  server.Start();
  {
    Client client(server);
    EXPECT_EQ(client.Ask(1), Reply(1, 0).body);
    EXPECT_EQ(client.Ask(2), Reply(2, 0, 40).body);
    EXPECT_EQ(client.Ask(3), Reply(3, 0).body);
    EXPECT_TRUE(client.Ask(4).empty());  // the session's replies have run out
  }
  EXPECT_FALSE(server.Finished());
  {
    Client client(server);
    EXPECT_EQ(client.Ask(1), Reply(1, 0).body);
    EXPECT_EQ(client.Ask(2), Reply(2, 0, 5000).body);
    EXPECT_EQ(client.Ask(3), CutReply(3, 0).body);  // the header alone, then the end
  }
  EXPECT_TRUE(server.WaitUntilFinished(5000ms));
  {
    Client client(server);
    EXPECT_TRUE(client.Ask(1).empty());  // nothing left to serve
  }
  EXPECT_EQ(server.SessionsServed(), 2);
  EXPECT_EQ(server.RepliesSent(), 6u);
  server.Stop();
  EXPECT_TRUE(tovik::test::LogHas("the recording is exhausted"));
}

TEST_F(ReplayTest, ARecordingWithoutALoginHasNoSession) {
  Record({Request(2, 100), Reply(2, 200)});
  const ReplayServer server(ReplayOptions{"127.0.0.1", 0, dir_.path(), ReplayPace::kFast});
  EXPECT_FALSE(server.HasSession());
  EXPECT_TRUE(server.Finished());
}

}  // namespace
}  // namespace tovik::quotesim
