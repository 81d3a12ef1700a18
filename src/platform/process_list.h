// The processes of this machine by executable name, read from /proc, and
// ending them: the stand-in for the process list and termination that the
// program uses to end a package's helper, and its own copies when a
// shutdown hangs. Only processes this user may signal are ended.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace tovik::platform {

enum class NameMatch {
  // The executable's name begins with the text, in any case; a text ending
  // in ".exe" (a Windows name) also takes the executable named without it.
  kPrefixIgnoringCase,
  kExact,  // the executable's name is exactly the text
};

// The processes whose executable's base name matches, or the base name of
// the program they were started as (a Windows program under Wine runs in
// the loader's executable), except this process; none for an empty name.
std::vector<pid_t> ProcessesNamed(std::string_view name, NameMatch match);

// Sends SIGKILL to each of them; returns how many were signalled.
int KillProcessesNamed(std::string_view name, NameMatch match);

// Ends this process at once with status 0, running nothing more: for a
// shutdown that hangs. No other process ends with it, whatever its name:
// another instance of the program (one runs per state folder) is mid-way
// through its own life and its own exit.
[[noreturn]] void HaltThisProcess();

}  // namespace tovik::platform
