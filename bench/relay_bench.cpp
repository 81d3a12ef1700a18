// The relay path for one 550 KB quote block, against its floor, in
// interleaved batches of one run. Five engine clients run in processes of
// their own (forked at start); each reads the whole frame and answers.
//   A  the real path: unpack, frame, five synchronous sends on the bus
//   B  UnpackBlock alone
//   C  five plain send-and-reply rounds of a ready buffer of the frame's
//      size on the same kind of socket (Unix stream), to the same processes
//   D  five memcpy of the frame
//   E  the floor of a fan-out on this machine: the frame in memory all five
//      processes share, a one-byte wake on a plain socket to each in turn,
//      and the same work in each client (it copies the frame and answers)
//   F  A with the frames to the five clients written one by one rather
//      than in one batch (WindowBusOptions::wake_together off)
// Also the latency from the forwarder's call to the fifth client's
// callback (CLOCK_MONOTONIC, shared by all processes), median and 99th
// percentile, for A and F, beside E's latency to its fifth client, and to
// whichever client was called last, for A and F. Prints
// A/(B+C), A/(B+D), F/(B+D) and (A-B)/E.
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "platform/manual_ui_loop.h"
#include "platform/window_bus.h"
#include "relay/engine_client_registry.h"
#include "relay/forwarder.h"
#include "wire/market_blocks.h"
#include "wire/packed_block.h"

