#include "infofiles/info_layout.h"

#include <algorithm>

#include "platform/gbk_text.h"
#include "wire/encodings.h"
#include "wire/market_blocks.h"

namespace tovik::infofiles {
namespace {

using wire::Bytes;
using wire::GetFixedText;
using wire::GetI32;
using wire::GetU8;
using wire::MutableBytes;
using wire::PutFixedText;
using wire::PutI32;

std::string_view Cut(std::string_view text, std::size_t max) { return text.substr(0, max); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

using platform::IsGbkLeadByte;

// The title's end rule takes the byte after a lead byte as its second byte
// whatever its value (the rule of the packages' string code).
bool EndsWithGbkTrailByte(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (IsGbkLeadByte(s[i]) && i + 1 < s.size()) {
      if (i + 2 == s.size()) return true;
      i += 2;
    } else {
      ++i;
    }
  }
  return false;
}

std::string WithoutTxt(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    if (i + 4 <= name.size() && name[i] == '.' && Lower(name[i + 1]) == 't' &&
        Lower(name[i + 2]) == 'x' && Lower(name[i + 3]) == 't') {
      i += 4;
      continue;
    }
    out.push_back(name[i++]);
  }
  return out;
}

// What follows the first backslash that is a character of its own (the
// second byte of a GBK character may have the backslash's value).
std::string_view AfterFirstBackslash(std::string_view s) {
  const std::size_t at = platform::FindGbkChar(s, '\\');
  return at == std::string_view::npos ? s : s.substr(at + 1);
}

}  // namespace

std::optional<InfoFileHeader> ReadInfoFileHeader(Bytes bytes) {
  if (bytes.size() < kInfoFileHeaderSize) return std::nullopt;
  namespace at = note_offset;
  InfoFileHeader h;
  h.time1 = GetI32(bytes, at::kTime1);
  h.time2 = GetI32(bytes, at::kTime2);
  h.kind = GetI32(bytes, at::kKind);
  h.item = GetI32(bytes, at::kItem);
  h.category1 = GetFixedText(bytes, at::kCategory1, at::kCategory1Bytes);
  h.category2 = GetFixedText(bytes, at::kCategory2, at::kCategory2Bytes);
  h.title = GetFixedText(bytes, at::kTitle, at::kTitleBytes);
  h.label = GetFixedText(bytes, at::kLabel, at::kLabelBytes);
  return h;
}

std::array<std::uint8_t, kInfoFileHeaderSize> WriteInfoFileHeader(const InfoFileHeader& h) {
  std::array<std::uint8_t, kInfoFileHeaderSize> out{};
  const MutableBytes b(out);
  namespace at = note_offset;
  PutI32(b, at::kTime1, h.time1);
  PutI32(b, at::kTime2, h.time2);
  PutI32(b, at::kKind, h.kind);
  PutI32(b, at::kItem, h.item);
  PutFixedText(b, at::kCategory1, at::kCategory1Bytes, h.category1);
  PutFixedText(b, at::kCategory2, at::kCategory2Bytes, h.category2);
  PutFixedText(b, at::kTitle, at::kTitleBytes, h.title);
  PutFixedText(b, at::kLabel, at::kLabelBytes, h.label);
  return out;
}

bool IsUsableLabel(std::string_view stored_label) {
  if (wire::TrimBlanks(stored_label).size() != 8) return false;
  // A GBK label's second byte may have the backslash's value; only a
  // backslash of its own would name a folder.
  return stored_label.find('/') == std::string_view::npos &&
         platform::FindGbkChar(stored_label, '\\') == std::string_view::npos;
}

std::optional<InfoNote> ParseInfoNote(Bytes file) {
  if (file.size() <= kInfoFileHeaderSize) return std::nullopt;
  auto header = ReadInfoFileHeader(file);
  if (!header || !IsUsableLabel(header->label)) return std::nullopt;
  return InfoNote{std::move(*header), file.subspan(kInfoFileHeaderSize)};
}

std::array<std::uint8_t, kInfoIndexRecordSize> WriteInfoIndexRecord(const InfoIndexRecord& r) {
  std::array<std::uint8_t, kInfoIndexRecordSize> out{};
  const MutableBytes b(out);
  namespace at = index_offset;
  PutI32(b, at::kTime1, r.time1);
  PutI32(b, at::kOffset, r.offset);
  PutI32(b, at::kLength, r.length);
  PutI32(b, at::kTime2, r.time2);
  PutI32(b, at::kKind, r.kind);
  PutI32(b, at::kItem, r.item);
  PutFixedText(b, at::kCategory1, at::kCategory1Bytes, Cut(r.category1, at::kCategory1Max));
  PutFixedText(b, at::kCategory2, at::kCategory2Bytes, Cut(r.category2, at::kCategory2Max));
  PutFixedText(b, at::kTitle, at::kTitleBytes, Cut(r.title, at::kTitleMax));
  PutFixedText(b, at::kLabel, at::kLabelBytes, Cut(r.label, at::kLabelMax));
  return out;
}

