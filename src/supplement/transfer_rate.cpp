#include "supplement/transfer_rate.h"

#include <cstdio>

#include "wire/session_header.h"

namespace tovik::supplement {

namespace {

// One session header is what every reply brings; only bytes beyond it
// measure the line.
constexpr std::uint64_t kHeaderBytes = wire::kSessionHeaderSize;
// Shorter spans are below the clock's resolution and give wild rates.
constexpr std::uint64_t kShortestSpanMs = 3;

}  // namespace

std::optional<std::string> TransferRate::TCPClientWork(std::uint64_t bytes_read,
                                                       std::uint64_t now_ms) {
  const std::optional<std::uint64_t> previous = last_event_ms_;
  last_event_ms_ = now_ms;
  if (!previous || now_ms <= *previous) return std::nullopt;
  const std::uint64_t span_ms = now_ms - *previous;
  if (bytes_read <= kHeaderBytes || span_ms <= kShortestSpanMs) return std::nullopt;
  char text[32];
  std::snprintf(text, sizeof text, "%.2fKB",
                static_cast<double>(bytes_read) / static_cast<double>(span_ms));
  return std::string(text);
}

}  // namespace tovik::supplement
