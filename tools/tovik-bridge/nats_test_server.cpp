#include "nats_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace tovik::bridge {
namespace {

constexpr const char* kAddress = "127.0.0.1";
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kPollEvery = std::chrono::milliseconds(20);

std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, kAddress, &to.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::filesystem::path NatsServerPath() {
  for (const char* candidate : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

pid_t SpawnLogged(std::vector<std::string> args, const std::filesystem::path& log) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

NatsTestServer::NatsTestServer() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tovik-nats-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
}

NatsTestServer::~NatsTestServer() {
  if (pid_ != 0) Stop(SIGKILL);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

bool NatsTestServer::Start() {
  const std::filesystem::path server = NatsServerPath();
  if (server.empty() || pid_ != 0) return false;
  // Port -1: the server takes a free one and names it in its ports file.
  pid_ = SpawnLogged(
      {server.string(), "-js", "-a", kAddress, "-p", port_ == 0 ? "-1" : std::to_string(port_),
       "--ports_file_dir", folder_.string(), "-sd", (folder_ / "store").string()},
      folder_ / "nats.log");
  if (pid_ == 0) return false;
  const auto end = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = 0;
      return false;
    }
    if (port_ == 0) port_ = PortFromPortsFile();
    if (port_ != 0 && Accepts(port_)) return true;
    std::this_thread::sleep_for(kPollEvery);
  }
  return false;
}

void NatsTestServer::Stop(int signal) {
  if (pid_ == 0) return;
  EndProcess(pid_, signal);
  pid_ = 0;
}

int EndProcess(pid_t pid, int signal, std::chrono::milliseconds grace) {
  kill(pid, signal);
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + grace;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(kPollEvery);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string NatsTestServer::Url() const {
  return std::string("nats://") + kAddress + ":" + std::to_string(port_);
}

std::string NatsTestServer::Log() const { return ReadText(folder_ / "nats.log"); }

// The ports file, <program>_<pid>.ports, reads {"nats":["nats://127.0.0.1:PORT"]}.
std::uint16_t NatsTestServer::PortFromPortsFile() const {
  const std::string suffix = "_" + std::to_string(pid_) + ".ports";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(suffix)) continue;
    const std::string text = ReadText(entry.path());
    const std::string before = std::string(kAddress) + ":";
    const std::size_t at = text.find(before);
    if (at == std::string::npos) return 0;
    const char* const last = text.data() + text.size();
    std::uint16_t port = 0;
    const auto [end, status] = std::from_chars(text.data() + at + before.size(), last, port);
    // Only a whole number counts: the file may still be being written.
    return status == std::errc() && end != last && *end == '"' ? port : 0;
  }
  return 0;
}

}  // namespace tovik::bridge
