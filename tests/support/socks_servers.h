// Real SOCKS proxies for the tests, each a program of its own on loopback,
// started for one test and stopped with it: dante (SOCKS4 and SOCKS5
// without a login) and microsocks (SOCKS5 with a user name and password).
// Configuration, logs and output lie in the test's folder; nothing on the
// machine changes and no account is needed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/loopback_address.h"

namespace tovik::testing {

inline constexpr const char* kDantePath = "/usr/sbin/danted";
inline constexpr const char* kMicrosocksPath = "/usr/bin/microsocks";
inline constexpr const char* kSocksInstallHint = " (scripts/install-deps.sh installs it)";

// A port on host where nothing listens (bound, then let go).
inline std::uint16_t FreeLoopbackPort(const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(host, 0);
  socklen_t size = sizeof address;
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("no free port on " + host);
  return ntohs(address.sin_port);
}

inline bool PortAccepts(const std::string& host, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = LoopbackAddress(host, port);
  const bool accepted =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

inline std::string FileText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A proxy server program, its output in a file of the test's folder,
// waited for until it takes connections (or has ended: then at once).
// Stopped, with its helper processes, when the object goes.
class ProxyProcess {
 public:
  ProxyProcess(std::vector<std::string> args, const std::filesystem::path& output,
               const std::string& host, std::uint16_t port)
      : process_(std::move(args), {output}) {
    ready_ = process_.WaitUntil([&] { return PortAccepts(host, port); });
  }

  bool running() const { return ready_ && process_.Running(); }

 private:
  ChildProcess process_;
  bool ready_ = false;
};

// A dante server without a login, listening on `host`, clients and
// destinations on 127.0.0.0/8 only. Its connections to the destination
// leave from `external`, so a server can tell a client that came through it.
class DanteServer {
 public:
  explicit DanteServer(const std::filesystem::path& folder, std::string host = "127.0.0.1",
                       std::string external = "127.0.0.1")
      : folder_(folder),
        host_(std::move(host)),
        external_(std::move(external)),
        port_(FreeLoopbackPort(host_)) {
    WriteConfig();
    process_ = std::make_unique<ProxyProcess>(
        std::vector<std::string>{kDantePath, "-f", (folder_ / "danted.conf").string(), "-p",
                                 (folder_ / "danted.pid").string(), "-N", "1"},
        folder_ / "danted.out", host_, port_);
  }

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  bool running() const { return process_->running(); }
  std::string Log() const {
    return FileText(folder_ / "danted.log") + FileText(folder_ / "danted.out");
  }

 private:
  void WriteConfig() {
    std::ofstream config(folder_ / "danted.conf");
    config << "logoutput: " << (folder_ / "danted.log").string() << "\n"
           << "internal: " << host_ << " port = " << port_ << "\n"
           << "external: " << external_ << "\n"
           << "clientmethod: none\n"
           << "socksmethod: none\n";
    if (::geteuid() == 0) config << "user.privileged: root\nuser.unprivileged: nobody\n";
    // dante reads one keyword a line inside a rule.
    config << "client pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  log: error\n}\n"
           << "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n"
           << "  log: error\n}\n";
    for (const char* rule : {"client block", "socks block"}) {
      config << rule << " {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: error\n}\n";
    }
  }

  std::filesystem::path folder_;
  std::string host_;
  std::string external_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ProxyProcess> process_;
};

// A microsocks server on `host` that lets in only `user` with `password`;
// with `bind_to` set, its connections to the destination leave from there.
class MicrosocksServer {
 public:
  MicrosocksServer(const std::filesystem::path& folder, std::string host, const std::string& user,
                   const std::string& password, const std::string& bind_to = {})
      : folder_(folder), host_(std::move(host)), port_(FreeLoopbackPort(host_)) {
    std::vector<std::string> args{
        kMicrosocksPath, "-i", host_, "-p", std::to_string(port_), "-u", user, "-P", password};
    if (!bind_to.empty()) args.insert(args.end(), {"-b", bind_to});
    process_ =
        std::make_unique<ProxyProcess>(std::move(args), folder_ / "microsocks.out", host_, port_);
  }

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  bool running() const { return process_->running(); }
  std::string Log() const { return FileText(folder_ / "microsocks.out"); }

 private:
  std::filesystem::path folder_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ProxyProcess> process_;
};

}  // namespace tovik::testing
