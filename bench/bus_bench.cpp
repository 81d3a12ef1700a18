// What relaying one quote block costs on the window-message bus: a 550 KB
// frame sent synchronously to one and to five engine-client windows, each in
// a process of its own (forked at start) whose handler copies the frame the
// way an engine library does. Next to it, a window in this process, whose
// receiving thread's allocations are counted too.
//
// Times are wall-clock per block (every window has answered); allocations
// are counted per thread: on the sending thread, and on the receiving thread
// of the in-process window.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "platform/window_bus.h"

namespace {

using tovik::platform::WindowBus;
using tovik::platform::WindowHandle;
using tovik::platform::WindowMessage;

constexpr std::size_t kBlockBytes = 8 + 110 * 5000;  // a 5,000-record quote frame
constexpr int kMaxWindows = 5;

// The handler of an engine-client window: copies the frame and answers.
std::int32_t CopyFrame(std::vector<std::uint8_t>& copy, const WindowMessage& m) {
  std::memcpy(copy.data(), m.data.data(), m.data.size());
  return static_cast<std::int32_t>(m.data.size());
}

// Runs in a forked child: one bus, one window; reports the handle, then
// serves until the parent closes the stop pipe.
[[noreturn]] void ServeWindow(const std::filesystem::path& runtime, int handle_out, int stop_in) {
  int status = 0;
  {
    WindowBus bus(runtime, nullptr);
    std::vector<std::uint8_t> copy(WindowBus::kMaxDataBytes);
    const WindowHandle window =
        bus.CreateWindow("", [&copy](const WindowMessage& m) { return CopyFrame(copy, m); });
    if (::write(handle_out, &window, sizeof window) != sizeof window) status = 1;
    char ignored = 0;
    while (status == 0 && ::read(stop_in, &ignored, 1) > 0) {
    }
  }
  ::_exit(status);
}

// The engine-client processes, started before this process has threads.
class ClientProcesses {
 public:
  explicit ClientProcesses(const std::filesystem::path& runtime) {
    int stop[2];
    if (::pipe(stop) != 0) throw std::runtime_error("pipe");
    for (int i = 0; i < kMaxWindows; ++i) {
      int handle[2];
      if (::pipe(handle) != 0) throw std::runtime_error("pipe");
      const pid_t child = ::fork();
      if (child < 0) throw std::runtime_error("fork");
      if (child == 0) {
        ::close(stop[1]);
        ::close(handle[0]);
        ServeWindow(runtime, handle[1], stop[0]);
      }
      ::close(handle[1]);
      WindowHandle window = 0;
      if (::read(handle[0], &window, sizeof window) != sizeof window) {
        throw std::runtime_error("no window from a client process");
      }
      ::close(handle[0]);
      children_.push_back(child);
      windows_.push_back(window);
    }
    ::close(stop[0]);
    stop_ = stop[1];
  }
  ~ClientProcesses() {
    ::close(stop_);
    for (const pid_t child : children_) ::waitpid(child, nullptr, 0);
  }

  const std::vector<WindowHandle>& windows() const { return windows_; }

 private:
  std::vector<pid_t> children_;
  std::vector<WindowHandle> windows_;
  int stop_ = -1;
};

struct World {
  std::filesystem::path runtime;
  ClientProcesses* clients = nullptr;
  WindowBus* bus = nullptr;
  WindowHandle local_window = 0;
  std::atomic<std::uint64_t> receiver_allocations{0};
  std::vector<std::uint8_t> block;
  std::vector<std::uint8_t> local_copy;
};

World world;

WindowMessage BlockMessage() {
  WindowMessage m;
  m.message = tovik::platform::WM_COPYDATA;
  m.wparam = 3000;
  m.dw_data = 0x3F001234;
  m.data = world.block;
  return m;
}

void SendToClients(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const WindowMessage m = BlockMessage();
  const std::vector<WindowHandle>& windows = world.clients->windows();
  for (std::size_t i = 0; i < count; ++i) world.bus->SendMessage(windows[i], m);  // warm-up

  const std::uint64_t allocations_before = AllocationsOnThisThread();
  std::int64_t failures = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < count; ++i) {
      if (world.bus->SendMessage(windows[i], m) != static_cast<std::int32_t>(kBlockBytes)) {
        ++failures;
      }
    }
  }
  const auto sends = static_cast<double>(state.iterations()) * static_cast<double>(count);
  state.counters["sender_allocs_per_send"] =
      static_cast<double>(AllocationsOnThisThread() - allocations_before) / sends;
  state.counters["failures"] = static_cast<double>(failures);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(count * kBlockBytes));
}
BENCHMARK(SendToClients)->DenseRange(1, 5)->Unit(benchmark::kMicrosecond)->UseRealTime();

void SendInProcess(benchmark::State& state) {
  const WindowMessage m = BlockMessage();
  // The local window is reached through a second bus, as another process
  // would reach it, so the frame crosses the socket.
  WindowBus sender(world.runtime, nullptr);
  sender.SendMessage(world.local_window, m);  // warm-up: the receive buffer grows here
  const std::uint64_t receiver_before = world.receiver_allocations.load();
  const std::uint64_t sender_before = AllocationsOnThisThread();
  for (auto _ : state) sender.SendMessage(world.local_window, m);
  const auto sends = static_cast<double>(state.iterations());
  state.counters["sender_allocs_per_send"] =
      static_cast<double>(AllocationsOnThisThread() - sender_before) / sends;
  state.counters["receiver_allocs_per_send"] =
      static_cast<double>(world.receiver_allocations.load() - receiver_before) / sends;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBlockBytes));
}
BENCHMARK(SendInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tovik-bus-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  world.runtime = std::filesystem::path(pattern) / "run";
  std::filesystem::create_directory(world.runtime);
  world.block.resize(kBlockBytes);
  for (std::size_t i = 0; i < kBlockBytes; ++i) world.block[i] = static_cast<std::uint8_t>(i * 7);
  world.local_copy.resize(WindowBus::kMaxDataBytes);

  int status = 0;
  {
    ClientProcesses clients(world.runtime);  // before any thread of this process
    WindowBus bus(world.runtime, nullptr);
    world.clients = &clients;
    world.bus = &bus;
    world.local_window = bus.CreateWindow("", [](const WindowMessage& m) {
      // Runs on the receiving thread (no dispatcher): its allocations so far.
      world.receiver_allocations = AllocationsOnThisThread();
      return CopyFrame(world.local_copy, m);
    });

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      status = 1;
    } else {
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
    }
  }
  std::filesystem::remove_all(pattern);
  return status;
}
