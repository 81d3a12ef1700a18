#include "infofiles/info_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>

namespace tovik::infofiles {
namespace {

[[noreturn]] void Fail(const std::filesystem::path& path, const char* what, int error = errno) {
  throw InfoIoError(error, std::generic_category(), std::string(what) + " " + path.string());
}

int OpenOrMinusOne(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

class Fd {
 public:
  Fd(const std::filesystem::path& path, int flags) : fd_(OpenOrMinusOne(path, flags)) {
    if (fd_ < 0) Fail(path, "open");
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

std::uint64_t SizeOf(int fd, const std::filesystem::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) Fail(path, "stat");
  return static_cast<std::uint64_t>(info.st_size);
}

// One pwrite for the whole buffer; a short write (a full disk) goes on
// from where it stopped, so that a record lands whole or fails.
void WriteAll(platform::Disk& disk, int fd, const std::filesystem::path& path, std::uint64_t offset,
              wire::Bytes data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = disk.WriteAt(fd, data.subspan(done), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(path, "write");
    }
    if (n == 0) Fail(path, "write", ENOSPC);
    done += static_cast<std::size_t>(n);
  }
}

// Fills as much of out as the file holds from offset; returns the count.
std::size_t ReadFull(int fd, const std::filesystem::path& path, std::uint64_t offset,
                     std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(path, "read");
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Replaces the file with what `fill` writes into a ReplacementFile in its
// folder; the replacement's errors are raised as this file's others are.
template <class Fill>
void Replace(platform::Disk& disk, const std::filesystem::path& path, const Fill& fill) {
  const std::filesystem::path folder_path = path.has_parent_path() ? path.parent_path() : ".";
  Fd folder(folder_path, O_RDONLY | O_DIRECTORY);
  try {
    platform::ReplacementFile file(disk, folder.release(), path.filename(), path);
    fill(file);
    file.Commit();
  } catch (const std::filesystem::filesystem_error& error) {
    throw InfoIoError(error.code(), "replace " + path.string());
  }
}

}  // namespace

std::optional<std::uint64_t> FileSizeIfExists(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    Fail(path, "stat");
  }
  return static_cast<std::uint64_t>(info.st_size);
}

std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path) {
  Fd fd(path, O_RDONLY);
  std::vector<std::uint8_t> data(SizeOf(fd.get(), path));
  data.resize(ReadFull(fd.get(), path, 0, data));
  return data;
}

std::optional<std::vector<std::uint8_t>> ReadWholeFileIfExists(const std::filesystem::path& path) {
  try {
    return ReadWholeFile(path);
  } catch (const InfoIoError& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw;
  }
}

std::vector<std::uint8_t> ReadRange(const std::filesystem::path& path, std::uint64_t offset,
                                    std::size_t count) {
  Fd fd(path, O_RDONLY);
  std::vector<std::uint8_t> data(count);
  data.resize(ReadFull(fd.get(), path, offset, data));
  return data;
}

GrowingFile::GrowingFile(const std::filesystem::path& path) : path_(path) {
  fd_ = OpenOrMinusOne(path, O_WRONLY);
  if (fd_ < 0 && errno == ENOENT) {
    fd_ = OpenOrMinusOne(path, O_WRONLY | O_CREAT | O_EXCL);
    created_ = fd_ >= 0;
    // Made by another program just now: it is theirs to keep.
    if (fd_ < 0 && errno == EEXIST) fd_ = OpenOrMinusOne(path, O_WRONLY);
  }
  if (fd_ < 0) Fail(path, "open");
  old_size_ = created_ ? 0 : SizeOf(fd_, path);
}

GrowingFile::~GrowingFile() {
  if (fd_ >= 0) ::close(fd_);
}

void GrowingFile::TruncateBackAndFail(const char* what, int error) {
  // Nothing more can be done when this fails too: the error raised is the
  // write's, and the next append overwrites a partial record at the end.
  if (created_) {
    ::unlink(path_.c_str());
  } else {
    while (::ftruncate(fd_, static_cast<off_t>(old_size_)) != 0 && errno == EINTR) {
    }
  }
  Fail(path_, what, error);
}

void GrowingFile::Write(platform::Disk& disk, std::uint64_t offset, wire::Bytes data) {
  try {
    WriteAll(disk, fd_, path_, offset, data);
  } catch (const InfoIoError& error) {
    TruncateBackAndFail("write", error.code().value());
  }
}

void GrowingFile::Sync(platform::Disk& disk) {
  if (disk.Sync(fd_) != 0) TruncateBackAndFail("sync", errno);
}

std::uint64_t AppendToFile(platform::Disk& disk, const std::filesystem::path& path,
                           wire::Bytes data, std::uint64_t max_end) {
  GrowingFile file(path);
  const std::uint64_t offset = file.OldSize();
  if (offset > max_end || data.size() > max_end - offset) Fail(path, "append", EFBIG);
  file.Write(disk, offset, data);
  file.Sync(disk);
  return offset;
}

void ReplaceFile(platform::Disk& disk, const std::filesystem::path& path, wire::Bytes content) {
  Replace(disk, path, [&](platform::ReplacementFile& file) { file.Write(content); });
}

void CopyFileOver(platform::Disk& disk, const std::filesystem::path& from,
                  const std::filesystem::path& to) {
  Fd source(from, O_RDONLY);
  Replace(disk, to, [&](platform::ReplacementFile& file) {
    std::vector<std::uint8_t> buffer(kScanBlockBytes);
    std::uint64_t at = 0;
    for (;;) {
      const std::size_t n = ReadFull(source.get(), from, at, buffer);
      if (n == 0) break;
      file.Write(wire::Bytes(buffer.data(), n));
      at += n;
    }
  });
}

void RemoveFileIfExists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) Fail(path, "delete");
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

std::filesystem::path ResolveIgnoringCase(const std::filesystem::path& base,
                                          std::initializer_list<std::string_view> names) {
  std::filesystem::path current = base;
  bool found_so_far = true;
  for (std::string_view name : names) {
    std::filesystem::path spelt = current / name;
    if (found_so_far) {
      std::error_code ec;
      if (!std::filesystem::exists(spelt, ec)) {
        std::optional<std::filesystem::path> other;
        for (auto it = std::filesystem::directory_iterator(current, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
          if (EqualsIgnoringAsciiCase(it->path().filename().native(), name)) {
            other = it->path();
            break;
          }
        }
        if (other) {
          spelt = *other;
        } else {
          found_so_far = false;
        }
      }
    }
    current = std::move(spelt);
  }
  return current;
}

RecordScanner::RecordScanner(const std::filesystem::path& path, std::uint64_t start,
                             std::size_t record_size)
    : path_(path),
      position_(start),
      record_size_(record_size),
      buffer_(kScanBlockBytes / record_size * record_size) {
  Fd fd(path, O_RDONLY);
  fd_ = fd.release();
}

RecordScanner::~RecordScanner() {
  if (fd_ >= 0) ::close(fd_);
}

wire::Bytes RecordScanner::NextBlock() {
  const std::size_t n = ReadFull(fd_, path_, position_, buffer_);
  const std::size_t whole = n / record_size_ * record_size_;
  position_ += whole;
  return wire::Bytes(buffer_.data(), whole);
}

}  // namespace tovik::infofiles
