#include "downloads/server_speed.h"

#include <cstdio>
#include <utility>

#include "platform/log.h"

namespace tovik::downloads {

namespace {

constexpr std::uint32_t kPanelSettleMs = 500;
constexpr std::uint32_t kAfterHomePageMs = 300;
constexpr std::uint32_t kBeforeServerMs = 800;
// A progress event counts only past these: enough bytes in all, a chunk
// large enough and time enough since the last one.
constexpr std::uint64_t kMinBytes = 10'000;
constexpr std::uint64_t kMinChunk = 3'000;
constexpr std::uint64_t kMinGapMs = 10;
constexpr std::size_t kResultWidth = 9;  // GBK bytes
constexpr std::string_view kTestFile = "/data/testspeed.rar";

// The character's width in GBK: one byte for ASCII, two for the rest.
std::size_t GbkWidth(unsigned char lead) { return lead < 0x80 ? 1 : 2; }

std::size_t Utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

}  // namespace

void RateMeter::Begin(std::uint64_t now_ms) {
  start_ms_ = now_ms;
  last_bytes_ = 0;
  last_ms_ = now_ms;
  smoothed_ = 0;
}

std::optional<double> RateMeter::Work(std::uint64_t bytes, std::uint64_t now_ms) {
  const std::uint64_t chunk = bytes - last_bytes_;
  const std::uint64_t gap = now_ms - last_ms_;
  last_bytes_ = bytes;
  last_ms_ = now_ms;
  if (bytes <= kMinBytes || chunk <= kMinChunk || gap <= kMinGapMs) return std::nullopt;
  const double rate = static_cast<double>(bytes) / static_cast<double>(now_ms - start_ms_ + 1);
  smoothed_ = smoothed_ == 0 ? rate : (2 * smoothed_ + rate) / 3;
  reported_ = smoothed_;
  return reported_;
}

std::string TwoDecimals(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

std::string RightAlignedResult(std::string_view result) {
  const std::string padded = std::string(8, ' ') + std::string(result);
  std::size_t width = 0;
  for (std::size_t i = 0; i < padded.size();
       i += Utf8Length(static_cast<unsigned char>(padded[i]))) {
    width += GbkWidth(static_cast<unsigned char>(padded[i]));
  }
  // Drop whole characters from the front; half a character cut off shows
  // as a blank.
  std::size_t from = 0;
  while (width > kResultWidth) {
    const auto lead = static_cast<unsigned char>(padded[from]);
    width -= GbkWidth(lead);
    from += Utf8Length(lead);
  }
  return std::string(kResultWidth - width, ' ') + padded.substr(from);
}

SpeedTest::SpeedTest(SpeedTestDeps deps) : d_(std::move(deps)) {
  if (!d_.now_ms) d_.now_ms = [&loop = d_.loop] { return loop.UptimeMs(); };
  wait_ = d_.loop.CreateTimer(kPanelSettleMs, false, [this] {
    wait_->SetEnabled(false);
    auto step = std::move(after_wait_);
    after_wait_ = nullptr;
    if (step) step();
  });
}

void SpeedTest::After(std::uint32_t ms, std::function<void()> step) {
  after_wait_ = std::move(step);
  wait_->SetInterval(ms);
  wait_->SetEnabled(true);
}

bool SpeedTest::Start() {
  if (view_.running || !d_.line_free()) return false;
  view_.running = true;
  // A stop from here on counts, the panel's settling time included.
  abort_ = false;
  d_.hold_connections(true);
  lines_.clear();
  servers_ = d_.server_lines();
  ShowList();
  After(kPanelSettleMs, [this] { Begin(); });
  return true;
}

void SpeedTest::Begin() {
  if (abort_) {
    Finish();
    return;
  }
  d_.show_status(" " + ServerLine(0) + std::string(kTestingText), 2);
  view_.measuring = true;
  d_.show(view_);
  // The home page first: whatever it answers, the servers come next.
  d_.http.Get(d_.home_page, {}, [this](const HttpResult&) {
    After(kAfterHomePageMs, [this] {
      best_rate_ = 0;
      best_line_ = -1;
      MeasureLine(0);
    });
  });
}

void SpeedTest::MeasureLine(int line) {
  if (line >= static_cast<int>(servers_.size()) || d_.program_closing) {
    Finish();
    return;
  }
  d_.show_status(" " + ServerLine(line) + std::string(kTestingText), 2);
  After(kBeforeServerMs, [this, line] { Measure(line); });
}

void SpeedTest::Measure(int line) {
  // Stopped during the wait: this line shows no rate and none follows.
  if (abort_) {
    EndLine(line, std::string(kUnknownResult));
    return;
  }
  const std::string url =
      "http://" + d_.host_of(line) + ":" + std::to_string(d_.port) + std::string(kTestFile);
  HttpProgress progress;
  progress.work_begins = [this](std::uint64_t) { meter_.Begin(d_.now_ms()); };
  progress.work = [this](std::uint64_t bytes) {
    if (auto rate = meter_.Work(bytes, d_.now_ms())) d_.show_status(TwoDecimals(*rate) + "KB", 4);
  };
  meter_ = RateMeter();
  d_.http.Get(url, std::move(progress), [this, line](const HttpResult& result) {
    std::string text(kUnknownResult);
    // A server too slow to send the whole file in the measuring time is
    // measured by what came in it.
    const bool measured = result.deadline_passed && meter_.reported() > 0;
    if (result.outcome == HttpOutcome::kDone || measured) {
      if (meter_.reported() > best_rate_) {
        best_rate_ = meter_.reported();
        best_line_ = line;
      }
      text = " " + TwoDecimals(meter_.reported()) + "KB";
    }
    EndLine(line, text);
  });
}

void SpeedTest::EndLine(int line, const std::string& result) {
  lines_.push_back(" " + ServerLine(line) + "： " + RightAlignedResult(result));
  ShowList();
  if (abort_) {
    Finish();
  } else {
    MeasureLine(line + 1);
  }
}

void SpeedTest::Finish() {
  if (best_line_ >= 0 && best_line_ < static_cast<int>(lines_.size())) {
    lines_[static_cast<std::size_t>(best_line_)] += std::string(kFastestMark);
    ShowList();
  }
  d_.hold_connections(false);
  d_.show_status("", 2);
  view_.running = false;
  view_.measuring = false;
  d_.show(view_);
}

void SpeedTest::Stop() {
  if (!view_.running) return;
  abort_ = true;
  d_.http.Disconnect();
}

std::string SpeedTest::ServerLine(int line) const {
  return line >= 0 && line < static_cast<int>(servers_.size())
             ? servers_[static_cast<std::size_t>(line)]
             : std::string();
}

void SpeedTest::ShowList() {
  std::string text;
  for (const std::string& line : lines_) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  view_.results = std::move(text);
  d_.show(view_);
}

}  // namespace tovik::downloads
