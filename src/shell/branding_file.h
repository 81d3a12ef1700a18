// The branding file: the texts that turn the program into another brand's
// product. Lines of key=value in GBK, looked for in the program folder and
// then in the Windows folder. A file without a title changes nothing; a file
// that is huge, binary or unreadable changes nothing either, and is logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/branding.h"

namespace tovik::shell {

inline constexpr std::string_view kBrandingFileName = "tovik-brand.ini";
// A real branding file is a few hundred bytes; anything past this is no
// branding file, and reading it would only cost memory at every start.
inline constexpr std::uintmax_t kBrandingFileMaxBytes = 64 * 1024;

// The value of a key in the file's text: everything after the first equals
// sign of the first line whose part before it equals the key ignoring ASCII
// case (neither side trimmed); empty when no line has the key. Lines end
// with CR LF, LF or CR.
std::string BrandingValue(std::string_view text, std::string_view key);

// All values of a file's GBK text as UTF-8, missing keys empty; nothing
// when the title (`biaoti`) is empty, as such a file changes nothing.
std::optional<Branding> ParseBranding(std::string_view gbk_text);

// The branding of the file in `program_folder`, else of the one in
// `windows_folder`; nothing when neither exists, when the title is empty,
// or when the file found is too big, holds a NUL byte or cannot be read
// (these three write one log line).
std::optional<Branding> ReadBrandingFile(const std::filesystem::path& program_folder,
                                         const std::filesystem::path& windows_folder);

// The number of characters of a UTF-8 text (the length rules of the
// branding count characters, not bytes).
std::size_t CharacterCount(std::string_view utf8);

}  // namespace tovik::shell
