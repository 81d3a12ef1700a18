// Runs the same work in several forked child processes at once and tells
// how each ended, for tests of what several processes do to shared files.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <vector>

namespace tovik::testing {

// work(child) runs in child number 0..count-1; its result is the child's
// exit status (an exception counts as 1). Returns every child's status as
// the parent saw it: 0 for a clean exit with status 0, else non-zero.
inline std::vector<int> RunInChildren(int count, const std::function<int(int child)>& work) {
  std::vector<pid_t> children;
  for (int child = 0; child < count; ++child) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int status = 1;
      try {
        status = work(child);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child %d: %s\n", child, e.what());
      } catch (...) {
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  std::vector<int> results;
  for (pid_t pid : children) {
    int status = -1;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
      results.push_back(-1);
    } else {
      results.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    }
  }
  return results;
}

}  // namespace tovik::testing
