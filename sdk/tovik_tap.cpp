// tovik-tap: an engine client that registers with the running program and
// prints every frame it is sent, for users, scripts and end-to-end tests.
// Frame lines go to standard output; the closing per-code tally and notes
// about registering go to standard error. Exit status: 0 after a normal
// stop, 1 when it never got registered, 2 for a bad command line.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client_command_line.h"
#include "platform/thread_annotations.h"
#include "tap_health.h"
#include "tovik_sdk/engine_client.h"
#include "tovik_sdk/frame_decoder.h"
#include "tovik_sdk/frame_text.h"

namespace {

using Clock = std::chrono::steady_clock;
using tovik::sdk::EngineClient;
using tovik::sdk::EngineClientOptions;

constexpr int kExitUnregistered = 1;
constexpr int kExitUsage = 2;
constexpr auto kRetryEvery = std::chrono::seconds(1);
// Raised by the frame handler when --count frames have arrived.
constexpr int kCountReachedSignal = SIGUSR1;

constexpr std::string_view kUsage =
    "usage: tovik-tap [--state DIR] [--runtime DIR] [--kind N] [--exe NAME] [--folder DIR]\n"
    "                 [--records] [--json] [--digest] [--count N] [--seconds S]\n"
    "       tovik-tap [--state DIR] --health\n"
    "       tovik-tap --help | --version\n"
    "  --state DIR    the program's state folder, whose registry gives its window\n"
    "                 (default: $TOVIK_STATE_DIR, else $TOVIK_HOME.state when\n"
    "                 TOVIK_HOME is set, else $XDG_STATE_HOME/MarlStockclt)\n"
    "  --runtime DIR  the message bus's runtime folder (default: $TOVIK_RUNTIME_DIR,\n"
    "                 else $XDG_RUNTIME_DIR/MarlStockclt, else /tmp/MarlStockclt-<uid>)\n"
    "  --kind N       package kind to register as (default 0)\n"
    "  --exe NAME     host executable name to register with (default tovik-tap.exe)\n"
    "  --folder DIR   the package folder sent with kind 7 (the YM package)\n"
    "  --records      also print every quote, tick, stock section or five-minute bar\n"
    "  --json         print JSON objects, one per line: \"seq\" is the quote server's\n"
    "                 reply number (it starts again with each quote session);\n"
    "                 \"relay\" is the program's number of the block and \"session\"\n"
    "                 the program's run, which together name the block\n"
    "  --digest       add each frame's 64-bit FNV-1a digest (digest=HEX, or \"digest\")\n"
    "  --health       print the running program's health counters once (from the\n"
    "                 metrics address it serves with --metrics) and exit; 1 when none\n"
    "  --count N      stop after N frames (N > 0)\n"
    "  --seconds S    stop after S seconds (also bounds the wait to get registered)\n"
    "Registers (retrying every second), prints one line per frame on standard output,\n"
    "and a line for blocks the program sent that this client missed (\"gap first=N\n"
    "count=M\", their relay sequence numbers) and for a program that started again\n"
    "(\"restart session=HEX old=HEX\"); with --json {\"gap\":{\"first\":N,\"count\":M}}\n"
    "and {\"restart\":{\"session\":\"HEX\",\"old\":\"HEX\"}}. On exit the frames received per code "
    "on standard error. SIGINT or SIGTERM\n"
    "stop it cleanly. Exit status: 0 ok, 1 never registered, 2 bad command line.\n";

struct TapOptions {
  EngineClientOptions client;
  bool records = false;
  bool json = false;
  bool digest = false;
  bool health = false;
  std::optional<std::uint64_t> count;
  std::optional<std::uint32_t> seconds;
};

template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Sets one option; false for a value it cannot take.
bool SetOption(std::string_view flag, std::string_view value, TapOptions& options) {
  if (tovik::sdk::SetClientOption(flag, value, options.client)) return true;
  if (flag == "--records") {
    options.records = true;
  } else if (flag == "--json") {
    options.json = true;
  } else if (flag == "--digest") {
    options.digest = true;
  } else if (flag == "--health") {
    options.health = true;
  } else if (flag == "--folder") {
    options.client.package_folder = value;
  } else if (flag == "--kind") {
    const auto kind = ParseNumber<std::int32_t>(value);
    if (!kind) return false;
    options.client.package_kind = *kind;
  } else if (flag == "--count") {
    options.count = ParseNumber<std::uint64_t>(value);
    return options.count.has_value() && *options.count > 0;
  } else if (flag == "--seconds") {
    options.seconds = ParseNumber<std::uint32_t>(value);
    return options.seconds.has_value();
  } else {
    return false;
  }
  return true;
}

// Fills options from argv; false (after a message) for a bad command line.
bool ParseArguments(int argc, char** argv, TapOptions& options) {
  const tovik::sdk::CommandLineForm form{
      .program = "tovik-tap",
      .version = TOVIK_VERSION,
      .usage = kUsage,
      .switches = {"--records", "--json", "--digest", "--health"},
      .valued = {"--state", "--runtime", "--kind", "--exe", "--folder", "--count", "--seconds"},
  };
  return tovik::sdk::ParseCommandLine(argc, argv, form,
                                      [&](std::string_view flag, std::string_view value) {
                                        return SetOption(flag, value, options);
                                      });
}

// Prints frames as they arrive (on the client's receiving thread) and keeps
// the tally; wakes the main thread once --count frames have been printed.
std::string SessionText(std::uint32_t session);

class FramePrinter {
 public:
  FramePrinter(const TapOptions& options, pthread_t main_thread)
      : options_(options), main_thread_(main_thread) {}

