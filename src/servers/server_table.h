// The list of quote servers the program can connect to: the five built-in
// entries, the server file that may replace them, the developer test entries,
// the port choice, and the rule that turns a line of the server list and a
// port choice into the host and port of a connection.
//
// The table and the drop-down list's lines are kept together: line i of the
// list is entry i of the table, always. An empty table is a valid state (all
// file records filtered out); nothing here reads an entry at or past
// Count(). Not thread-safe: the table belongs to the UI thread; the session
// worker gets its host and port by a call onto that thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings_store.h"
#include "wire/bytes.h"

namespace tovik::servers {

// One server record, in memory and in the server file:
//   0 Index int32 | 4 Name string[20] (GBK) | 25 Address int32 | 29 Port int32
//   | 33 Carrier int32 | 37 reserved int32 | 41 ValidMark int32
inline constexpr std::size_t kServerEntrySize = 45;
inline constexpr std::size_t kServerNameMax = 20;
inline constexpr int kMaxServers = 66;
// A record of the server file counts only when it carries this mark.
inline constexpr std::int32_t kValidMark = 168;

// The file name in the Windows folder (ProgramFolders::windows).
inline constexpr std::string_view kServerFileName = "Tovikfwzz.cfg";

// Carrier values of an entry, and the carrier filter's choices (SvrSelect).
inline constexpr std::int32_t kCarrierTelecom = 1;  // 电信
inline constexpr std::int32_t kCarrierNetcom = 2;   // 网通
inline constexpr int kFilterAll = 0;                // "使用全部主站"
inline constexpr int kFilterTelecom = 1;            // "只用电信主站"
inline constexpr int kFilterNetcom = 2;             // "只用网通主站"
inline constexpr int kCarrierFilters = 3;

// Every built-in and test entry carries this port; a connection's port
// always comes from the port choice instead.
inline constexpr std::int32_t kDefaultServerPort = 3743;

struct ServerEntry {
  std::int32_t index = 0;     // position in the table; set when the entry is added
  std::string name;           // GBK, at most kServerNameMax bytes
  std::uint32_t address = 0;  // IpTextToInt form: first octet most significant
  std::int32_t port = kDefaultServerPort;
  std::int32_t carrier = 0;
  std::int32_t reserved = 0;  // carried from the file, never read

  bool operator==(const ServerEntry&) const = default;
};

// A record as the file holds it: the entry and its mark.
struct ServerRecord {
  ServerEntry entry;
  std::int32_t valid_mark = 0;
};

// The 45 bytes of a record; the name is cut to kServerNameMax bytes.
std::array<std::uint8_t, kServerEntrySize> EncodeServerEntry(const ServerEntry& entry,
                                                             std::int32_t valid_mark);
// The first 45 bytes as a record; nothing when fewer are given. Reads no
// byte past the record.
std::optional<ServerRecord> DecodeServerEntry(wire::Bytes bytes);

class ServerTable {
 public:
  // ServerCount: the entries in use, 0..kMaxServers.
  int Count() const { return static_cast<int>(entries_.size()); }
  // Raises std::out_of_range unless 0 <= i < Count().
  const ServerEntry& Entry(int i) const;
  // Adds the entry as entry Count() (its index is set to that, its name cut
  // to kServerNameMax bytes) with its line of the list. False, and nothing
  // added, when all kMaxServers entries are in use.
  bool Append(ServerEntry entry, std::string list_line);
  void Clear();
  // The drop-down list's lines (UTF-8); line i belongs to entry i.
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<ServerEntry> entries_;
  std::vector<std::string> lines_;
};

// The five built-in entries with the list's design lines "主站1(电信)" ...
// "主站5(电信)". Their addresses are the kServerAddress1..5 settings
// (loopback by default); a text that is no IPv4 address gives 0.0.0.0.
// Raises what the settings store raises.
ServerTable BuiltInServerTable(const settings::SettingsStore& settings);

// The server file of a Windows folder.
std::filesystem::path ServerFilePath(const std::filesystem::path& windows_folder);

enum class ServerFileResult {
  kMissing,        // no file: the table is unchanged
  kNoValidRecord,  // no record marked kValidMark (an empty file included): unchanged
  kLoaded,         // the table now holds the marked records that passed the filter
  kDamaged,        // the block broke off: the table keeps what it held, or
                   // the records read before the break
};

// Loads a server file's packed block into the table. The table and its list
// are emptied at the first marked record, even when that record is then
// filtered out; the carrier filter (SvrSelect) applies to file records only.
// At most kMaxServers records are read. Never reads past packed, and
// inflates no more than the records it can use.
ServerFileResult LoadServerFileBytes(wire::Bytes packed, int carrier_filter, ServerTable& table);

// LoadServerFileBytes on the file's contents. A file that cannot be read is
// taken as damaged before its first record.
ServerFileResult OpenSvrHostFile(const std::filesystem::path& file, int carrier_filter,
                                 ServerTable& table);

// When the trigger file (kTestServerTrigger, a Windows-style path mapped under
// the home's drive folders) exists, appends "测试站(内部)" at kTestServerAddress
// and "测试站(本机)" at 127.0.0.1, as far as the table has room. Returns the
// number of entries added (0 to 2).
int AddDeveloperTestEntries(const settings::SettingsStore& settings,
                            const std::filesystem::path& home, ServerTable& table);

// The choices of the port group (PortSL).
inline constexpr int kPortChoices = 4;

// A stored choice of a radio group or list (PortSL, SvrSelect, ProxyIndex)
// outside 0..count-1, as a hand-edited registry may hold, reads as the
// setting's default, never as the nearest choice: a ProxyIndex of 7 is no
// proxy, not SOCKS 5.
int ReadStoredChoice(const settings::SettingsStore& settings, const settings::IntSetting& setting,
                     int count);

// Port choice (PortSL): 0 "端口1" 3743, 1 "端口2" 22223, 2 "绿色通道1" 110,
// 3 "绿色通道2" 443; none selected (-1) or anything else: 3743.
std::uint16_t PortOfChoice(int port_choice);
// 0 → 1 → 2 → 3 → 0; none selected (or anything else) → 0.
int NextPortChoice(int port_choice);

// Host (dotted text of the entry's address) and port (of the port choice,
// whatever the entry's Port holds) of the server at index. False, with host
// and port untouched, when index is not a line of the table.
bool GetHost_Port(const ServerTable& table, int index, int port_choice, std::string& host,
                  std::uint16_t& port);

// The line to select at start-up for a stored Svr: the stored line when it
// is one of the table's, else 0; -1 (nothing to select) when the table is
// empty.
int RestoredServerIndex(int stored_svr, const ServerTable& table);

// A packed block of the entries, each marked kValidMark: a server file for
// tools and tests. No entries give an empty file (which loads as empty).
std::vector<std::uint8_t> BuildServerFile(std::span<const ServerEntry> entries);

}  // namespace tovik::servers
