// tovik-quote-sim: runs the test quote server with its default feed on a
// loopback address until SIGINT or SIGTERM, for the demo and for trying the
// program by hand. With --server-file it also writes a server file that lists
// this server alone, so that the program can be pointed at it. With
// --web-port it also answers HTTP on the same address: the speed test's file
// and the files named by --web-file. Exit status: 0 after a signal, 1 when
// an address cannot be bound, 2 for a bad command line (a --web-file that
// cannot be read included) or an address outside 127.0.0.0/8, 3 when the
// server file cannot be written. With --replay it answers with a recorded
// session instead of its feed, and ends (status 0) once the recording has
// been served; a recording that holds no session is a bad command line.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "quote-sim/quote_server.h"
#include "quote-sim/replay_server.h"
#include "quote-sim/web_server.h"
#include "servers/server_table.h"
#include "wire/encodings.h"

namespace {

using tovik::quotesim::ServerOptions;

constexpr int kExitBind = 1;
constexpr int kExitUsage = 2;
constexpr int kExitServerFile = 3;

// 主站(本机), GBK: the one line of the server file written for the program.
constexpr std::string_view kLocalServerNameGbk = "\xd6\xf7\xd5\xbe(\xb1\xbe\xbb\xfa)";

constexpr std::string_view kUsage =
    "usage: tovik-quote-sim [--listen ADDR] [--port N] [--stamp MS] [--stocks N]\n"
    "                       [--user U --password P] [--seed N] [--server-file PATH]\n"
    "                       [--repeat-quotes N] [--web-port N [--speed-rate B]\n"
    "                       [--speed-size B] [--web-file URLPATH=FILE]...]\n"
    "                       [--replay FILE_OR_DIR [--replay-pace recorded|fast]]\n"
    "       tovik-quote-sim --help | --version\n"
    "  --listen ADDR   loopback address to listen on (127.0.0.0/8; default 127.0.0.1)\n"
    "  --port N        TCP port (default 3743; 0 picks a free one)\n"
    "  --stamp MS      pause the client is told to keep between requests (default 1000)\n"
    "  --stocks N      stocks in the synthetic market (default 2000)\n"
    "  --user U        accept only this user number, with --password P\n"
    "  --seed N        seed of the market's random walk (default 1)\n"
    "  --server-file PATH\n"
    "                  write a server file (Tovikfwzz.cfg of the program's windows\n"
    "                  folder) listing this server alone; the program takes the port\n"
    "                  from its port choice, so listen on 3743, 22223, 110 or 443\n"
    "  --repeat-quotes N\n"
    "                  after the login, answer every request with the same block of\n"
    "                  N quote records (5000 records: 550,004 bytes), a steady load\n"
    "  --web-port N    also answer HTTP on this port of the same address (the real\n"
    "                  one is 80, which needs root; 0 picks a free one); default: no\n"
    "                  web side\n"
    "  --speed-rate B  send the speed test's file /data/testspeed.rar at B bytes a\n"
    "                  second (default 0: as fast as the client takes it)\n"
    "  --speed-size B  size of the speed test's file (default 1048576)\n"
    "  --web-file URLPATH=FILE\n"
    "                  serve the bytes of FILE at URLPATH, such as\n"
    "                  /zentaqdata/QUORVEX.FIN=./fin.dat; repeatable\n"
    "  --replay FILE_OR_DIR\n"
    "                  answer with a recording of the program's session (tovik\n"
    "                  --record): each connection gets the next recorded session,\n"
    "                  each request the next recorded reply, exactly as recorded;\n"
    "                  ends once every session has been served\n"
    "  --replay-pace recorded|fast\n"
    "                  each reply after the delay recorded between its request and\n"
    "                  it (default), or at once\n";

struct CommandOptions {
  ServerOptions server;
  std::string server_file;                // empty: none is written
  std::size_t repeat_quotes = 0;          // 0: the synthetic market's own feed
  std::optional<std::uint16_t> web_port;  // none: no web side
  tovik::quotesim::WebOptions web;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> web_files;
  std::string replay;  // empty: the feed answers
  tovik::quotesim::ReplayPace replay_pace = tovik::quotesim::ReplayPace::kRecorded;
};

template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::vector<std::uint8_t>> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// URLPATH=FILE: the URL path (from "/") and the file's bytes, read now.
bool AddWebFile(std::string_view value, CommandOptions& command) {
  const std::size_t equals = value.find('=');
  if (equals == std::string_view::npos || !value.starts_with('/')) return false;
  auto bytes = ReadFile(std::string(value.substr(equals + 1)));
  if (!bytes) return false;
  command.web_files.emplace_back(std::string(value.substr(0, equals)), std::move(*bytes));
  return true;
}

// Fills options from argv; false (after a message) for a bad command line.
bool ParseArguments(int argc, char** argv, CommandOptions& command) {
  ServerOptions& options = command.server;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (flag == "--version") {
      std::cout << "tovik-quote-sim " TOVIK_VERSION "\n";
      std::exit(0);
    }
    if (i + 1 >= argc) {
      std::cerr << "tovik-quote-sim: " << flag << " needs a value\n" << kUsage;
      return false;
    }
    const std::string_view value = argv[++i];
    bool ok = true;
    if (flag == "--listen") {
      options.address = value;
    } else if (flag == "--port") {
      const auto port = ParseNumber<std::uint16_t>(value);
      ok = port.has_value();
      if (ok) options.port = *port;
    } else if (flag == "--stamp") {
      const auto stamp = ParseNumber<std::uint32_t>(value);
      ok = stamp.has_value();
      if (ok) options.stamp_ms = *stamp;
    } else if (flag == "--stocks") {
      const auto stocks = ParseNumber<int>(value);
      ok = stocks.has_value();
      if (ok) options.stock_count = *stocks;
    } else if (flag == "--seed") {
      const auto seed = ParseNumber<std::uint32_t>(value);
      ok = seed.has_value();
      if (ok) options.seed = *seed;
    } else if (flag == "--user") {
      options.user_no = value;
    } else if (flag == "--password") {
      options.password = value;
    } else if (flag == "--repeat-quotes") {
      const auto records = ParseNumber<std::size_t>(value);
      ok = records.has_value() && *records > 0;
      if (ok) command.repeat_quotes = *records;
    } else if (flag == "--web-port") {
      command.web_port = ParseNumber<std::uint16_t>(value);
      ok = command.web_port.has_value();
    } else if (flag == "--speed-rate") {
      const auto rate = ParseNumber<std::uint64_t>(value);
      ok = rate.has_value();
      if (ok) command.web.speed_rate = *rate;
    } else if (flag == "--speed-size") {
      const auto size = ParseNumber<std::uint64_t>(value);
      ok = size.has_value();
      if (ok) command.web.speed_file_size = *size;
    } else if (flag == "--web-file") {
      ok = AddWebFile(value, command);
    } else if (flag == "--replay") {
      command.replay = value;
      ok = std::filesystem::exists(command.replay);
    } else if (flag == "--replay-pace") {
      ok = value == "recorded" || value == "fast";
      command.replay_pace = value == "fast" ? tovik::quotesim::ReplayPace::kFast
                                            : tovik::quotesim::ReplayPace::kRecorded;
    } else if (flag == "--server-file") {
      command.server_file = value;
      ok = !value.empty();
    } else {
      std::cerr << "tovik-quote-sim: unknown option " << flag << "\n" << kUsage;
      return false;
    }
    if (!ok) {
      std::cerr << "tovik-quote-sim: bad value for " << flag << ": " << value << "\n";
      return false;
    }
  }
  return true;
}

