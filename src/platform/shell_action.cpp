#include "platform/shell_action.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

extern char** environ;

namespace tovik::platform {
namespace {

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Waits for the child on a thread of its own, so that a started program
// never stays a zombie and the caller never waits. If the program has set
// SIGCHLD to be ignored, the kernel reaps the child and waitpid just fails.
void ReapInBackground(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Spawns program (looked up in PATH when search is set) with argv; argv[0]
// is the program itself.
bool Spawn(const std::string& program, const std::vector<std::string>& args, bool search) {
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  // Our sockets (the quote connection, the window-message bus) and files
  // must not live on in the started program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t no_signals;
  sigset_t defaults;
  sigemptyset(&no_signals);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  pid_t pid = 0;
  const int error =
      search ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
             : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;
  ReapInBackground(pid);
  return true;
}

bool IsExecutableFile(const std::filesystem::path& target) {
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

ShellAction::~ShellAction() = default;

SpawnShellAction::SpawnShellAction(std::filesystem::path opener) : opener_(std::move(opener)) {}

bool SpawnShellAction::Open(const std::filesystem::path& target,
                            const std::vector<std::string>& args) {
  if (target.empty()) return false;
  if (IsExecutableFile(target)) return Spawn(target.string(), args, false);
  std::error_code error;
  if (!std::filesystem::exists(target, error)) return false;
  // Absolute, so that a file name starting with '-' is never read as an
  // option of the opener.
  return Spawn(opener_.string(), {std::filesystem::absolute(target, error).string()},
               !opener_.has_parent_path());
}

bool SpawnShellAction::OpenUrl(std::string_view url) {
  if (!IsOpenableAddress(url)) return false;
  return Spawn(opener_.string(), {std::string(url)}, !opener_.has_parent_path());
}

bool RecordingShellAction::Open(const std::filesystem::path& target,
                                const std::vector<std::string>& args) {
  MutexLock lock(mutex_);
  opened_.push_back({target, args});
  return result_;
}

bool RecordingShellAction::OpenUrl(std::string_view url) {
  MutexLock lock(mutex_);
  urls_.emplace_back(url);
  return result_;
}

void RecordingShellAction::SetResult(bool result) {
  MutexLock lock(mutex_);
  result_ = result;
}

std::vector<RecordingShellAction::OpenCall> RecordingShellAction::Opened() const {
  MutexLock lock(mutex_);
  return opened_;
}

std::vector<std::string> RecordingShellAction::OpenedUrls() const {
  MutexLock lock(mutex_);
  return urls_;
}

namespace {

// Whether the address has the scheme, something after it, and no blank or
// control character.
bool IsAddressOf(std::string_view url, std::string_view scheme) {
  if (!StartsWithIgnoringCase(url, scheme) || url.size() == scheme.size()) return false;
  return std::none_of(url.begin(), url.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

}  // namespace

bool IsWebAddress(std::string_view url) {
  return IsAddressOf(url, "http://") || IsAddressOf(url, "https://");
}

bool IsOpenableAddress(std::string_view url) {
  return IsWebAddress(url) || IsAddressOf(url, "mailto:");
}

std::optional<std::string> SiteAddress(std::string_view text) {
  if (text.find('.') == std::string_view::npos) return std::nullopt;
  std::string url(text);
  if (text.find("://") == std::string_view::npos) url = "http://" + url;
  if (!IsWebAddress(url)) return std::nullopt;
  return url;
}

}  // namespace tovik::platform
