#include "platform/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <system_error>

#include "platform/data_protection.h"
#include "platform/peer_files.h"
#include "platform/registry_store.h"

namespace tovik::platform {
namespace {

Mutex g_sink_mutex;
std::shared_ptr<LogSink> g_sink GUARDED_BY(g_sink_mutex);

std::string_view KindWord(LogKind kind) {
  switch (kind) {
    case LogKind::kNote: return "note";
    case LogKind::kFault: return "fault";
    case LogKind::kUnexpected: return "UNEXPECTED";
  }
  return "?";
}

std::string TimeText() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%03ld", now.tv_nsec / 1'000'000);
  return text;
}

// Control characters (a peer's file name may carry any byte) would let one
// entry pose as several; they are written as '?'.
std::string OneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return line;
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::shared_ptr<LogSink> SetLogSink(std::shared_ptr<LogSink> sink) {
  MutexLock lock(g_sink_mutex);
  std::swap(g_sink, sink);
  return sink;
}

void Log(LogKind kind, std::string_view component, std::string_view what) {
  try {
    const std::string line = TimeText() + " " + std::string(KindWord(kind)) + " " +
                             std::string(component) + ": " + OneLine(what);
    std::shared_ptr<LogSink> sink;
    {
      MutexLock lock(g_sink_mutex);
      sink = g_sink;
    }
    if (sink) {
      sink->Write(kind, line);
    } else {
      WriteAll(STDERR_FILENO, line + "\n");
    }
  } catch (...) {
    // Logging never stops the program.
  }
}

void LogCaught(std::string_view component, std::string_view context) {
  const std::string prefix = context.empty() ? std::string() : std::string(context) + ": ";
  try {
    throw;
  } catch (const std::system_error& error) {  // file-system errors among them
    LogFault(component, prefix + error.what());
  } catch (const RegistryError& error) {
    LogFault(component, prefix + "settings store: " + error.what());
  } catch (const DataProtectionError& error) {
    LogFault(component, prefix + "protection key: " + error.what());
  } catch (const PeerFileRefused& error) {
    LogFault(component, prefix + error.what());
  } catch (const std::exception& error) {
    LogUnexpected(component, prefix + error.what());
  } catch (...) {
    LogUnexpected(component, prefix + "a failure of no known type");
  }
}

FileLog::FileLog(const std::filesystem::path& state_folder, bool mirror_to_stderr,
                 std::uint64_t max_bytes)
    : file_(FileIn(state_folder)), mirror_(mirror_to_stderr), max_bytes_(max_bytes) {
  MutexLock lock(mutex_);
  OpenLocked();
}

FileLog::~FileLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path FileLog::FileIn(const std::filesystem::path& state_folder) {
  return state_folder / "tovik.log";
}

void FileLog::OpenLocked() {
  fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  size_ = 0;
  struct stat info {};
  if (fd_ >= 0 && ::fstat(fd_, &info) == 0) {
    size_ = static_cast<std::uint64_t>(info.st_size);
    if ((info.st_mode & 0077) != 0) ::fchmod(fd_, 0600);
  }
}

void FileLog::Write(LogKind /*kind*/, std::string_view line) {
  const std::string entry = std::string(line) + "\n";
  MutexLock lock(mutex_);
  if (mirror_) WriteAll(STDERR_FILENO, entry);
  if (fd_ >= 0 && size_ > 0 && size_ + entry.size() > max_bytes_) {
    ::close(fd_);
    std::filesystem::path older = file_;
    older += ".1";
    ::rename(file_.c_str(), older.c_str());
    OpenLocked();
  }
  if (fd_ < 0) return;
  WriteAll(fd_, entry);
  size_ += entry.size();
}

}  // namespace tovik::platform
