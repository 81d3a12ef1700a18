// What a folder tree holds, for tests that compare it before and after a
// failure: every plain file's bytes, and the hidden temporary files a
// failed write would leave behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace tovik::testing {

inline std::map<std::filesystem::path, std::vector<std::uint8_t>> FilesBelow(
    const std::filesystem::path& root) {
  std::map<std::filesystem::path, std::vector<std::uint8_t>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path()] = std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                                    std::istreambuf_iterator<char>());
  }
  return files;
}

// Every temporary file a write leaves is hidden (its name starts with a dot).
inline std::vector<std::string> HiddenFilesBelow(const std::filesystem::path& root) {
  std::vector<std::string> hidden;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().starts_with(".")) hidden.push_back(entry.path().string());
  }
  return hidden;
}

}  // namespace tovik::testing
