// The YM package's ex-rights and fundamentals files as the quote server
// sends them (YFP.dat, YFM.dat): 15 bytes of no use, the body, a word W2, a
// word W1, 17 more bytes of no use (words little-endian, 32 bits). W1 holds
// the unpacked length as offset + factor x length; W2 holds the first four
// bytes of a zlib stream plus an addend; the stream is those four bytes and
// the body. The three constants are the server's, kept as settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "platform/peer_files.h"
#include "settings/settings_store.h"

namespace tovik::install {

struct ReceivedFileLayout {
  std::int32_t length_offset = 0;
  double length_factor = 1;
  std::uint32_t stream_addend = 0;
};

inline constexpr std::size_t kLeadingBytes = 15;
inline constexpr std::size_t kTrailingBytes = 17;
inline constexpr std::size_t kFixedBytes = kLeadingBytes + 4 + 4 + kTrailingBytes;
// No received file unpacks to more; a larger length is damage, refused
// before anything is allocated.
inline constexpr std::uint64_t kMaxUnpackedBytes = 256ull << 20;
// The most a byte of deflate data can unpack to (zlib's own bound is 1032).
inline constexpr std::uint64_t kMostDeflateExpansion = 1032;

// The layout's constants from the settings.
ReceivedFileLayout LayoutOf(const settings::SettingsStore& settings);
// The settings' defaults: what the test quote server packs with.
ReceivedFileLayout DefaultLayout();

// The unpacked content; nothing when the bytes are damaged (too short, a
// length below 0 or above the cap, zlib data that does not give exactly
// that length). An empty file is empty content.
std::optional<std::vector<std::uint8_t>> UnpackReceived(std::span<const std::uint8_t> file,
                                                        const ReceivedFileLayout& layout);

// The file the server would send for this content (for the test server and
// the tests).
std::vector<std::uint8_t> PackReceived(std::span<const std::uint8_t> content,
                                       const ReceivedFileLayout& layout);

// Unpacks the source into the destination below the area's base, written
// beside it, synced and renamed over it; false, with nothing written, on
// any failure (a missing source included).
bool InstallReceivedFile(const std::filesystem::path& source, const platform::PeerFileArea& area,
                         const std::filesystem::path& destination, const ReceivedFileLayout& layout,
                         platform::Disk& disk = platform::RealDisk());

}  // namespace tovik::install
