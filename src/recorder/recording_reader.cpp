#include "recorder/recording_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/log.h"

namespace tovik::recorder {
namespace {

constexpr std::size_t kScanChunk = 1u << 20;

std::array<std::uint8_t, 4> RecordMagicBytes() {
  std::array<std::uint8_t, 4> bytes{};
  wire::PutU32(bytes, 0, kRecordMagic);
  return bytes;
}

}  // namespace

RecordingReader::RecordingReader(const std::filesystem::path& file_or_folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(file_or_folder, error)) {
    files_.push_back(file_or_folder);
    return;
  }
  for (const auto& entry : std::filesystem::directory_iterator(file_or_folder, error)) {
    std::error_code ignored;
    if (IsRecordingFileName(entry.path().filename().string()) && entry.is_regular_file(ignored)) {
      files_.push_back(entry.path());
    }
  }
  std::sort(files_.begin(), files_.end());
}

RecordingReader::~RecordingReader() { CloseFile(); }

std::optional<Record> RecordingReader::Next() {
  for (;;) {
    if (fd_ < 0 && !OpenNextFile()) return std::nullopt;
    Record record;
    const At at = ReadAt(offset_, record);
    if (at == At::kRecord) {
      offset_ += kRecordHeaderSize + record.body.size();
      counts_.dropped += DroppedCount(record);
      return record;
    }
    if (at == At::kEnd) {
      CloseFile();
      continue;
    }
    const std::string where =
        files_[next_file_ - 1].string() + " at byte " + std::to_string(offset_);
    if (const auto found = FindNextRecord(offset_ + 1)) {
      ++counts_.damaged;
      platform::LogFault("recorder", where + ": a damaged record skipped, " +
                                         std::to_string(*found - offset_) + " bytes");
      offset_ = *found;
      continue;
    }
    if (at == At::kCut) {
      ++counts_.cut_tails;
      platform::LogFault("recorder", where + ": the file ends in a record cut short");
    } else {
      ++counts_.damaged;
      platform::LogFault("recorder", where + ": damaged to the end of the file");
    }
    CloseFile();
  }
}

bool RecordingReader::OpenNextFile() {
  while (next_file_ < files_.size()) {
    const std::filesystem::path& file = files_[next_file_++];
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0) {
      ++counts_.unreadable_files;
      platform::LogFault("recorder", "cannot read " + file.string());
      CloseFile();
      continue;
    }
    size_ = static_cast<std::uint64_t>(info.st_size);
    std::array<std::uint8_t, kFileHeaderSize> bytes{};
    const auto header = ReadExactAt(0, bytes) ? DecodeFileHeader(bytes) : std::nullopt;
    if (!header || header->header_size > size_) {
      ++counts_.unreadable_files;
      platform::LogFault("recorder", file.string() + " is no recording of this version");
      CloseFile();
      continue;
    }
    ++counts_.files;
    offset_ = header->header_size;
    return true;
  }
  return false;
}

void RecordingReader::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
  offset_ = 0;
}

RecordingReader::At RecordingReader::ReadAt(std::uint64_t offset, Record& record) const {
  if (offset == size_) return At::kEnd;
  if (size_ - offset < kRecordHeaderSize) return At::kCut;
  std::array<std::uint8_t, kRecordHeaderSize> header_bytes{};
  if (!ReadExactAt(offset, header_bytes)) return At::kCut;
  const auto header = DecodeRecordHeader(header_bytes);
  if (!header) return At::kDamaged;
  if (size_ - offset - kRecordHeaderSize < header->length) return At::kCut;
  record.body.resize(header->length);
  if (!ReadExactAt(offset + kRecordHeaderSize, record.body)) return At::kCut;
  if (!RecordCrcMatches(header_bytes, record.body)) return At::kDamaged;
  record.kind = header->kind;
  record.stamp_ns = header->stamp_ns;
  return At::kRecord;
}

std::optional<std::uint64_t> RecordingReader::FindNextRecord(std::uint64_t from) const {
  static const std::array<std::uint8_t, 4> magic = RecordMagicBytes();
  std::vector<std::uint8_t> chunk;
  Record ignored;
  // Chunks overlap by three bytes, so that a magic across a boundary is seen;
  // each start position is looked at once.
  for (std::uint64_t start = from; start + magic.size() <= size_; start += kScanChunk) {
    chunk.resize(static_cast<std::size_t>(
        std::min<std::uint64_t>(kScanChunk + magic.size() - 1, size_ - start)));
    if (!ReadExactAt(start, chunk)) return std::nullopt;
    const std::size_t starts = std::min(kScanChunk, chunk.size() - (magic.size() - 1));
    for (std::size_t i = 0; i < starts; ++i) {
      if (!std::equal(magic.begin(), magic.end(), chunk.begin() + static_cast<std::ptrdiff_t>(i)))
        continue;
      if (ReadAt(start + i, ignored) == At::kRecord) return start + i;
    }
  }
  return std::nullopt;
}

bool RecordingReader::ReadExactAt(std::uint64_t offset, wire::MutableBytes out) const {
  std::size_t have = 0;
  while (have < out.size()) {
    const ssize_t got =
        ::pread(fd_, out.data() + have, out.size() - have, static_cast<off_t>(offset + have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace tovik::recorder
