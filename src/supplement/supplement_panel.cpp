#include "supplement/supplement_panel.h"

#include <array>
#include <string>
#include <utility>

#include "platform/log.h"
#include "settings/settings_catalogue.h"
#include "wire/encodings.h"

namespace tovik::supplement {

namespace {

constexpr int kKindDaily = 2;
constexpr int kKindF10 = 3;
constexpr int kKindTicks = 5;
constexpr int kKindFiveMinutes = 6;
constexpr int kKindNews = 0;

constexpr std::uint32_t kWatchdogPollDelayMs = 1000;

struct AmountChoice {
  std::array<const char*, 3> texts;
  bool enabled;
};

// Only daily history, F10 and five-minute bars let the user say how much;
// the amount sent is the item index whatever the texts say.
AmountChoice AmountChoiceOf(int kind) {
  switch (kind) {
    case kKindF10: return {{"最近两个交易日更新", "最近一周更新", "全部"}, true};
    case kKindFiveMinutes: return {{"最近5日", "最近30日", "最近100日"}, true};
    case kKindDaily: return {{"最近一个星期", "最近一个月", "全部"}, true};
    default: return {{"最近一个星期", "最近一个月", "全部"}, false};
  }
}

std::int64_t MsOfDay(const platform::DateTimeParts& p) {
  return ((std::int64_t{p.hour} * 60 + p.minute) * 60 + p.second) * 1000 + p.millisecond;
}

constexpr std::int64_t AtTime(int hour, int minute) {
  return (std::int64_t{hour} * 60 + minute) * 60'000;
}

bool StrictlyBetween(std::int64_t t, std::int64_t from, std::int64_t to) {
  return t > from && t < to;
}

// A large history request while the market trades slows the quotes of
// every user of the server, so the user is asked first.
bool InTradingSession(const platform::DateTimeParts& p) {
  const bool weekday = p.day_of_week >= 1 && p.day_of_week <= 5;
  const std::int64_t t = MsOfDay(p);
  return weekday && (StrictlyBetween(t, AtTime(9, 25), AtTime(11, 35)) ||
                     StrictlyBetween(t, AtTime(12, 55), AtTime(15, 5)));
}

bool IsAsciiLetterOrDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

SupplementPanel::SupplementPanel(platform::UiLoop& loop, SessionLinks links,
                                 platform::Dialogs& dialogs,
                                 const settings::SettingsStore& settings,
                                 platform::SleepClock& clock,
                                 std::function<platform::DateTime()> now)
    : links_(std::move(links)),
      dialogs_(dialogs),
      settings_(settings),
      clock_(clock),
      now_(std::move(now)) {
  Timer_Delay = loop.CreateTimer(kDataWatchdogMs, false, [this] { Timer_DelayTimer(); });
  Timer_AutoFun = loop.CreateTimer(kAutoNewsCheckMs, true, [this] { Timer_AutoFunTimer(); });
}

void SupplementPanel::RadioGroup_ZLZLClick(int index) {
  try {
    // The kind is fixed while a supplement runs (the choice is disabled).
    if (!RadioGroup_ZLZL.enabled) return;
    ApplyKind(index);
  } catch (...) {
    platform::LogCaught("supplement", "RadioGroup_ZLZLClick");
  }
}

void SupplementPanel::ShowKindCaption() { GBoxJindu = "补充“" + RadioGroup_ZLZL.Text() + "”"; }

void SupplementPanel::ApplyKind(int index) {
  if (index < 0 || index >= static_cast<int>(kKindTexts.size())) return;
  RadioGroup_ZLZL.index = index;
  ShowKindCaption();
  const AmountChoice amount = AmountChoiceOf(index);
  RadioGroup_SJL.items.assign(amount.texts.begin(), amount.texts.end());
  RadioGroup_SJL.enabled = amount.enabled;
  if (index == kKindTicks) tick_days_back = 0;
  code_group_enabled = true;
  links_.set_one_stock_kind(static_cast<std::uint8_t>(index));
}

void SupplementPanel::Label_KSXZClick() {
  try {
    Start();
  } catch (...) {
    platform::LogCaught("supplement", "Label_KSXZClick");
  }
}

void SupplementPanel::Start() {
  if (Label_KSXZ.grey) return;
  if (Lb_DM.text.size() == kCodeBoxMaxChars) {
    // A full code box asks for that one stock only; the page stays idle.
    links_.set_one_stock_kind(static_cast<std::uint8_t>(RadioGroup_ZLZL.index));
    ReqDatOne();
    return;
  }
  if (MarketHoursQuestionDeclined()) return;
  supplement_active = true;
  supplement_start_ms = clock_.NowMs();
  Label_KSXZ.grey = true;
  Label_KSXZ.visible = false;
  Label_TZXZ.grey = false;
  Label_TZXZ.visible = true;
  RadioGroup_ZLZL.enabled = false;
  RadioGroup_SJL.enabled = false;
  Gauge1.position = 0;
}

bool SupplementPanel::MarketHoursQuestionDeclined() {
  const int kind = RadioGroup_ZLZL.index;
  const bool sizeable_kind = kind == kKindDaily || kind == kKindF10 || kind == kKindFiveMinutes;
  if (!sizeable_kind || RadioGroup_SJL.index == 0) return false;
  if (!InTradingSession(platform::DecodeDateTime(now_()))) return false;
  const std::string question =
      "开市期间补充\"" + RadioGroup_ZLZL.Text() + "\"有可能会影响行情速度，是否补充？   ";
  return dialogs_.MessageBox(question, "提示", platform::MessageButtons::kYesNo,
                             platform::MessageIcon::kQuestion) != platform::MessageAnswer::kYes;
}

void SupplementPanel::Label_TZXZClick() {
  try {
    Stop();
  } catch (...) {
    platform::LogCaught("supplement", "Label_TZXZClick");
  }
}

void SupplementPanel::Stop() {
  if (Label_TZXZ.grey) return;
  supplement_active = false;
  Label_KSXZ.grey = false;
  Label_KSXZ.visible = true;
  Label_TZXZ.grey = true;
  Label_TZXZ.visible = false;
  RadioGroup_ZLZL.enabled = true;
  RadioGroup_SJL.enabled = true;
  Gauge1.position = 0;
  // Re-applying the kind disables the amount again where it has no meaning.
  ApplyKind(RadioGroup_ZLZL.index);
}

void SupplementPanel::ReqDatOne() {
  try {
    if (Lb_DM.text.size() < kCodeBoxMaxChars) return;
    std::string code(wire::TrimBlanks(Lb_DM.text));
    // A box of blanks would leave the worker's pause cut short with nothing
    // to send.
    if (code.empty()) return;
    links_.request_one_stock(std::move(code));
    Lb_DM.text.clear();
  } catch (...) {
    platform::LogCaught("supplement", "ReqDatOne");
  }
}

char SupplementPanel::Lb_DMKeyPress(char key) {
  return key == kKeyBackspace || IsAsciiLetterOrDigit(key) ? key : '\0';
}

void SupplementPanel::Lb_DMKeyDown(int key) {
  if (key == kKeyEnter) ReqDatOne();
}

void SupplementPanel::RadioButton1Click() { tick_days_back = 0; }

void SupplementPanel::Timer_DelayTimer() {
  try {
    // The worker arms the watchdog again with the next announced payload.
    Timer_Delay->SetEnabled(false);
    links_.set_poll_delay(kWatchdogPollDelayMs);
    Stop();
  } catch (...) {
    platform::LogCaught("supplement", "Timer_DelayTimer");
  }
}

void SupplementPanel::Timer_AutoFunTimer() {
  try {
    settings_.WriteSettingInteger(settings::kSTKSWID, 0);
  } catch (...) {
    platform::LogCaught("supplement", "Timer_AutoFunTimer");
  }
  if (auto_fun_busy_) return;
  auto_fun_busy_ = true;
  try {
    AutoNews();
  } catch (...) {
    platform::LogCaught("supplement", "Timer_AutoFunTimer");
  }
  auto_fun_busy_ = false;
}

bool SupplementPanel::InAutoNewsWindow(platform::DateTime now) const {
  const int minute = links_.auto_news_minute();
  const std::int64_t t = MsOfDay(platform::DecodeDateTime(now));
  return StrictlyBetween(t, AtTime(12, minute), AtTime(12, minute + 2));
}

void SupplementPanel::AutoNews() {
  if (!InAutoNewsWindow(now_()) || Label_KSXZ.grey) return;
  ApplyKind(kKindNews);
  RadioGroup_SJL.index = 0;
  Start();
}

}  // namespace tovik::supplement
