// A web notice pushed by the quote server: an identifier and an address to
// open. The two guard fields are values agreed between this client and its
// servers; a notice without them is not from a server of ours and is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/bytes.h"

namespace tovik::wire {

inline constexpr std::size_t kWebNoticeSize = 146;
inline constexpr std::size_t kNoticeUrlChars = 128;
inline constexpr std::size_t kGuardTextChars = 8;

namespace web_notice_offset {
inline constexpr std::size_t kNoticeId = 0, kGuard = 4, kUrl = 8, kGuardText = 137;
}  // namespace web_notice_offset
static_assert(web_notice_offset::kGuardText == web_notice_offset::kUrl + 1 + kNoticeUrlChars);
static_assert(web_notice_offset::kGuardText + 1 + kGuardTextChars == kWebNoticeSize);

// The agreed guard values (shared with the test quote server).
inline constexpr std::int32_t kWebNoticeGuard = 0x54564B57;  // "WKVT" in memory
inline constexpr std::string_view kWebNoticeGuardText = "TovikWeb";
static_assert(kWebNoticeGuardText.size() == kGuardTextChars);

// The identifier remembered when no notice has been taken yet ("lsid").
inline constexpr std::int32_t kNoNoticeYet = 999999999;

struct WebNotice {
  std::int32_t notice_id = 0;
  std::string url;
};

// Nothing for a payload shorter than 146 bytes or with a wrong guard.
std::optional<WebNotice> ParseWebNotice(Bytes payload);

// A notice is taken only when it is not the one taken last.
bool IsNewNotice(const WebNotice& notice, std::int32_t last_taken_id);

// The 146-byte record with the agreed guards, as a server sends it.
std::vector<std::uint8_t> WriteWebNotice(const WebNotice& notice);

}  // namespace tovik::wire
