// A nats-server of a test's or a bench's own (Debian's nats-server
// package), with JetStream, on a free port of 127.0.0.1, its store and log
// in a temporary folder of its own that goes with it. Also the way both
// start the bridge: a process whose output goes to a log file.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tovik::bridge {

// The installed nats-server; empty when there is none.
std::filesystem::path NatsServerPath();

// Starts args[0] with args, its standard output and error appended to
// `log`; 0 when it could not be started.
pid_t SpawnLogged(std::vector<std::string> args, const std::filesystem::path& log);

// Sends `signal` to a process started by SpawnLogged, waits up to `grace`
// for its end, then kills it; reaps it either way. Returns its exit status
// (128 + the signal for a killed one).
int EndProcess(pid_t pid, int signal, std::chrono::milliseconds grace = std::chrono::seconds(10));

class NatsTestServer {
 public:
  // Makes the folder; nothing runs before Start.
  NatsTestServer();
  // Kills the server, if it runs, and removes the folder.
  ~NatsTestServer();
  NatsTestServer(const NatsTestServer&) = delete;
  NatsTestServer& operator=(const NatsTestServer&) = delete;

  // Starts the server and waits until it takes connections (at most 60 s).
  // The first start lets it choose a free port; a start after Stop takes
  // the same port and the same store, streams and all. False when it is
  // not installed, ended at once, or did not answer in time (Log() says).
  bool Start();
  // Sends `signal` and waits for the server's end (see EndProcess).
  void Stop(int signal = SIGTERM);

  std::string Url() const;  // nats://127.0.0.1:<port>
  std::string Log() const;  // what the server wrote, for a failure's message

 private:
  std::uint16_t PortFromPortsFile() const;

  std::filesystem::path folder_;
  std::uint16_t port_ = 0;  // 0 until the first start found it
  pid_t pid_ = 0;
};

}  // namespace tovik::bridge
