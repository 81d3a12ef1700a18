#include "quote-sim/replay_feed.h"

#include <string>
#include <utility>

#include "platform/log.h"
#include "wire/session_header.h"

namespace tovik::quotesim {

using recorder::Record;
using recorder::RecordKind;

bool IsLoginRequest(const Record& record) {
  if (record.kind != RecordKind::kRequest) return false;
  const auto header = wire::ReadSessionHeader(record.body);
  return header && header->magic == wire::kSessionMagic && header->req_type == wire::RT_LOGIN;
}

ReplayFeed::ReplayFeed(const std::filesystem::path& recording) : reader_(recording) {}

const Record* ReplayFeed::Peek() {
  if (!peeked_) peeked_ = reader_.Next();
  return peeked_ ? &*peeked_ : nullptr;
}

Record ReplayFeed::Take() {
  Record record = std::move(*peeked_);
  peeked_.reset();
  return record;
}

bool ReplayFeed::NextSession() {
  in_session_ = false;
  std::uint64_t skipped = 0;
  while (const Record* next = Peek()) {
    if (IsLoginRequest(*next)) {
      request_stamp_ns_ = Take().stamp_ns;
      in_session_ = true;
      break;
    }
    Take();
    ++skipped;
  }
  if (skipped > 0) {
    platform::LogNote("quote-sim", "replay: " + std::to_string(skipped) +
                                       " recorded messages outside a session skipped");
  }
  return in_session_;
}

std::optional<ReplayReply> ReplayFeed::NextReply() {
  while (in_session_) {
    const Record* next = Peek();
    if (next == nullptr || IsLoginRequest(*next)) break;
    Record record = Take();
    switch (record.kind) {
      case RecordKind::kRequest: request_stamp_ns_ = record.stamp_ns; break;
      case RecordKind::kDropped:
        platform::LogNote("quote-sim", "replay: the recording lost " +
                                           std::to_string(recorder::DroppedCount(record)) +
                                           " messages here; the replies may be out of step");
        break;
      case RecordKind::kReply: {
        ReplayReply reply;
        if (request_stamp_ns_ && record.stamp_ns > *request_stamp_ns_) {
          reply.delay = std::chrono::nanoseconds(
              static_cast<std::int64_t>(record.stamp_ns - *request_stamp_ns_));
        }
        request_stamp_ns_.reset();
        const auto header = wire::ReadSessionHeader(record.body);
        reply.whole = header && record.body.size() == wire::kSessionHeaderSize + header->data_len;
        reply.bytes = std::move(record.body);
        return reply;
      }
    }
  }
  in_session_ = false;
  return std::nullopt;
}

}  // namespace tovik::quotesim
