// Texts from the Windows side (the quote server's file names and folders,
// the packages' paths and titles) are GBK, the packages' code page: a byte
// 0x81-0xFE followed by a byte 0x40-0xFE (but 0x7F) is one double-byte
// character, and its second byte may have the value of '\' (0x5C), as in
// 誠 (D5 5C) or 運 (DF 5C). A rule that looks for a backslash in such a
// text looks for one that is a character of its own. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovik::platform {

inline bool IsGbkLeadByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x81 && u <= 0xFE;
}

inline bool IsGbkTrailByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x40 && u <= 0xFE && u != 0x7F;
}

// The length of the character at `at`: 2 for a double-byte character, else
// 1 (a lead byte without a trail byte after it stands alone, so a '/' or
// ':' is never taken into a character).
inline std::size_t GbkCharLength(std::string_view text, std::size_t at) {
  return at + 1 < text.size() && IsGbkLeadByte(text[at]) && IsGbkTrailByte(text[at + 1]) ? 2 : 1;
}

// Where the first single-byte character `c` is at or after `from` (which
// must begin a character); npos when there is none.
inline std::size_t FindGbkChar(std::string_view text, char c, std::size_t from = 0) {
  for (std::size_t at = from; at < text.size(); at += GbkCharLength(text, at)) {
    if (text[at] == c) return at;
  }
  return std::string_view::npos;
}

// The UTF-8 form of a GBK text; a byte sequence that is not GBK becomes
// U+FFFD.
std::string GbkToUtf8(std::string_view gbk);

}  // namespace tovik::platform
