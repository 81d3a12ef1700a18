// Byte builders for the tests and the benchmark of the info-mine files,
// written from the layout tables with literal offsets and no use
// of the code under test, so that a layout mistake there cannot hide in
// the expected bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::infofiles::testbytes {

using ByteVec = std::vector<std::uint8_t>;

inline void Put32(ByteVec& b, std::size_t at, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (std::size_t i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(u >> (8 * i));
}
inline void Put16(ByteVec& b, std::size_t at, std::uint16_t v) {
  b.at(at) = static_cast<std::uint8_t>(v);
  b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}
inline std::int32_t Get32(const ByteVec& b, std::size_t at) {
  std::uint32_t u = 0;
  for (std::size_t i = 0; i < 4; ++i) u |= static_cast<std::uint32_t>(b.at(at + i)) << (8 * i);
  return static_cast<std::int32_t>(u);
}
// Copies at most max bytes of text; the rest of the field stays as it is.
inline void PutText(ByteVec& b, std::size_t at, std::string_view text, std::size_t max) {
  const std::size_t n = std::min(text.size(), max);
  std::memcpy(b.data() + at, text.data(), n);
}
inline ByteVec Concat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const ByteVec& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline ByteVec BytesOf(std::string_view s) { return ByteVec(s.begin(), s.end()); }

inline ByteVec ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return ByteVec(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void WriteFileBytes(const std::filesystem::path& path, const ByteVec& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// GBK texts of the day-list categories and a few titles.
inline constexpr std::string_view kGbkNewsType = "\xD0\xC2\xCE\xC5\xC0\xE0\xD0\xCD";  // 新闻类型
inline constexpr std::string_view kGbkAnnouncement =
    "\xB9\xAB\xB8\xE6\xD0\xC5\xCF\xA2";                                              // 公告信息
inline constexpr std::string_view kGbkFinance = "\xB2\xC6\xBE\xAD\xB1\xA8\xB5\xC0";  // 财经报道
inline constexpr std::string_view kGbkZhong = "\xD6\xD0";                            // 中
inline constexpr std::string_view kGbkZhongWen = "\xD6\xD0\xCE\xC4";                 // 中文

// A ".tovikx" note: the 134-byte header and the text.
struct Note {
  std::int32_t time1 = 1242190800;
  std::int32_t time2 = 1242206100;  // 2009-05-13 09:15:00 (no zone shift)
  std::int32_t kind = 0x00020301;
  std::int32_t item = 7;
  std::string category1 = "cat1";
  std::string category2 = "category-two";
  std::string title = "title";
  std::string label = "SH600100";
  std::string text = "the note's text";
};

inline ByteVec NoteBytes(const Note& n) {
  ByteVec b(134 + n.text.size(), 0);
  for (std::size_t i = 0; i < 4; ++i) b[i] = 0xA5;      // not read by the system
  for (std::size_t i = 124; i < 134; ++i) b[i] = 0x5A;  // not read by the system
  Put32(b, 4, n.time1);
  Put32(b, 8, n.time2);
  Put32(b, 12, n.kind);
  Put32(b, 16, n.item);
  PutText(b, 20, n.category1, 9);
  PutText(b, 29, n.category2, 17);
  PutText(b, 46, n.title, 69);
  PutText(b, 115, n.label, 9);
  PutText(b, 134, n.text, n.text.size());
  return b;
}

// The 128-byte info-mine index record, texts cut at 8, 16, 63 and 8.
struct Index {
  std::int32_t time1 = 0, offset = 0, length = 0, time2 = 0, kind = 0, item = 0;
  std::string category1, category2, title, label;
};
inline ByteVec IndexBytes(const Index& r) {
  ByteVec b(128, 0);
  Put32(b, 0, r.time1);
  Put32(b, 4, r.offset);
  Put32(b, 8, r.length);
  Put32(b, 12, r.time2);
  Put32(b, 16, r.kind);
  Put32(b, 20, r.item);
  PutText(b, 24, r.category1, 8);
  PutText(b, 33, r.category2, 16);
  PutText(b, 50, r.title, 63);
  PutText(b, 119, r.label, 8);
  return b;
}
// The index record of a note in its stock's files and in the day list.
inline ByteVec StockIndexOf(const Note& n, std::int32_t offset) {
  return IndexBytes({n.time1, offset, static_cast<std::int32_t>(n.text.size()), n.time2, n.kind,
                     n.item, n.category1, n.category2, n.title, n.label});
}
inline ByteVec DayIndexOf(const Note& n, std::int32_t offset) {
  return IndexBytes({n.time1, offset, static_cast<std::int32_t>(n.text.size()), n.time2, 0x10201, 0,
                     std::string(kGbkNewsType), std::string(kGbkAnnouncement), n.title, n.label});
}
inline ByteVec NewsIndexOf(std::string_view title, std::int32_t unix_now, std::int32_t offset,
                           std::int32_t length) {
  return IndexBytes({unix_now, offset, length, unix_now, 0x80101, 0, std::string(kGbkNewsType),
                     std::string(kGbkFinance), std::string(title), ""});
}

// The YM package's layout.
inline ByteVec CpsHeader(std::uint16_t count) {
  ByteVec b(16, 0);
  PutText(b, 0, "QIANLONG", 8);
  Put16(b, 8, 0x0101);
  Put16(b, 10, count);
  return b;
}
struct Cps {
  std::int32_t date = 0, time = 0;
  std::string title, path;
  std::int32_t offset = 0, length = 0;
  std::string code;
};
inline ByteVec CpsRecord(const Cps& r) {
  ByteVec b(256, 0);
  Put16(b, 1, 1);
  Put32(b, 3, r.date);
  Put32(b, 7, r.time);
  PutText(b, 11, r.title, 64);
  PutText(b, 75, r.path, 80);
  Put32(b, 155, r.offset);
  Put32(b, 159, r.length);
  PutText(b, 163, r.code, 9);
  return b;
}

// Reading the indexes back: a record's title, and where its text lies.
struct IndexRecord {
  std::string title;
  std::int32_t offset = 0;
  std::int32_t length = 0;
};
// The text of a field, up to its first zero byte.
inline std::string FieldText(const ByteVec& bytes, std::size_t at, std::size_t width) {
  std::string text(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + width));
  return text.substr(0, text.find('\0'));
}
// The whole records of an index: 128 bytes each from byte 0 (info-mine), or
// 256 bytes each after a 16-byte header (the YM package's).
inline std::vector<IndexRecord> ReadIndexRecords(const ByteVec& bytes, bool ym) {
  const std::size_t start = ym ? 16 : 0;
  const std::size_t size = ym ? 256 : 128;
  std::vector<IndexRecord> records;
  for (std::size_t at = start; at + size <= bytes.size(); at += size) {
    records.push_back(ym ? IndexRecord{FieldText(bytes, at + 11, 64), Get32(bytes, at + 155),
                                       Get32(bytes, at + 159)}
                         : IndexRecord{FieldText(bytes, at + 50, 69), Get32(bytes, at + 4),
                                       Get32(bytes, at + 8)});
  }
  return records;
}

// An RCV_FILEDATA news block: the 288-byte header and the text.
inline ByteVec NewsBlock(std::string_view file_name, std::string_view text,
                         std::int32_t attribute = 6, std::int32_t file_length = -1) {
  ByteVec b(288, 0);
  Put32(b, 0, 0x1002);
  Put32(b, 4, 1);
  Put32(b, 8, attribute);
  Put32(b, 12, file_length >= 0 ? file_length : static_cast<std::int32_t>(text.size()));
  PutText(b, 20, file_name, 259);
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

}  // namespace tovik::infofiles::testbytes
