#include "shell/headless_front_end.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tovik::shell {
namespace {

constexpr platform::DateTime kDay = 46'007.0;  // a whole day: midnight

platform::DateTime At(int hours, int minutes, int seconds, int ms) {
  return kDay + (((hours * 60 + minutes) * 60 + seconds) * 1000.0 + ms) / 86'400'000.0;
}

TEST(HeadlessFrontEndTest, TimeStampsKeepMillisecondsAndNeverReachTheNextDay) {
  struct Case {
    platform::DateTime time;
    const char* text;
  };
  for (const Case& c :
       {Case{kDay, "00:00:00.000"}, Case{At(9, 25, 0, 1), "09:25:00.001"},
        Case{At(23, 59, 59, 999), "23:59:59.999"}, Case{kDay + 1.0 - 1e-9, "23:59:59.999"}}) {
    EXPECT_EQ(TimeStampText(c.time), c.text);
  }
}

TEST(HeadlessFrontEndTest, EveryReportIsOneLine) {
  std::ostringstream out;
  HeadlessFrontEnd front_end(out, [] { return At(13, 5, 1, 250); });
  const auto answer =
      front_end.MessageBox("是否补充？\r\n\r\n  好", "提示", platform::MessageButtons::kYesNo,
                           platform::MessageIcon::kQuestion);
  EXPECT_EQ(answer, platform::MessageAnswer::kYes);  // the default button
  EXPECT_EQ(front_end.MessageBox("done", "提示", platform::MessageButtons::kOk,
                                 platform::MessageIcon::kInformation),
            platform::MessageAnswer::kOk);
  EXPECT_EQ(front_end.BrowseForFolder("选择目录", "/tmp"), std::nullopt);
  EXPECT_EQ(out.str(),
            "13:05:01.250 [提示] 是否补充？      好 -> Yes\n"
            "13:05:01.250 [提示] done\n"
            "13:05:01.250 [folder] 选择目录 -> cancelled\n");
}

}  // namespace
}  // namespace tovik::shell
