#include "shell/headless_front_end.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace tovik::shell {

std::string TimeStampText(platform::DateTime time) {
  const double fraction = time - std::floor(time);
  auto ms = static_cast<long long>(std::llround(fraction * 86'400'000.0));
  if (ms >= 86'400'000) ms = 86'399'999;
  char text[64];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", ms / 3'600'000, ms / 60'000 % 60,
                ms / 1000 % 60, ms % 1000);
  return text;
}

std::string HeadlessLine(platform::DateTime time, std::string_view tag, std::string_view text) {
  std::string line = TimeStampText(time) + " " + std::string(tag) + " ";
  for (char c : text) line += (c == '\r' || c == '\n') ? ' ' : c;
  return line;
}

HeadlessFrontEnd::HeadlessFrontEnd(std::ostream& out, std::function<platform::DateTime()> now)
    : out_(out), now_(std::move(now)) {}

void HeadlessFrontEnd::Attach(MainWindowModel& model) {
  model.on_status_changed = [this](int panel, const std::string& text) {
    Print("[panel " + std::to_string(panel) + "]", text);
  };
}

platform::MessageAnswer HeadlessFrontEnd::MessageBox(std::string_view text,
                                                     std::string_view caption,
                                                     platform::MessageButtons buttons,
                                                     platform::MessageIcon /*icon*/) {
  const bool question = buttons == platform::MessageButtons::kYesNo;
  Print("[" + std::string(caption) + "]", std::string(text) + (question ? " -> Yes" : ""));
  return question ? platform::MessageAnswer::kYes : platform::MessageAnswer::kOk;
}

std::optional<std::string> HeadlessFrontEnd::BrowseForFolder(std::string_view caption,
                                                             std::string_view /*start*/) {
  Print("[folder]", std::string(caption) + " -> cancelled");
  return std::nullopt;
}

void HeadlessFrontEnd::SetClipboardText(std::string_view text) { Print("[clipboard]", text); }

void HeadlessFrontEnd::Print(std::string_view tag, std::string_view text) {
  const std::string line = HeadlessLine(now_(), tag, text);
  platform::MutexLock lock(mutex_);
  out_ << line << std::endl;
}

}  // namespace tovik::shell
