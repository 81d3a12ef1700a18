// tovik-bridge: an engine client that publishes every quote, tick, bar and
// news record the program relays to a NATS JetStream stream, one JSON
// message per record (bridge_records.h), for consumers on other machines.
// Exit status: 0 after a normal stop, 1 when it could not start, 2 for a
// bad command line.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "bridge_records.h"
#include "client_command_line.h"
#include "jetstream_publisher.h"
#include "tovik_sdk/engine_client.h"
#include "tovik_sdk/frame_decoder.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kUsage =
    "usage: tovik-bridge [--nats URL] [--stream NAME] [--prefix P] [--state DIR] [--runtime DIR]\n"
    "                    [--exe NAME]\n"
    "       tovik-bridge --help | --version\n"
    "  --nats URL     the NATS server (default nats://127.0.0.1:4222)\n"
    "  --stream NAME  the JetStream stream, created with subjects P.> when missing\n"
    "                 (default TOVIK)\n"
    "  --prefix P     the subject prefix (default tovik): P.quote.SH.600000,\n"
    "                 P.tick.<market>.<code>, P.bar.<market>.<code>, P.fivemin,\n"
    "                 P.news.<file type>\n"
    "  --state DIR    the program's state folder (default as tovik-tap)\n"
    "  --runtime DIR  the message bus's runtime folder (default as tovik-tap)\n"
    "  --exe NAME     host executable name to register with (default tovik-bridge.exe)\n"
    "Registers with the running program (retrying every second, and again after it\n"
    "started anew) and publishes each record as JSON with the message id\n"
    "<session>-<sequence>-<index>, so JetStream drops what is sent twice. While the\n"
    "server is away up to 100000 records wait; more are dropped and counted. A block\n"
    "of a code it does not know, or whose counts disagree with its length, is not\n"
    "published: standard error says so, and how many at exit.\n"
    "SIGINT or SIGTERM stop it after publishing what waits.\n";

struct BridgeOptions {
  tovik::sdk::EngineClientOptions client;
  tovik::bridge::PublisherOptions publisher;
};

// Sets one option (every one takes a value).
bool SetOption(std::string_view flag, std::string_view value, BridgeOptions& options) {
  if (tovik::sdk::SetClientOption(flag, value, options.client)) return true;
  if (flag == "--nats") options.publisher.url = value;
  if (flag == "--stream") options.publisher.stream = value;
  if (flag == "--prefix") options.publisher.prefix = value;
  return true;
}

bool ParseArguments(int argc, char** argv, BridgeOptions& options) {
  options.client.host_exe_name = "tovik-bridge.exe";
  const tovik::sdk::CommandLineForm form{
      .program = "tovik-bridge",
      .version = TOVIK_VERSION,
      .usage = kUsage,
      .switches = {},
      .valued = {"--nats", "--stream", "--prefix", "--state", "--runtime", "--exe"},
      .empty_value_is_missing = true,
  };
  if (!tovik::sdk::ParseCommandLine(argc, argv, form,
                                    [&](std::string_view flag, std::string_view value) {
                                      return SetOption(flag, value, options);
                                    })) {
    return false;
  }
  if (tovik::bridge::SubjectToken(options.publisher.prefix) != options.publisher.prefix) {
    std::cerr << "tovik-bridge: --prefix takes A-Z a-z 0-9 _ - only\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  BridgeOptions options;
  if (!ParseArguments(argc, argv, options) ||
      !tovik::sdk::ResolveClientFolders("tovik-bridge", options.client)) {
    return kExitUsage;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  options.client.on_gap = [](std::uint32_t first, std::uint32_t count) {
    std::cerr << "tovik-bridge: missed blocks: gap first=" << first << " count=" << count << "\n";
  };
  options.client.on_restart = [](std::uint32_t, std::uint32_t) {
    std::cerr << "tovik-bridge: the program started again\n";
  };
  options.client.on_close_request = [main_thread = pthread_self()] {
    pthread_kill(main_thread, SIGTERM);
  };
  // Blocks the bridge could not read, published as nothing: counted on the
  // client's receiving thread, said at exit.
  std::atomic<std::uint64_t> dropped{0};
  try {
    tovik::bridge::JetStreamPublisher publisher(options.publisher);
    tovik::sdk::EngineClient* client_ptr = nullptr;
    tovik::sdk::EngineClient client(
        options.client, [&](std::uint32_t data_type, std::span<const std::uint8_t> frame) {
          const tovik::sdk::DecodedFrame decoded = tovik::sdk::DecodeFrame(data_type, frame);
          if (client_ptr == nullptr) return;
          // The handler runs just after the client took the block's number.
          const tovik::sdk::RelayContinuity numbering = client_ptr->Continuity();
          if (const auto reason = tovik::bridge::DropReason(decoded)) {
            ++dropped;
            std::cerr << "tovik-bridge: dropped block " << numbering.last_sequence << ": "
                      << *reason << "\n";
            return;
          }
          publisher.Enqueue(tovik::bridge::RecordsOfFrame(
              decoded, options.publisher.prefix, numbering.session, numbering.last_sequence));
        });
    client_ptr = &client;
    for (;;) {
      if (!client.Registered() || !client.MainWindowAlive()) {
        if (client.Register()) {
          std::cerr << "tovik-bridge: registered window " << client.Window() << " with main window "
                    << client.MainWindow() << "\n";
        }
      }
      const timespec second{1, 0};
      const int signal = sigtimedwait(&signals, nullptr, &second);
      if (signal == SIGINT || signal == SIGTERM) break;
    }
    if (client.Registered()) client.Leave();
  } catch (const std::exception& error) {
    std::cerr << "tovik-bridge: " << error.what() << "\n";
    return kExitFailed;
  }
  if (dropped > 0) {
    std::cerr << "tovik-bridge: dropped " << dropped.load() << " blocks it could not read\n";
  }
  return 0;
}
