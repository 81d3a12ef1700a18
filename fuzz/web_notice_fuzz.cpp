// A taken notice carries the agreed guards and writes back to itself.
#include <cstdint>

#include "fuzz_check.h"
#include "wire/web_notice.h"

using namespace tovik::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto notice = ParseWebNotice(Bytes(data, size));
  if (!notice) return 0;
  FUZZ_CHECK(size >= kWebNoticeSize);
  FUZZ_CHECK(GetI32(Bytes(data, size), web_notice_offset::kGuard) == kWebNoticeGuard);
  FUZZ_CHECK(notice->url.size() <= kNoticeUrlChars);
  const auto again = ParseWebNotice(WriteWebNotice(*notice));
  FUZZ_CHECK(again && again->notice_id == notice->notice_id && again->url == notice->url);
  return 0;
}
