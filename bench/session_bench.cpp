// The session worker's cost per reply, measured end to end: the test quote
// server and the worker run in this process over loopback, the server
// answering every request at once (Stamp 0) with the same 5,000-record quote
// block (550 KB unpacked, packed at level 1). Next to it, in the same run,
// the floor for the same bytes: reading the header and payload from a
// loopback socket and unpacking them, and a plain zlib inflate.
//
// Costs are CPU time of the thread doing the work, so the server and the UI
// loop running on the other core don't count against the worker. Allocations
// are counted per thread, on the worker's thread only.
//
// The same worker cycle runs a second time with the session recorder on
// (its files in a temporary folder, two kept): the worker's own share of
// recording is copying each message into the recorder's queue; the writer
// thread's work is not counted against it, but what it dropped is printed.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <new>
#include <thread>

#include "allocation_counter.h"
#include "platform/manual_ui_loop.h"
#include "platform/shell_action.h"
#include "quote-sim/quote_server.h"
#include "recorder/session_recorder.h"
#include "session/session_worker.h"
#include "shell/main_window_model.h"
#include "wire/market_blocks.h"

namespace {

using namespace tovik;

double ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

constexpr std::size_t kRecords = 5000;

// The reply every request gets: a prepacked quote block sent as it is.
quotesim::Reply SteadyReply(quotesim::QuoteServer& server, std::vector<std::uint8_t>& packed) {
  quotesim::Reply quotes = server.QuoteReply(kRecords);
  packed = wire::PackBlock(quotes.payload, wire::PackLevel::kFastest);
  quotesim::Reply r;
  r.header = quotes.header;
  r.header.magic = wire::kSessionMagic;
  r.header.status = 1;
  r.header.stamp = 0;
  r.header.raw = 0;
  r.header.data_len = static_cast<std::uint32_t>(packed.size());
  r.payload = packed;
  r.raw = true;    // the payload goes out as given ...
  r.exact = true;  // ... under a header that says it is packed
  return r;
}

// Records the worker thread's CPU time and allocations at every relayed block.
class MeasuringHooks : public session::SessionHooks {
 public:
  void RelayBlock(wire::Bytes, std::uint32_t, std::uint32_t) override {
    const std::size_t i = relays.load();
    if (i < kMax) {
      cpu_ns[i] = ThreadCpuNs();
      allocations[i] = AllocationsOnThisThread();
    }
    relays = i + 1;
  }
  void GetHost_Port(int, std::string& h, std::uint16_t& p) override {
    h = host;
    p = port;
  }
  void RequestWritten(wire::Bytes header) override {
    if (recorder) recorder->Request(header);
  }
  void ReplyHeaderRead(wire::Bytes header) override {
    if (recorder) recorder->ReplyHeader(header);
  }
  void ReplyPayloadRead(wire::Bytes payload) override {
    if (recorder) recorder->ReplyPayload(payload);
  }
  recorder::SessionRecorder* recorder = nullptr;
  static constexpr std::size_t kMax = 1 << 16;
  std::atomic<std::size_t> relays{0};
  std::vector<double> cpu_ns = std::vector<double>(kMax);
  std::vector<std::uint64_t> allocations = std::vector<std::uint64_t>(kMax);
  std::string host;
  std::uint16_t port = 0;
};

std::filesystem::path MakeHome() {
  char pattern[] = "/tmp/tovik-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  return pattern;
}

struct Session {
  explicit Session(bool recorded) {
    if (recorded) {
      recording = recorder::StartRecording(
          recorder::RecordingFilesOptions{home / "records", recorder::kDefaultMaxFileBytes, 2});
      if (!recording) std::abort();
      hooks.recorder = recording.get();
    }
    server.Start();
    server.RepeatReply(SteadyReply(server, packed));
    hooks.host = server.address();
    hooks.port = server.port();
    window.ComboBox_IP = {{"bench"}, 0};
    window.LabeledEdit_ID.text = "guest";
    state.window_wanted = true;
    worker = std::make_unique<session::SessionWorker>(session::WorkerDeps{
        loop, window, hooks, state, settings, connection, buffers, clock, shell,
        session::SessionFolders{home, home / "data", home / "windows", home / "system", {}},
        platform::NowLocal, [] { return std::string("127.0.0.1"); },
        [] { return std::uint8_t{1}; }});
    thread = std::thread([this] { worker->Run(); });
  }
  ~Session() {
    worker->Stop();
    connection.Disconnect();
    loop.DrainUntil([] { return false; }, std::chrono::milliseconds(200));
    thread.join();
    server.Stop();
    recording.reset();
    std::filesystem::remove_all(home);
  }
  // Serves the worker's calls until n blocks have been relayed.
  void RunUntilRelayed(std::size_t n) {
    loop.DrainUntil([&] { return hooks.relays >= n; }, std::chrono::seconds(30));
  }