// One marked record for the bound server, carrier 电信 so that every carrier
// filter but 网通 keeps it. Written beside the target and renamed over it, so
// that a program starting meanwhile never reads half a file.
bool WriteServerFile(const std::string& path, const std::string& address, std::uint16_t port) {
  tovik::servers::ServerEntry entry;
  entry.name = std::string(kLocalServerNameGbk);
  entry.address = tovik::wire::IpTextToInt(address);
  entry.port = port;
  entry.carrier = tovik::servers::kCarrierTelecom;
  const std::vector<std::uint8_t> bytes = tovik::servers::BuildServerFile({&entry, 1});

  const std::filesystem::path target = path;
  const std::filesystem::path temporary = target.string() + ".tmp";
  std::error_code error;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), error);
  bool written = false;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    written = static_cast<bool>(out.flush());
  }
  if (written) {
    std::filesystem::rename(temporary, target, error);
    written = !error;
  }
  if (!written) std::filesystem::remove(temporary, error);
  return written;
}

// Serves the recording until it has been served whole or a signal comes.
int Replay(const CommandOptions& command, const sigset_t& signals) {
  const ServerOptions& options = command.server;
  try {
    tovik::quotesim::ReplayServer server(tovik::quotesim::ReplayOptions{
        options.address, options.port, command.replay, command.replay_pace});
    if (!server.HasSession()) {
      std::cerr << "tovik-quote-sim: no session in the recording " << command.replay << "\n";
      return kExitUsage;
    }
    server.Start();
    if (!command.server_file.empty() &&
        !WriteServerFile(command.server_file, server.address(), server.port())) {
      std::cerr << "tovik-quote-sim: cannot write the server file " << command.server_file << "\n";
      server.Stop();
      return kExitServerFile;
    }
    std::cout << "listening on " << server.address() << ":" << server.port() << std::endl;
    const timespec poll_interval{0, 200'000'000};
    while (!server.Finished() && sigtimedwait(&signals, nullptr, &poll_interval) < 0) {
    }
    server.Stop();
    std::cout << "replayed " << server.RepliesSent() << " replies in " << server.SessionsServed()
              << " sessions" << std::endl;
  } catch (const std::system_error& error) {
    std::cerr << "tovik-quote-sim: " << error.what() << "\n";
    return kExitBind;
  } catch (const std::invalid_argument& error) {
    std::cerr << "tovik-quote-sim: " << error.what() << "\n";
    return kExitUsage;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CommandOptions command;
  if (!ParseArguments(argc, argv, command)) return kExitUsage;
  const ServerOptions& options = command.server;
  if (!tovik::quotesim::IsLoopbackAddress(options.address)) {
    std::cerr << "tovik-quote-sim: refusing to listen on " << options.address
              << ": only loopback addresses (127.0.0.0/8) are allowed\n";
    return kExitUsage;
  }

  // The signals are taken by sigwait below; the server thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (!command.replay.empty()) return Replay(command, signals);
  try {
    tovik::quotesim::QuoteServer server(options);
    if (command.repeat_quotes > 0) server.RepeatReply(server.QuoteReply(command.repeat_quotes));
    server.Start();
    std::optional<tovik::quotesim::WebServer> web;
    if (command.web_port) {
      command.web.address = options.address;
      command.web.port = *command.web_port;
      web.emplace(command.web);
      for (auto& [path, bytes] : command.web_files) web->SetFile(path, std::move(bytes));
      web->Start();
    }
    if (!command.server_file.empty() &&
        !WriteServerFile(command.server_file, server.address(), server.port())) {
      std::cerr << "tovik-quote-sim: cannot write the server file " << command.server_file << "\n";
      server.Stop();
      return kExitServerFile;
    }
    std::cout << "listening on " << server.address() << ":" << server.port() << std::endl;
    if (web) std::cout << "web on " << web->Url("/") << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    if (web) web->Stop();
    server.Stop();
  } catch (const std::system_error& error) {
    std::cerr << "tovik-quote-sim: " << error.what() << "\n";
    return kExitBind;
  } catch (const std::invalid_argument& error) {
    std::cerr << "tovik-quote-sim: " << error.what() << "\n";
    return kExitUsage;
  }
  return 0;
}
