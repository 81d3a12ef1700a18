#include "platform/peer_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovik::platform {
namespace {

const std::filesystem::path kHome = "/srv/home";

struct PeerPathCase {
  std::string peer;
  std::optional<std::string> local;  // relative to kHome; nothing for a refusal
};

const PeerPathCase kCases[] = {
    // Drives and the system drive.
    {"C:\\MarlStockclt\\temp", "drives/c/MarlStockclt/temp"},
    {"D:\\Data\\a.txt", "drives/d/Data/a.txt"},
    {"z:/x", "drives/z/x"},
    {"E:\\", "drives/e"},
    {"\\WINDOWS\\system32", "drives/c/WINDOWS/system32"},
    {"\\", "drives/c"},
    {"", "drives/c"},
    {"Program Files\\Foo", "drives/c/Program Files/Foo"},
    // Separators of both kinds, empty and "." components, names kept as sent.
    {"C:/a\\b/c", "drives/c/a/b/c"},
    {"C:\\a\\\\b\\", "drives/c/a/b"},
    {"C:\\.\\a\\.\\b", "drives/c/a/b"},
    {"C:\\a.\\...\\b..c", "drives/c/a./.../b..c"},
    {"C:\\\xD0\xC5\xCF\xA2\\News", "drives/c/\xD0\xC5\xCF\xA2/News"},
    // Refused: anything that could leave the drive folders.
    {"C:\\a\\..\\b", std::nullopt},
    {"..\\b", std::nullopt},
    {"C:\\a\\..", std::nullopt},
    {"C:/../etc", std::nullopt},
    {"\\\\server\\share\\f", std::nullopt},
    {"//server/share", std::nullopt},
    {"\\/server", std::nullopt},
    {"\\\\?\\C:\\a", std::nullopt},
    {"C:a", std::nullopt},
    {"C:", std::nullopt},
    {"C:\\a:stream", std::nullopt},
    {"a:b", std::nullopt},
    {"1:\\a", std::nullopt},
    {":\\a", std::nullopt},
    {std::string("C:\\a\0b", 6), std::nullopt},
    // GBK: 誠 (D5 5C) and 運 (DF 5C) end in the backslash's value and stay
    // whole; a slash after a lone lead byte still separates.
    {"D:\\\xD5\x5C\xDF\x5C\\a.txt", "drives/d/\xD5\x5C\xDF\x5C/a.txt"},
    {"\xD5\x5C\\a", "drives/c/\xD5\x5C/a"},
    {"C:\\a\xD5/..", std::nullopt},
};

TEST(PeerPath, MapsOrRefusesEachCase) {
  for (const PeerPathCase& c : kCases) {
    const std::optional<std::filesystem::path> local = MapPeerPath(c.peer, kHome);
    if (c.local) {
      ASSERT_TRUE(local.has_value()) << c.peer;
      EXPECT_EQ(*local, kHome / *c.local) << c.peer;
    } else {
      EXPECT_FALSE(local.has_value()) << c.peer << " -> " << local->string();
    }
  }
}

TEST(PeerPath, MappedPathsStayUnderTheDriveFolders) {
  const std::filesystem::path drives = kHome / "drives";
  for (const PeerPathCase& c : kCases) {
    const std::optional<std::filesystem::path> local = MapPeerPath(c.peer, kHome);
    if (!local) continue;
    const std::filesystem::path inside = local->lexically_normal().lexically_relative(drives);
    EXPECT_FALSE(inside.empty()) << c.peer;
    EXPECT_NE(*inside.begin(), "..") << c.peer;
  }
}

}  // namespace
}  // namespace tovik::platform
