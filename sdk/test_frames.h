// Frames as the relay sends them, built byte by byte at hand-written
// offsets without the wire writers, so that a layout mistake shared by a
// writer and a reader shows. For the tests of this folder only.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tovik::sdk::test_frames {

using ByteVector = std::vector<std::uint8_t>;

inline void PutLe(ByteVector& bytes, std::size_t at, int width, std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  for (int i = 0; i < width; ++i) {
    bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(bits >> (8 * i));
  }
}

inline void PutText(ByteVector& bytes, std::size_t at, const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    bytes.at(at + i) = static_cast<std::uint8_t>(text[i]);
}

inline void PutFloat(ByteVector& bytes, std::size_t at, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  PutLe(bytes, at, 4, bits);
}

// ---- Report frames: seq, n, then 110-byte quotes ----------------------------------

struct QuoteFields {
  std::string market, code, name;
  int decimals;
  std::int32_t prev_close, latest;
  std::int16_t bid1, ask1;
};

inline void PutQuote(ByteVector& frame, std::size_t at, const QuoteFields& q) {
  PutText(frame, at + 5, q.market);
  PutText(frame, at + 7, q.code);
  PutText(frame, at + 13, q.name);
  PutLe(frame, at + 21, 1, q.decimals);
  PutLe(frame, at + 22, 4, q.prev_close);
  PutLe(frame, at + 26, 4, q.latest);
  PutLe(frame, at + 50, 2, q.bid1);
  PutLe(frame, at + 80, 2, q.ask1);
}

inline ByteVector ReportFrame(std::int32_t seq, const std::vector<QuoteFields>& quotes) {
  ByteVector frame(8 + 110 * quotes.size());
  PutLe(frame, 0, 4, seq);
  PutLe(frame, 4, 4, static_cast<std::int64_t>(quotes.size()));
  for (std::size_t i = 0; i < quotes.size(); ++i) PutQuote(frame, 8 + 110 * i, quotes[i]);
  return frame;
}

// ---- File-data frames: seq, 288-byte header, data ---------------------------------

inline ByteVector FileDataFrame(std::int32_t seq, std::int32_t type, std::int32_t count,
                                std::int32_t attribute, std::int32_t length,
                                const std::string& name, std::size_t data_bytes) {
  ByteVector frame(4 + 288 + data_bytes);
  PutLe(frame, 0, 4, seq);
  PutLe(frame, 4, 4, type);
  PutLe(frame, 8, 4, count);
  PutLe(frame, 12, 4, attribute);
  PutLe(frame, 16, 4, length);
  PutText(frame, 24, name);
  PutLe(frame, 288, 4, 0x12345678);  // the data pointer, as the block carried it
  for (std::size_t i = 0; i < data_bytes; ++i) {
    frame[292 + i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  return frame;
}

inline void PutStockHeader(ByteVector& frame, std::size_t at, const std::string& market,
                           const std::string& code) {
  PutLe(frame, at, 4, -1);
  PutText(frame, at + 4, market);
  for (std::size_t i = 0; i < 10; ++i) frame.at(at + 6 + i) = 0;  // the code field is zero-filled
  PutText(frame, at + 6, code);
}

// ---- Tick frames: seq, 26-byte header (no leading block count), 84-byte ticks --------

struct TickFields {
  std::int32_t time;
  float latest;
  std::int16_t bid1, ask1;
};

inline ByteVector TickFrame(std::int32_t seq, float reference,
                            const std::vector<TickFields>& ticks) {
  ByteVector frame(30 + 84 * ticks.size());
  PutLe(frame, 0, 4, seq);
  PutText(frame, 4, "SZ");
  PutText(frame, 6, "000001");
  PutLe(frame, 16, 4, 20240315);
  PutFloat(frame, 24, reference);
  PutLe(frame, 28, 2, static_cast<std::int64_t>(ticks.size()));
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    const std::size_t at = 30 + 84 * i;
    PutLe(frame, at, 4, ticks[i].time);
    PutFloat(frame, at + 12, ticks[i].latest);
    PutLe(frame, at + 24, 2, ticks[i].bid1);
    PutLe(frame, at + 54, 2, ticks[i].ask1);
  }
  return frame;
}

// ---- Five-minute frames: seq, 16-byte header (n first), 32-byte bars -------------------

inline ByteVector FiveMinuteFrame(std::int32_t seq, std::int32_t count, std::size_t records) {
  ByteVector frame(20 + 32 * records);
  PutLe(frame, 0, 4, seq);
  PutLe(frame, 4, 4, count);
  for (std::size_t i = 8; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
  return frame;
}

// ---- Changes to a good frame -------------------------------------------------------

inline ByteVector Resized(ByteVector frame, std::size_t size) {
  frame.resize(size);
  return frame;
}

inline ByteVector WithField(ByteVector frame, std::size_t at, int width, std::int64_t value) {
  PutLe(frame, at, width, value);
  return frame;
}

inline constexpr std::uint32_t kReport = 0x3F001234, kFileData = 0x3F001235, kTick = 0x3F001301,
                               kFiveMinute = 0x20061015;

inline const std::vector<QuoteFields> kTwoQuotes = {
    {"SH", "600000", "\xC6\xD6\xB7\xA2\xD2\xF8\xD0\xD0", 2, 1200, 1234, -1, 1},
    {"SZ", "000001", "\xC6\xBD\xB0\xB2", 3, 1050, 0, 0, -32768},
};

}  // namespace tovik::sdk::test_frames
