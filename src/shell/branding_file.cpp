#include "shell/branding_file.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/gbk_text.h"
#include "platform/log.h"
#include "servers/server_table.h"

namespace tovik::shell {

namespace fs = std::filesystem;

namespace {

// Keys are ASCII; GBK bytes of a key must never be folded as letters.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

// The next line of text from `pos`, without its line break; pos moves past it.
std::string_view NextLine(std::string_view text, std::size_t& pos) {
  const std::size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
  const std::string_view line = text.substr(pos, end - pos);
  pos = end;
  if (pos < text.size() && text[pos] == '\r') ++pos;
  if (pos < text.size() && text[pos] == '\n') ++pos;
  return line;
}

std::optional<fs::path> FindBrandingFile(const fs::path& program_folder,
                                         const fs::path& windows_folder) {
  for (const fs::path& folder : {program_folder, windows_folder}) {
    std::error_code error;
    const fs::path file = folder / kBrandingFileName;
    if (fs::exists(file, error)) return file;
  }
  return std::nullopt;
}

// The file's bytes; nothing (with one log line) when it is too big or
// cannot be read.
std::optional<std::string> ReadSmallFile(const fs::path& file) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  if (error) {
    platform::LogFault("branding", "the branding file " + file.string() + " cannot be read (" +
                                       error.message() + "): not applied");
    return std::nullopt;
  }
  if (size > kBrandingFileMaxBytes) {
    platform::LogFault("branding", "the branding file " + file.string() + " has " +
                                       std::to_string(size) + " bytes, more than a branding file " +
                                       "can have: not applied");
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    platform::LogFault("branding",
                       "the branding file " + file.string() + " cannot be read: not applied");
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

std::string BrandingValue(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view line = NextLine(text, pos);
    const std::size_t equals = line.find('=');
    if (equals != std::string_view::npos && SameKey(line.substr(0, equals), key)) {
      return std::string(line.substr(equals + 1));
    }
  }
  return {};
}

std::optional<Branding> ParseBranding(std::string_view gbk_text) {
  const auto value = [gbk_text](std::string_view key) {
    return platform::GbkToUtf8(BrandingValue(gbk_text, key));
  };
  Branding branding;
  branding.title = value("biaoti");
  if (branding.title.empty()) return std::nullopt;
  branding.site_name = value("wangzhanming");
  branding.web_site = value("wangzhi");
  branding.email = value("xinxiang");
  branding.phone = value("dianhua");
  branding.qq = value("qq");
  branding.membership_page = value("jiaofeiwangzhi");
  branding.notice_page = value("xiaoxiwangzhi");
  branding.notice_interval = value("xiaoxijiange");
  branding.outsit1 = value("outsit1");
  branding.outsit2 = value("outsit2");
  return branding;
}

std::optional<Branding> ReadBrandingFile(const fs::path& program_folder,
                                         const fs::path& windows_folder) {
  const std::optional<fs::path> file = FindBrandingFile(program_folder, windows_folder);
  if (!file) return std::nullopt;
  const std::optional<std::string> bytes = ReadSmallFile(*file);
  if (!bytes) return std::nullopt;
  // A text file never holds a NUL byte; one that does was not written as a
  // branding file, and its "lines" would be noise in the window.
  if (bytes->find('\0') != std::string::npos) {
    platform::LogFault("branding", "the branding file " + file->string() +
                                       " is not text (it holds a NUL byte): not applied");
    return std::nullopt;
  }
  return ParseBranding(*bytes);
}

std::size_t CharacterCount(std::string_view utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace tovik::shell
