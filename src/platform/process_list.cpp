#include "platform/process_list.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>

namespace tovik::platform {

namespace {

bool Matches(std::string_view candidate, std::string_view name, NameMatch match) {
  if (match == NameMatch::kExact) return candidate == name;
  if (candidate.size() < name.size()) return false;
  return std::equal(name.begin(), name.end(), candidate.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

// The base name of the process's executable; empty when it cannot be read
// (another user's process, a kernel thread, a process that just ended).
std::string ExecutableName(const std::filesystem::path& process_folder) {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink(process_folder / "exe", error);
  if (error) return {};
  std::string name = exe.filename().string();
  // A replaced or deleted executable reads as "name (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.erase(name.size() - kDeleted.size());
  return name;
}

}  // namespace

std::vector<pid_t> ProcessesNamed(std::string_view name, NameMatch match) {
  std::vector<pid_t> found;
  // An empty prefix would take in every process.
  if (name.empty()) return found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string folder = entry.path().filename().string();
    pid_t pid = 0;
    const auto [end, parse_error] = std::from_chars(folder.data(), folder.data() + folder.size(), pid);
    if (parse_error != std::errc() || end != folder.data() + folder.size()) continue;
    if (pid == getpid()) continue;
    if (Matches(ExecutableName(entry.path()), name, match)) found.push_back(pid);
  }
  return found;
}

int KillProcessesNamed(std::string_view name, NameMatch match) {
  int signalled = 0;
  for (pid_t pid : ProcessesNamed(name, match)) {
    if (kill(pid, SIGKILL) == 0) ++signalled;
  }
  return signalled;
}

}  // namespace tovik::platform
