// A program a test starts: in a process group of its own, with its standard
// output and error in files, and ended (SIGTERM, a bounded wait, SIGKILL to
// the whole group, reaped) when the object goes, so that a failed ASSERT
// that returns early leaves no process behind and never waits on one.
//
// Readiness waits fail at once when the child has ended, and Describe()
// gives the child's own output for the failure message.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tovik::testing {

struct ChildProcessOptions {
  ChildProcessOptions(std::filesystem::path out_to = "/dev/null", std::filesystem::path err_to = {},
                      std::vector<std::string> whole_environment = {})
      : out(std::move(out_to)), err(std::move(err_to)), environment(std::move(whole_environment)) {}
  // Standard output; standard error goes to `err`, or with it when empty.
  std::filesystem::path out;
  std::filesystem::path err;
  // The whole environment of the child; empty: this process's own.
  std::vector<std::string> environment;
};

class ChildProcess {
 public:
  using Options = ChildProcessOptions;

  // Starts argv[0] (a path) with argv; raises std::runtime_error when it
  // cannot be started at all.
  ChildProcess(std::vector<std::string> argv, Options options)
      : argv_(std::move(argv)), options_(std::move(options)) {
    Spawn();
  }
  explicit ChildProcess(std::vector<std::string> argv) : ChildProcess(std::move(argv), Options{}) {}
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // True while the child has not ended (it is not reaped by asking).
  bool Running() const {
    if (reaped_) return false;
    pollfd ended{pidfd_, POLLIN, 0};
    return ::poll(&ended, 1, 0) == 0;
  }

  // Waits until ready() holds, polling every 10 ms. False when the child
  // ends first (at once, not at the limit) or the limit passes.
  bool WaitUntil(const std::function<bool()>& ready,
                 std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (!Running() || std::chrono::steady_clock::now() > deadline) return ready();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The exit status (128 + the signal for a killed child), or -1 when it
  // has not ended within the limit.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (reaped_) return status_;
    pollfd ended{pidfd_, POLLIN, 0};
    if (::poll(&ended, 1, static_cast<int>(limit.count())) != 1) return -1;
    Reap();
    return status_;
  }

  void Signal(int signal) const {
    if (!reaped_) ::kill(pid_, signal);
  }

  // SIGTERM to the group, up to `grace` for the child to end, then SIGKILL
  // to whatever of the group is left. Returns the exit status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    if (reaped_ || pid_ <= 0) return status_;
    ::kill(-pid_, SIGTERM);
    pollfd ended{pidfd_, POLLIN, 0};
    ::poll(&ended, 1, static_cast<int>(grace.count()));
    Reap();
    return status_;
  }

  std::string Out() const { return ReadText(options_.out); }
  std::string Err() const { return options_.err.empty() ? "" : ReadText(options_.err); }

  // "NAME (pid N) is running|ended with status S", then its output: for a
  // failure message.
  std::string Describe() const {
    std::ostringstream text;
    text << std::filesystem::path(argv_[0]).filename().string() << " (pid " << pid_ << ") ";
    if (Running()) {
      text << "is running";
    } else {
      text << "ended" << (reaped_ ? " with status " + std::to_string(status_) : "");
    }
    text << "\n--- its output\n" << Out();
    if (!options_.err.empty()) text << "\n--- its errors\n" << Err();
    return text.str();
  }

 private:
  static std::string ReadText(const std::filesystem::path& path) {
    if (path.empty() || path == "/dev/null") return "";
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  void Spawn() {
    std::vector<char*> argv;
    for (std::string& arg : argv_) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : options_.environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, options_.out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (options_.err.empty()) {
      posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&files, STDERR_FILENO, options_.err.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    const int error = ::posix_spawn(&pid_, argv[0], &files, &attributes, argv.data(),
                                    options_.environment.empty() ? environ : envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    if (error != 0) {
      pid_ = -1;
      reaped_ = true;
      throw std::runtime_error("cannot start " + argv_[0] + ": error " + std::to_string(error));
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
      throw std::runtime_error("no pidfd for " + argv_[0]);
    }
  }

  // Kills what is left of the group before reaping, so that the group's
  // number cannot pass to another process first.
  void Reap() {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    reaped_ = true;
    ::close(pidfd_);
    pidfd_ = -1;
  }

  std::vector<std::string> argv_;
  Options options_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace tovik::testing