  std::filesystem::path home = MakeHome();
  std::unique_ptr<recorder::SessionRecorder> recording;  // outlives the worker
  platform::ManualUiLoop loop;
  session::SharedState state;
  settings::SettingsStore settings{home};
  platform::ScriptedDialogs dialogs;
  platform::SteadySleepClock clock;
  platform::RecordingShellAction shell;
  shell::MainWindowModel window{loop, state, dialogs, settings, clock, shell};
  MeasuringHooks hooks;
  session::QuoteConnection connection;
  session::ReceiveBuffers buffers;
  quotesim::QuoteServer server{quotesim::ServerOptions{.address = "127.0.0.1",
                                                       .port = 0,
                                                       .stamp_ms = 0,
                                                       .stock_count = 6000,
                                                       .client_address = "127.0.0.1"}};
  std::vector<std::uint8_t> packed;
  std::unique_ptr<session::SessionWorker> worker;
  std::thread thread;
};

Session& TheSession() {
  static Session session(false);
  return session;
}

Session& TheRecordedSession() {
  static Session session(true);
  return session;
}

std::map<std::string, double> cpu_per_reply_us;
std::map<std::string, double> replies_per_second;
double allocations_per_reply = 0;
double allocations_per_recorded_reply = 0;

// The worker's CPU per reply of `s`, filed under `name`; returns the
// allocations per reply.
double MeasureWorkerReply(benchmark::State& state, Session& s, const std::string& name) {
  s.RunUntilRelayed(2);  // past the login and the first block
  double total_ns = 0;
  std::uint64_t total_allocations = 0;
  std::size_t replies = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::size_t before = s.hooks.relays;
    s.RunUntilRelayed(before + 1);
    const std::size_t i = before;  // the block relayed in this iteration
    const double ns = s.hooks.cpu_ns[i] - s.hooks.cpu_ns[i - 1];
    total_ns += ns;
    total_allocations += s.hooks.allocations[i] - s.hooks.allocations[i - 1];
    ++replies;
    state.SetIterationTime(ns / 1e9);
  }
  const double elapsed_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state.counters["replies_per_s"] =
      benchmark::Counter(static_cast<double>(replies), benchmark::Counter::kIsRate);
  state.counters["allocs_per_reply"] =
      static_cast<double>(total_allocations) / static_cast<double>(replies);
  cpu_per_reply_us[name] = total_ns / static_cast<double>(replies) / 1e3;
  replies_per_second[name] = static_cast<double>(replies) / elapsed_s;
  return static_cast<double>(total_allocations) / static_cast<double>(replies);
}

