#include "supplement/supplement_panel.h"

#include <gtest/gtest.h>

#include "platform/manual_ui_loop.h"
#include "settings/settings_catalogue.h"
#include "support/temp_dir.h"

namespace tovik::supplement {
namespace {

using platform::EncodeDateTime;
using platform::MessageAnswer;

// 2009-05-12 is a Tuesday.
platform::DateTime Tuesday(int hour, int minute, int second = 0, int ms = 0) {
  return EncodeDateTime(2009, 5, 12, hour, minute, second, ms);
}

constexpr int kDaily = 2;
constexpr int kExRights = 4;
constexpr int kTicks = 5;
constexpr int kFiveMinutes = 6;

// The session's side of the page's links, as the tests look at it: the
// single-stock requests (each with the kind asked for when it was made),
// the kind the page or an engine client asked for last, the pauses asked
// for and the news minute.
struct SessionSide {
  struct Request {
    std::string code;
    std::uint8_t kind = 0;
  };
  SessionLinks Links() {
    return {[this](std::string code) {
              requests.push_back({std::move(code), kind});
            },
            [this](std::uint8_t asked) { kind = asked; },
            [this](std::uint32_t ms) { pauses.push_back(ms); },
            [this] { return auto_news_minute; }};
  }
  std::vector<Request> requests;
  std::uint8_t kind = 0;
  std::vector<std::uint32_t> pauses;
  int auto_news_minute = 0;
};

class SupplementPanelTest : public ::testing::Test {
 protected:
  SupplementPanelTest() { clock_.Advance(123'456); }

  // What the window does with each key the box lets through.
  void Type(std::string_view keys) {
    for (const char key : keys) {
      const char typed = panel_.Lb_DMKeyPress(key);
      if (typed == kKeyBackspace) {
        if (!panel_.Lb_DM.text.empty()) panel_.Lb_DM.text.pop_back();
      } else if (typed != '\0' && panel_.Lb_DM.text.size() < kCodeBoxMaxChars) {
        panel_.Lb_DM.text += typed;
      }
    }
  }

  bool Idle() const {
    return !panel_.supplement_active && !panel_.Label_KSXZ.grey && panel_.Label_KSXZ.visible &&
           panel_.Label_TZXZ.grey && !panel_.Label_TZXZ.visible && panel_.RadioGroup_ZLZL.enabled;
  }
  bool Running() const {
    return panel_.supplement_active && panel_.Label_KSXZ.grey && !panel_.Label_KSXZ.visible &&
           !panel_.Label_TZXZ.grey && panel_.Label_TZXZ.visible &&
           !panel_.RadioGroup_ZLZL.enabled && !panel_.RadioGroup_SJL.enabled;
  }

  testing::TempDir home_;
  platform::ManualUiLoop loop_;
  SessionSide session_;
  settings::SettingsStore settings_{home_.path()};
  platform::ScriptedDialogs dialogs_;
  platform::VirtualSleepClock clock_;
  platform::DateTime now_ = Tuesday(20, 0);
  SupplementPanel panel_{loop_,     session_.Links(), dialogs_,
                         settings_, clock_,           [this] { return now_; }};
};

TEST_F(SupplementPanelTest, StartsIdleWithTheDesignValues) {
  EXPECT_TRUE(Idle());
  EXPECT_EQ(panel_.RadioGroup_ZLZL.Text(), "当日分时数据");
  EXPECT_FALSE(panel_.RadioGroup_SJL.enabled);
  EXPECT_EQ(panel_.RadioGroup_SJL.index, 0);
  EXPECT_EQ(panel_.GBoxJindu, "此处显示资料种类");
  EXPECT_FALSE(panel_.Timer_Delay->Enabled());
  EXPECT_EQ(panel_.Timer_Delay->Interval(), 30'000u);
  EXPECT_TRUE(panel_.Timer_AutoFun->Enabled());
  EXPECT_EQ(panel_.Timer_AutoFun->Interval(), 56'000u);
}

TEST_F(SupplementPanelTest, AmountTextsAndEnablingFollowTheKind) {
  const std::vector<std::string> usual = {"最近一个星期", "最近一个月", "全部"};
  struct Case {
    int kind;
    std::vector<std::string> texts;
    bool enabled;
  } cases[] = {
      {kFiveMinutes, {"最近5日", "最近30日", "最近100日"}, true},
      {kTicks, usual, false},  // right after five-minute bars: the usual texts come back
      {3, {"最近两个交易日更新", "最近一周更新", "全部"}, true},
      {kDaily, usual, true},
      {kExRights, usual, false},
      {0, usual, false},
      {1, usual, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    panel_.RadioGroup_ZLZLClick(c.kind);
    EXPECT_EQ(panel_.RadioGroup_SJL.items, c.texts);
    EXPECT_EQ(panel_.RadioGroup_SJL.enabled, c.enabled);
    EXPECT_EQ(panel_.GBoxJindu,
              "补充“" + std::string(kKindTexts[static_cast<std::size_t>(c.kind)]) + "”");
    EXPECT_TRUE(panel_.code_group_enabled);
    EXPECT_EQ(session_.kind, c.kind);
  }
}

TEST_F(SupplementPanelTest, TickKindAndTodayButtonResetTheTickDate) {
  panel_.tick_days_back = 3;
  panel_.RadioGroup_ZLZLClick(kTicks);
  EXPECT_EQ(panel_.tick_days_back, 0);
  panel_.tick_days_back = 3;
  panel_.RadioButton1Click();
  EXPECT_EQ(panel_.tick_days_back, 0);
}

TEST_F(SupplementPanelTest, MarketHoursQuestion) {
  struct Case {
    const char* what;
    platform::DateTime now;
    int kind;
    int amount;
    bool asks;
  } cases[] = {
      {"Tuesday 10:00, all daily history", Tuesday(10, 0), kDaily, 2, true},
      {"first item never asks", Tuesday(10, 0), kDaily, 0, false},
      {"F10, afternoon", Tuesday(14, 0), 3, 1, true},
      {"five-minute bars", Tuesday(9, 25, 0, 1), kFiveMinutes, 1, true},
      {"09:25 exactly", Tuesday(9, 25), kDaily, 2, false},
      {"11:35 exactly", Tuesday(11, 35), kDaily, 2, false},
      {"12:55 exactly", Tuesday(12, 55), kDaily, 2, false},
      {"15:05 exactly", Tuesday(15, 5), kDaily, 2, false},
      {"noon break", Tuesday(12, 0), kDaily, 2, false},
      {"just before 15:05", Tuesday(15, 4, 59), kDaily, 2, true},
      {"Saturday", EncodeDateTime(2009, 5, 16, 10, 0, 0, 0), kDaily, 2, false},
      {"Sunday", EncodeDateTime(2009, 5, 17, 14, 0, 0, 0), kDaily, 2, false},
      {"Monday", EncodeDateTime(2009, 5, 11, 10, 0, 0, 0), kDaily, 2, true},
      {"ex-rights never asks", Tuesday(10, 0), kExRights, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    now_ = c.now;
    panel_.RadioGroup_ZLZLClick(c.kind);
    panel_.RadioGroup_SJL.index = c.amount;
    const std::size_t before = dialogs_.shown().size();
    panel_.Label_KSXZClick();
    ASSERT_EQ(dialogs_.shown().size(), before + (c.asks ? 1 : 0));
    if (c.asks) {
      const auto& shown = dialogs_.shown().back();
      EXPECT_EQ(shown.caption, "提示");
      EXPECT_EQ(shown.buttons, platform::MessageButtons::kYesNo);
      EXPECT_EQ(shown.text, "开市期间补充\"" + panel_.RadioGroup_ZLZL.Text() +
                                "\"有可能会影响行情速度，是否补充？   ");
    }
    EXPECT_TRUE(Running());  // the scripted answer is Yes
    panel_.Label_TZXZClick();
    EXPECT_TRUE(Idle());
  }
}

TEST_F(SupplementPanelTest, AnsweringNoLeavesThePageIdle) {
  now_ = Tuesday(10, 0);
  panel_.RadioGroup_ZLZLClick(kDaily);
  panel_.RadioGroup_SJL.index = 2;
  dialogs_.Answer(MessageAnswer::kNo);
  panel_.Label_KSXZClick();
  EXPECT_TRUE(Idle());
}

TEST_F(SupplementPanelTest, StartAndStop) {
  panel_.RadioGroup_ZLZLClick(kDaily);
  panel_.RadioGroup_SJL.index = 1;
  panel_.Gauge1 = {7, 5};
  panel_.Label_KSXZClick();
  EXPECT_TRUE(Running());
  EXPECT_EQ(panel_.supplement_start_ms, 123'456u);  // the worker's clock
  EXPECT_EQ(panel_.Gauge1.position, 0);
  panel_.Label_KSXZClick();  // a second start while running changes nothing
  EXPECT_TRUE(Running());

  // Stopping with ex-rights chosen disables the amount again.
  panel_.RadioGroup_ZLZL.index = kExRights;
  panel_.Gauge1.position = 3;
  panel_.Label_TZXZClick();
  EXPECT_TRUE(Idle());
  EXPECT_FALSE(panel_.RadioGroup_SJL.enabled);
  EXPECT_EQ(panel_.Gauge1.position, 0);
  EXPECT_EQ(panel_.GBoxJindu, "补充“除权数据”");

  // A stop with nothing running changes nothing, not even the kind's effects.
  session_.kind = kTicks;
  panel_.Label_TZXZClick();
  EXPECT_EQ(session_.kind, kTicks);
}

TEST_F(SupplementPanelTest, KindCannotChangeWhileRunning) {
  panel_.RadioGroup_ZLZLClick(kDaily);
  panel_.Label_KSXZClick();
  panel_.RadioGroup_ZLZLClick(kFiveMinutes);
  EXPECT_EQ(panel_.RadioGroup_ZLZL.index, kDaily);
}

TEST_F(SupplementPanelTest, CodeBoxTakesLettersDigitsAndBackspaceOnly) {
  const std::pair<char, bool> keys[] = {{'s', true},   {'H', true},    {'0', true},  {'9', true},
                                        {'\b', true},  {' ', false},   {'.', false}, {'-', false},
                                        {'\r', false}, {'\xB2', false}};
  for (const auto& [key, passes] : keys) {
    EXPECT_EQ(panel_.Lb_DMKeyPress(key), passes ? key : '\0') << int{key};
  }
}

TEST_F(SupplementPanelTest, EnterQueuesTheTypedCode) {
  panel_.RadioGroup_ZLZLClick(kTicks);
  Type("sh6 00100");  // the blank does not get in
  ASSERT_EQ(panel_.Lb_DM.text, "sh600100");
  panel_.Lb_DMKeyDown(kKeyEnter);
  EXPECT_EQ(panel_.Lb_DM.text, "");
  ASSERT_EQ(session_.requests.size(), 1u);
  EXPECT_EQ(session_.requests[0].code, "sh600100");  // the worker sends it upper case
  EXPECT_EQ(session_.requests[0].kind, kTicks);
  EXPECT_TRUE(Idle());
}

TEST_F(SupplementPanelTest, SevenCharactersAndEnterDoNothing) {
  panel_.RadioGroup_ZLZLClick(1);
  Type("SH60010");
  panel_.Lb_DMKeyDown(kKeyEnter);
  EXPECT_EQ(panel_.Lb_DM.text, "SH60010");
  EXPECT_TRUE(session_.requests.empty());
}

TEST_F(SupplementPanelTest, EnterUsesAnEngineClientsLaterKind) {
  panel_.RadioGroup_ZLZLClick(1);
  session_.kind = kTicks;  // an engine client's request came since
  Type("SH600100");
  panel_.Lb_DMKeyDown(kKeyEnter);
  ASSERT_EQ(session_.requests.size(), 1u);
  EXPECT_EQ(session_.requests[0].kind, kTicks);
}

TEST_F(SupplementPanelTest, StartWithAFullCodeBoxAsksForThatStockOnly) {
  panel_.RadioGroup_ZLZLClick(kDaily);
  session_.kind = kTicks;  // a later engine client's kind
  now_ = Tuesday(10, 0);
  panel_.RadioGroup_SJL.index = 2;  // would ask, were it a whole-market supplement
  Type("SH600100");
  panel_.Label_KSXZClick();
  EXPECT_TRUE(dialogs_.shown().empty());
  EXPECT_TRUE(Idle());
  EXPECT_EQ(panel_.Lb_DM.text, "");
  ASSERT_EQ(session_.requests.size(), 1u);
  EXPECT_EQ(session_.requests[0].code, "SH600100");
  EXPECT_EQ(session_.requests[0].kind, kDaily);  // the kind chosen on the page
}

TEST_F(SupplementPanelTest, DataWatchdogHurriesTheWorkerAndStops) {
  panel_.RadioGroup_ZLZLClick(kDaily);
  panel_.Label_KSXZClick();
  panel_.Timer_Delay->SetEnabled(true);  // as the worker arms it
  loop_.AdvanceBy(29'999);
  EXPECT_TRUE(Running());
  loop_.AdvanceBy(1);
  EXPECT_EQ(session_.pauses, std::vector<std::uint32_t>{1000});
  EXPECT_TRUE(Idle());
  EXPECT_FALSE(panel_.Timer_Delay->Enabled());
}

// The timer's first ticks come at 56, 112, 168, ... seconds of the loop;
// the wall time is set before each tick.
class AutoNewsTest : public SupplementPanelTest {
 protected:
  AutoNewsTest() { session_.auto_news_minute = 7; }
  void TickAt(platform::DateTime now) {
    now_ = now;
    loop_.AdvanceBy(56'000);
  }
};

TEST_F(AutoNewsTest, StartsOnlyStrictlyInsideTheWindow) {
  struct Case {
    const char* what;
    platform::DateTime now;
    bool starts;
  } cases[] = {
      {"just before 12:07", Tuesday(12, 6, 59, 999), false},
      {"12:07:00 exactly", Tuesday(12, 7), false},
      {"just after 12:07", Tuesday(12, 7, 0, 1), true},
      {"12:08:59", Tuesday(12, 8, 59), true},
      {"12:09:00 exactly", Tuesday(12, 9), false},
      {"another hour", Tuesday(13, 8), false},
      {"Saturday too", EncodeDateTime(2009, 5, 16, 12, 8, 0, 0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    panel_.RadioGroup_ZLZLClick(kDaily);
    panel_.RadioGroup_SJL.index = 2;
    TickAt(c.now);
    EXPECT_EQ(Running(), c.starts);
    if (c.starts) {
      EXPECT_EQ(panel_.RadioGroup_ZLZL.index, 0);
      EXPECT_EQ(panel_.RadioGroup_SJL.index, 0);
      EXPECT_EQ(panel_.GBoxJindu, "补充“新闻资讯资料”");
    }
    panel_.Label_TZXZClick();
  }
  EXPECT_TRUE(dialogs_.shown().empty());
}

TEST_F(AutoNewsTest, ARunningSupplementBlocksAndAnEndedOneAllowsASecond) {
  panel_.RadioGroup_ZLZLClick(kDaily);
  panel_.Label_KSXZClick();
  TickAt(Tuesday(12, 7, 10));
  EXPECT_EQ(panel_.RadioGroup_ZLZL.index, kDaily);  // the user's supplement goes on
  panel_.Label_TZXZClick();
  TickAt(Tuesday(12, 8, 6));
  EXPECT_TRUE(Running());
  EXPECT_EQ(panel_.RadioGroup_ZLZL.index, 0);
  const std::uint64_t first_start = panel_.supplement_start_ms;
  clock_.Advance(56'000);
  panel_.Label_TZXZClick();  // e.g. the server reported it finished
  TickAt(Tuesday(12, 8, 59, 999));
  EXPECT_TRUE(Running());
  EXPECT_GT(panel_.supplement_start_ms, first_start);
}

TEST_F(AutoNewsTest, AFullCodeBoxMakesItASingleStockNewsRequest) {
  panel_.RadioGroup_ZLZLClick(1);
  Type("SH600100");
  TickAt(Tuesday(12, 8));
  EXPECT_TRUE(Idle());
  ASSERT_EQ(session_.requests.size(), 1u);
  EXPECT_EQ(session_.requests[0].kind, 0);
}

TEST_F(AutoNewsTest, EveryTickClearsTheSwitchValue) {
  settings_.WriteSettingInteger(settings::kSTKSWID, 5);
  TickAt(Tuesday(8, 0));
  EXPECT_EQ(settings_.ReadSettingInteger(settings::kSTKSWID, -1), 0);
}

}  // namespace
}  // namespace tovik::supplement
