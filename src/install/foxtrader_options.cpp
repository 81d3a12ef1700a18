#include "install/foxtrader_options.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "platform/log.h"
#include "platform/peer_files.h"
#include "platform/peer_path.h"
#include "settings/settings_catalogue.h"

namespace tovik::install {

namespace {

constexpr double kFirstVersionWithoutInfoPath = 4.9;
constexpr std::size_t kFewestLinesRewritten = 21;
constexpr std::string_view kInfoPathKey = "InfoPath=";

bool StartsWithIgnoringCase(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// The version as a decimal number; nothing when the text is none.
std::optional<double> VersionNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') return std::nullopt;
  return value;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace

FoxOptionsOutcome SetFoxtraderStkInfoDir(const settings::SettingsStore& settings,
                                         const std::filesystem::path& home,
                                         const std::filesystem::path& state_folder,
                                         const std::string& folder) {
  if (folder.empty()) return FoxOptionsOutcome::kNoFolderGiven;
  const std::string app_path = settings.ReadSettingString(settings::kFoxAppPath);
  const auto fox = platform::FolderFromSetting(app_path, home);
  if (app_path.empty() || !fox) return FoxOptionsOutcome::kNoFoxtrader;
  const auto version = VersionNumber(settings.ReadSettingString(settings::kFoxVersion, "0"));
  if (!version || *version >= kFirstVersionWithoutInfoPath) return FoxOptionsOutcome::kOtherVersion;

  const std::filesystem::path options = *fox / "System" / "Option.ini";
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(options, error))) {
    return FoxOptionsOutcome::kNoOptionFile;
  }
  // Read as a file of the package: a link out of its folder (to a file of
  // the system or of the user) is refused, never copied into the backup.
  const platform::PeerFileArea area{*fox, state_folder};
  std::string text;
  try {
    const std::vector<std::uint8_t> bytes =
        platform::ReadPeerFile(area, options, kMaxOptionFileBytes);
    text.assign(bytes.begin(), bytes.end());
  } catch (const std::runtime_error& refused) {  // PeerFileRefused, filesystem_error
    platform::LogFault("installer",
                       std::string("Foxtrader's options left alone: ") + refused.what());
    return FoxOptionsOutcome::kLeftAlone;
  }
  if (text.find('\0') != std::string::npos) return FoxOptionsOutcome::kLeftAlone;

  const std::filesystem::path backup = options.string() + ".bak";
  if (!std::filesystem::exists(std::filesystem::symlink_status(backup, error))) {
    platform::WritePeerFile(area, backup,
                            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  std::vector<std::string> lines = Lines(text);
  if (lines.size() < kFewestLinesRewritten) return FoxOptionsOutcome::kLeftAlone;
  std::string rewritten;
  for (std::string& line : lines) {
    if (StartsWithIgnoringCase(line, kInfoPathKey)) line = std::string(kInfoPathKey) + folder;
    rewritten += line + "\r\n";
  }
  platform::PeerFileStream out(area, options);
  out.Write({reinterpret_cast<const std::uint8_t*>(rewritten.data()), rewritten.size()});
  out.Commit();
  return FoxOptionsOutcome::kRewritten;
}

}  // namespace tovik::install
