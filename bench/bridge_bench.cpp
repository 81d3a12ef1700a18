// tovik-bridge throughput and delay: a stand-in main window relays blocks
// of 5,000 quotes to a real tovik-bridge as fast as the bridge answers,
// the bridge publishes to a nats-server of its own on loopback, and a core
// NATS subscriber here takes every record. Prints records/s (first block
// sent to last record received) and the delay from a block's send to the
// arrival of each of its records, p50 and p99.
//   bridge_bench [BLOCKS [BLOCKS_PER_SECOND [BRIDGE]]]
// BLOCKS defaults to 40; BLOCKS_PER_SECOND paces the blocks (0, the
// default: as fast as the bridge takes them), for the delay at a live
// feed's rate rather than under overload; BRIDGE is another tovik-bridge
// to run (e.g. an earlier build, to compare).
#include <nats/nats.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_main_window.h"
#include "nats_test_server.h"
#include "test_frames.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kRecordsPerBlock = 5000;

struct Arrivals {
  std::mutex mutex;
  std::vector<Clock::time_point> sent;  // by relay sequence - 1
  std::vector<double> delays_ms;
  std::atomic<std::size_t> count{0};
  Clock::time_point last;
};

void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto& arrivals = *static_cast<Arrivals*>(closure);
  const auto now = Clock::now();
  const char* id = nullptr;
  natsMsgHeader_Get(msg, "Nats-Msg-Id", &id);
  // <session>-<sequence>-<index>
  const std::string text = id != nullptr ? id : "";
  const auto dash = text.find('-');
  const std::size_t sequence = std::strtoul(text.c_str() + dash + 1, nullptr, 10);
  {
    std::lock_guard lock(arrivals.mutex);
    if (sequence >= 1 && sequence <= arrivals.sent.size()) {
      arrivals.delays_ms.push_back(
          std::chrono::duration<double, std::milli>(now - arrivals.sent[sequence - 1]).count());
    }
    arrivals.last = now;
  }
  ++arrivals.count;
  natsMsg_Destroy(msg);
}

// A fresh private folder under $TMPDIR (or /tmp), removed at exit.
struct ScratchDir {
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bridge-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t blocks = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40;
  const double blocks_per_second = argc > 2 ? std::strtod(argv[2], nullptr) : 0;
  const std::string bridge_path = argc > 3 ? argv[3] : TOVIK_BRIDGE_PATH;
  ScratchDir home_dir, runtime_dir;
  const std::filesystem::path& home = home_dir.path;
  const std::filesystem::path& runtime = runtime_dir.path;
  tovik::sdk::fakes::FakeMainWindow main_window(home, runtime / "bus");
  main_window.SetRelaySession(0xBE7C);
  tovik::bridge::NatsTestServer server;
  if (!server.Start()) {
    std::cerr << "no nats-server\n" << server.Log();
    return 1;
  }
  const std::string url = server.Url();
  natsConnection* connection = nullptr;
  if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK) {
    std::cerr << "cannot connect to " << url << "\n";
    return 1;
  }
  Arrivals arrivals;
  arrivals.sent.resize(blocks);
  natsSubscription* sub = nullptr;
  natsConnection_Subscribe(&sub, connection, "bench.>", OnMessage, &arrivals);
  natsSubscription_SetPendingLimits(sub, -1, -1);

  const pid_t bridge = tovik::bridge::SpawnLogged(
      {bridge_path, "--nats", url, "--stream", "BENCH", "--prefix", "bench", "--state",
       home.string(), "--runtime", (runtime / "bus").string()},
      home / "bridge.log");
  const auto registrations = main_window.WaitFor(tovik::sdk::fakes::ClientMessage(8000));
  if (registrations.empty()) {
    std::cerr << "bridge did not register\n";
    return 1;
  }
  const auto window = registrations[0].lparam;
  std::vector<tovik::sdk::test_frames::QuoteFields> quotes;
  for (std::size_t i = 0; i < kRecordsPerBlock; ++i) {
    char code[7];
    std::snprintf(code, sizeof code, "%06zu", 600000 + i);
    quotes.push_back({"SH", code, "\xC6\xD6\xB7\xA2", 2, 1200, 1234, -1, 1});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the stream is made
  const auto start = Clock::now();
  for (std::uint32_t n = 1; n <= blocks; ++n) {
    const auto frame = tovik::sdk::test_frames::ReportFrame(static_cast<std::int32_t>(n), quotes);
    if (blocks_per_second > 0) {
      std::this_thread::sleep_until(
          start + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>((n - 1) / blocks_per_second)));
    }
    {
      std::lock_guard lock(arrivals.mutex);
      arrivals.sent[n - 1] = Clock::now();
    }
    main_window.SendToClient(window, 3000, 0x3F001234, frame, n);
  }
  const std::size_t total = blocks * kRecordsPerBlock;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (arrivals.count < total && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard lock(arrivals.mutex);
  const double seconds = std::chrono::duration<double>(arrivals.last - start).count();
  std::printf("blocks/s=%s ", blocks_per_second > 0 ? argv[2] : "max");
  std::printf("blocks=%zu records=%zu received=%zu seconds=%.2f records/s=%.0f\n", blocks, total,
              arrivals.count.load(), seconds, static_cast<double>(arrivals.count.load()) / seconds);
  std::printf("delay frame->consumer ms: p50=%.1f p99=%.1f\n", Percentile(arrivals.delays_ms, 0.5),
              Percentile(arrivals.delays_ms, 0.99));
  kill(bridge, SIGTERM);
  waitpid(bridge, nullptr, 0);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(connection);
  server.Stop();
  return 0;
}
