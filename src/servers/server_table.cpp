#include "servers/server_table.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

#include "platform/gbk_text.h"
#include "platform/peer_path.h"
#include "wire/encodings.h"
#include "wire/packed_block.h"

namespace tovik::servers {
namespace {

namespace fs = std::filesystem;

// Field offsets of a record.
constexpr std::size_t kIndexAt = 0;
constexpr std::size_t kNameAt = 4;
constexpr std::size_t kAddressAt = 25;
constexpr std::size_t kPortAt = 29;
constexpr std::size_t kCarrierAt = 33;
constexpr std::size_t kReservedAt = 37;
constexpr std::size_t kValidMarkAt = 41;
static_assert(kValidMarkAt + 4 == kServerEntrySize);
static_assert(kNameAt + 1 + kServerNameMax == kAddressAt);

// Only the first kMaxServers records are ever read, so no more is inflated.
constexpr std::size_t kUsableRecordBytes = kMaxServers * kServerEntrySize;
// A vendor's file is a few kilobytes; a larger one is read only this far.
constexpr std::size_t kMaxServerFileBytes = 1 << 20;

struct BuiltInServer {
  std::string_view name_gbk;
  std::string_view list_line;
  std::int32_t carrier;
  const settings::StringSetting* address;
};

// Names in GBK: 主站一(电信), 主站二(网通), 主站三(铁通), 主站四(宏源), 主站五(电信).
// The list shows the design's own lines, not these names.
const std::array<BuiltInServer, 5> kBuiltInServers = {{
    {"\xd6\xf7\xd5\xbe\xd2\xbb(\xb5\xe7\xd0\xc5)", "主站1(电信)", 1, &settings::kServerAddress1},
    {"\xd6\xf7\xd5\xbe\xb6\xfe(\xcd\xf8\xcd\xa8)", "主站2(网通)", 2, &settings::kServerAddress2},
    {"\xd6\xf7\xd5\xbe\xc8\xfd(\xcc\xfa\xcd\xa8)", "主站3(铁通)", 1, &settings::kServerAddress3},
    {"\xd6\xf7\xd5\xbe\xcb\xc4(\xba\xea\xd4\xb4)", "主站4(宏源)", 3, &settings::kServerAddress4},
    {"\xd6\xf7\xd5\xbe\xce\xe5(\xb5\xe7\xd0\xc5)", "主站5(电信)", 1, &settings::kServerAddress5},
}};

// 测试站(内部) and 测试站(本机), GBK.
constexpr std::string_view kInternalTestNameGbk = "\xb2\xe2\xca\xd4\xd5\xbe(\xc4\xda\xb2\xbf)";
constexpr std::string_view kLocalTestNameGbk = "\xb2\xe2\xca\xd4\xd5\xbe(\xb1\xbe\xbb\xfa)";
constexpr std::string_view kLocalTestAddress = "127.0.0.1";

constexpr std::array<std::uint16_t, kPortChoices> kChoicePorts = {3743, 22223, 110, 443};
constexpr std::uint16_t kPortWithoutChoice = 3743;

bool PassesCarrierFilter(std::int32_t carrier, int carrier_filter) {
  return carrier_filter == kFilterAll ||
         (carrier_filter == kFilterTelecom && carrier == kCarrierTelecom) ||
         (carrier_filter == kFilterNetcom && carrier == kCarrierNetcom);
}

// The record bytes at the front of the block, as far as they inflate: at
// most kUsableRecordBytes, fewer when RawSize is smaller or the stream
// breaks off. A block of 12 bytes or less is empty.
struct InflatedRecords {
  std::vector<std::uint8_t> bytes;
  bool damaged = false;
};

InflatedRecords InflateRecords(wire::Bytes packed) {
  InflatedRecords out;
  if (packed.size() < wire::kPackedBlockMinSize) return out;
  const std::size_t wanted = std::min<std::size_t>(wire::GetU32(packed, 0), kUsableRecordBytes);
  if (wanted == 0) return out;

  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::bad_alloc();
  out.bytes.resize(wanted);
  const wire::Bytes stream = packed.subspan(wire::kPackedSizeField);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in =
      static_cast<uInt>(std::min<std::size_t>(stream.size(), std::numeric_limits<uInt>::max()));
  z.next_out = out.bytes.data();
  z.avail_out = static_cast<uInt>(wanted);
  // With all input and all room given, one call inflates as far as the stream goes.
  const int rc = inflate(&z, Z_NO_FLUSH);
  const std::size_t produced = wanted - z.avail_out;
  inflateEnd(&z);
  out.bytes.resize(produced);
  // Whatever came out before an error is kept: those records are as good
  // as the file's author wrote them.
  out.damaged = produced < wanted || (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR);
  return out;
}

std::optional<std::vector<std::uint8_t>> ReadServerFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes(kMaxServerFileBytes);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

ServerEntry TestEntry(std::string_view name_gbk, std::string_view address_text) {
  ServerEntry entry;
  entry.name = std::string(name_gbk);
  entry.address = wire::IpTextToInt(address_text);
  entry.port = kDefaultServerPort;
  entry.carrier = kCarrierTelecom;
  entry.reserved = 0;
  return entry;
}

}  // namespace

std::array<std::uint8_t, kServerEntrySize> EncodeServerEntry(const ServerEntry& entry,
                                                             std::int32_t valid_mark) {
  std::array<std::uint8_t, kServerEntrySize> out{};
  wire::PutI32(out, kIndexAt, entry.index);
  wire::PutShortString(out, kNameAt, kServerNameMax, entry.name);
  wire::PutU32(out, kAddressAt, entry.address);
  wire::PutI32(out, kPortAt, entry.port);
  wire::PutI32(out, kCarrierAt, entry.carrier);
  wire::PutI32(out, kReservedAt, entry.reserved);
  wire::PutI32(out, kValidMarkAt, valid_mark);
  return out;
}

std::optional<ServerRecord> DecodeServerEntry(wire::Bytes bytes) {
  if (bytes.size() < kServerEntrySize) return std::nullopt;
  ServerRecord record;
  record.entry.index = wire::GetI32(bytes, kIndexAt);
  record.entry.name = wire::GetShortString(bytes, kNameAt, kServerNameMax);
  record.entry.address = wire::GetU32(bytes, kAddressAt);
  record.entry.port = wire::GetI32(bytes, kPortAt);
  record.entry.carrier = wire::GetI32(bytes, kCarrierAt);
  record.entry.reserved = wire::GetI32(bytes, kReservedAt);
  record.valid_mark = wire::GetI32(bytes, kValidMarkAt);
  return record;
}

const ServerEntry& ServerTable::Entry(int i) const {
  if (i < 0 || i >= Count()) throw std::out_of_range("server index outside the table");
  return entries_[static_cast<std::size_t>(i)];
}

bool ServerTable::Append(ServerEntry entry, std::string list_line) {
  if (Count() >= kMaxServers) return false;
  entry.index = Count();
  if (entry.name.size() > kServerNameMax) entry.name.resize(kServerNameMax);
  entries_.push_back(std::move(entry));
  lines_.push_back(std::move(list_line));
  return true;
}

void ServerTable::Clear() {
  entries_.clear();
  lines_.clear();
}

ServerTable BuiltInServerTable(const settings::SettingsStore& settings) {
  ServerTable table;
  for (const BuiltInServer& server : kBuiltInServers) {
    ServerEntry entry;
    entry.name = std::string(server.name_gbk);
    entry.address = wire::IpTextToInt(settings.ReadSettingString(*server.address));
    entry.port = kDefaultServerPort;
    entry.carrier = server.carrier;
    entry.reserved = 0;
    table.Append(std::move(entry), std::string(server.list_line));
  }
  return table;
}

std::filesystem::path ServerFilePath(const std::filesystem::path& windows_folder) {
  return windows_folder / kServerFileName;
}

ServerFileResult LoadServerFileBytes(wire::Bytes packed, int carrier_filter, ServerTable& table) {
  const InflatedRecords inflated = InflateRecords(packed);
  const wire::Bytes data = inflated.bytes;
  bool emptied = false;
  for (std::size_t at = 0; at + kServerEntrySize <= data.size(); at += kServerEntrySize) {
    const std::optional<ServerRecord> record =
        DecodeServerEntry(data.subspan(at, kServerEntrySize));
    if (!record || record->valid_mark != kValidMark) continue;
    if (!emptied) {
      table.Clear();
      emptied = true;
    }
    if (!PassesCarrierFilter(record->entry.carrier, carrier_filter)) continue;
    std::string line = platform::GbkToUtf8(record->entry.name);
    table.Append(record->entry, std::move(line));
  }
  if (inflated.damaged) return ServerFileResult::kDamaged;
  return emptied ? ServerFileResult::kLoaded : ServerFileResult::kNoValidRecord;
}

ServerFileResult OpenSvrHostFile(const std::filesystem::path& file, int carrier_filter,
                                 ServerTable& table) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return ServerFileResult::kMissing;
  const std::optional<std::vector<std::uint8_t>> bytes = ReadServerFile(file);
  if (!bytes) return ServerFileResult::kDamaged;
  return LoadServerFileBytes(*bytes, carrier_filter, table);
}

