// The server speed test of the settings panel: while no session runs, each
// server of the list is asked for its test file over HTTP and the transfer
// rate is listed, the fastest marked. Every wait is a timer on the UI loop
// and every transfer runs off the UI thread, so the window stays live.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/http.h"
#include "platform/ui_loop.h"

namespace tovik::downloads {

// The rate of a transfer in bytes per millisecond ("KB"), smoothed over the
// progress events that carry enough to measure.
class RateMeter {
 public:
  void Begin(std::uint64_t now_ms);
  // The new reported rate, when this event passes the thresholds.
  std::optional<double> Work(std::uint64_t bytes, std::uint64_t now_ms);
  double reported() const { return reported_; }

 private:
  std::uint64_t start_ms_ = 0;
  std::uint64_t last_bytes_ = 0;
  std::uint64_t last_ms_ = 0;
  double smoothed_ = 0;
  double reported_ = 0;
};

// "12.35" style: two decimals, at least one digit before the point.
std::string TwoDecimals(double value);
// The result text right-aligned in 9 bytes of GBK text, as the list shows it.
std::string RightAlignedResult(std::string_view result);

inline constexpr std::string_view kUnknownResult = " 未知  ";
inline constexpr std::string_view kFastestMark = " (最快)";
inline constexpr std::string_view kTestingText = "： 正在测试网络速度……";

// What the window shows of the test; the window model draws it.
struct SpeedTestView {
  bool running = false;    // a test runs: the labels that start one are grey
  bool measuring = false;  // the servers are measured: the server and login boxes are off
  std::string results;     // one line per server measured, the fastest marked
};

struct SpeedTestDeps {
  platform::UiLoop& loop;
  const std::atomic<bool>& program_closing;  // the program's: no test starts while it closes
  Http& http;
  // Whether the line is free for a test: no session is under way.
  std::function<bool()> line_free;
  // The connection supervisor's hold: no session starts while a test runs.
  std::function<void(bool held)> hold_connections;
  // The server list's lines, in the order the test goes through them.
  std::function<std::vector<std::string>()> server_lines;
  std::function<void(const SpeedTestView&)> show;
  std::function<void(std::string_view text, int panel)> show_status;
  // The dotted address of a server line.
  std::function<std::string(int line)> host_of;
  std::string home_page;    // fetched once first; the answer is not used
  std::uint16_t port = 80;  // where every server serves its test file
  // Milliseconds for the rate; the loop's clock unless a test gives one.
  std::function<std::uint64_t()> now_ms;
};

class SpeedTest {
 public:
  explicit SpeedTest(SpeedTestDeps deps);

  // Starts a test unless one runs or the line is taken; whether it started.
  bool Start();
  // Ends a running test: the transfer in progress ends as stopped, and no
  // further server is measured.
  void Stop();
  bool Running() const { return view_.running; }
  const SpeedTestView& view() const { return view_; }

 private:
  void After(std::uint32_t ms, std::function<void()> step);
  void Begin();
  void MeasureLine(int line);
  void Measure(int line);
  void EndLine(int line, const std::string& result);
  void Finish();
  std::string ServerLine(int line) const;
  void ShowList();

  SpeedTestDeps d_;
  SpeedTestView view_;
  std::vector<std::string> servers_;  // the list as the test began
  std::unique_ptr<platform::Timer> wait_;
  std::function<void()> after_wait_;
  RateMeter meter_;
  std::vector<std::string> lines_;
  double best_rate_ = 0;
  int best_line_ = -1;
  bool abort_ = false;
};

}  // namespace tovik::downloads