std::optional<InfoIndexRecord> ReadInfoIndexRecord(Bytes b) {
  if (b.size() < kInfoIndexRecordSize) return std::nullopt;
  namespace at = index_offset;
  InfoIndexRecord r;
  r.time1 = GetI32(b, at::kTime1);
  r.offset = GetI32(b, at::kOffset);
  r.length = GetI32(b, at::kLength);
  r.time2 = GetI32(b, at::kTime2);
  r.kind = GetI32(b, at::kKind);
  r.item = GetI32(b, at::kItem);
  r.category1 = GetFixedText(b, at::kCategory1, at::kCategory1Bytes);
  r.category2 = GetFixedText(b, at::kCategory2, at::kCategory2Bytes);
  r.title = GetFixedText(b, at::kTitle, at::kTitleBytes);
  r.label = GetFixedText(b, at::kLabel, at::kLabelBytes);
  return r;
}

InfoIndexRecord StockIndexRecord(const InfoFileHeader& h, std::int32_t offset,
                                 std::int32_t length) {
  return InfoIndexRecord{h.time1, offset,      length,      h.time2, h.kind,
                         h.item,  h.category1, h.category2, h.title, h.label};
}

InfoIndexRecord DayListIndexRecord(const InfoFileHeader& h, std::int32_t offset,
                                   std::int32_t length) {
  return InfoIndexRecord{h.time1,
                         offset,
                         length,
                         h.time2,
                         kDayListNoteKind,
                         0,
                         std::string(kCategoryNews),
                         std::string(kCategoryAnnouncement),
                         h.title,
                         h.label};
}

InfoIndexRecord NewsIndexRecord(std::string_view title, std::int32_t unix_now, std::int32_t offset,
                                std::int32_t length) {
  return InfoIndexRecord{unix_now,
                         offset,
                         length,
                         unix_now,
                         kDayListNewsKind,
                         0,
                         std::string(kCategoryNews),
                         std::string(kCategoryFinance),
                         std::string(title),
                         ""};
}

std::array<std::uint8_t, kCpsInfoHeaderSize> WriteCpsInfoHeader(std::uint16_t count) {
  std::array<std::uint8_t, kCpsInfoHeaderSize> out{};
  const MutableBytes b(out);
  PutFixedText(b, 0, kCpsInfoTag.size(), kCpsInfoTag);
  wire::PutU16(b, 8, kCpsInfoVersion);
  wire::PutU16(b, 10, count);
  return out;
}

std::array<std::uint8_t, kCpsInfoRecordSize> WriteCpsInfoRecord(const CpsInfoRecord& r) {
  std::array<std::uint8_t, kCpsInfoRecordSize> out{};
  const MutableBytes b(out);
  namespace at = cps_offset;
  wire::PutU8(b, at::kZero, 0);
  wire::PutU16(b, at::kOne, 1);
  PutI32(b, at::kDate, r.date);
  PutI32(b, at::kTime, r.time);
  PutFixedText(b, at::kTitle, at::kTitleBytes, r.title);
  PutFixedText(b, at::kPath, at::kPathBytes, r.gen_path);
  PutI32(b, at::kOffset, r.offset);
  PutI32(b, at::kLength, r.length);
  PutFixedText(b, at::kCode, at::kCodeBytes, r.code_text);
  return out;
}

std::optional<CpsInfoRecord> ReadCpsInfoRecord(Bytes b) {
  if (b.size() < kCpsInfoRecordSize) return std::nullopt;
  namespace at = cps_offset;
  CpsInfoRecord r;
  r.date = GetI32(b, at::kDate);
  r.time = GetI32(b, at::kTime);
  r.title = GetFixedText(b, at::kTitle, at::kTitleBytes);
  r.gen_path = GetFixedText(b, at::kPath, at::kPathBytes);
  r.offset = GetI32(b, at::kOffset);
  r.length = GetI32(b, at::kLength);
  r.code_text = GetFixedText(b, at::kCode, at::kCodeBytes);
  return r;
}

std::int32_t NoteDate(std::int32_t time2) { return wire::UnixToYyyymmdd(time2, 0); }
std::int32_t NoteTime(std::int32_t time2) { return wire::UnixToHhmmss(time2, 0); }

std::array<std::uint8_t, cps_offset::kTitleBytes> CpsTitleField(std::string_view title) {
  std::array<std::uint8_t, cps_offset::kTitleBytes> out{};
  PutFixedText(MutableBytes(out), 0, out.size(), title);
  return out;
}

std::optional<YmNames> YmNamesOf(std::string_view label) {
  if (label.size() < 8) return std::nullopt;
  const char m0 = Lower(label[0]);
  const char m1 = Lower(label[1]);
  if (m0 != 's' || (m1 != 'h' && m1 != 'z')) return std::nullopt;
  const bool sh = m1 == 'h';
  const std::string code6(label.substr(2, 6));
  return YmNames{sh ? "shase" : "sznse", code6, (sh ? "0" : "1") + code6};
}

std::string NewsTitle(std::string_view file_name) {
  const std::string without_txt = WithoutTxt(file_name);
  std::string title(AfterFirstBackslash(without_txt).substr(0, kNewsTitleMax));
  if (!title.empty() && !EndsWithGbkTrailByte(title)) title.pop_back();
  return title;
}

std::optional<NewsItem> DecodeNewsBlock(Bytes block) {
  auto news = wire::NewsTextOf(block);
  if (!news || news->file_length <= 0) return std::nullopt;
  return NewsItem{NewsTitle(news->file_name), news->text};
}

}  // namespace tovik::infofiles
