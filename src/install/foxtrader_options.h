// Points Foxtrader at the program's info-mine folder: the "InfoPath=" lines
// of its option file (System/Option.ini in its folder) are rewritten. Only
// versions below 4.9 read that line; the file is backed up once, and a file
// of 20 lines or fewer, or one that is no text, is left alone.
#pragma once

#include <filesystem>
#include <string>

#include "settings/settings_store.h"

namespace tovik::install {

enum class FoxOptionsOutcome {
  kNoFolderGiven,
  kNoFoxtrader,   // no AppPath, or one that names no folder here
  kOtherVersion,  // 4.9 or later, or a version that is no number
  kNoOptionFile,
  kLeftAlone,  // 20 lines or fewer, binary, too large or unreadable
  kRewritten,
};

inline constexpr std::uintmax_t kMaxOptionFileBytes = 1 << 20;

FoxOptionsOutcome SetFoxtraderStkInfoDir(const settings::SettingsStore& settings,
                                         const std::filesystem::path& home,
                                         const std::filesystem::path& state_folder,
                                         const std::string& folder);

}  // namespace tovik::install