int AddDeveloperTestEntries(const settings::SettingsStore& settings, const fs::path& home,
                            ServerTable& table) {
  const std::optional<fs::path> trigger =
      platform::MapPeerPath(settings.ReadSettingString(settings::kTestServerTrigger), home);
  std::error_code error;
  if (!trigger || !fs::exists(*trigger, error)) return 0;
  const std::string internal_address = settings.ReadSettingString(settings::kTestServerAddress);
  int added = 0;
  if (table.Append(TestEntry(kInternalTestNameGbk, internal_address),
                   platform::GbkToUtf8(kInternalTestNameGbk))) {
    ++added;
  }
  if (table.Append(TestEntry(kLocalTestNameGbk, kLocalTestAddress),
                   platform::GbkToUtf8(kLocalTestNameGbk))) {
    ++added;
  }
  return added;
}

int ReadStoredChoice(const settings::SettingsStore& settings, const settings::IntSetting& setting,
                     int count) {
  const std::int32_t stored = settings.ReadSettingInteger(setting);
  return stored >= 0 && stored < count ? stored : setting.default_value;
}

std::uint16_t PortOfChoice(int port_choice) {
  if (port_choice < 0 || port_choice >= static_cast<int>(kChoicePorts.size())) {
    return kPortWithoutChoice;
  }
  return kChoicePorts[static_cast<std::size_t>(port_choice)];
}

