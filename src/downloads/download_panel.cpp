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

void DownloadPanel::ShowStarting() {
  Label5.text = kStopDownload;
  Label4.text = std::string(kProgressCaption) + KilobytesText(0);
}

void DownloadPanel::ShowIdle() {
  Label5.text = kStartDownload;
  Label4.text = kProgressCaption;
}

HttpProgress DownloadPanel::Progress() {
  HttpProgress progress;
  progress.work_begins = [this](std::uint64_t total) {
    Label5.text = kStopDownload;
    ProgressBar1.max = static_cast<int>(std::min<std::uint64_t>(total, INT_MAX));
  };
  progress.work = [this](std::uint64_t bytes) {
    ProgressBar1.position = static_cast<int>(std::min<std::uint64_t>(bytes, INT_MAX));
    Label4.text = std::string(kProgressCaption) + KilobytesText(bytes);
  };
  progress.work_ends = [this] {
    Label5.text = kStartDownload;
    ProgressBar1.position = 0;
    Label4.text = kProgressCaption;
  };
  return progress;
}

}  // namespace tovik::downloads