namespace {

using namespace tovik;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 5;
constexpr int kRounds = 20;
constexpr int kBatch = 10;

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A 5,000-record quote block with varied prices, as a server sends it.
std::vector<std::uint8_t> QuoteBlock() {
  std::mt19937 rng(7);
  std::vector<wire::QuoteRecord> quotes(5000);
  for (std::size_t i = 0; i < quotes.size(); ++i) {
    wire::QuoteRecord& q = quotes[i];
    q.time = 1242183600;
    q.market = i % 2 ? wire::kMarketSz : wire::kMarketSh;
    q.code = std::to_string(600000 + i);
    q.name = "\xD6\xD0\xB9\xFA";
    q.decimals = 2;
    q.prev_close = 1000 + static_cast<std::int32_t>(rng() % 3000);
    q.latest = q.prev_close + static_cast<std::int32_t>(rng() % 100) - 50;
    q.open = q.prev_close;
    q.high = q.latest + 10;
    q.low = q.latest - 10;
    q.volume = static_cast<float>(rng() % 100000) * 100;
    for (std::size_t l = 0; l < wire::kLevels; ++l) {
      q.bid_offsets[l] = static_cast<std::int16_t>(-1 - static_cast<int>(l));
      q.ask_offsets[l] = static_cast<std::int16_t>(1 + l);
      q.bid_volumes[l] = static_cast<float>(rng() % 500) * 100;
      q.ask_volumes[l] = static_cast<float>(rng() % 500) * 100;
    }
  }
  return wire::BuildReportBlock(quotes);
}

// Shared with the children: where each client's window is, and when it last
// got a frame.
struct Shared {
  std::atomic<platform::WindowHandle> windows[kClients];
  std::atomic<std::int64_t> last_callback_ns[kClients];
  std::atomic<std::int64_t> floor_wake_ns[kClients];
  std::atomic<int> ready;
};

void ReadExact(int fd, std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = recv(fd, out, n, 0);
    if (got <= 0) _exit(0);
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

// E's client side: on each one-byte wake, the time, a copy of the shared
// frame, and a 4-byte answer.
void FloorClient(int index, Shared* shared, int fd, const std::uint8_t* frame,
                 std::size_t frame_size) {
  std::vector<std::uint8_t> copy(frame_size);
  const std::uint32_t ack = 0;
  for (;;) {
    std::uint8_t wake = 0;
    ReadExact(fd, &wake, 1);
    shared->floor_wake_ns[index] = NowNs();
    std::memcpy(copy.data(), frame, frame_size);
    if (send(fd, &ack, sizeof ack, MSG_NOSIGNAL) != sizeof ack) _exit(0);
  }
}

// One client process: a bus window that reads each whole frame into a
// buffer of its own (as an engine library does), a plain socket that reads
// a buffer of the same size and answers 4 bytes, and E's client.
[[noreturn]] void Client(int index, const std::filesystem::path& runtime, Shared* shared,
                         int plain_fd, std::size_t plain_size, int floor_fd,
                         const std::uint8_t* floor_frame) {
  std::thread(FloorClient, index, shared, floor_fd, floor_frame, plain_size).detach();
  platform::WindowBus bus(runtime, [](const std::function<void()>& f) { f(); });
  std::vector<std::uint8_t> frame_copy(platform::WindowBus::kMaxDataBytes);
  const auto window =
      bus.CreateWindow("", [shared, index, &frame_copy](const platform::WindowMessage& m) {
        if (m.wparam == wire::kToClientBlock) shared->last_callback_ns[index] = NowNs();
        if (!m.data.empty()) std::memcpy(frame_copy.data(), m.data.data(), m.data.size());
        return 0;
      });
  shared->windows[index] = window;
  ++shared->ready;
  std::vector<std::uint8_t> buffer(plain_size);
  const std::uint32_t ack = 0;
  for (;;) {
    ReadExact(plain_fd, buffer.data(), buffer.size());
    if (send(plain_fd, &ack, sizeof ack, MSG_NOSIGNAL) != sizeof ack) _exit(0);
  }
}

// A sender of the real path, on a bus of its own with the five clients
// registered.
class Relay {
 public:
  Relay(const std::filesystem::path& root, const std::filesystem::path& runtime, bool wake_together,
        const Shared& shared)
      : bus_(
            runtime, [](const std::function<void()>& f) { f(); }, Options(wake_together)),
        settings_(root),
        registry_(relay::RegistryDeps{
            loop_, bus_, settings_, window_, hooks_, {root.string(), "tovik", 0}}),
        forwarder_(bus_, registry_, closing_),
        shared_(shared) {
    for (int i = 0; i < kClients; ++i) {
      wire::EngineClientSlot record;
      record.SetInterfaceVersion(wire::kInterfaceVersion);
      record.SetClientWnd(shared.windows[i]);
      record.SetHostExeName("Bench.exe");
      registry_.Register(record.bytes);
    }
  }

  // Unpacks the block and relays it to the five clients.
  void RelayOnce(wire::BlockUnpacker& unpacker, const std::vector<std::uint8_t>& packed,
                 std::vector<std::uint8_t>& buffer) {
    const std::size_t n = unpacker.Unpack(packed, buffer);
    call_ns_ = NowNs();
    if (forwarder_.RelayBlock(std::span(buffer.data(), n), wire::RCV_REPORT, 1) != kClients) {
      std::fprintf(stderr, "a client did not take the block\n");
      std::exit(1);
    }
  }

  // From the last call to the fifth client's callback.
  double LastLatencyUs() const {
    return static_cast<double>(shared_.last_callback_ns[kClients - 1] - call_ns_) / 1e3;
  }
  // From the last call to the callback of whichever client was called last.
  double LastOfAllLatencyUs() const {
    std::int64_t last = 0;
    for (int i = 0; i < kClients; ++i)
      last = std::max<std::int64_t>(last, shared_.last_callback_ns[i]);
    return static_cast<double>(last - call_ns_) / 1e3;
  }

 private:
  static platform::WindowBusOptions Options(bool wake_together) {
    platform::WindowBusOptions options;
    options.wake_together = wake_together;
    return options;
  }

  platform::ManualUiLoop loop_;
  platform::WindowBus bus_;
  std::atomic<bool> closing_{false};  // the program's
  settings::SettingsStore settings_;
  relay::RelayWindow window_;
  relay::RelayHooks hooks_;
  relay::EngineClientRegistry registry_;
  relay::Forwarder forwarder_;
  const Shared& shared_;
  std::int64_t call_ns_ = 0;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double Percentile99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

}  // namespace

int main() {
  char pattern[] = "/tmp/tovik-relay-bench-XXXXXX";
  const std::filesystem::path root = mkdtemp(pattern);
  const auto runtime = root / "run";

  const std::vector<std::uint8_t> block = QuoteBlock();
  const std::vector<std::uint8_t> packed = wire::PackBlock(block);
  const std::size_t frame_size = 4 + block.size();

  auto* shared = static_cast<Shared*>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (shared) Shared{};
  auto* floor_frame = static_cast<std::uint8_t*>(
      mmap(nullptr, frame_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  int plain[kClients];
  int floor[kClients];
  pid_t children[kClients];
  for (int i = 0; i < kClients; ++i) {
    int pair[2], floor_pair[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    socketpair(AF_UNIX, SOCK_STREAM, 0, floor_pair);
    const pid_t pid = fork();
    if (pid == 0) {
      close(pair[0]);
      close(floor_pair[0]);
      Client(i, runtime, shared, pair[1], frame_size, floor_pair[1], floor_frame);
    }
    close(pair[1]);
    close(floor_pair[1]);
    plain[i] = pair[0];
    floor[i] = floor_pair[0];
    children[i] = pid;
  }
  while (shared->ready < kClients) std::this_thread::yield();

  std::filesystem::create_directories(root / "together");
  std::filesystem::create_directories(root / "one-by-one");
  Relay together(root / "together", runtime, true, *shared);
  Relay one_by_one(root / "one-by-one", runtime, false, *shared);
  wire::BlockUnpacker unpacker;
  std::vector<std::uint8_t> buffer(wire::kReceiveBufferSize);
  std::vector<std::uint8_t> frame(frame_size), copies(frame_size);

  std::vector<double> a_us, b_us, c_us, d_us, e_us, f_us;
  std::vector<double> latency_us, floor_latency_us, f_latency_us, last_us, f_last_us;
  auto time_us = [](auto&& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < kBatch; ++k) {
      a_us.push_back(time_us([&] { together.RelayOnce(unpacker, packed, buffer); }));
      latency_us.push_back(together.LastLatencyUs());
      last_us.push_back(together.LastOfAllLatencyUs());
    }
    for (int k = 0; k < kBatch; ++k) {
      f_us.push_back(time_us([&] { one_by_one.RelayOnce(unpacker, packed, buffer); }));
      f_latency_us.push_back(one_by_one.LastLatencyUs());
      f_last_us.push_back(one_by_one.LastOfAllLatencyUs());
    }
    for (int k = 0; k < kBatch; ++k) {
      b_us.push_back(time_us([&] { unpacker.Unpack(packed, buffer); }));
    }
    for (int k = 0; k < kBatch; ++k) {
      c_us.push_back(time_us([&] {
        for (int i = 0; i < kClients; ++i) {
          std::size_t sent = 0;
          while (sent < frame.size()) {
            const ssize_t w =
                send(plain[i], frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (w <= 0) std::exit(1);
            sent += static_cast<std::size_t>(w);
          }
          std::uint32_t ack;
          ReadExact(plain[i], reinterpret_cast<std::uint8_t*>(&ack), sizeof ack);
        }
      }));
    }
    for (int k = 0; k < kBatch; ++k) {
      std::int64_t call_ns = 0;
      e_us.push_back(time_us([&] {
        call_ns = NowNs();
        std::memcpy(floor_frame, frame.data(), frame.size());
        const std::uint8_t wake = 1;
        for (int i = 0; i < kClients; ++i) {
          if (send(floor[i], &wake, 1, MSG_NOSIGNAL) != 1) std::exit(1);
        }
        for (int i = 0; i < kClients; ++i) {
          std::uint32_t ack;
          ReadExact(floor[i], reinterpret_cast<std::uint8_t*>(&ack), sizeof ack);
        }
      }));
      floor_latency_us.push_back(
          static_cast<double>(shared->floor_wake_ns[kClients - 1] - call_ns) / 1e3);
    }
    for (int k = 0; k < kBatch; ++k) {
      d_us.push_back(time_us([&] {
        for (int i = 0; i < kClients; ++i) {
          frame[0] = static_cast<std::uint8_t>(i);
          std::memcpy(copies.data(), frame.data(), frame.size());
        }
      }));
    }
  }

  const double a = Median(a_us), b = Median(b_us), c = Median(c_us), d = Median(d_us),
               e = Median(e_us), f = Median(f_us);
  std::printf(
      "relay of a %zu-byte quote block to %d client processes (median of %d, interleaved):\n",
      block.size(), kClients, kRounds * kBatch);
  std::printf("  A real path (unpack, frame, 5 sends)  %8.1f us\n", a);
  std::printf("  B UnpackBlock alone                   %8.1f us\n", b);
  std::printf("  C 5 plain send-and-reply rounds        %8.1f us\n", c);
  std::printf("  D 5 memcpy of the frame                %8.1f us\n", d);
  std::printf("  E floor: shared frame, 5 one-byte wakes  %8.1f us\n", e);
  std::printf("  F A with the frames written one by one  %8.1f us\n", f);
  std::printf("  A/(B+C) = %.2f   A/(B+D) = %.2f   F/(B+D) = %.2f   (A-B)/E = %.2f\n", a / (b + c),
              a / (b + d), f / (b + d), (a - b) / e);
  std::printf("  latency call -> fifth client: median %.1f us, p99 %.1f us\n", Median(latency_us),
              Percentile99(latency_us));
  std::printf("  F's latency -> fifth client:  median %.1f us, p99 %.1f us\n", Median(f_latency_us),
              Percentile99(f_latency_us));
  std::printf("  latency -> last client called: A median %.1f us, F median %.1f us\n",
              Median(last_us), Median(f_last_us));
  std::printf("  E's latency -> fifth client:  median %.1f us, p99 %.1f us\n",
              Median(floor_latency_us), Percentile99(floor_latency_us));

  for (int i = 0; i < kClients; ++i) {
    close(plain[i]);
    kill(children[i], SIGTERM);
    waitpid(children[i], nullptr, 0);
  }
  std::filesystem::remove_all(root);
  return 0;
}
