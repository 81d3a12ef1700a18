// The shell's "Open" verb on this platform: start a program, open a document
// or a web address. Received updates, the info editor and web notices all go
// through a ShellAction, so tests swap in RecordingShellAction and nothing
// is ever started by a test that does not mean to.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/thread_annotations.h"

namespace tovik::platform {

// Open and OpenUrl return whether the program or opener was started; they
// never wait for it to finish. Implementations are safe to call from any
// thread.
class ShellAction {
 public:
  virtual ~ShellAction();

  // An executable file is run with args; anything else is handed to the
  // desktop's opener for its type.
  virtual bool Open(const std::filesystem::path& target, const std::vector<std::string>& args) = 0;
  // Only http, https and mailto addresses are opened; any other gives false.
  virtual bool OpenUrl(std::string_view url) = 0;
};

// Starts processes with posix_spawn, never through a shell. A regular file
// with an execute bit runs with args as its arguments; any other existing
// file or folder, and a web address, goes to the opener program (xdg-open,
// looked up in PATH). The started process inherits standard input, output
// and error but no other descriptor, gets default signal handling, runs in a
// session of its own and is reaped by a detached thread, so no zombie stays
// and no SIGCHLD handler is needed. A missing target or opener gives false.
class SpawnShellAction : public ShellAction {
 public:
  // opener: the program given a document or an address as its one argument;
  // a name without a slash is looked up in PATH.
  explicit SpawnShellAction(std::filesystem::path opener = "xdg-open");

  bool Open(const std::filesystem::path& target, const std::vector<std::string>& args) override;
  bool OpenUrl(std::string_view url) override;

 private:
  std::filesystem::path opener_;
};

// Records every call instead of starting anything, and answers with a
// result the test chooses (true by default). Thread-safe.
class RecordingShellAction : public ShellAction {
 public:
  struct OpenCall {
    std::filesystem::path target;
    std::vector<std::string> args;
  };

  bool Open(const std::filesystem::path& target, const std::vector<std::string>& args) override;
  bool OpenUrl(std::string_view url) override;

  void SetResult(bool result);
  std::vector<OpenCall> Opened() const;
  std::vector<std::string> OpenedUrls() const;

 private:
  mutable Mutex mutex_;
  bool result_ GUARDED_BY(mutex_) = true;
  std::vector<OpenCall> opened_ GUARDED_BY(mutex_);
  std::vector<std::string> urls_ GUARDED_BY(mutex_);
};

// Whether a web address may be opened: http or https (any case), and no
// blank or control character that an opener could read as something else;
// something must follow the scheme.
bool IsWebAddress(std::string_view url);
// A web address or a "mailto:" address, by the same rule.
bool IsOpenableAddress(std::string_view url);

// The web address to open for a site text as the vendor's texts give it:
// nothing unless it holds a "."; a bare host ("www.example.com") is taken
// as "http://" + it; nothing when the result is no web address.
std::optional<std::string> SiteAddress(std::string_view text);

}  // namespace tovik::platform
