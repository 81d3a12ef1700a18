// Reads a recording back, record by record, across its files in name
// (= time) order. What a crash or a damaged disk left is skipped, never
// taken for a record: a record cut short at a file's end ends that file and
// the reader goes on with the next file; a record whose CRC or header does
// not hold is skipped, and reading goes on at the next whole record (found
// by its magic and a CRC that holds). Each skip is counted and logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "recorder/recording_format.h"

namespace tovik::recorder {

struct ReadCounts {
  std::uint64_t files = 0;             // files whose header was read
  std::uint64_t unreadable_files = 0;  // files that could not be opened, or had no valid header
  std::uint64_t damaged = 0;           // damaged stretches skipped
  std::uint64_t cut_tails = 0;         // files that ended in a record cut short
  std::uint64_t dropped = 0;           // messages the recorder dropped (its drop markers)
};

class RecordingReader {
 public:
  // A recording file, or a folder whose recording files are read (other
  // files in it are not looked at).
  explicit RecordingReader(const std::filesystem::path& file_or_folder);
  ~RecordingReader();
  RecordingReader(const RecordingReader&) = delete;
  RecordingReader& operator=(const RecordingReader&) = delete;

  // The next whole record (drop markers included), nothing at the end.
  std::optional<Record> Next();

  const ReadCounts& counts() const { return counts_; }
  // The files to be read, in order.
  const std::vector<std::filesystem::path>& files() const { return files_; }

 private:
  enum class At { kRecord, kEnd, kCut, kDamaged };

  bool OpenNextFile();
  void CloseFile();
  At ReadAt(std::uint64_t offset, Record& record) const;
  std::optional<std::uint64_t> FindNextRecord(std::uint64_t from) const;
  bool ReadExactAt(std::uint64_t offset, wire::MutableBytes out) const;

  std::vector<std::filesystem::path> files_;
  std::size_t next_file_ = 0;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;
  ReadCounts counts_;
};

}  // namespace tovik::recorder