  // `relay`: the block's place in the program's relay, when numbered.
  void OnFrame(std::uint32_t data_type, std::span<const std::uint8_t> frame,
               std::optional<tovik::sdk::RelayPlace> relay) {
    tovik::platform::MutexLock lock(mutex_);
    if (done_) return;
    Print(tovik::sdk::DecodeFrame(data_type, frame), frame, relay);
    ++counts_[data_type];
    ++total_;
    if (options_.count && total_ >= *options_.count) {
      done_ = true;
      pthread_kill(main_thread_, kCountReachedSignal);
    }
  }

  void OnGap(std::uint32_t first_missing, std::uint32_t count) {
    tovik::platform::MutexLock lock(mutex_);
    if (done_) return;
    const std::string first = std::to_string(first_missing);
    const std::string n = std::to_string(count);
    std::cout << (options_.json ? "{\"gap\":{\"first\":" + first + ",\"count\":" + n + "}}"
                                : "gap first=" + first + " count=" + n)
              << std::endl;
  }

  void OnRestart(std::uint32_t old_session, std::uint32_t new_session) {
    tovik::platform::MutexLock lock(mutex_);
    if (done_) return;
    const std::string now = SessionText(new_session);
    const std::string old = SessionText(old_session);
    std::cout << (options_.json
                      ? "{\"restart\":{\"session\":\"" + now + "\",\"old\":\"" + old + "\"}}"
                      : "restart session=" + now + " old=" + old)
              << std::endl;
  }

  bool Done() const {
    tovik::platform::MutexLock lock(mutex_);
    return done_;
  }

  void PrintTally() const {
    tovik::platform::MutexLock lock(mutex_);
    for (const auto& [code, frames] : counts_) {
      std::cerr << "received code=" << tovik::sdk::DataTypeText(code) << " "
                << tovik::sdk::KindName(code) << " frames=" << frames << "\n";
    }
    std::cerr << "received total frames=" << total_ << "\n";
  }

 private:
  void Print(const tovik::sdk::DecodedFrame& decoded, std::span<const std::uint8_t> frame,
             std::optional<tovik::sdk::RelayPlace> relay) const REQUIRES(mutex_) {
    std::string frame_line = options_.json ? FrameJson(decoded, relay) : FrameLine(decoded);
    if (options_.digest) {
      const std::string digest = tovik::sdk::FrameDigestText(frame);
      if (options_.json && !frame_line.empty() && frame_line.back() == '}') {
        frame_line.insert(frame_line.size() - 1, ",\"digest\":\"" + digest + "\"");
      } else {
        frame_line += " digest=" + digest;
      }
    }
    std::cout << frame_line << "\n";
    if (options_.records) {
      const auto lines = options_.json ? RecordJson(decoded, relay) : RecordLines(decoded);
      for (const auto& line : lines) std::cout << line << "\n";
    }
    std::cout.flush();
  }

