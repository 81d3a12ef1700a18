// The 65-byte header that frames every request and every reply of the quote
// session, the request and reply codes that go into it, and the small rules
// around them (the login version text, the reply delay). The client and the
// server talk in strict turns: one header out, one header (and payload) back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/bytes.h"

namespace tovik::wire {

inline constexpr std::size_t kSessionHeaderSize = 65;
inline constexpr std::uint32_t kSessionMagic = 0xADBDF8D2u;

// The receive buffer holds one unpacked payload; a reply whose DataLen
// reaches this size is a protocol error.
inline constexpr std::size_t kReceiveBufferSize = 2'048'000;

// Request and reply codes (ReqType).
inline constexpr std::uint32_t RT_LOGIN = 0x1F2F001Fu;
inline constexpr std::uint32_t RT_CODETABLE = 0x1F2F002Fu;
inline constexpr std::uint32_t RT_QUOTES = 0x1F2F003Fu;
inline constexpr std::uint32_t RT_FILE = 0x1F2F004Fu;
inline constexpr std::uint32_t RT_NEWS = 0x1F2F005Fu;
inline constexpr std::uint32_t RT_MINUTE = 0x1F2F006Fu;
inline constexpr std::uint32_t RT_DAILY = 0x1F2F007Fu;
inline constexpr std::uint32_t RT_F10 = 0x1F2F008Fu;
inline constexpr std::uint32_t RT_INFOMINE = 0x1F2F009Fu;
inline constexpr std::uint32_t RT_EXRIGHTS = 0x1F2F010Fu;
inline constexpr std::uint32_t RT_TICKS = 0x1F2F013Fu;
inline constexpr std::uint32_t RT_FIVEMIN = 0x20061015u;
inline constexpr std::uint32_t RT_WEBNOTICE = 0x20051110u;

// Login results (Status of a login reply).
inline constexpr std::int8_t kLoginAccepted = 1;
inline constexpr std::int8_t kLoginUserInUse = -1;
inline constexpr std::int8_t kLoginBadPassword = -2;
inline constexpr std::int8_t kLoginNotRegistered = -3;
inline constexpr std::int8_t kLoginRefused = -5;
inline constexpr std::int8_t kLoginGoElsewhere = -9;

// Progress fields: what a request sends while no supplement runs, and what a
// reply sends when it has no progress to report.
inline constexpr std::uint16_t kProgressIdle = 0xFFFA;
inline constexpr std::uint16_t kProgressNone = 0xFFFF;

// Data kinds (Kind of a request): the items of the supplement's "what"
// choice, then the two automatic package requests.
inline constexpr std::uint8_t kKindNews = 0;
inline constexpr std::uint8_t kKindTodayMinutes = 1;
inline constexpr std::uint8_t kKindDaily = 2;
inline constexpr std::uint8_t kKindF10 = 3;
inline constexpr std::uint8_t kKindExRights = 4;
inline constexpr std::uint8_t kKindTicks = 5;
inline constexpr std::uint8_t kKindFiveMinutes = 6;
inline constexpr std::uint8_t kKindYmExRightsFile = 10;
inline constexpr std::uint8_t kKindYmFinanceFile = 11;

// Field widths of the string[n] fields.
inline constexpr std::size_t kUserNoChars = 10;
inline constexpr std::size_t kPasswordChars = 8;
inline constexpr std::size_t kTextArgChars = 8;

struct SessionHeader {
  std::uint32_t magic = kSessionMagic;
  std::uint32_t stamp = 0;
  std::int8_t status = 1;
  std::uint8_t want_f10 = 0;
  std::uint8_t want_init = 0;
  std::uint8_t want_minute = 0;
  std::uint32_t sequence = 0;
  std::uint32_t req_type = 0;
  std::uint32_t data_type = 0;
  std::uint32_t data_len = 0;
  std::string user_no;   // string[10]
  std::string password;  // string[8]
  std::string text_arg;  // string[8]
  std::uint8_t req_state = 0;
  std::uint8_t raw = 0;
  std::uint8_t kind = 0;
  std::uint8_t amount = 0;
  std::uint16_t progress_max = kProgressIdle;
  std::uint16_t progress_pos = 0;

  friend bool operator==(const SessionHeader&, const SessionHeader&) = default;
};

// Field offsets, in order; the last field ends at the header size.
namespace header_offset {
inline constexpr std::size_t kMagic = 0, kStamp = 4, kStatus = 8, kWantF10 = 9, kWantInit = 10,
                             kWantMinute = 11, kSequence = 12, kReqType = 16, kDataType = 20,
                             kDataLen = 24, kUserNo = 28, kPassword = 39, kTextArg = 48,
                             kReqState = 57, kRaw = 58, kKind = 59, kAmount = 60, kProgressMax = 61,
                             kProgressPos = 63;
}  // namespace header_offset
static_assert(header_offset::kProgressPos + 2 == kSessionHeaderSize);
static_assert(header_offset::kPassword == header_offset::kUserNo + 1 + kUserNoChars);
static_assert(header_offset::kTextArg == header_offset::kPassword + 1 + kPasswordChars);
static_assert(header_offset::kReqState == header_offset::kTextArg + 1 + kTextArgChars);

using SessionHeaderBytes = std::array<std::uint8_t, kSessionHeaderSize>;

// Texts longer than their field are cut; the bytes after a text are zeros.
SessionHeaderBytes WriteSessionHeader(const SessionHeader& header);
// Nothing when fewer than 65 bytes are given; extra bytes are not looked at.
std::optional<SessionHeader> ReadSessionHeader(Bytes bytes);

// A reply header counts only with the right magic and a Status other than 0.
bool IsValidReply(const SessionHeader& reply);

// RT_LOGIN for request 1, RT_QUOTES for every other request number.
std::uint32_t GetReqType(std::uint32_t request_number);

// The display name of a request or reply code; empty for unknown codes.
std::string_view GetDatModeS(std::uint32_t code);

// The wait before the next request that a (non-login) reply asks for: its
// Stamp, where anything above 8000 ms means 50 ms.
std::uint32_t ReplyDelayMs(std::uint32_t stamp);

// The interface version of this program and of the engine libraries it serves.
inline constexpr int kInterfaceVersion = 278;

// "2.78" followed by the two-digit minute (0..56) of the daily automatic news
// request, as sent in the login request.
std::string VersionText(int news_minute);
// "2.78" alone.
std::string VersionNumberText();

}  // namespace tovik::wire
