#include "wire/web_notice.h"

#include <algorithm>

namespace tovik::wire {

namespace off = web_notice_offset;

std::optional<WebNotice> ParseWebNotice(Bytes payload) {
  if (payload.size() < kWebNoticeSize) return std::nullopt;
  if (GetI32(payload, off::kGuard) != kWebNoticeGuard) return std::nullopt;
  // The length byte is part of the guard: exactly 8 characters, all agreed.
  if (GetU8(payload, off::kGuardText) != kGuardTextChars) return std::nullopt;
  if (GetShortString(payload, off::kGuardText, kGuardTextChars) != kWebNoticeGuardText) {
    return std::nullopt;
  }
  WebNotice notice;
  notice.notice_id = GetI32(payload, off::kNoticeId);
  notice.url = GetShortString(payload, off::kUrl, kNoticeUrlChars);
  return notice;
}

bool IsNewNotice(const WebNotice& notice, std::int32_t last_taken_id) {
  return notice.notice_id != last_taken_id;
}

std::vector<std::uint8_t> WriteWebNotice(const WebNotice& notice) {
  std::vector<std::uint8_t> out(kWebNoticeSize);
  MutableBytes b(out);
  PutI32(b, off::kNoticeId, notice.notice_id);
  PutI32(b, off::kGuard, kWebNoticeGuard);
  PutShortString(b, off::kUrl, kNoticeUrlChars, notice.url);
  PutShortString(b, off::kGuardText, kGuardTextChars, kWebNoticeGuardText);
  return out;
}

}  // namespace tovik::wire
