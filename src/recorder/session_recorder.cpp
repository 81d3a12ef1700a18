#include "recorder/session_recorder.h"

#include <algorithm>
#include <utility>

#include "platform/log.h"

namespace tovik::recorder {
namespace {

// Buffers the writer hands back for the session's next copies, so that a
// steady session allocates nothing per message.
constexpr std::size_t kSpareBuffers = 4;
constexpr std::uint64_t kDropReportSpacingNs = 60'000'000'000u;

std::uint32_t DataLenOf(wire::Bytes header) {
  if (header.size() < wire::kSessionHeaderSize) return 0;
  return wire::GetU32(header, wire::header_offset::kDataLen);
}

}  // namespace

SessionRecorder::SessionRecorder(std::unique_ptr<RecordWriter> writer, RecorderOptions options)
    : writer_(std::move(writer)), options_(options), thread_([this] { WriterLoop(); }) {}

SessionRecorder::~SessionRecorder() {
  {
    const std::lock_guard lock(mutex_);
    RecordHeldReplyLocked();
    closing_ = true;
  }
  wake_writer_.notify_one();
  thread_.join();
}

void SessionRecorder::Request(wire::Bytes header) {
  if (stopped_) return;
  const std::uint64_t stamp = MonotonicNs();
  {
    const std::lock_guard lock(mutex_);
    RecordHeldReplyLocked();
    EnqueueLocked(RecordKind::kRequest, stamp, header, {});
  }
  wake_writer_.notify_one();
}

void SessionRecorder::ReplyHeader(wire::Bytes header) {
  if (stopped_) return;
  const std::uint64_t stamp = MonotonicNs();
  {
    const std::lock_guard lock(mutex_);
    RecordHeldReplyLocked();
    if (DataLenOf(header) == 0) {
      EnqueueLocked(RecordKind::kReply, stamp, header, {});
    } else {
      held_header_.emplace();
      std::copy_n(header.begin(), wire::kSessionHeaderSize, held_header_->begin());
      held_stamp_ns_ = stamp;
    }
  }
  wake_writer_.notify_one();
}

void SessionRecorder::ReplyPayload(wire::Bytes payload) {
  if (stopped_) return;
  {
    const std::lock_guard lock(mutex_);
    if (!held_header_) return;
    EnqueueLocked(RecordKind::kReply, held_stamp_ns_, *held_header_, payload);
    held_header_.reset();
  }
  wake_writer_.notify_one();
}

std::uint64_t SessionRecorder::Dropped() const {
  const std::lock_guard lock(mutex_);
  return dropped_;
}

void SessionRecorder::RecordHeldReplyLocked() {
  if (!held_header_) return;
  EnqueueLocked(RecordKind::kReply, held_stamp_ns_, *held_header_, {});
  held_header_.reset();
}

void SessionRecorder::EnqueueLocked(RecordKind kind, std::uint64_t stamp_ns, wire::Bytes first,
                                    wire::Bytes second) {
  if (stopped_) return;
  const std::size_t size = first.size() + second.size();
  // queued_bytes_ still counts the message being written.
  if (queued_bytes_ > 0 && queued_bytes_ + size > options_.queue_bytes) {
    CountDropLocked(stamp_ns);
    return;
  }
  std::vector<std::uint8_t> body;
  if (!spare_.empty()) {
    body = std::move(spare_.back());
    spare_.pop_back();
  }
  body.assign(first.begin(), first.end());
  body.insert(body.end(), second.begin(), second.end());
  queued_bytes_ += size;
  queue_.push_back(Queued{kind, stamp_ns, std::move(body), 0});
}

void SessionRecorder::CountDropLocked(std::uint64_t stamp_ns) {
  ++dropped_;
  // One marker stands for a run of drops, where the run began.
  if (!queue_.empty() && queue_.back().kind == RecordKind::kDropped) {
    ++queue_.back().dropped;
  } else {
    queue_.push_back(Queued{RecordKind::kDropped, stamp_ns, {}, 1});
  }
}

void SessionRecorder::WriterLoop() {
  for (;;) {
    Queued item;
    {
      std::unique_lock lock(mutex_);
      wake_writer_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) break;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    Record record{item.kind, item.stamp_ns, {}};
    const bool marker = item.kind == RecordKind::kDropped;
    if (marker) {
      record.body = DropMarkerBody(item.dropped);
      ReportDrops(item.dropped, false);
    } else {
      record.body = std::move(item.body);
    }
    const bool written = writer_->Write(record);
    {
      const std::lock_guard lock(mutex_);
      if (!marker) {
        queued_bytes_ -= record.body.size();
        if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(record.body));
      }
      if (!written) {
        stopped_ = true;
        queue_.clear();
        queued_bytes_ = 0;
        held_header_.reset();
      }
    }
    if (!written) {
      platform::LogFault("recorder", "the recording stopped: " + writer_->Failure());
      break;
    }
  }
  if (unreported_drops_ > 0) ReportDrops(0, true);
}

void SessionRecorder::ReportDrops(std::uint64_t count, bool final_report) {
  unreported_drops_ += count;
  const std::uint64_t now = MonotonicNs();
  if (!final_report && reported_once_ && now - last_report_ns_ < kDropReportSpacingNs) return;
  platform::LogFault("recorder", std::to_string(unreported_drops_) +
                                     " messages dropped: the recording's writer fell behind "
                                     "(a drop marker stands in their place)");
  unreported_drops_ = 0;
  last_report_ns_ = now;
  reported_once_ = true;
}

std::unique_ptr<SessionRecorder> StartRecording(RecordingFilesOptions options,
                                                RecorderOptions recorder_options) {
  if (const auto why = PrepareRecordingFolder(options.folder)) {
    platform::LogFault("recorder", "the session is not recorded: " + *why);
    return nullptr;
  }
  platform::LogNote("recorder", "recording the session into " + options.folder.string());
  return std::make_unique<SessionRecorder>(std::make_unique<RecordingFiles>(std::move(options)),
                                           recorder_options);
}

}  // namespace tovik::recorder