void BM_WorkerReply(benchmark::State& state) {
  allocations_per_reply = MeasureWorkerReply(state, TheSession(), "worker (whole cycle)");
}
BENCHMARK(BM_WorkerReply)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void BM_WorkerReplyRecorded(benchmark::State& state) {
  allocations_per_recorded_reply =
      MeasureWorkerReply(state, TheRecordedSession(), "worker, recording");
}
BENCHMARK(BM_WorkerReplyRecorded)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// A loopback connection whose far end keeps sending header + payload.
struct LoopbackFeed {
  explicit LoopbackFeed(const std::vector<std::uint8_t>& packed) {
    wire::SessionHeader h;
    h.data_len = static_cast<std::uint32_t>(packed.size());
    const auto header = wire::WriteSessionHeader(h);
    message.assign(header.begin(), header.end());
    message.insert(message.end(), packed.begin(), packed.end());
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    listen(listener, 1);
    reader = socket(AF_INET, SOCK_STREAM, 0);
    connect(reader, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int writer = accept(listener, nullptr, nullptr);
    close(listener);
    feeder = std::thread([this, writer] {
      while (!stop) {
        std::size_t sent = 0;
        while (sent < message.size()) {
          const ssize_t n =
              send(writer, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) {
            close(writer);
            return;
          }
          sent += static_cast<std::size_t>(n);
        }
      }
      close(writer);
    });
  }
  ~LoopbackFeed() {
    stop = true;
    // Closed with bytes unread, the reader's end resets the connection, which
    // ends a send the feeder is blocked in (a shutdown alone would not).
    close(reader);
    feeder.join();
  }
  void ReadExact(std::uint8_t* out, std::size_t n) const {
    while (n > 0) {
      const ssize_t got = recv(reader, out, n, 0);
      if (got <= 0) std::abort();
      out += got;
      n -= static_cast<std::size_t>(got);
    }
  }
  std::vector<std::uint8_t> message;
  int reader = -1;
  std::atomic<bool> stop{false};
  std::thread feeder;
};

void BM_ReadAndUnpack(benchmark::State& state) {
  const std::vector<std::uint8_t>& packed = TheSession().packed;
  LoopbackFeed feed(packed);
  session::ReceiveBuffers buffers;
  double total_ns = 0;
  for (auto _ : state) {
    const double start = ThreadCpuNs();
    feed.ReadExact(buffers.wire.data(), wire::kSessionHeaderSize);
    feed.ReadExact(buffers.wire.data(), packed.size());
    const std::size_t n =
        buffers.unpacker.Unpack(std::span(buffers.wire.data(), packed.size()), buffers.unpacked);
    benchmark::DoNotOptimize(n);
    const double ns = ThreadCpuNs() - start;
    total_ns += ns;
    state.SetIterationTime(ns / 1e9);
  }
  cpu_per_reply_us["read + UnpackBlock"] = total_ns / static_cast<double>(state.iterations()) / 1e3;
}
BENCHMARK(BM_ReadAndUnpack)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void BM_ZlibInflate(benchmark::State& state) {
  const std::vector<std::uint8_t>& packed = TheSession().packed;
  session::ReceiveBuffers buffers;
  double total_ns = 0;
  for (auto _ : state) {
    const double start = ThreadCpuNs();
    benchmark::DoNotOptimize(buffers.unpacker.UnpackWithZlib(packed, buffers.unpacked));
    const double ns = ThreadCpuNs() - start;
    total_ns += ns;
    state.SetIterationTime(ns / 1e9);
  }
  cpu_per_reply_us["plain zlib inflate"] = total_ns / static_cast<double>(state.iterations()) / 1e3;
}
BENCHMARK(BM_ZlibInflate)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nCPU per reply of a %zu-record quote block (%zu bytes packed):\n", kRecords,
              TheSession().packed.size());
  for (const auto& [name, us] : cpu_per_reply_us)
    std::printf("  %-22s %8.1f us\n", name.c_str(), us);
  const auto worker = cpu_per_reply_us.find("worker (whole cycle)");
  const auto floor = cpu_per_reply_us.find("read + UnpackBlock");
  if (worker != cpu_per_reply_us.end() && floor != cpu_per_reply_us.end()) {
    std::printf("  worker / (read + UnpackBlock) = %.2f; worker allocations per reply: %.1f\n",
                worker->second / floor->second, allocations_per_reply);
  }
  const auto recorded = cpu_per_reply_us.find("worker, recording");
  if (worker != cpu_per_reply_us.end() && recorded != cpu_per_reply_us.end()) {
    std::printf(
        "  recording: worker CPU x %.3f, replies per second %.0f against %.0f, "
        "allocations per reply %.1f, messages dropped %llu\n",
        recorded->second / worker->second, replies_per_second["worker, recording"],
        replies_per_second["worker (whole cycle)"], allocations_per_recorded_reply,
        static_cast<unsigned long long>(TheRecordedSession().recording->Dropped()));
  }
  benchmark::Shutdown();
  return 0;
}
