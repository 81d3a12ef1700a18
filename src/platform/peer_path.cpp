#include "platform/peer_path.h"

#include "platform/folders.h"
#include "platform/gbk_text.h"

namespace tovik::platform {
namespace {

constexpr char kSystemDrive = 'c';

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::filesystem::path> MapPeerPath(std::string_view windows_path,
                                                 const std::filesystem::path& home) {
  if (windows_path.find('\0') != std::string_view::npos) return std::nullopt;

  // Two separators in front name another machine or a device, never a drive.
  if (windows_path.size() >= 2 && IsSeparator(windows_path[0]) && IsSeparator(windows_path[1])) {
    return std::nullopt;
  }

  char drive = kSystemDrive;
  std::string_view rest = windows_path;
  if (rest.size() >= 2 && IsLetter(rest[0]) && rest[1] == ':') {
    // "C:a" and "C:" name the drive's current folder, which has no meaning
    // for a peer; only a path from the drive's root is taken.
    if (rest.size() == 2 || !IsSeparator(rest[2])) return std::nullopt;
    drive = rest[0];
    rest.remove_prefix(2);
  }
  if (rest.find(':') != std::string_view::npos) return std::nullopt;

  std::filesystem::path local = DriveFolder(home, drive);
  while (!rest.empty()) {
    std::size_t end = 0;
    // A peer's path is GBK: the second byte of 誠 or 運 is not a separator.
    while (end < rest.size() && !IsSeparator(rest[end])) end += GbkCharLength(rest, end);
    const std::string_view component = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);

    if (component.empty() || component == ".") continue;
    if (component == "..") return std::nullopt;
    local /= std::filesystem::path(component);
  }
  return local;
}

std::optional<std::filesystem::path> FolderFromSetting(std::string_view value,
                                                       const std::filesystem::path& home) {
  if (value.empty()) return std::nullopt;
  if (value.front() == '/') return std::filesystem::path(value).lexically_normal();
  return MapPeerPath(value, home);
}

}  // namespace tovik::platform
