#include "install/received_file.h"

#include <zlib.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "platform/log.h"
#include "settings/settings_catalogue.h"

namespace tovik::install {

namespace {

std::uint32_t GetLe32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The length W1 stands for, or nothing when it is negative or too large.
std::optional<std::uint64_t> UnpackedLength(std::uint32_t w1, const ReceivedFileLayout& layout) {
  if (layout.length_factor <= 0) return std::nullopt;
  const double length =
      std::trunc((static_cast<double>(static_cast<std::int32_t>(w1)) - layout.length_offset) /
                 layout.length_factor);
  if (!(length >= 0) || length > static_cast<double>(kMaxUnpackedBytes)) return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

}  // namespace

ReceivedFileLayout LayoutOf(const settings::SettingsStore& settings) {
  ReceivedFileLayout layout;
  layout.length_offset = settings.ReadSettingInteger(settings::kYmLengthOffset);
  layout.length_factor = settings.ReadSettingInteger(settings::kYmLengthFactor);
  layout.stream_addend =
      static_cast<std::uint32_t>(settings.ReadSettingInteger(settings::kYmStreamAddend));
  return layout;
}

ReceivedFileLayout DefaultLayout() {
  ReceivedFileLayout layout;
  layout.length_offset = settings::kYmLengthOffset.default_value;
  layout.length_factor = settings::kYmLengthFactor.default_value;
  layout.stream_addend = static_cast<std::uint32_t>(settings::kYmStreamAddend.default_value);
  return layout;
}

std::optional<std::vector<std::uint8_t>> UnpackReceived(std::span<const std::uint8_t> file,
                                                        const ReceivedFileLayout& layout) {
  if (file.empty()) return std::vector<std::uint8_t>();
  if (file.size() < kFixedBytes) return std::nullopt;
  const std::size_t w2_at = file.size() - kTrailingBytes - 8;
  const std::size_t w1_at = w2_at + 4;
  const auto length = UnpackedLength(GetLe32(file, w1_at), layout);
  if (!length) return std::nullopt;
  // Deflate gives at most about 1032 bytes a byte: a length the stream
  // cannot hold is refused before its buffer is made, so a small file
  // cannot make the program take hundreds of megabytes.
  const std::uint64_t stream_bytes = w2_at - kLeadingBytes + 4;
  if (*length > stream_bytes * kMostDeflateExpansion + 64) return std::nullopt;
  std::vector<std::uint8_t> stream;
  stream.reserve(4 + w2_at - kLeadingBytes);
  PutLe32(stream, GetLe32(file, w2_at) - layout.stream_addend);
  stream.insert(stream.end(), file.begin() + kLeadingBytes,
                file.begin() + static_cast<std::ptrdiff_t>(w2_at));
  std::vector<std::uint8_t> content(*length);
  uLongf out_size = static_cast<uLongf>(content.size());
  // A stream that ends early, runs on or is damaged does not give exactly
  // the announced length.
  const int rc =
      uncompress(content.data(), &out_size, stream.data(), static_cast<uLong>(stream.size()));
  if (rc != Z_OK || out_size != content.size()) return std::nullopt;
  return content;
}

std::vector<std::uint8_t> PackReceived(std::span<const std::uint8_t> content,
                                       const ReceivedFileLayout& layout) {
  if (content.empty()) return {};
  uLongf packed_size = compressBound(static_cast<uLong>(content.size()));
  std::vector<std::uint8_t> packed(packed_size);
  compress(packed.data(), &packed_size, content.data(), static_cast<uLong>(content.size()));
  packed.resize(packed_size);
  std::vector<std::uint8_t> file(kLeadingBytes, 0x20);
  file.insert(file.end(), packed.begin() + 4, packed.end());
  PutLe32(file, GetLe32(packed, 0) + layout.stream_addend);
  const double w1 =
      static_cast<double>(content.size()) * layout.length_factor + layout.length_offset;
  PutLe32(file, static_cast<std::uint32_t>(static_cast<std::int64_t>(std::llround(w1))));
  file.insert(file.end(), kTrailingBytes, 0x20);
  return file;
}

bool InstallReceivedFile(const std::filesystem::path& source, const platform::PeerFileArea& area,
                         const std::filesystem::path& destination, const ReceivedFileLayout& layout,
                         platform::Disk& disk) {
  bool installed = false;
  platform::RunAbsorbing("upkeep", "installing " + source.string(), [&] {
    std::ifstream in(source, std::ios::binary);
    if (!in) return;
    const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
    const auto content = UnpackReceived(file, layout);
    if (!content) {
      platform::LogNote("upkeep", source.string() + " is damaged: not installed");
      return;
    }
    platform::PeerFileStream out(area, destination, disk);
    out.Write(*content);
    out.Commit();
    installed = true;
  });
  return installed;
}

}  // namespace tovik::install
