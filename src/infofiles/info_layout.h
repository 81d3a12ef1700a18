// The byte layouts of the info-mine and news files: the
// received ".tovikx" note, the 128-byte index record of the stock-driver
// info folder and of the day lists, the YM package's "QIANLONG" index with
// its 256-byte records, and the rules that turn a news file name into a
// title. Pure functions on bytes; every decoder reads only what it is given.
// Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/bytes.h"

namespace tovik::infofiles {

// ---- The received note (".tovikx") ---------------------------------------------

inline constexpr std::size_t kInfoFileHeaderSize = 134;

namespace note_offset {
inline constexpr std::size_t kTime1 = 4, kTime2 = 8, kKind = 12, kItem = 16, kCategory1 = 20,
                             kCategory2 = 29, kTitle = 46, kLabel = 115, kUnread = 124;
inline constexpr std::size_t kCategory1Bytes = 9, kCategory2Bytes = 17, kTitleBytes = 69,
                             kLabelBytes = 9;
}  // namespace note_offset
static_assert(note_offset::kCategory2 == note_offset::kCategory1 + note_offset::kCategory1Bytes);
static_assert(note_offset::kTitle == note_offset::kCategory2 + note_offset::kCategory2Bytes);
static_assert(note_offset::kLabel == note_offset::kTitle + note_offset::kTitleBytes);
static_assert(note_offset::kUnread + 10 == kInfoFileHeaderSize);

// Text fields end at their first zero byte (or fill their field).
struct InfoFileHeader {
  std::int32_t time1 = 0;  // Unix seconds; with item it identifies the note
  std::int32_t time2 = 0;  // Unix seconds, no zone shift; its date is the trading date
  std::int32_t kind = 0;
  std::int32_t item = 0;
  std::string category1;  // up to 9 bytes
  std::string category2;  // up to 17 bytes
  std::string title;      // up to 69 bytes
  std::string label;      // market and code as stored, up to 9 bytes ("SH600100")
};

// Nothing when bytes is shorter than the header.
std::optional<InfoFileHeader> ReadInfoFileHeader(wire::Bytes bytes);
// The 134 bytes of a header (bytes 0-3 and 124-133 zero); for tests, seeds
// and benchmarks.
std::array<std::uint8_t, kInfoFileHeaderSize> WriteInfoFileHeader(const InfoFileHeader& header);

// A note as the filing takes it: a file longer than the header whose
// label, blanks at either end removed, is exactly 8 bytes.
struct InfoNote {
  InfoFileHeader header;
  wire::Bytes text;  // bytes 134 to the end of the file (at least one)
};
std::optional<InfoNote> ParseInfoNote(wire::Bytes file);

// The label as a file-name stem: the trimmed label must be 8 bytes, and
// (our adaptation) the stored label may not hold a path separator, so that
// a server's note can never name a file outside the stock folder.
bool IsUsableLabel(std::string_view stored_label);

// ---- The index record of the info folder and the day lists ---------------------

inline constexpr std::size_t kInfoIndexRecordSize = 128;

namespace index_offset {
inline constexpr std::size_t kTime1 = 0, kOffset = 4, kLength = 8, kTime2 = 12, kKind = 16,
                             kItem = 20, kCategory1 = 24, kCategory2 = 33, kTitle = 50,
                             kLabel = 119;
inline constexpr std::size_t kCategory1Bytes = 9, kCategory2Bytes = 17, kTitleBytes = 69,
                             kLabelBytes = 9;
// Texts kept at most; the rest of each field is zero.
inline constexpr std::size_t kCategory1Max = 8, kCategory2Max = 16, kTitleMax = 63, kLabelMax = 8;
}  // namespace index_offset
static_assert(index_offset::kLabel + index_offset::kLabelBytes == kInfoIndexRecordSize);
static_assert(index_offset::kTitle + index_offset::kTitleBytes == index_offset::kLabel);

struct InfoIndexRecord {
  std::int32_t time1 = 0;
  std::int32_t offset = 0;  // of the text in the matching ".dat" file
  std::int32_t length = 0;
  std::int32_t time2 = 0;
  std::int32_t kind = 0;
  std::int32_t item = 0;
  std::string category1;
  std::string category2;
  std::string title;
  std::string label;
};

// Each text is cut to its maximum (a cut may split a double-byte
// character: the layout fixes byte counts) and zero-padded.
std::array<std::uint8_t, kInfoIndexRecordSize> WriteInfoIndexRecord(const InfoIndexRecord& record);
// Nothing when record is shorter than 128 bytes.
std::optional<InfoIndexRecord> ReadInfoIndexRecord(wire::Bytes record);

// The kind word, item number and categories of the day-list copies.
inline constexpr std::int32_t kDayListNoteKind = 0x10201;
inline constexpr std::int32_t kDayListNewsKind = 0x80101;
inline constexpr std::string_view kCategoryNews = "\xD0\xC2\xCE\xC5\xC0\xE0\xD0\xCD";  // 新闻类型
inline constexpr std::string_view kCategoryAnnouncement =
    "\xB9\xAB\xB8\xE6\xD0\xC5\xCF\xA2";  // 公告信息
inline constexpr std::string_view kCategoryFinance =
    "\xB2\xC6\xBE\xAD\xB1\xA8\xB5\xC0";  // 财经报道

// The index record of a note in its stock's files.
InfoIndexRecord StockIndexRecord(const InfoFileHeader& header, std::int32_t offset,
                                 std::int32_t length);
// Its copy in the day list.
InfoIndexRecord DayListIndexRecord(const InfoFileHeader& header, std::int32_t offset,
                                   std::int32_t length);
// A news text in the day list; both times are `unix_now`.
InfoIndexRecord NewsIndexRecord(std::string_view title, std::int32_t unix_now, std::int32_t offset,
                                std::int32_t length);

// ---- The YM package's layout -----------------------------------------

inline constexpr std::size_t kCpsInfoHeaderSize = 16;
inline constexpr std::size_t kCpsInfoRecordSize = 256;
inline constexpr std::string_view kCpsInfoTag = "QIANLONG";
inline constexpr std::uint16_t kCpsInfoVersion = 0x0101;

namespace cps_offset {
inline constexpr std::size_t kZero = 0, kOne = 1, kDate = 3, kTime = 7, kTitle = 11, kPath = 75,
                             kOffset = 155, kLength = 159, kCode = 163, kTail = 172;
inline constexpr std::size_t kTitleBytes = 64, kPathBytes = 80, kCodeBytes = 9;
}  // namespace cps_offset
static_assert(cps_offset::kPath == cps_offset::kTitle + cps_offset::kTitleBytes);
static_assert(cps_offset::kOffset == cps_offset::kPath + cps_offset::kPathBytes);
static_assert(cps_offset::kTail == cps_offset::kCode + cps_offset::kCodeBytes);
static_assert(cps_offset::kTail + 84 == kCpsInfoRecordSize);

struct CpsInfoRecord {
  std::int32_t date = 0;  // yyyymmdd
  std::int32_t time = 0;  // hhmmss
  std::string title;      // cut to 64 bytes; a full field has no terminator
  std::string gen_path;   // cut to 80 bytes
  std::int32_t offset = 0;
  std::int32_t length = 0;
  std::string code_text;  // "0600100", "1000001"
};

std::array<std::uint8_t, kCpsInfoHeaderSize> WriteCpsInfoHeader(std::uint16_t count);
std::array<std::uint8_t, kCpsInfoRecordSize> WriteCpsInfoRecord(const CpsInfoRecord& record);
// Nothing when record is shorter than 256 bytes.
std::optional<CpsInfoRecord> ReadCpsInfoRecord(wire::Bytes record);

// The date and time fields of a note's time 2 (no zone shift).
std::int32_t NoteDate(std::int32_t time2);
std::int32_t NoteTime(std::int32_t time2);
// The title as the 64-byte field holds it: cut, or zero-padded.
std::array<std::uint8_t, cps_offset::kTitleBytes> CpsTitleField(std::string_view title);

// The YM names of a stock label or of an index file name: market letters
// "SH" or "SZ" (either case) and the six characters after them.
struct YmNames {
  std::string market_folder;  // "shase" or "sznse"
  std::string code6;          // "600100"
  std::string code_text;      // "0600100" (SH) or "1000001" (SZ)
};
// Nothing for another market or a text shorter than 8 bytes.
std::optional<YmNames> YmNamesOf(std::string_view label);

// ---- News titles ---------------------------------------------------------

inline constexpr std::size_t kNewsTitleMax = 63;

// The title of a news file name: every ".txt" (any case) removed, what
// follows the first backslash kept, cut to 63 bytes, and the last byte
// removed unless it ends a double-byte GBK character.
std::string NewsTitle(std::string_view file_name);

// A news text block as the day lists file it: the title and the text (the file
// length's worth of bytes from byte 288).
struct NewsItem {
  std::string title;
  wire::Bytes text;
};
// Nothing unless the block is a news text (wire::IsNewsText: whole, as the
// relay forwards it) with a file length above 0.
std::optional<NewsItem> DecodeNewsBlock(wire::Bytes block);

}  // namespace tovik::infofiles
