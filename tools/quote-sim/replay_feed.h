// A recording of the quote session (src/recorder) as the replies to serve
// again: split into sessions, each beginning at a login request, and each
// reply with the delay between its request and it, as recorded. Records
// before the first login are skipped; a drop marker is logged (the replay
// may go out of step with the client there).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "recorder/recording_reader.h"

namespace tovik::quotesim {

struct ReplayReply {
  std::vector<std::uint8_t> bytes;    // header and payload, exactly as recorded
  std::chrono::nanoseconds delay{0};  // from the request's time to the reply's
  // False for a header without the payload it announces: the recorded
  // session ended there (the connection broke, or the program refused the
  // header), and so does the replayed one.
  bool whole = true;
};

class ReplayFeed {
 public:
  explicit ReplayFeed(const std::filesystem::path& recording);

  // Moves on to the next recorded session (what is left of the current one
  // is skipped); false when no session is left.
  bool NextSession();
  // The current session's next reply; nothing when it has none left.
  std::optional<ReplayReply> NextReply();

  const recorder::ReadCounts& counts() const { return reader_.counts(); }

 private:
  const recorder::Record* Peek();
  recorder::Record Take();

  recorder::RecordingReader reader_;
  std::optional<recorder::Record> peeked_;
  bool in_session_ = false;
  std::optional<std::uint64_t> request_stamp_ns_;
};

// A request record whose header asks for a login: where a session begins.
bool IsLoginRequest(const recorder::Record& record);

}  // namespace tovik::quotesim
