#include "downloads/server_speed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "downloads/scripted_http.h"
#include "platform/manual_ui_loop.h"

namespace tovik::downloads {
namespace {

TEST(RateMeter, CountsOnlyEventsPastTheThresholds) {
  struct Event {
    std::uint64_t bytes;
    std::uint64_t at_ms;
    std::optional<double> rate;
  };
  // Start at 1000 ms; rate = bytes / (elapsed + 1), smoothed (2 old + new) / 3.
  const Event events[] = {
      {8'000, 1100, std::nullopt},     // 10,000 bytes or fewer in all
      {12'000, 1120, 12'000.0 / 121},  // the first measured
      {14'000, 1140, std::nullopt},    // a chunk of 3000 or less
      {20'000, 1150, std::nullopt},    // 10 ms or less since the last event
      {30'000, 1200, (2 * (12'000.0 / 121) + 30'000.0 / 201) / 3},
  };
  RateMeter meter;
  meter.Begin(1000);
  for (const Event& e : events) {
    const auto rate = meter.Work(e.bytes, e.at_ms);
    ASSERT_EQ(rate.has_value(), e.rate.has_value()) << e.bytes;
    if (rate) {
      EXPECT_DOUBLE_EQ(*rate, *e.rate) << e.bytes;
    }
  }
}

TEST(SpeedTestTexts, ResultsAreRightAlignedInNineGbkBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {" " + TwoDecimals(1234.56) + "KB", "1234.56KB"},
      {" " + TwoDecimals(5.2) + "KB", "   5.20KB"},
      {" " + TwoDecimals(153.27) + "KB", " 153.27KB"},
      {" " + TwoDecimals(0) + "KB", "   0.00KB"},
      {std::string(kUnknownResult), "   未知  "},  // 3 blanks, 4 bytes, 2 blanks
  };
  for (const auto& [result, shown] : cases) EXPECT_EQ(RightAlignedResult(result), shown) << result;
}

class SpeedTestTest : public ::testing::Test {
 protected:
  // Runs the waits up to the next request.
  void UntilRequest(std::size_t count) {
    for (int i = 0; i < 100 && http_.urls.size() < count; ++i) loop_.AdvanceBy(100);
    ASSERT_EQ(http_.urls.size(), count);
  }

  // One server's transfer at the given rate (bytes per ms, measured twice).
  void Transfer(double rate) {
    http_.Progress(0, {});
    clock_ += 1000;
    http_.Work(static_cast<std::uint64_t>(rate * 1001));
    clock_ += 1000;
    http_.Work(static_cast<std::uint64_t>(rate * 2001));
    http_.Succeed("file");
  }

  void RunThrough(const std::vector<std::optional<double>>& rates) {
    ASSERT_TRUE(test_.Start());
    UntilRequest(1);  // the home page
    http_.Succeed("home");
    for (std::size_t i = 0; i < rates.size(); ++i) {
      UntilRequest(i + 2);
      if (rates[i]) {
        Transfer(*rates[i]);
      } else {
        http_.Fail();
      }
    }
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string text = view_.results;
    for (std::size_t at; (at = text.find('\n')) != std::string::npos; text.erase(0, at + 1)) {
      lines.push_back(text.substr(0, at));
    }
    if (!text.empty()) lines.push_back(text);
    return lines;
  }

  platform::ManualUiLoop loop_;
  std::atomic<bool> closing_{false};  // the program's
  ScriptedHttp http_;
  bool line_free_ = true;  // no session under way
  bool held_ = false;      // the supervisor's hold on connections
  std::vector<std::string> servers_{"主站1", "主站2", "主站3"};
  SpeedTestView view_;  // as the window draws it
  int views_shown_ = 0;
  std::vector<std::pair<int, std::string>> status_;
  std::uint64_t clock_ = 5000;
  SpeedTest test_{SpeedTestDeps{
      loop_, closing_, http_, [this] { return line_free_; }, [this](bool held) { held_ = held; },
      [this] { return servers_; },
      [this](const SpeedTestView& view) {
        view_ = view;
        ++views_shown_;
      },
      [this](std::string_view text, int panel) { status_.emplace_back(panel, std::string(text)); },
      [](int line) { return "127.0.9." + std::to_string(line + 1); }, "http://127.0.0.1/", 8080,
      [this] { return clock_; }}};
};

TEST_F(SpeedTestTest, TheFastestIsMarkedAndTiesKeepTheEarlierServer) {
  RunThrough({12.5, 40.0, 40.0});
  EXPECT_EQ(http_.urls, (std::vector<std::string>{"http://127.0.0.1/",
                                                  "http://127.0.9.1:8080/data/testspeed.rar",
                                                  "http://127.0.9.2:8080/data/testspeed.rar",
                                                  "http://127.0.9.3:8080/data/testspeed.rar"}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{" 主站1：   12.50KB", " 主站2：   40.00KB (最快)",
                                               " 主站3：   40.00KB"}));
  EXPECT_FALSE(view_.running || view_.measuring || held_);
  EXPECT_EQ(status_.back(), std::make_pair(2, std::string()));
  EXPECT_FALSE(test_.Running());
}

TEST_F(SpeedTestTest, AllFailingMarksNone) {
  RunThrough({std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(Lines(), (std::vector<std::string>{" 主站1：    未知  ", " 主站2：    未知  ",
                                               " 主站3：    未知  "}));
}

TEST_F(SpeedTestTest, StartHoldsTheLineAndMeasuresAfterThePanelSettles) {
  ASSERT_TRUE(test_.Start());
  EXPECT_TRUE(view_.running && held_);
  EXPECT_FALSE(view_.measuring);
  loop_.AdvanceBy(499);
  EXPECT_TRUE(http_.urls.empty());  // the panel settles 500 ms first
  loop_.AdvanceBy(1);
  EXPECT_TRUE(view_.measuring);
  EXPECT_EQ(status_.back(), std::make_pair(2, std::string(" 主站1： 正在测试网络速度……")));
  http_.Fail();  // the home page failing does not stop the test
  for (std::size_t i = 0; i < 3; ++i) {
    UntilRequest(i + 2);
    Transfer(20.0);
  }
  EXPECT_FALSE(view_.running || view_.measuring || held_);
}

TEST_F(SpeedTestTest, OneTestAtATimeAndNoneWhileASessionIsUnderWay) {
  ASSERT_TRUE(test_.Start());
  loop_.AdvanceBy(500);
  ASSERT_EQ(http_.urls.size(), 1u);  // the home page
  EXPECT_FALSE(test_.Start());
  loop_.AdvanceBy(5000);
  EXPECT_EQ(http_.urls.size(), 1u);
  EXPECT_TRUE(test_.Running());
  http_.Fail();
  for (std::size_t i = 0; i < 3; ++i) {
    UntilRequest(i + 2);
    Transfer(20.0);
  }
  line_free_ = false;
  const int shown = views_shown_;
  EXPECT_FALSE(test_.Start());
  loop_.AdvanceBy(5000);
  EXPECT_EQ(http_.urls.size(), 4u);
  EXPECT_EQ(views_shown_, shown);
  EXPECT_FALSE(held_);
}

TEST_F(SpeedTestTest, LeavingDuringTheFirstServerEndsTheTest) {
  ASSERT_TRUE(test_.Start());
  UntilRequest(1);
  http_.Succeed("home");
  UntilRequest(2);
  clock_ += 100;
  http_.Progress(0, {20'000});
  test_.Stop();  // the running transfer ends as stopped
  EXPECT_EQ(http_.disconnects, 1);
  loop_.AdvanceBy(5000);
  EXPECT_EQ(http_.urls.size(), 2u);  // no further server
  EXPECT_EQ(Lines(), std::vector<std::string>{" 主站1：    未知  "});
  EXPECT_FALSE(view_.running || held_);
}

// A stop while the panel settles ends the test before anything is asked.
TEST_F(SpeedTestTest, LeavingBeforeTheFirstRequestEndsTheTest) {
  ASSERT_TRUE(test_.Start());
  loop_.AdvanceBy(200);
  test_.Stop();
  loop_.AdvanceBy(5000);
  EXPECT_TRUE(http_.urls.empty());
  EXPECT_FALSE(view_.running || view_.measuring || held_);
}

TEST_F(SpeedTestTest, ShutdownStopsBeforeTheNextServer) {
  ASSERT_TRUE(test_.Start());
  UntilRequest(1);
  http_.Succeed("home");
  UntilRequest(2);
  closing_ = true;
  Transfer(30.0);
  loop_.AdvanceBy(5000);
  EXPECT_EQ(http_.urls.size(), 2u);
  EXPECT_EQ(Lines(), std::vector<std::string>{" 主站1：   30.00KB (最快)"});
}

}  // namespace
}  // namespace tovik::downloads
