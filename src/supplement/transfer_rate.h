// The transfer rate of the quote connection, shown on status panel 4. Fed
// with every read of the connection (its byte count and the time it ended);
// a read that brought more than a session header and took more than a few
// milliseconds gives the rate as bytes per millisecond, "12.50KB".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tovik::supplement {

// Plain state, no locking: feed it from one thread at a time (the session
// worker's, since at most one worker runs).
class TransferRate {
 public:
  // The text for panel 4, or nothing when this read says nothing useful
  // about the rate (a bare header, or too short to measure).
  std::optional<std::string> TCPClientWork(std::uint64_t bytes_read, std::uint64_t now_ms);

 private:
  std::optional<std::uint64_t> last_event_ms_;
};

}  // namespace tovik::supplement