  const TapOptions& options_;
  const pthread_t main_thread_;
  mutable tovik::platform::Mutex mutex_;
  bool done_ GUARDED_BY(mutex_) = false;
  std::uint64_t total_ GUARDED_BY(mutex_) = 0;
  std::map<std::uint32_t, std::uint64_t> counts_ GUARDED_BY(mutex_);
};

std::string SessionText(std::uint32_t session) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", session);
  return text;
}

timespec TimespecOf(Clock::duration wait) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return ts;
}

// Registers (again, after the program has gone) every second until a stop:
// a signal, --count frames, or the --seconds deadline. Returns whether the
// client was ever registered.
bool Run(EngineClient& client, const FramePrinter& printer, const TapOptions& options,
         const sigset_t& signals) {
  std::optional<Clock::time_point> deadline;
  if (options.seconds) deadline = Clock::now() + std::chrono::seconds(*options.seconds);
  bool ever_registered = false;
  while (!printer.Done()) {
    // A program that ended without a word (killed) leaves its window gone.
    if (!client.Registered() || !client.MainWindowAlive()) {
      if (client.Register()) {
        ever_registered = true;
        std::cerr << "tovik-tap: registered window " << client.Window() << " with main window "
                  << client.MainWindow() << "\n";
      } else if (client.Rejected()) {
        std::cerr << "tovik-tap: the program refused this client\n";
      }
    }
    Clock::duration wait = kRetryEvery;
    if (deadline) {
      const auto now = Clock::now();
      if (now >= *deadline) break;
      wait = std::min(wait, *deadline - now);
    }
    const timespec ts = TimespecOf(wait);
    const int signal = sigtimedwait(&signals, nullptr, &ts);
    if (signal == SIGINT || signal == SIGTERM) break;
  }
  return ever_registered;
}

}  // namespace

int main(int argc, char** argv) {
  TapOptions options;
  if (!ParseArguments(argc, argv, options) ||
      !tovik::sdk::ResolveClientFolders("tovik-tap", options.client)) {
    return kExitUsage;
  }
  if (options.health)
    return tovik::sdk::PrintHealth(options.client.state_dir, std::cout, std::cerr);

  // Blocked before the client's threads start, so that only sigtimedwait
  // below takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, kCountReachedSignal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  FramePrinter printer(options, pthread_self());
  // The program asks the host to close (a program update is installing):
  // the tap leaves as on SIGTERM.
  options.client.on_close_request = [main_thread = pthread_self()] {
    std::cerr << "tovik-tap: the program asked this host to close\n";
    pthread_kill(main_thread, SIGTERM);
  };
  options.client.on_gap = [&printer](std::uint32_t first, std::uint32_t count) {
    printer.OnGap(first, count);
  };
  options.client.on_restart = [&printer](std::uint32_t old_session, std::uint32_t session) {
    printer.OnRestart(old_session, session);
  };
  bool ever_registered = false;
  try {
    std::atomic<EngineClient*> client_ptr{nullptr};
    EngineClient client(options.client, [&](std::uint32_t type, auto frame) {
      // The handler runs just after the client took the block's number.
      std::optional<tovik::sdk::RelayPlace> relay;
      if (const EngineClient* const numbered = client_ptr.load()) {
        const tovik::sdk::RelayContinuity numbering = numbered->Continuity();
        if (numbering.session != 0 && numbering.last_sequence != 0) {
          relay = tovik::sdk::RelayPlace{numbering.session, numbering.last_sequence};
        }
      }
      printer.OnFrame(type, frame, relay);
    });
    client_ptr = &client;
    ever_registered = Run(client, printer, options, signals);
    if (client.Registered()) client.Leave();
  } catch (const std::exception& error) {
    std::cerr << "tovik-tap: " << error.what() << "\n";
  }
  printer.PrintTally();
  return ever_registered ? 0 : kExitUnregistered;
}
