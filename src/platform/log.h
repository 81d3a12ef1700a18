// The program's log: one line for every fault a handler absorbs, so that a
// quiet reconnect loop or a skipped file can be traced afterwards. A line
// holds the time, the component, what failed and the key, file or peer
// involved; never a password or a protected value (callers name the value,
// not its contents).
//
// Lines go to one process-wide sink. The program installs a FileLog on its
// state folder; with no sink installed lines go to standard error. Tests
// install a sink that fails the test on an unexpected error. Thread-safe:
// any thread may log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/thread_annotations.h"

namespace tovik::platform {

enum class LogKind {
  kNote,        // something the user may want to know (a store moved aside)
  kFault,       // an expected error type, absorbed as the program's rules say
  kUnexpected,  // any other error: a defect of the program
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // `line` is complete, without the line feed.
  virtual void Write(LogKind kind, std::string_view line) = 0;
};

// Installs the sink for the whole process; nullptr goes back to standard
// error. Returns the sink that was installed before.
std::shared_ptr<LogSink> SetLogSink(std::shared_ptr<LogSink> sink);

// Writes "<local time> <kind> <component>: <what>". Never raises.
void Log(LogKind kind, std::string_view component, std::string_view what);
inline void LogNote(std::string_view component, std::string_view what) {
  Log(LogKind::kNote, component, what);
}
inline void LogFault(std::string_view component, std::string_view what) {
  Log(LogKind::kFault, component, what);
}
inline void LogUnexpected(std::string_view component, std::string_view what) {
  Log(LogKind::kUnexpected, component, what);
}

// For a handler that absorbs what it catches: call inside a catch block. The
// error types the program expects (file system, settings store, protection
// key, a refused peer file) are logged as faults, with `context` and the
// error's text; anything else as an unexpected error. Never raises.
void LogCaught(std::string_view component, std::string_view context);

// Runs `steps` as a handler of the program does: whatever it raises is
// absorbed and logged by LogCaught.
template <class Steps>
void RunAbsorbing(std::string_view component, std::string_view context, Steps&& steps) {
  try {
    steps();
  } catch (...) {
    LogCaught(component, context);
  }
}

// tovik.log in the state folder: created with mode 0600, appended to; past
// `max_bytes` it is renamed to tovik.log.1 (replacing the older one) and
// begun again. With `mirror_to_stderr` (the headless program) every line is
// also written to standard error. A log that cannot be written loses its
// lines quietly: logging never stops the program.
class FileLog final : public LogSink {
 public:
  static constexpr std::uint64_t kDefaultMaxBytes = 1024 * 1024;
  FileLog(const std::filesystem::path& state_folder, bool mirror_to_stderr,
          std::uint64_t max_bytes = kDefaultMaxBytes);
  ~FileLog() override;
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  static std::filesystem::path FileIn(const std::filesystem::path& state_folder);
  void Write(LogKind kind, std::string_view line) override;

 private:
  void OpenLocked() REQUIRES(mutex_);
  std::filesystem::path file_;
  bool mirror_;
  std::uint64_t max_bytes_;
  Mutex mutex_;
  int fd_ GUARDED_BY(mutex_) = -1;
  std::uint64_t size_ GUARDED_BY(mutex_) = 0;
};

}  // namespace tovik::platform
