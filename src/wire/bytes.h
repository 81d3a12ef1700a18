// Little-endian field access for the packed records of the wire and of the
// files we write. Every record is read and written field by field through
// these helpers; no struct is ever laid over received bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace tovik::wire {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// The caller guarantees offset + size <= bytes.size(); decoders check the
// record length once, up front, against the record's size constant.
inline std::uint8_t GetU8(Bytes b, std::size_t at) { return b[at]; }
inline std::uint16_t GetU16(Bytes b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t GetU32(Bytes b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline std::int8_t GetI8(Bytes b, std::size_t at) { return static_cast<std::int8_t>(b[at]); }
inline std::int16_t GetI16(Bytes b, std::size_t at) {
  return static_cast<std::int16_t>(GetU16(b, at));
}
inline std::int32_t GetI32(Bytes b, std::size_t at) {
  return static_cast<std::int32_t>(GetU32(b, at));
}
inline float GetF32(Bytes b, std::size_t at) {
  const std::uint32_t bits = GetU32(b, at);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

inline void PutU8(MutableBytes b, std::size_t at, std::uint8_t v) { b[at] = v; }
inline void PutU16(MutableBytes b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutU32(MutableBytes b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void PutI8(MutableBytes b, std::size_t at, std::int8_t v) {
  b[at] = static_cast<std::uint8_t>(v);
}
inline void PutI16(MutableBytes b, std::size_t at, std::int16_t v) {
  PutU16(b, at, static_cast<std::uint16_t>(v));
}
inline void PutI32(MutableBytes b, std::size_t at, std::int32_t v) {
  PutU32(b, at, static_cast<std::uint32_t>(v));
}
inline void PutF32(MutableBytes b, std::size_t at, float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  PutU32(b, at, bits);
}

// string[n]: a length byte L (0..n) and n character bytes of which the first
// L count. A length byte above n is a sender's fault; the reader keeps n.
inline std::string GetShortString(Bytes b, std::size_t at, std::size_t n) {
  const std::size_t len = std::min<std::size_t>(b[at], n);
  return std::string(reinterpret_cast<const char*>(b.data() + at + 1), len);
}
// Writes text cut to n characters and fills the rest of the field with zeros.
inline void PutShortString(MutableBytes b, std::size_t at, std::size_t n, std::string_view text) {
  const std::size_t len = std::min(text.size(), n);
  b[at] = static_cast<std::uint8_t>(len);
  std::memcpy(b.data() + at + 1, text.data(), len);
  std::memset(b.data() + at + 1 + len, 0, n - len);
}

// A fixed text field that is not terminated when full (stock codes, names);
// it ends at the first zero byte.
inline std::string GetFixedText(Bytes b, std::size_t at, std::size_t n) {
  const auto* first = reinterpret_cast<const char*>(b.data() + at);
  const void* zero = std::memchr(first, 0, n);
  const std::size_t len =
      zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - first) : n;
  return std::string(first, len);
}

// Writes text cut to n bytes and fills the rest of the field with zeros; a
// text of n bytes or more fills the field with no terminator.
inline void PutFixedText(MutableBytes b, std::size_t at, std::size_t n, std::string_view text) {
  const std::size_t len = std::min(text.size(), n);
  if (len > 0) std::memcpy(b.data() + at, text.data(), len);
  std::memset(b.data() + at + len, 0, n - len);
}

}  // namespace tovik::wire
