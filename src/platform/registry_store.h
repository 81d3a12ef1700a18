// The registry of the program, kept in one SQLite database (registry.db in
// the program's state folder, out of reach of the files servers push). It stands in for the two
// registry roots that the program and the engine clients share: keys are backslash paths, values
// are named strings or 32-bit integers. Layout: registry_store.md.
//
// Key paths and value names compare ignoring ASCII case, and a key keeps the
// spelling it was created with. Leading and trailing backslashes of a key
// path are ignored (so are empty components); the key "" is the root itself,
// which always exists. A value name may be empty (the key's default value).
//
// Every call opens nothing that outlives it except the database connection
// held by the object; nothing is cached, so other processes' writes are seen
// at once. One object may be used by one thread at a time; open one object
// per thread (they are cheap). Several processes may read and write at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;

namespace tovik::platform {

enum class RegistryRoot : std::uint32_t {
  kCurrentUser = 0x80000001u,   // HKEY_CURRENT_USER
  kLocalMachine = 0x80000002u,  // HKEY_LOCAL_MACHINE
};

// A stored value: a text or a signed 32-bit number.
using RegistryValue = std::variant<std::string, std::int32_t>;

// One value of a key, as listed by ListValues.
struct RegistryEntry {
  std::string name;
  RegistryValue value;
};

// Raised by a typed read of a value stored with the other type, and by
// database failures other than "busy" that outlast the busy timeout.
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RegistryStore {
 public:
  // Opens (creating when missing, mode 0600) the database file. Raises
  // RegistryError when the file cannot be opened or its layout made.
  explicit RegistryStore(const std::filesystem::path& db_file);
  ~RegistryStore();
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  // Whether the file is there but is no database (random bytes, a copy cut
  // short): one that SQLite calls "not a database" or finds damaged. A store
  // that is merely busy is not damaged.
  static bool IsDamaged(const std::filesystem::path& db_file);

  // Renames a damaged store (and its journal files) to
  // <name>.damaged-<suffix>, adding -2, -3, ... rather than overwriting an
  // older one, so that the user can still get it back. Returns the new path.
  static std::filesystem::path MoveAside(const std::filesystem::path& db_file,
                                         const std::string& suffix);

  // The database file of a program state folder.
  static std::filesystem::path FileIn(const std::filesystem::path& state_folder);

  bool KeyExists(RegistryRoot root, std::string_view key) const;

  // Nothing when the key or the value is missing. Never creates the key.
  std::optional<RegistryValue> Read(RegistryRoot root, std::string_view key,
                                    std::string_view name) const;
  // Typed reads: nothing when missing; RegistryError when stored with the
  // other type.
  std::optional<std::string> ReadString(RegistryRoot root, std::string_view key,
                                        std::string_view name) const;
  std::optional<std::int32_t> ReadInteger(RegistryRoot root, std::string_view key,
                                          std::string_view name) const;

  // Creates the key and its missing parents, then stores the value
  // (replacing one of either type). One transaction.
  void Write(RegistryRoot root, std::string_view key, std::string_view name,
             const RegistryValue& value);
  // Creates the key and its missing parents.
  void CreateKey(RegistryRoot root, std::string_view key);
  // Removes the value if present; returns whether it was. Never creates the key.
  bool DeleteValue(RegistryRoot root, std::string_view key, std::string_view name);

  // Every value of the key, ordered by name ignoring case; empty when the key
  // is missing.
  std::vector<RegistryEntry> ListValues(RegistryRoot root, std::string_view key) const;

 private:
  sqlite3* db_ = nullptr;
};

// Parses "HKEY_LOCAL_MACHINE", "HKLM", "HKEY_CURRENT_USER", "HKCU" (any case).
std::optional<RegistryRoot> ParseRegistryRoot(std::string_view text);

}  // namespace tovik::platform
