// What the server says to the user: a web notice, an address opened once
// in the browser after a random delay of up to ten minutes, and a message
// file, shown in the notice view with the window brought up the first time
// its key (its first line) is seen. The keys seen are kept in RMG, newest
// first.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/shell_action.h"
#include "platform/ui_loop.h"
#include "settings/settings_store.h"

namespace tovik::downloads {

struct WebNoticesDeps {
  platform::UiLoop& loop;
  const std::atomic<bool>& program_closing;  // the program's: a notice due then opens at once
  const settings::SettingsStore& settings;
  platform::ShellAction& shell;
  platform::Timer& Timer_WebMsg;   // enabled by the session when it takes a notice
  platform::Timer& Timer_ShowMsg;  // enabled by the session when a message file came
  // The message's text for the notice view.
  std::function<void(std::string text)> show_message_text;
  // Shows the notice view and brings the window up for a new message.
  std::function<void()> show_new_message;
  std::function<std::uint32_t()> random;
};

// RMG with the key put first, cut to its first 250 bytes.
std::string RememberedKeys(const std::string& key, const std::string& old_keys);

class WebNotices {
 public:
  explicit WebNotices(WebNoticesDeps deps);

  // From the session.
  void SetPendingWebNotice(std::string url) { notice_url_ = std::move(url); }
  void ClearPendingWebNotice() { notice_url_.clear(); }
  void SetPendingMessageFile(std::filesystem::path file) { message_file_ = std::move(file); }

  void Timer_WebMsgTimer();
  void Timer_ShowMsgTimer();
  bool Waiting() const { return wait_->Enabled(); }

 private:
  void OpenNotice();

  WebNoticesDeps d_;
  std::unique_ptr<platform::Timer> wait_;
  std::uint64_t open_at_ms_ = 0;
  std::string notice_url_;
  std::filesystem::path message_file_;
};

}  // namespace tovik::downloads
