#include "downloads/download_panel.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace tovik::downloads {

std::string KilobytesText(std::uint64_t bytes) {
  char text[40];
  std::snprintf(text, sizeof text, "%.2fKB", static_cast<double>(bytes) / 1000.0);
  return text;
}

std::string_view StartStopText(const DownloadView& view) {
  return view.downloading ? kStopDownload : kStartDownload;
}

std::string ProgressText(const DownloadView& view) {
  std::string text(kProgressCaption);
  if (view.received) text += KilobytesText(*view.received);
  return text;
}

void DownloadPanel::SetDownloading(bool downloading) {
  view_.downloading = downloading;
  Show();
}

void DownloadPanel::ShowStarting() {
  view_.downloading = true;
  view_.received = 0;
  Show();
}

void DownloadPanel::ShowIdle() {
  view_.downloading = false;
  view_.received.reset();
  Show();
}

HttpProgress DownloadPanel::Progress() {
  HttpProgress progress;
  progress.work_begins = [this](std::uint64_t total) {
    view_.downloading = true;
    view_.bar_max = static_cast<int>(std::min<std::uint64_t>(total, INT_MAX));
    Show();
  };
  progress.work = [this](std::uint64_t bytes) {
    view_.bar_position = static_cast<int>(std::min<std::uint64_t>(bytes, INT_MAX));
    view_.received = bytes;
    Show();
  };
  progress.work_ends = [this] {
    view_.downloading = false;
    view_.bar_position = 0;
    view_.received.reset();
    Show();
  };
  return progress;
}

}  // namespace tovik::downloads
