// The update view's start/stop label, progress text and progress bar, which
// the program update and the financial downloads share with their one HTTP
// client: the state they show, kept here and drawn by the window model.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "downloads/http.h"

namespace tovik::downloads {

inline constexpr std::string_view kStartDownload = "开始下载";
inline constexpr std::string_view kStopDownload = "停止下载";
inline constexpr std::string_view kProgressCaption = "下载进度：";

// What the update view shows of the transfer on the shared client.
struct DownloadView {
  bool downloading = false;               // the start/stop label offers the stop
  std::optional<std::uint64_t> received;  // shown after the caption; none: the caption alone
  int bar_max = 100;
  int bar_position = 0;
};

// "开始下载" or "停止下载".
std::string_view StartStopText(const DownloadView& view);
// "下载进度：" with the bytes received so far, as "12.35KB", when shown.
std::string ProgressText(const DownloadView& view);

// The one panel of both downloads. UI thread only.
class DownloadPanel {
 public:
  // `show` draws every change.
  explicit DownloadPanel(std::function<void(const DownloadView&)> show) : show_(std::move(show)) {}

  bool Downloading() const { return view_.downloading; }
  const DownloadView& view() const { return view_; }
  // The start/stop label alone, as a stop or a check changes it.
  void SetDownloading(bool downloading);
  // "停止下载" and "下载进度：0.00KB", as a download starts.
  void ShowStarting();
  // "开始下载" and "下载进度：", as a download ends whichever way.
  void ShowIdle();
  // The progress events: the bar and "下载进度：12.35KB" (thousands of bytes).
  HttpProgress Progress();

 private:
  void Show() {
    if (show_) show_(view_);
  }

  DownloadView view_;
  std::function<void(const DownloadView&)> show_;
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
