// The supplement page of the main window: which history to ask for and how
// much, the stock-code box for one stock, the start and stop of a
// whole-market supplement, the data watchdog and the daily automatic news.
// The page owns what a supplement is (running, since when, how far back);
// the worker reads it, with the two choices and the running mark, through
// the main window's snapshot. The one-stock requests, the worker's pause and
// the news minute are the session side's: the page reaches them through
// its SessionLinks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/controls.h"
#include "platform/date_time.h"
#include "platform/dialogs.h"
#include "platform/sleep_clock.h"
#include "platform/ui_loop.h"
#include "settings/settings_store.h"

namespace tovik::supplement {

// Items of RadioGroup_ZLZL, in the order of the data kinds the server knows.
inline constexpr std::array<std::string_view, 7> kKindTexts = {
    "新闻资讯资料", "当日分时数据", "日线历史数据", "F10资料",
    "除权数据",     "分笔成交数据", "5分钟数据"};

// Captions the window draws beside the controls.
inline constexpr std::string_view kKindCaption = "需要什么？";    // RadioGroup_ZLZL
inline constexpr std::string_view kAmountCaption = "需要多少？";  // RadioGroup_SJL
inline constexpr std::string_view kCodeBoxCaption = "股票代码";   // Lb_DM
inline constexpr std::size_t kCodeBoxMaxChars = 8;

// Key codes that Lb_DMKeyPress and Lb_DMKeyDown are given.
inline constexpr char kKeyBackspace = '\b';
inline constexpr int kKeyEnter = 13;

inline constexpr std::uint32_t kDataWatchdogMs = 30'000;   // Timer_Delay
inline constexpr std::uint32_t kAutoNewsCheckMs = 56'000;  // Timer_AutoFun

// What the page tells or asks of the session's side (the program wires them).
struct SessionLinks {
  // A single-stock request for the code, of the kind the page asks for.
  std::function<void(std::string code)> request_one_stock;
  // The kind the page asks for from now on.
  std::function<void(std::uint8_t kind)> set_one_stock_kind;
  // The worker's next pause (the data watchdog shortens it).
  std::function<void(std::uint32_t ms)> set_poll_delay;
  // The minute past noon of the daily automatic news request.
  std::function<int()> auto_news_minute;
};

// UI thread only: the handlers, the controls and the timers. The worker's
// end rule compares its own clock with the start tick, so `clock` must be
// the session worker's clock; `now` is the local wall time (taken as
// Beijing time) for the market hours and the news window.
class SupplementPanel {
 public:
  SupplementPanel(platform::UiLoop& loop, SessionLinks links, platform::Dialogs& dialogs,
                  const settings::SettingsStore& settings, platform::SleepClock& clock,
                  std::function<platform::DateTime()> now);

  // --- controls ---
  platform::Choice RadioGroup_ZLZL{{kKindTexts.begin(), kKindTexts.end()}, 1};
  platform::Choice RadioGroup_SJL{{"最近一个星期", "最近一个月", "全部"}, 0, false};
  platform::Edit Lb_DM{"", "格式：'市场+代码'，如：SH600100", true};
  bool code_group_enabled = false;  // the group around Lb_DM
  // Shown one at a time in the same place; a grey start label means a
  // supplement runs (the worker reads it).
  platform::Label Label_KSXZ{"开始补充"};
  platform::Label Label_TZXZ{"停止补充", true, false};
  platform::Gauge Gauge1;
  std::string GBoxJindu = "此处显示资料种类";  // caption of the gauge's group

  // --- the supplement, as requests carry it (the page alone writes it) ---
  bool supplement_active = false;         // requests ask for it (ReqState 1)
  std::uint64_t supplement_start_ms = 0;  // its start on the worker's clock
  std::uint8_t tick_days_back = 0;        // the ticks' day, counted back from today
  // A new session starts with no supplement asked for.
  void SessionStarting() { supplement_active = false; }

  // --- timers ---
  std::unique_ptr<platform::Timer> Timer_Delay;    // the data watchdog; the worker arms it
  std::unique_ptr<platform::Timer> Timer_AutoFun;  // running from start

  // --- handlers; each absorbs its own failures ---
  // A kind was chosen (also re-applied when a supplement stops).
  void RadioGroup_ZLZLClick(int index);
  // Start: a single-stock request when the code box is full, else a
  // whole-market supplement, after the market-hours question where it applies.
  void Label_KSXZClick();
  // Stop; also the worker's, the disconnect's and the watchdog's.
  void Label_TZXZClick();
  // Turns a full code box into a single-stock request and empties the box.
  void ReqDatOne();
  // The character that may be typed: the key itself, or '\0' when it is
  // discarded (only backspace, digits and ASCII letters pass).
  char Lb_DMKeyPress(char key);
  void Lb_DMKeyDown(int key);
  void RadioButton1Click();
  void Timer_DelayTimer();
  void Timer_AutoFunTimer();
  // The gauge group's caption for the chosen kind, in place of the
  // design's: start-up shows it, as each choice does.
  void ShowKindCaption();

 private:
  void ApplyKind(int index);
  void Start();
  void Stop();
  bool MarketHoursQuestionDeclined();
  bool InAutoNewsWindow(platform::DateTime now) const;
  void AutoNews();

  SessionLinks links_;
  platform::Dialogs& dialogs_;
  const settings::SettingsStore& settings_;
  platform::SleepClock& clock_;
  std::function<platform::DateTime()> now_;
  bool auto_fun_busy_ = false;
};

}  // namespace tovik::supplement
