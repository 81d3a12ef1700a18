#include "wire/file_record.h"

#include <algorithm>

#include "platform/gbk_text.h"
#include "wire/encodings.h"

namespace tovik::wire {

namespace off = file_record_offset;

namespace {

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == ".") return false;
  // ':', '/' and NUL are never the second byte of a GBK character; a
  // backslash may be (誠, 運), and only one of its own separates.
  if (name.find_first_of(std::string_view(":/\0", 3)) != std::string_view::npos) return false;
  if (platform::FindGbkChar(name, '\\') != std::string_view::npos) return false;
  return name.find("..") == std::string_view::npos;
}

FileRecordResult ParseFileRecord(Bytes payload) {
  FileRecordResult result;
  if (payload.size() < kFileRecordHeaderSize) {
    result.fault = FileRecordFault::kTooShort;
    return result;
  }
  if (GetU8(payload, off::kMarker) != kFileRecordMarker) {
    result.fault = FileRecordFault::kBadMarker;
    return result;
  }
  const std::size_t file_size = GetU32(payload, off::kFileSize);
  if (file_size > payload.size() - kFileRecordHeaderSize) {
    result.fault = FileRecordFault::kSizeBeyondData;
    return result;
  }
  FileRecord record;
  record.file_name = GetShortString(payload, off::kFileName, kFileNameChars);
  if (!IsPlainFileName(record.file_name)) {
    result.fault = FileRecordFault::kNotPlainFileName;
    return result;
  }
  record.action = GetU8(payload, off::kAction);
  record.target = GetU8(payload, off::kTarget);
  record.folder = GetU8(payload, off::kFolder);
  record.folder_path =
      std::string(TrimBlanks(GetShortString(payload, off::kFolderPath, kFolderPathChars)));
  record.data = payload.subspan(kFileRecordHeaderSize, file_size);
  result.record = std::move(record);
  return result;
}

bool ActionStores(std::uint8_t action) { return action >= 1 && action <= 5; }
bool ActionRuns(std::uint8_t action) { return action == 4 || action == 5 || action >= 7; }
bool ActionDeletesAfter(std::uint8_t action) { return action == 2 || action == 4; }

bool IsInfoNote(const FileRecord& record) {
  return !record.data.empty() && EndsWith(record.file_name, kInfoNoteExtension);
}

bool IsUpdate(const FileRecord& record) {
  return record.target == kTargetSetup && ActionRuns(record.action);
}

std::optional<std::filesystem::path> PushedFilePath(const FileRecord& record,
                                                    const PushFolders& folders) {
  if (record.target == kTargetDataFolderA || record.target == kTargetDataFolderB) {
    return folders.data_root / "Data" / record.file_name;
  }
  auto peer = [&](std::string_view folder) -> std::optional<std::filesystem::path> {
    if (!folders.map_peer_path) return std::nullopt;
    return folders.map_peer_path(std::string(folder) + "\\" + record.file_name);
  };
  switch (static_cast<PushFolder>(record.folder)) {
    case PushFolder::kGiven: return peer(record.folder_path);
    case PushFolder::kDataRoot: return folders.data_root / record.file_name;
    case PushFolder::kTemp: return folders.data_root / "temp" / record.file_name;
    case PushFolder::kWindows: return folders.windows / record.file_name;
    case PushFolder::kSystem: return folders.system / record.file_name;
    case PushFolder::kPackage:
      // A package that is not installed leaves an empty folder, which makes
      // the path the same bare "\name" as a record without a folder.
      if (folders.package.empty()) return peer("");
      return folders.package / record.file_name;
    default: return peer("");
  }
}

std::vector<std::uint8_t> WriteFileRecord(std::uint8_t action, std::uint8_t target,
                                          std::uint8_t folder, std::string_view folder_path,
                                          std::string_view file_name, Bytes data) {
  std::vector<std::uint8_t> out(kFileRecordHeaderSize + data.size());
  MutableBytes b(out);
  PutU8(b, off::kMarker, kFileRecordMarker);
  PutU8(b, off::kAction, action);
  PutU8(b, off::kTarget, target);
  PutU8(b, off::kFolder, folder);
  PutShortString(b, off::kFolderPath, kFolderPathChars, folder_path);
  PutShortString(b, off::kFileName, kFileNameChars, file_name);
  PutU32(b, off::kFileSize, static_cast<std::uint32_t>(data.size()));
  std::copy(data.begin(), data.end(), out.begin() + kFileRecordHeaderSize);
  return out;
}

}  // namespace tovik::wire
