// The files of a recording: records go to the newest file of a folder; a new
// file is begun when the next record would take the file past its size
// limit or when the local day has changed since it was begun, and the oldest
// files are removed so that at most `files_kept` remain. Files are created
// with mode 0600 (they hold the login, password included) and written with
// write(); the first failure ends the recording (the caller logs it).
//
// One thread only: the recorder's writer thread (or a test).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/date_time.h"
#include "recorder/recording_format.h"

namespace tovik::recorder {

// Where the recorder's writer thread puts records; a test puts one in its
// place that it can hold still.
class RecordWriter {
 public:
  virtual ~RecordWriter() = default;
  // Writes one whole record; false when it could not (the recording ends).
  virtual bool Write(const Record& record) = 0;
  // What failed, for the log line; empty while nothing has.
  virtual std::string Failure() const = 0;
};

// The monotonic clock (CLOCK_MONOTONIC) in nanoseconds: the records' stamps.
std::uint64_t MonotonicNs();

inline constexpr std::uint64_t kDefaultMaxFileBytes = 256ull * 1024 * 1024;
inline constexpr int kDefaultFilesKept = 20;

struct RecordingFilesOptions {
  std::filesystem::path folder;  // made beforehand (PrepareRecordingFolder)
  std::uint64_t max_file_bytes = kDefaultMaxFileBytes;
  int files_kept = kDefaultFilesKept;  // at least 1
  // Local wall time: file names and the day change.
  std::function<platform::DateTime()> now = platform::NowLocal;
  // The monotonic clock in ns, for the file header.
  std::function<std::uint64_t()> monotonic_ns = MonotonicNs;
};

// Makes the folder (mode 0700, its missing parents as mkdir -p does) unless
// it exists. A folder that is not the user's own, or that others may write
// into, is refused. The reason when it cannot be used; nothing when it can.
std::optional<std::string> PrepareRecordingFolder(const std::filesystem::path& folder);

class RecordingFiles final : public RecordWriter {
 public:
  explicit RecordingFiles(RecordingFilesOptions options);
  ~RecordingFiles() override;  // closes the current file
  RecordingFiles(const RecordingFiles&) = delete;
  RecordingFiles& operator=(const RecordingFiles&) = delete;

  bool Write(const Record& record) override;
  std::string Failure() const override { return failure_; }

  // The file being written; empty before the first record.
  const std::filesystem::path& current_file() const { return current_; }

 private:
  bool NeedsNewFile(std::uint64_t record_size, std::int32_t today) const;
  bool BeginFile(platform::DateTime now);
  void CloseFile();
  void RemoveOldFiles();
  bool WriteBytes(wire::Bytes bytes);
  bool Fail(std::string what);

  RecordingFilesOptions options_;
  int fd_ = -1;
  std::filesystem::path current_;
  std::uint64_t size_ = 0;  // bytes in the current file
  std::int32_t day_ = 0;    // the local day it was begun on
  std::string failure_;
};

}  // namespace tovik::recorder
