// The update view's start/stop label, progress label and progress bar,
// which the program update and the financial downloads share with their
// one HTTP client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "downloads/http.h"
#include "platform/controls.h"

namespace tovik::downloads {

inline constexpr std::string_view kStartDownload = "开始下载";
inline constexpr std::string_view kStopDownload = "停止下载";
inline constexpr std::string_view kProgressCaption = "下载进度：";

struct DownloadPanel {
  platform::Label& Label5;  // start/stop
  platform::Label& Label4;  // progress text
  platform::Gauge& ProgressBar1;

  bool Downloading() const { return Label5.text == kStopDownload; }
  // "停止下载" and "下载进度：0.00KB", as a download starts.
  void ShowStarting();
  // "开始下载" and "下载进度：", as a download ends whichever way.
  void ShowIdle();
  // The progress events: the bar and "下载进度：12.35KB" (thousands of bytes).
  HttpProgress Progress();
};

// Whether the transfer on the HTTP client that the update and the financial
// downloads share was stopped, so that its end counts as no failure: a
// start clears it; the update's stop, a financial download that takes the
// client over and the program's exit set it. UI thread only.
class DownloadStop {
 public:
  void Clear() { stopped_ = false; }
  void Stop() { stopped_ = true; }
  bool Stopped() const { return stopped_; }

 private:
  bool stopped_ = false;
};

// "12.35KB" for 12346 bytes.
std::string KilobytesText(std::uint64_t bytes);

}  // namespace tovik::downloads
