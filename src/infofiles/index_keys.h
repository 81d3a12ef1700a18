// The duplicate checks' memory of the index files they read: for each file,
// a digest of what the check compares in every whole record, so that a check
// reads the whole index once and then only the records whose digest is the
// note's, for as long as the file stays as it was. The answer is always the
// full scan's: a record is taken as the same only by the check's own
// comparison of its bytes, read from the file; the digest only says which
// records can be the same.
//
// Whether a file stayed as it was is told by its state (device, inode, size,
// modification and change times in nanoseconds): a file deleted, truncated,
// replaced or written by another program shows another state and is read
// again. Our own append, reported with Appended, moves the remembered state
// along without a new read when the file shows nothing but that record
// added. What the state cannot show: a change that keeps device, inode and
// size and lands within the file system's clock tick of the change last
// seen (both times stay equal), or one that another program makes between a
// check and our append after it without changing the size or the inode.
//
// Memory: 16 bytes a record of the files remembered (up to twice that while
// a file's table grows), and a few hundred bytes a file, counted as
// kFileOverheadRecords records. Files of fewer than min_records records are
// not remembered; beyond max_records records in all (with the files'
// share), the files used least recently are forgotten, and a file larger
// than that alone is read in full at every check, as without this memory.
//
// Not thread-safe: the filing's worker thread is its only user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "wire/bytes.h"

namespace tovik::infofiles {

// What stat tells of a file's identity and its last change.
struct FileState {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileState&) const = default;
};

// Nothing when the file does not exist; raises InfoIoError when stat fails
// otherwise.
std::optional<FileState> FileStateIfExists(const std::filesystem::path& path);

// How a check reads an index: records of record_size bytes from start on (a
// trailing partial record is not one), and the digest of the fields it
// compares. Two records the check takes as the same must have one digest.
struct IndexLayout {
  std::uint64_t start = 0;
  std::size_t record_size = 0;
  std::uint64_t (*digest_of)(wire::Bytes record) = nullptr;
};

struct IndexMemoryLimits {
  std::uint64_t min_records = 0;  // smaller files are read at every check
  std::uint64_t max_records = 0;  // in all the files remembered
};

class IndexKeyCache {
 public:
  IndexKeyCache(IndexLayout layout, IndexMemoryLimits limits);

  // Whether a whole record of the file satisfies `same`, every such record
  // having `digest`: false for a missing file or one without a whole record.
  // Reads the whole file when it is not remembered or its state changed;
  // otherwise reads only the records that have the digest. Once `stop` says
  // so the check ends and answers false (a read cut short is not kept).
  // Raises InfoIoError when the file cannot be read (a remembered file that
  // is as it was is opened only to read the records that have the digest).
  bool Contains(const std::filesystem::path& file, std::uint64_t digest,
                const std::function<bool(wire::Bytes)>& same, const std::function<bool()>& stop);

  // Our records with these digests have just been written, in this order,
  // after the last whole record of the file, which Contains checked just
  // before or which held no whole record then. The records and the file's
  // new state are remembered when the file shows those records added and
  // nothing else; otherwise the file is forgotten, to be read again at its
  // next check.
  void Appended(const std::filesystem::path& file, std::span<const std::uint64_t> digests);
  void Appended(const std::filesystem::path& file, std::uint64_t digest) {
    Appended(file, std::span(&digest, 1));
  }

  // What a remembered file costs beside its records (its name, state and
  // table heads), in records of 16 bytes.
  static constexpr std::uint64_t kFileOverheadRecords = 32;

  // For the tests: the records remembered, and how often a whole file was read.
  std::uint64_t RecordsHeld() const { return records_held_; }
  std::uint64_t WholeReads() const { return whole_reads_; }

 private:
  struct Slot {
    std::uint64_t digest;
    std::uint64_t record;  // its number in the file, from 0
  };
  struct Known {
    std::string file;
    FileState state;
    std::vector<Slot> sorted;  // by digest
    std::vector<Slot> recent;  // appended since the last sort
  };
  using KnownList = std::list<Known>;  // the most recently used first

  std::uint64_t RecordCount(std::uint64_t size) const;
  Known* Find(const std::string& file);
  void Forget(const std::string& file);
  void Remember(Known known);
  void ForgetBeyondLimit();
  void MergeRecent(Known& known);  // the recent slots into the sorted ones
  bool Lookup(const Known& known, std::uint64_t digest,
              const std::function<bool(wire::Bytes)>& same) const;
  bool SameAt(const std::filesystem::path& file, std::uint64_t record,
              const std::function<bool(wire::Bytes)>& same) const;
  // Reads every record; collects the slots when `slots` is given. Nothing
  // when stopped.
  std::optional<bool> ReadWhole(const std::filesystem::path& file,
                                const std::function<bool(wire::Bytes)>& same,
                                const std::function<bool()>& stop, std::vector<Slot>* slots);

  const IndexLayout layout_;
  const IndexMemoryLimits limits_;
  KnownList known_;
  std::unordered_map<std::string, KnownList::iterator> by_file_;
  std::uint64_t records_held_ = 0;
  std::uint64_t whole_reads_ = 0;
};

}  // namespace tovik::infofiles
