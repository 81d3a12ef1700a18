#include "wire/web_notice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovik::wire {
namespace {

using Buffer = std::vector<std::uint8_t>;

Buffer Notice(std::int32_t id, std::int32_t guard, const std::string& url,
              const std::string& guard_text, std::uint8_t guard_length = 8) {
  Buffer b(146, 0);
  PutI32(b, 0, id);
  PutI32(b, 4, guard);
  b[8] = static_cast<std::uint8_t>(url.size());
  std::copy(url.begin(), url.end(), b.begin() + 9);
  b[137] = guard_length;
  std::copy(guard_text.begin(), guard_text.end(), b.begin() + 138);
  return b;
}

TEST(WebNotice, GuardTable) {
  const std::string url = "http://127.0.0.1/notice/1.htm";
  Buffer short_one = Notice(5, kWebNoticeGuard, url, "TovikWeb");
  short_one.pop_back();
  Buffer longer = Notice(5, kWebNoticeGuard, url, "TovikWeb");
  longer.push_back(0);
  struct Case {
    const char* name;
    Buffer payload;
    bool taken;
  } cases[] = {
      {"agreed guards", Notice(5, kWebNoticeGuard, url, "TovikWeb"), true},
      {"longer payload", longer, true},
      {"145 bytes", short_one, false},
      {"wrong guard number", Notice(5, kWebNoticeGuard + 1, url, "TovikWeb"), false},
      {"wrong guard text", Notice(5, kWebNoticeGuard, url, "TovikWeX"), false},
      {"guard text length 7", Notice(5, kWebNoticeGuard, url, "TovikWeb", 7), false},
      {"guard text length 9", Notice(5, kWebNoticeGuard, url, "TovikWeb", 9), false},
  };
  for (const auto& c : cases) {
    const auto notice = ParseWebNotice(c.payload);
    EXPECT_EQ(notice.has_value(), c.taken) << c.name;
    if (notice) {
      EXPECT_EQ(notice->notice_id, 5);
      EXPECT_EQ(notice->url, url);
    }
  }
}

TEST(WebNotice, OnlyANewIdentifierIsTaken) {
  EXPECT_TRUE(IsNewNotice({5, ""}, kNoNoticeYet));
  EXPECT_FALSE(IsNewNotice({5, ""}, 5));
  EXPECT_TRUE(IsNewNotice({4, ""}, 5));
}

TEST(WebNotice, WriterMatchesHandLayout) {
  EXPECT_EQ(WriteWebNotice({77, "http://127.0.0.1/a"}),
            Notice(77, kWebNoticeGuard, "http://127.0.0.1/a", "TovikWeb"));
}

}  // namespace
}  // namespace tovik::wire
