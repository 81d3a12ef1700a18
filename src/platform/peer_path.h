// Turns a Windows-style path sent by a peer (the folder text of a quote
// server's pushed file) into a path under the program's home. This is the one
// place where such text becomes a local path, so every refusal rule lives here.
//
// Drive letters map to their stand-in folders (DriveFolder): "X:\a" is
// home/drives/x/a, a path from the drive root ("\a") or a relative one ("a")
// lies on the system drive, home/drives/c. Backslashes and slashes both
// separate; empty and "." components are dropped. Nothing that could leave
// the drive folders is mapped: "..", UNC and device paths ("\\server\share",
// "\\?\..."), a drive-relative path ("C:a", "C:"), a ':' anywhere but after
// a leading drive letter, and a NUL all give nothing. Other bytes (GBK names
// included) are kept as they are; the case of names is kept too, only the
// drive letter is lowered. The path is GBK text: a backslash that is the
// second byte of a double-byte character (誠, 運) belongs to its name and
// separates nothing. Pure function; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tovik::platform {

std::optional<std::filesystem::path> MapPeerPath(std::string_view windows_path,
                                                 const std::filesystem::path& home);

// The local folder a folder setting names (a value this program or a
// package wrote): an absolute POSIX path as it is, a Windows-style one
// through MapPeerPath; nothing for "" and for a path the mapping refuses.
std::optional<std::filesystem::path> FolderFromSetting(std::string_view value,
                                                       const std::filesystem::path& home);

}  // namespace tovik::platform
