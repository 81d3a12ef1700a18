// How fast a download goes through the program's HTTP client, against the
// curl command on the same file, and how late the UI thread's timers run
// meanwhile. The test server's web side serves the speed file unthrottled on
// loopback; each round downloads it once with CurlHttp::GetToFile on the Qt
// UI loop (its events handled as the update panel does: a label text per
// work event) and once with `curl -s --noproxy '*' -o FILE URL`, the order
// alternating, every file checked for its size. A 10 ms window timer runs
// during our downloads; its lateness is how much later than 10 ms after the
// previous tick each tick came, and when the download's done runs, how long
// the tick then due has waited (so a stall at the very end, the commit, is
// seen too). Prints MB/s of each run, the medians, their ratio (goal: ours
// at least 0.9 of curl's) and the lateness's p99 (goal: under 20 ms).
//   download_bench [MEGABYTES [ROUNDS]]     (default 200 and 5)
#include <spawn.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "downloads/curl_http.h"
#include "quote-sim/web_server.h"
#include "ui/qt/qt_ui_loop.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tovik;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kTimerMs = 10;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void CheckSize(const fs::path& file, std::uint64_t size, const char* who) {
  std::error_code error;
  const std::uintmax_t got = fs::file_size(file, error);
  if (error || got != size) {
    std::fprintf(stderr, "%s: %s has %ju bytes, not %ju\n", who, file.c_str(),
                 error ? std::uintmax_t{0} : got, static_cast<std::uintmax_t>(size));
    std::exit(1);
  }
  fs::remove(file);
}

// One download by the program's client on the Qt loop; the lateness of a
// 10 ms timer meanwhile is added to `lateness_ms`.
double OurDownload(qt::QtUiLoop& loop, const std::string& url, const platform::PeerFileArea& area,
                   const fs::path& file, std::vector<double>& lateness_ms) {
  downloads::CurlHttp http(loop);
  QEventLoop running;
  std::string label;  // what the update panel's progress label would show
  Clock::time_point last_tick = Clock::now();
  const auto late_ms = [&](Clock::time_point now) {
    return std::chrono::duration<double, std::milli>(now - last_tick).count() - kTimerMs;
  };
  auto timer = loop.CreateTimer(kTimerMs, true, [&] {
    const Clock::time_point now = Clock::now();
    lateness_ms.push_back(std::max(0.0, late_ms(now)));
    last_tick = now;
  });
  downloads::HttpResult result;
  const Clock::time_point start = Clock::now();
  last_tick = start;
  http.GetToFile(
      url, area, file,
      {[](std::uint64_t) {},
       [&label](std::uint64_t bytes) { label = std::to_string(bytes / 1000) + "KB"; }, [] {}},
      [&](downloads::HttpResult done) {
        // The tick due now, if one is, has waited this long already.
        if (const double overdue = late_ms(Clock::now()); overdue > 0) {
          lateness_ms.push_back(overdue);
        }
        result = std::move(done);
        running.quit();
      });
  running.exec();
  const double seconds = Seconds(Clock::now() - start);
  timer.reset();
  if (result.outcome != downloads::HttpOutcome::kDone) {
    std::fprintf(stderr, "ours failed: %s\n", result.error.c_str());
    std::exit(1);
  }
  return seconds;
}

double CurlCommandDownload(const std::string& url, const fs::path& file) {
  std::vector<std::string> args = {"curl", "-s", "--noproxy", "*", "-o", file.string(), url};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start curl (scripts/install-deps.sh installs it)\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = Seconds(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed (status %d)\n", status);
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const auto megabytes =
      static_cast<std::uint64_t>(argc > 1 ? std::max(1, std::atoi(argv[1])) : 200);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::uint64_t size = megabytes * 1000 * 1000;

  char folder_template[] = "/tmp/tovik-download-bench.XXXXXX";
  const fs::path folder = ::mkdtemp(folder_template);
  const platform::PeerFileArea area{folder / "home", folder / "home.state"};
  const fs::path ours_file = area.base / "testspeed.rar";
  const fs::path curl_file = folder / "curl-testspeed.rar";

  quotesim::WebServer server(quotesim::WebOptions{"127.0.0.1", 0, size, 0});
  server.Start();
  const std::string url = server.Url(quotesim::kSpeedTestPath);

  QCoreApplication app(argc, argv);
  qt::QtUiLoop loop(app);
  std::vector<double> ours_mbs, curl_mbs, lateness_ms;
  std::printf("download of %ju MB from %s, %d rounds:\n", static_cast<std::uintmax_t>(megabytes),
              url.c_str(), rounds);
  for (int round = 0; round < rounds; ++round) {
    double ours = 0;
    double curl = 0;
    const auto run_ours = [&] {
      ours = OurDownload(loop, url, area, ours_file, lateness_ms);
      CheckSize(ours_file, size, "ours");
    };
    const auto run_curl = [&] {
      curl = CurlCommandDownload(url, curl_file);
      CheckSize(curl_file, size, "curl");
    };
    if (round % 2 == 0) {
      run_ours();
      run_curl();
    } else {
      run_curl();
      run_ours();
    }
    ours_mbs.push_back(static_cast<double>(megabytes) / ours);
    curl_mbs.push_back(static_cast<double>(megabytes) / curl);
    std::printf("  round %d: ours %7.1f MB/s   curl %7.1f MB/s\n", round + 1, ours_mbs.back(),
                curl_mbs.back());
  }
  server.Stop();
  fs::remove_all(folder);

  const double ours = Percentile(ours_mbs, 0.5);
  const double curl = Percentile(curl_mbs, 0.5);
  std::printf("median: ours %.1f MB/s, curl %.1f MB/s, ours/curl = %.2f (goal: at least 0.90)\n",
              ours, curl, ours / curl);
  std::printf(
      "%u ms timer during ours: %zu ticks, lateness p50 %.2f ms, p99 %.2f ms, max %.2f ms "
      "(goal: p99 under 20 ms)\n",
      kTimerMs, lateness_ms.size(), Percentile(lateness_ms, 0.5), Percentile(lateness_ms, 0.99),
      Percentile(lateness_ms, 1.0));
  return 0;
}
