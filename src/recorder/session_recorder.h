// Records the quote session as it passes on the wire, without ever making
// the session wait: the session's thread copies each message into a bounded
// queue and goes on; a writer thread of the recorder's own takes them from
// there to a RecordWriter (the files of a folder). When the queue is full
// the message is dropped and counted: a drop marker takes its place in the
// recording, and the log says how many were dropped, at most once a minute.
// A writer that fails ends the recording (one log line), never the session.
//
// Threads: the message calls (Request, ReplyHeader, ReplyPayload) come from
// one session thread at a time (the session runner's rule); the counters
// may be read from any thread. The destructor writes what is queued and
// joins the writer thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recorder/recording_files.h"
#include "recorder/recording_format.h"
#include "wire/bytes.h"
#include "wire/session_header.h"

namespace tovik::recorder {

struct RecorderOptions {
  // Bytes of messages waiting for the writer before new ones are dropped
  // (one message is always taken into an empty queue, however large).
  std::size_t queue_bytes = 32u * 1024 * 1024;
};

class SessionRecorder {
 public:
  explicit SessionRecorder(std::unique_ptr<RecordWriter> writer, RecorderOptions options = {});
  ~SessionRecorder();
  SessionRecorder(const SessionRecorder&) = delete;
  SessionRecorder& operator=(const SessionRecorder&) = delete;

  // A request as written (its 65 bytes).
  void Request(wire::Bytes header);
  // A reply's 65 header bytes as read. A header whose DataLen is not 0 is
  // held until its payload comes; the next request (or the end) records it
  // alone when the session never read the payload.
  void ReplyHeader(wire::Bytes header);
  // The payload of the reply whose header came last.
  void ReplyPayload(wire::Bytes payload);

  // Messages dropped because the queue was full, since the start.
  std::uint64_t Dropped() const;
  // Whether the writer failed and the recording ended.
  bool Stopped() const { return stopped_; }

 private:
  struct Queued {
    RecordKind kind = RecordKind::kRequest;
    std::uint64_t stamp_ns = 0;
    std::vector<std::uint8_t> body;
    std::uint64_t dropped = 0;  // a drop marker's count
  };

  void EnqueueLocked(RecordKind kind, std::uint64_t stamp_ns, wire::Bytes first,
                     wire::Bytes second);
  void RecordHeldReplyLocked();
  void CountDropLocked(std::uint64_t stamp_ns);
  void WriterLoop();
  void ReportDrops(std::uint64_t count, bool final_report);

  std::unique_ptr<RecordWriter> writer_;
  const RecorderOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable wake_writer_;
  // Guarded by mutex_:
  std::deque<Queued> queue_;
  std::size_t queued_bytes_ = 0;
  std::vector<std::vector<std::uint8_t>> spare_;  // buffers back from the writer, reused
  std::uint64_t dropped_ = 0;
  bool closing_ = false;
  std::optional<wire::SessionHeaderBytes> held_header_;
  std::uint64_t held_stamp_ns_ = 0;

  std::atomic<bool> stopped_{false};
  // The writer thread's own:
  std::uint64_t unreported_drops_ = 0;
  std::uint64_t last_report_ns_ = 0;
  bool reported_once_ = false;

  std::thread thread_;  // last: starts once everything above is made
};

// Starts recording into `options.folder` (made with mode 0700 when missing);
// nothing, after a log line, when the folder cannot be used.
std::unique_ptr<SessionRecorder> StartRecording(RecordingFilesOptions options,
                                                RecorderOptions recorder_options = {});

}  // namespace tovik::recorder