int NextPortChoice(int port_choice) {
  if (port_choice < 0 || port_choice >= static_cast<int>(kChoicePorts.size()) - 1) return 0;
  return port_choice + 1;
}

bool GetHost_Port(const ServerTable& table, int index, int port_choice, std::string& host,
                  std::uint16_t& port) {
  if (index < 0 || index >= table.Count()) return false;
  host = wire::IntToIpText(table.Entry(index).address);
  port = PortOfChoice(port_choice);
  return true;
}

int RestoredServerIndex(int stored_svr, const ServerTable& table) {
  if (table.Count() == 0) return -1;
  // A negative value names no line either; selecting nothing would leave
  // the worker without a server, so it is taken as 0 like one past the end.
  if (stored_svr < 0 || stored_svr >= table.Count()) return 0;
  return stored_svr;
}

std::vector<std::uint8_t> BuildServerFile(std::span<const ServerEntry> entries) {
  std::vector<std::uint8_t> raw;
  raw.reserve(entries.size() * kServerEntrySize);
  for (const ServerEntry& entry : entries) {
    const auto record = EncodeServerEntry(entry, kValidMark);
    raw.insert(raw.end(), record.begin(), record.end());
  }
  return wire::PackBlock(raw, wire::PackLevel::kFastest);
}

}  // namespace tovik::servers
