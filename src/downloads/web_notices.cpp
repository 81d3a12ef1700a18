#include "downloads/web_notices.h"

#include <fstream>
#include <iterator>
#include <utility>

#include "platform/gbk_text.h"
#include "platform/log.h"
#include "settings/settings_catalogue.h"
#include "wire/encodings.h"

namespace tovik::downloads {

namespace {

constexpr std::uint32_t kWaitCheckMs = 100;
constexpr std::uint32_t kMostDelaySeconds = 600;
constexpr std::size_t kShortestKey = 4;

}  // namespace

std::string RememberedKeys(const std::string& key, const std::string& old_keys) {
  std::string keys = key + "|" + old_keys;
  if (keys.size() <= settings::kRMGMaxBytes) return keys;
  // Cut at 250 bytes, never inside a character: the store holds UTF-8.
  std::size_t end = settings::kRMGMaxBytes;
  while (end > 0 && (static_cast<unsigned char>(keys[end]) & 0xC0) == 0x80) --end;
  keys.resize(end);
  return keys;
}

WebNotices::WebNotices(WebNoticesDeps deps) : d_(std::move(deps)) {
  // The delay is checked every 100 ms, so that a shutdown ends it at once.
  wait_ = d_.loop.CreateTimer(kWaitCheckMs, false, [this] {
    if (d_.program_closing || d_.loop.UptimeMs() >= open_at_ms_) {
      wait_->SetEnabled(false);
      OpenNotice();
    }
  });
}

void WebNotices::Timer_WebMsgTimer() {
  d_.Timer_WebMsg.SetEnabled(false);
  if (notice_url_.empty()) return;
  const std::uint32_t seconds = d_.random() % kMostDelaySeconds;
  open_at_ms_ = d_.loop.UptimeMs() + std::uint64_t{seconds} * 1000 + 1000;
  wait_->SetEnabled(true);
}

void WebNotices::OpenNotice() {
  // The address current now: the session may have taken a newer one.
  if (auto url = platform::SiteAddress(notice_url_)) {
    d_.shell.OpenUrl(*url);
  } else if (!notice_url_.empty()) {
    platform::LogNote("notices", "not a web address, not opened: " + notice_url_);
  }
}

void WebNotices::Timer_ShowMsgTimer() {
  d_.Timer_ShowMsg.SetEnabled(false);
  bool is_new = false;
  platform::RunAbsorbing("notices", "showing the message file", [&] {
    std::ifstream in(message_file_, std::ios::binary);
    if (!in) return;
    const std::string gbk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    in.close();
    d_.show_message_text(platform::GbkToUtf8(gbk));
    const std::string first_line = gbk.substr(0, gbk.find_first_of("\r\n"));
    const std::string_view key_gbk = wire::TrimBlanks(first_line);
    const std::string key = platform::GbkToUtf8(key_gbk);
    std::filesystem::remove(message_file_);
    const std::string keys = d_.settings.ReadSettingString(settings::kRMG);
    // A key is at least four bytes as the file has it (two Chinese
    // characters); shorter ones never bring the window up.
    if (keys.find(key) == std::string::npos && key_gbk.size() >= kShortestKey) {
      d_.settings.WriteSettingString(settings::kRMG, RememberedKeys(key, keys));
      is_new = true;
    }
  });
  if (is_new) d_.show_new_message();
}

}  // namespace tovik::downloads
