#include "platform/process_list.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tovik::platform {

namespace {

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && StartsWithIgnoringCase(a, b);
}

// The kill steps name Windows executables ("hypzentaq.exe"); executables
// here are named without ".exe", so such a name also takes the executable
// named by its stem ("hypzentaq", in any case), and no other: "hypzentaqd"
// was never a prefix match of it.
bool MatchesWithoutExe(std::string_view candidate, std::string_view name) {
  constexpr std::string_view kExe = ".exe";
  if (name.size() <= kExe.size()) return false;
  const std::size_t stem = name.size() - kExe.size();
  return EqualsIgnoringCase(name.substr(stem), kExe) &&
         EqualsIgnoringCase(candidate, name.substr(0, stem));
}

bool Matches(std::string_view candidate, std::string_view name, NameMatch match) {
  if (match == NameMatch::kExact) return candidate == name;
  return StartsWithIgnoringCase(candidate, name) || MatchesWithoutExe(candidate, name);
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

// The base name of the program the process was started as (its first
// argument, after the last / or \\): under Wine the executable is the
// loader, and the package's program shows only here
// ("C:\\Zentaq\\hypzentaq.exe"). Empty when it cannot be read.
std::string CommandName(const std::filesystem::path& process_folder) {
  std::ifstream in(process_folder / "cmdline", std::ios::binary);
  std::string first;
  if (!std::getline(in, first, '\0')) return {};
  const std::size_t slash = first.find_last_of("/\\");
  return slash == std::string::npos ? first : first.substr(slash + 1);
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
    const auto [end, parse_error] =
        std::from_chars(folder.data(), folder.data() + folder.size(), pid);
    if (parse_error != std::errc() || end != folder.data() + folder.size()) continue;
    if (pid == getpid()) continue;
    // Only a process whose executable this user may read: the command
    // line of another user's process is no name to end it by.
    const std::string executable = ExecutableName(entry.path());
    if (executable.empty()) continue;
    if (Matches(executable, name, match) || Matches(CommandName(entry.path()), name, match)) {
      found.push_back(pid);
    }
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

void HaltThisProcess() { std::_Exit(0); }

}  // namespace tovik::platform
