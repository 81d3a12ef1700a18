#include "infofiles/pending_appends.h"

#include <stdexcept>
#include <string>
#include <system_error>

#include "infofiles/info_io.h"
#include "infofiles/info_layout.h"

namespace tovik::infofiles {
namespace {

namespace fs = std::filesystem;

std::size_t OffsetFieldOf(IndexKind kind) {
  return kind == IndexKind::kInfo ? index_offset::kOffset : cps_offset::kOffset;
}

void AddToOffset(std::span<std::uint8_t> record, IndexKind kind, std::uint64_t add) {
  const std::size_t at = OffsetFieldOf(kind);
  const auto offset = static_cast<std::uint32_t>(wire::GetI32(record, at)) + add;
  wire::PutI32(record, at, static_cast<std::int32_t>(offset));
}

// The records after the last whole record of the index: 128-byte records
// from byte 0, where a trailing partial record is overwritten; or, in the
// YM index, after the whole records behind the 16-byte header (its count
// field is not read), followed by the header with the new count.
void AppendRecords(platform::Disk& disk, const PendingPair& pair) {
  GrowingFile index(pair.index);
  const std::uint64_t size = index.OldSize();
  if (pair.kind == IndexKind::kInfo) {
    index.Write(disk, size / kInfoIndexRecordSize * kInfoIndexRecordSize, pair.records);
    return;
  }
  const std::uint64_t count =
      size > kCpsInfoHeaderSize ? (size - kCpsInfoHeaderSize) / kCpsInfoRecordSize : 0;
  index.Write(disk, kCpsInfoHeaderSize + kCpsInfoRecordSize * count, pair.records);
  // The count wraps as the packages' own writers let it. A header that
  // fails truncates the records back; a header torn by a short write cannot
  // happen, since it overwrites bytes the file already holds.
  index.Write(disk, 0, WriteCpsInfoHeader(static_cast<std::uint16_t>(count + pair.RecordCount())));
}

void CommitPair(platform::Disk& disk, PendingPair& pair, std::uint64_t max_end) {
  if (pair.afresh) {
    RemoveFileIfExists(pair.index);
    RemoveFileIfExists(pair.text);
  }
  if (pair.records.empty()) return;
  const std::uint64_t base = AppendToFile(disk, pair.text, pair.texts, max_end);
  for (std::size_t at = 0; at < pair.records.size(); at += pair.RecordSize()) {
    AddToOffset(std::span(pair.records).subspan(at, pair.RecordSize()), pair.kind, base);
  }
  AppendRecords(disk, pair);
  if (pair.keys != nullptr) pair.keys->Appended(pair.index, pair.digests);
}

}  // namespace

std::size_t PendingPair::RecordSize() const {
  return kind == IndexKind::kInfo ? kInfoIndexRecordSize : kCpsInfoRecordSize;
}

wire::Bytes PendingPair::Record(std::size_t i) const {
  return wire::Bytes(records).subspan(i * RecordSize(), RecordSize());
}

PendingPair& PendingAppends::PairOf(const fs::path& text, const fs::path& index, IndexKind kind) {
  for (PendingPair& pair : pairs_) {
    if (pair.index == index && pair.text == text) return pair;
  }
  PendingPair& pair = pairs_.emplace_back();
  pair.text = text;
  pair.index = index;
  pair.kind = kind;
  return pair;
}

void PendingAppends::Append(const fs::path& text, const fs::path& index, IndexKind kind,
                            IndexKeyCache* keys, wire::Bytes text_bytes, wire::Bytes record,
                            std::uint64_t digest) {
  PendingPair& pair = PairOf(text, index, kind);
  if (record.size() != pair.RecordSize()) {
    throw std::logic_error("a record of " + std::to_string(record.size()) + " bytes for " +
                           index.string());
  }
  pair.keys = keys;
  const std::size_t at = pair.records.size();
  pair.records.insert(pair.records.end(), record.begin(), record.end());
  const auto records = std::span(pair.records).subspan(at);
  wire::PutI32(records, OffsetFieldOf(kind), 0);
  AddToOffset(records, kind, pair.texts.size());
  pair.texts.insert(pair.texts.end(), text_bytes.begin(), text_bytes.end());
  pair.digests.push_back(digest);
}

void PendingAppends::StartAfresh(const fs::path& text, const fs::path& index, IndexKind kind) {
  PendingPair& pair = PairOf(text, index, kind);
  pair.afresh = true;
  pair.texts.clear();
  pair.records.clear();
  pair.digests.clear();
}

const PendingPair* PendingAppends::Find(const fs::path& index) const {
  for (const PendingPair& pair : pairs_) {
    if (pair.index == index) return &pair;
  }
  return nullptr;
}

fs::path PendingAppends::SpeltAsPending(const fs::path& path) const {
  for (const PendingPair& pair : pairs_) {
    for (const fs::path* pending : {&pair.index, &pair.text}) {
      if (*pending != path && pending->parent_path() == path.parent_path() &&
          EqualsIgnoringAsciiCase(pending->filename().native(), path.filename().native())) {
        // Only a name that does not exist as spelt is looked up ignoring case.
        std::error_code error;
        return std::filesystem::exists(path, error) ? path : *pending;
      }
    }
  }
  return path;
}

void PendingAppends::Commit(platform::Disk& disk, std::uint64_t max_end) {
  std::vector<PendingPair> pairs = std::move(pairs_);
  pairs_.clear();
  for (PendingPair& pair : pairs) CommitPair(disk, pair, max_end);
}

}  // namespace tovik::infofiles
