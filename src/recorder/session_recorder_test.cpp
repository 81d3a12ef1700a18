#include "recorder/session_recorder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "recorder/recorder_test_records.h"
#include "recorder/recording_reader.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tovik::recorder {
namespace {

using namespace test;

// A writer the test holds still until it lets go, that keeps what it is
// given and fails from a chosen write on.
class HeldWriter final : public RecordWriter {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int calls = 0;
    int fail_from_call = 0;  // 0: never
    std::vector<Record> written;
  };
  explicit HeldWriter(Shared& shared) : s_(shared) {}

  bool Write(const Record& record) override {
    std::unique_lock lock(s_.mutex);
    ++s_.calls;
    s_.changed.notify_all();
    s_.changed.wait(lock, [this] { return !s_.held; });
    if (s_.fail_from_call > 0 && s_.calls >= s_.fail_from_call) return false;
    s_.written.push_back(record);
    s_.changed.notify_all();
    return true;
  }
  std::string Failure() const override { return "the disk is full"; }

 private:
  Shared& s_;
};

class SessionRecorderTest : public ::testing::Test {
 protected:
  std::unique_ptr<SessionRecorder> Make(std::size_t queue_bytes = 1u << 20) {
    return std::make_unique<SessionRecorder>(std::make_unique<HeldWriter>(shared_),
                                             RecorderOptions{queue_bytes});
  }
  void WaitUntil(const std::function<bool()>& done) {
    std::unique_lock lock(shared_.mutex);
    shared_.changed.wait(lock, done);
  }
  void Hold(bool held) {
    {
      const std::lock_guard lock(shared_.mutex);
      shared_.held = held;
    }
    shared_.changed.notify_all();
  }
  // What was written, without the stamps (which the recorder takes).
  std::vector<Record> Written() {
    const std::lock_guard lock(shared_.mutex);
    std::vector<Record> records = shared_.written;
    for (Record& record : records) record.stamp_ns = 0;
    return records;
  }

  HeldWriter::Shared shared_;
};

TEST_F(SessionRecorderTest, AFullQueueDropsAndCountsWithoutWaitingAndMarksTheGap) {
  // Room for three 65-byte messages, the one being written among them.
  auto recorder = Make(3 * 65);
  Hold(true);
  recorder->Request(Request(1).body);
  WaitUntil([&] { return shared_.calls == 1; });  // the writer holds it, and stands still
  recorder->ReplyHeader(Reply(1, 0).body);
  recorder->Request(Request(2).body);
  recorder->ReplyHeader(Reply(2, 0).body);  // dropped
  recorder->Request(Request(3).body);       // dropped
  recorder->ReplyHeader(Reply(3, 0).body);  // dropped
  EXPECT_EQ(recorder->Dropped(), 3u);

  Hold(false);
  WaitUntil([&] { return shared_.written.size() == 4; });
  recorder->Request(Request(4).body);
  recorder.reset();  // writes what is queued and joins the writer

  EXPECT_EQ(Written(),
            (std::vector<Record>{Request(1), Reply(1, 0), Request(2), Marker(3), Request(4)}));
  EXPECT_TRUE(tovik::test::LogHas("3 messages dropped"));
}

TEST_F(SessionRecorderTest, AReplyIsItsHeaderAndPayloadWithTheHeadersTime) {
  auto recorder = Make();
  const Record reply = Reply(2, 500);
  const wire::Bytes header = wire::Bytes(reply.body).first(wire::kSessionHeaderSize);
  const wire::Bytes payload = wire::Bytes(reply.body).subspan(wire::kSessionHeaderSize);

  recorder->Request(Request(1).body);
  recorder->ReplyHeader(Reply(1, 0).body);  // no payload: recorded at once
  recorder->Request(Request(2).body);
  recorder->ReplyHeader(header);
  recorder->ReplyPayload(payload);
  recorder->ReplyPayload(payload);  // no header waits for it: nothing
  recorder->Request(Request(3).body);
  recorder->ReplyHeader(header);       // the session ends before its payload:
  recorder->Request(Request(1).body);  // the header alone, before the next request
  recorder->ReplyHeader(header);       // and at the end
  recorder.reset();

  const Record header_only{RecordKind::kReply, 0, {header.begin(), header.end()}};
  EXPECT_EQ(Written(), (std::vector<Record>{Request(1), Reply(1, 0), Request(2), reply, Request(3),
                                            header_only, Request(1), header_only}));
  const std::lock_guard lock(shared_.mutex);
  for (std::size_t i = 1; i < shared_.written.size(); ++i) {
    EXPECT_LE(shared_.written[i - 1].stamp_ns, shared_.written[i].stamp_ns) << i;
  }
}

TEST_F(SessionRecorderTest, AWriteFailureEndsTheRecordingWithOneLogLine) {
  shared_.fail_from_call = 2;
  auto recorder = Make();
  for (std::uint32_t i = 1; i <= 5; ++i) {
    recorder->Request(Request(i).body);
    recorder->ReplyHeader(Reply(i, 0).body);
  }
  WaitUntil([&] { return shared_.calls >= 2; });
  recorder->Request(Request(6).body);
  recorder.reset();

  EXPECT_EQ(shared_.calls, 2);
  EXPECT_EQ(Written(), std::vector<Record>{Request(1)});
  int lines = 0;
  for (const std::string& line : tovik::test::LoggedLines()) {
    if (line.find("recorder") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(tovik::test::LogHas("the recording stopped: the disk is full"));
}

TEST_F(SessionRecorderTest, StartRecordingWritesFilesTheReaderReadsAndRefusesASharedFolder) {
  testing::TempDir dir;
  const auto folder = dir / "records";
  {
    auto recorder = StartRecording(RecordingFilesOptions{folder});
    ASSERT_TRUE(recorder);
    recorder->Request(Request(1).body);
    recorder->ReplyHeader(Reply(1, 0).body);
  }
  EXPECT_EQ(ModeOf(folder), 0700u);
  RecordingReader reader(folder);
  auto records = ReadAll(reader);
  for (Record& record : records) record.stamp_ns = 0;
  EXPECT_EQ(records, (std::vector<Record>{Request(1), Reply(1, 0)}));
  ASSERT_EQ(reader.files().size(), 1u);
  EXPECT_EQ(ModeOf(reader.files()[0]), 0600u);

  std::filesystem::permissions(folder, std::filesystem::perms::group_write,
                               std::filesystem::perm_options::add);
  EXPECT_FALSE(StartRecording(RecordingFilesOptions{folder}));
  EXPECT_TRUE(tovik::test::LogHas("the session is not recorded"));
}

}  // namespace
}  // namespace tovik::recorder
