// The appends of one filing call (the notes of one reply, or one news
// text), held in memory and written together, so that each text file is
// synced once per call instead of once per note.
//
// Every append is a text and the index record that points at it. A text
// file and its index make a pair (a stock's ".dat" and ".lst", a day list's,
// the YM package's ".GEN" and ".HID", or ".GEN" and ".RID"); Commit writes
// the pairs in the order they were first named, each as follows:
//   1. a pair to start afresh (the YM day list, when a note of a later date
//      arrives) has its index and then its text file deleted;
//   2. the texts go to the end of the text file in one write, and the file
//      is synced: no index record ever points at text a crash could lose;
//   3. the records go after the last whole record of the index in one write
//      (the YM index then gets its header with the new count). Each record's
//      offset is the text file's size before step 2 plus the text's place
//      among the pair's texts: offsets come from the file sizes, as they
//      always did, so text another program appended before us is stepped
//      over.
// A write or a sync that fails truncates that file back to its length
// before, so that it holds what it held; a text already synced stays when
// its index then fails (unindexed bytes, which later offsets step over). The
// first failure ends the commit and is raised as InfoIoError: the pairs
// before it are filed whole, it and the pairs after it not at all.
//
// The index records are not synced: after a crash the records of the last
// calls may be missing, never pointing at missing text.
//
// While notes are planned, the notes planned before them in the same call
// count as filed: Find gives a pair's pending records, which the duplicate
// checks and the YM day list's date rule read beside the files.
//
// Not thread-safe: one filing call owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "infofiles/index_keys.h"
#include "platform/disk.h"
#include "wire/bytes.h"

namespace tovik::infofiles {

// The two index layouts a pair may have.
enum class IndexKind {
  kInfo,  // 128-byte records from byte 0 (the stock files, the day lists)
  kCps,   // the YM package's: a 16-byte header with the count, then 256-byte records
};

struct PendingPair {
  std::filesystem::path text;
  std::filesystem::path index;
  IndexKind kind = IndexKind::kInfo;
  // The memory of the index's duplicate check, told of the records written;
  // null for indexes that have none.
  IndexKeyCache* keys = nullptr;
  bool afresh = false;                 // both files are deleted first
  std::vector<std::uint8_t> texts;     // back to back
  std::vector<std::uint8_t> records;   // offsets relative to the start of `texts`
  std::vector<std::uint64_t> digests;  // one a record, for `keys`

  std::size_t RecordSize() const;
  std::size_t RecordCount() const { return records.size() / RecordSize(); }
  wire::Bytes Record(std::size_t i) const;
};

class PendingAppends {
 public:
  // Adds a text and its record (whose offset field is filled in here and at
  // Commit) to the pair of `text` and `index`, made when it is new.
  void Append(const std::filesystem::path& text, const std::filesystem::path& index, IndexKind kind,
              IndexKeyCache* keys, wire::Bytes text_bytes, wire::Bytes record,
              std::uint64_t digest);
  // Drops what is pending for the pair and has its files deleted at Commit.
  void StartAfresh(const std::filesystem::path& text, const std::filesystem::path& index,
                   IndexKind kind);

  // The pair with this index, or null.
  const PendingPair* Find(const std::filesystem::path& index) const;
  // A pending path in the same folder that differs from `path` only in
  // the case of its ASCII letters, as a later look-up ignoring case would
  // find once the pending files exist; `path` itself otherwise.
  std::filesystem::path SpeltAsPending(const std::filesystem::path& path) const;
  bool empty() const { return pairs_.empty(); }

  // Writes every pair as the file comment says and empties this, also when
  // it raises. Texts whose end would pass max_end (the records hold 32-bit
  // offsets) fail their pair, writing nothing of it.
  void Commit(platform::Disk& disk, std::uint64_t max_end = 0x7FFF'FFFF);

 private:
  PendingPair& PairOf(const std::filesystem::path& text, const std::filesystem::path& index,
                      IndexKind kind);

  std::vector<PendingPair> pairs_;  // in the order first named
};

}  // namespace tovik::infofiles
