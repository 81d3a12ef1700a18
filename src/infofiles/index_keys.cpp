#include "infofiles/index_keys.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "infofiles/info_io.h"

namespace tovik::infofiles {
namespace {

// Our appends collect here and are merged into the sorted slots in batches,
// so that an append costs no move of the whole table.
constexpr std::size_t kRecentSlots = 256;

std::int64_t Nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

std::optional<FileState> FileStateIfExists(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw InfoIoError(errno, std::generic_category(), "stat " + path.string());
  }
  return FileState{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                   static_cast<std::uint64_t>(info.st_size), Nanoseconds(info.st_mtim),
                   Nanoseconds(info.st_ctim)};
}

IndexKeyCache::IndexKeyCache(IndexLayout layout, IndexMemoryLimits limits)
    : layout_(layout), limits_(limits) {}

bool IndexKeyCache::Contains(const std::filesystem::path& file, std::uint64_t digest,
                             const std::function<bool(wire::Bytes)>& same,
                             const std::function<bool()>& stop) {
  const std::string name = file.string();
  const std::optional<FileState> state = FileStateIfExists(file);
  const std::uint64_t records = state ? RecordCount(state->size) : 0;
  if (records == 0) {
    Forget(name);
    return false;
  }
  if (stop()) return false;
  if (const Known* known = Find(name); known != nullptr && known->state == *state) {
    return Lookup(*known, digest, same);
  }
  Forget(name);
  if (records < limits_.min_records || records > limits_.max_records) {
    return ReadWhole(file, same, stop, nullptr).value_or(false);
  }
  Known fresh{name, *state, {}, {}};
  fresh.sorted.reserve(records);
  const std::optional<bool> found = ReadWhole(file, same, stop, &fresh.sorted);
  if (!found) return false;
  // A file that changed while it was read is read again at its next check.
  if (FileStateIfExists(file) == state) {
    std::sort(fresh.sorted.begin(), fresh.sorted.end(),
              [](const Slot& a, const Slot& b) { return a.digest < b.digest; });
    Remember(std::move(fresh));
  }
  return *found;
}

void IndexKeyCache::Appended(const std::filesystem::path& file,
                             std::span<const std::uint64_t> digests) {
  const std::string name = file.string();
  Known* known = Find(name);
  if (known == nullptr) return;
  const std::uint64_t before = RecordCount(known->state.size);
  std::optional<FileState> now;
  try {
    now = FileStateIfExists(file);
  } catch (const InfoIoError&) {
    // Cannot tell what the file holds now: it is read again at its next check.
  }
  const bool only_ours =
      now && now->device == known->state.device && now->inode == known->state.inode &&
      now->size == layout_.start + (before + digests.size()) * layout_.record_size;
  if (!only_ours) {
    Forget(name);
    return;
  }
  known->state = *now;
  for (std::size_t i = 0; i < digests.size(); ++i) {
    known->recent.push_back({digests[i], before + i});
    ++records_held_;
    if (known->recent.size() >= kRecentSlots) MergeRecent(*known);
  }
  ForgetBeyondLimit();
}

void IndexKeyCache::MergeRecent(Known& known) {
  auto by_digest = [](const Slot& a, const Slot& b) { return a.digest < b.digest; };
  std::sort(known.recent.begin(), known.recent.end(), by_digest);
  const auto merged_from = static_cast<std::ptrdiff_t>(known.sorted.size());
  known.sorted.insert(known.sorted.end(), known.recent.begin(), known.recent.end());
  std::inplace_merge(known.sorted.begin(), known.sorted.begin() + merged_from, known.sorted.end(),
                     by_digest);
  known.recent.clear();
}

std::uint64_t IndexKeyCache::RecordCount(std::uint64_t size) const {
  return size > layout_.start ? (size - layout_.start) / layout_.record_size : 0;
}

IndexKeyCache::Known* IndexKeyCache::Find(const std::string& file) {
  const auto found = by_file_.find(file);
  if (found == by_file_.end()) return nullptr;
  known_.splice(known_.begin(), known_, found->second);
  return &*found->second;
}

void IndexKeyCache::Forget(const std::string& file) {
  const auto found = by_file_.find(file);
  if (found == by_file_.end()) return;
  records_held_ -= found->second->sorted.size() + found->second->recent.size();
  known_.erase(found->second);
  by_file_.erase(found);
}

void IndexKeyCache::Remember(Known known) {
  records_held_ += known.sorted.size() + known.recent.size();
  known_.push_front(std::move(known));
  by_file_[known_.front().file] = known_.begin();
  ForgetBeyondLimit();
}

void IndexKeyCache::ForgetBeyondLimit() {
  while (records_held_ + known_.size() * kFileOverheadRecords > limits_.max_records &&
         !known_.empty()) {
    Forget(known_.back().file);
  }
}

bool IndexKeyCache::Lookup(const Known& known, std::uint64_t digest,
                           const std::function<bool(wire::Bytes)>& same) const {
  const std::filesystem::path file(known.file);
  const auto [first, last] =
      std::equal_range(known.sorted.begin(), known.sorted.end(), Slot{digest, 0},
                       [](const Slot& a, const Slot& b) { return a.digest < b.digest; });
  for (auto slot = first; slot != last; ++slot) {
    if (SameAt(file, slot->record, same)) return true;
  }
  for (const Slot& slot : known.recent) {
    if (slot.digest == digest && SameAt(file, slot.record, same)) return true;
  }
  return false;
}

bool IndexKeyCache::SameAt(const std::filesystem::path& file, std::uint64_t record,
                           const std::function<bool(wire::Bytes)>& same) const {
  const std::vector<std::uint8_t> bytes =
      ReadRange(file, layout_.start + record * layout_.record_size, layout_.record_size);
  return bytes.size() == layout_.record_size && same(bytes);
}

std::optional<bool> IndexKeyCache::ReadWhole(const std::filesystem::path& file,
                                             const std::function<bool(wire::Bytes)>& same,
                                             const std::function<bool()>& stop,
                                             std::vector<Slot>* slots) {
  ++whole_reads_;
  RecordScanner scanner(file, layout_.start, layout_.record_size);
  std::uint64_t record = 0;
  bool found = false;
  while (!stop()) {
    const wire::Bytes block = scanner.NextBlock();
    if (block.empty()) return found;
    for (std::size_t at = 0; at < block.size(); at += layout_.record_size, ++record) {
      const wire::Bytes bytes = block.subspan(at, layout_.record_size);
      if (!found) found = same(bytes);
      if (slots != nullptr) {
        slots->push_back({layout_.digest_of(bytes), record});
      } else if (found) {
        return true;
      }
    }
  }
  return std::nullopt;
}

}  // namespace tovik::infofiles
