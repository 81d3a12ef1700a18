// A file pushed by the quote server (the payload of an RT_FILE reply): a
// 110-byte header naming what to do with the file and where it goes, then
// the file's bytes. Everything here is checked before the session stores,
// runs or deletes anything, since the server's texts end up in paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "wire/bytes.h"

namespace tovik::wire {

inline constexpr std::size_t kFileRecordHeaderSize = 110;
inline constexpr std::uint8_t kFileRecordMarker = 0x88;
inline constexpr std::size_t kFolderPathChars = 64;
inline constexpr std::size_t kFileNameChars = 36;

namespace file_record_offset {
inline constexpr std::size_t kMarker = 0, kAction = 1, kTarget = 2, kFolder = 3, kFolderPath = 4,
                             kFileName = 69, kFileSize = 106;
}  // namespace file_record_offset
static_assert(file_record_offset::kFileName ==
              file_record_offset::kFolderPath + 1 + kFolderPathChars);
static_assert(file_record_offset::kFileSize == file_record_offset::kFileName + 1 + kFileNameChars);
static_assert(file_record_offset::kFileSize + 4 == kFileRecordHeaderSize);

// Target values.
inline constexpr std::uint8_t kTargetMessage = 1;
inline constexpr std::uint8_t kTargetSetup = 3;
inline constexpr std::uint8_t kTargetDataFolderA = 18;
inline constexpr std::uint8_t kTargetDataFolderB = 19;

// Folder values.
enum class PushFolder : std::uint8_t {
  kNone = 0,
  kGiven = 1,  // the record's FolderPath
  kDataRoot = 2,
  kTemp = 3,
  kWindows = 4,
  kSystem = 5,
  kPackage = 6,  // the Huitianqi package's folder
};

// The extension of an info-mine note, compared exactly.
inline constexpr std::string_view kInfoNoteExtension = ".tovikx";

struct FileRecord {
  std::uint8_t action = 0;
  std::uint8_t target = 0;
  std::uint8_t folder = 0;
  std::string folder_path;  // blanks at both ends already dropped
  std::string file_name;
  Bytes data;  // FileSize bytes, a view into the payload given to ParseFileRecord
};

enum class FileRecordFault { kTooShort, kBadMarker, kSizeBeyondData, kNotPlainFileName };

struct FileRecordResult {
  std::optional<FileRecord> record;
  FileRecordFault fault = FileRecordFault::kTooShort;  // meaningful without a record
};

// A record with any fault is ignored whole: nothing is stored, run or deleted.
FileRecordResult ParseFileRecord(Bytes payload);

// A plain file name: not empty, no drive, no backslash or slash, no "..",
// not "." and no NUL. The name is GBK: the second byte of a double-byte
// character with the backslash's value (誠, 運) is no backslash.
bool IsPlainFileName(std::string_view name);

// What the Action byte asks for.
bool ActionStores(std::uint8_t action);        // 1..5
bool ActionRuns(std::uint8_t action);          // 4, 5, 7..255
bool ActionDeletesAfter(std::uint8_t action);  // 2, 4
bool IsInfoNote(const FileRecord& record);     // ".tovikx" with bytes
bool IsUpdate(const FileRecord& record);       // Target 3 with an Action that runs

// Where a pushed file goes. The fixed folders are local paths; a folder
// given by the server in its own (Windows-style) notation, and the bare
// "\name" of a record without a folder, go through map_peer_path, which
// answers nothing for a path it refuses.
struct PushFolders {
  std::filesystem::path data_root;
  std::filesystem::path windows;
  std::filesystem::path system;
  std::filesystem::path package;  // empty when the package is not installed
  std::function<std::optional<std::filesystem::path>(std::string_view)> map_peer_path;
};

std::optional<std::filesystem::path> PushedFilePath(const FileRecord& record,
                                                    const PushFolders& folders);

// The header and the file, as the test server sends them.
std::vector<std::uint8_t> WriteFileRecord(std::uint8_t action, std::uint8_t target,
                                          std::uint8_t folder, std::string_view folder_path,
                                          std::string_view file_name, Bytes data);

}  // namespace tovik::wire
