// Records and folders for the recorder's tests: session headers as the
// program sends and reads them, and the recording files of a folder.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "recorder/recording_format.h"
#include "recorder/recording_reader.h"
#include "wire/session_header.h"

namespace tovik::recorder::test {

inline std::vector<std::uint8_t> HeaderBytes(std::uint32_t sequence, std::uint32_t req_type,
                                             std::uint32_t data_len = 0) {
  wire::SessionHeader h;
  h.sequence = sequence;
  h.req_type = req_type;
  h.data_len = data_len;
  h.user_no = "guest";
  const auto bytes = wire::WriteSessionHeader(h);
  return {bytes.begin(), bytes.end()};
}

inline Record Request(std::uint32_t sequence, std::uint64_t stamp_ns = 0) {
  return {RecordKind::kRequest, stamp_ns,
          HeaderBytes(sequence, sequence == 1 ? wire::RT_LOGIN : wire::RT_QUOTES)};
}

// A reply whose payload is `payload_size` bytes of a pattern of its own.
inline Record Reply(std::uint32_t sequence, std::size_t payload_size, std::uint64_t stamp_ns = 0) {
  Record record{RecordKind::kReply, stamp_ns,
                HeaderBytes(sequence, wire::RT_QUOTES, static_cast<std::uint32_t>(payload_size))};
  for (std::size_t i = 0; i < payload_size; ++i) {
    record.body.push_back(static_cast<std::uint8_t>((i * 7 + sequence) & 0xFF));
  }
  return record;
}

inline Record Marker(std::uint64_t dropped, std::uint64_t stamp_ns = 0) {
  return {RecordKind::kDropped, stamp_ns, DropMarkerBody(dropped)};
}

inline std::vector<Record> ReadAll(RecordingReader& reader) {
  std::vector<Record> records;
  while (auto record = reader.Next()) records.push_back(std::move(*record));
  return records;
}

inline std::vector<std::string> FileNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::uint8_t> FileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFileBytes(const std::filesystem::path& file,
                           const std::vector<std::uint8_t>& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

inline unsigned ModeOf(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

}  // namespace tovik::recorder::test
