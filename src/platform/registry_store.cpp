#include "platform/registry_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

namespace tovik::platform {
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr std::chrono::milliseconds kWalRetryPause{5};
constexpr int kLayoutVersion = 1;
constexpr char kKeySeparator = '\\';

// The value kinds keep the numbers of the registry types they stand for.
constexpr std::int64_t kKindString = 1;   // REG_SZ
constexpr std::int64_t kKindInteger = 4;  // REG_DWORD

constexpr const char* kCreateLayout = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY,
  root INTEGER NOT NULL,
  path TEXT NOT NULL COLLATE NOCASE,
  UNIQUE(root, path));
CREATE TABLE IF NOT EXISTS registry_values(
  key_id INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL COLLATE NOCASE,
  kind INTEGER NOT NULL,
  data NOT NULL,
  PRIMARY KEY(key_id, name));
)sql";

// SQL for "the value NAME of the key (ROOT, PATH)".
constexpr const char* kValueOfKey =
    "FROM registry_values v JOIN keys k ON k.id = v.key_id "
    "WHERE k.root = ?1 AND k.path = ?2";

[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
  throw RegistryError("registry: " + what + ": " + sqlite3_errmsg(db));
}

std::int64_t RootNumber(RegistryRoot root) {
  return static_cast<std::int64_t>(static_cast<std::uint32_t>(root));
}

// The non-empty components of a key path, in order.
std::vector<std::string_view> KeyComponents(std::string_view key) {
  std::vector<std::string_view> components;
  while (!key.empty()) {
    const std::size_t end = std::min(key.find(kKeySeparator), key.size());
    if (end > 0) components.push_back(key.substr(0, end));
    key.remove_prefix(std::min(end + 1, key.size()));
  }
  return components;
}

std::string NormalKeyPath(std::string_view key) {
  std::string path;
  for (std::string_view component : KeyComponents(key)) {
    if (!path.empty()) path += kKeySeparator;
    path += component;
  }
  return path;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The store's file is made here rather than by SQLite so that it is private
// to the user from its first moment. An existing file is left as it is.
void CreateFileIfMissing(const std::filesystem::path& db_file) {
  const int fd = ::open(db_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw RegistryError("registry: cannot open " + db_file.string() + ": " + std::strerror(errno));
  }
  ::close(fd);
}

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
      Fail(db, "prepare");
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, std::int64_t number) {
    Check(sqlite3_bind_int64(stmt_, index, number));
    return *this;
  }
  Statement& Bind(int index, std::string_view text) {
    Check(
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
  }
  Statement& BindKey(RegistryRoot root, std::string_view key) {
    return Bind(1, RootNumber(root)).Bind(2, NormalKeyPath(key));
  }

  // True while a row is ready. SQLITE_BUSY here has outlasted the busy timeout.
  bool Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Fail(db_, sqlite3_sql(stmt_));
  }
  void Run() {
    while (Step()) {
    }
  }

  std::int64_t Integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string Text(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
  }
  int Type(int column) const { return sqlite3_column_type(stmt_, column); }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) Fail(db_, "bind");
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void Execute(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(db, sql);
}

// Every write takes the write lock up front (BEGIN IMMEDIATE): a transaction
// that starts as a reader and upgrades later can fail at once under WAL with
// another writer about, without waiting on the busy timeout.
class WriteTransaction {
 public:
  explicit WriteTransaction(sqlite3* db) : db_(db) { Execute(db_, "BEGIN IMMEDIATE"); }
  ~WriteTransaction() {
    if (!committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  void Commit() {
    Execute(db_, "COMMIT");
    committed_ = true;
  }

 private:
  sqlite3* db_;
  bool committed_ = false;
};

// Returns the id of the key, creating it and its missing parents. Each new
// component is appended to its parent's stored spelling. Inside a write
// transaction.
std::int64_t EnsureKey(sqlite3* db, RegistryRoot root, std::string_view key) {
  std::string path;
  std::int64_t id = 0;
  const auto ensure = [&](const std::string& wanted) {
    Statement(db, "INSERT OR IGNORE INTO keys(root, path) VALUES(?1, ?2)")
        .Bind(1, RootNumber(root))
        .Bind(2, wanted)
        .Run();
    Statement find(db, "SELECT id, path FROM keys WHERE root = ?1 AND path = ?2");
    find.Bind(1, RootNumber(root)).Bind(2, wanted);
    if (!find.Step()) Fail(db, "key vanished during its creation");
    id = find.Integer(0);
    path = find.Text(1);
  };
  const std::vector<std::string_view> components = KeyComponents(key);
  if (components.empty()) ensure("");
  for (std::string_view component : components) {
    ensure(path.empty() ? std::string(component) : path + kKeySeparator + std::string(component));
  }
  return id;
}

RegistryValue ValueFrom(const Statement& row, int kind_column, int data_column) {
  const std::int64_t kind = row.Integer(kind_column);
  if (kind == kKindString) return row.Text(data_column);
  if (kind == kKindInteger && row.Type(data_column) == SQLITE_INTEGER) {
    const std::int64_t number = row.Integer(data_column);
    if (number >= std::numeric_limits<std::int32_t>::min() &&
        number <= std::numeric_limits<std::int32_t>::max()) {
      return static_cast<std::int32_t>(number);
    }
  }
  throw RegistryError("registry: a stored value has a kind or data this store cannot read");
}

// One attempt to switch to write-ahead logging; the SQLite result code, and
// the journal mode in force afterwards.
int TryWriteAheadLog(sqlite3* db, std::string& mode) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      mode = text != nullptr ? reinterpret_cast<const char*>(text) : "";
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(stmt);
  return rc;
}

// The switch to WAL happens once, on the store's first open, and needs the
// file to itself. When another process opens the new store at the same
// moment, SQLite reports the clash at once instead of waiting on the busy
// timeout, so this waits in its place.
void UseWriteAheadLog(sqlite3* db, const std::filesystem::path& db_file) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  std::string mode;
  int rc = TryWriteAheadLog(db, mode);
  while ((rc & 0xFF) == SQLITE_BUSY && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(kWalRetryPause);
    rc = TryWriteAheadLog(db, mode);
  }
  if (rc != SQLITE_OK) Fail(db, "cannot switch " + db_file.string() + " to WAL journaling");
  if (!EqualsIgnoringAsciiCase(mode, "wal")) {
    throw RegistryError("registry: " + db_file.string() + " cannot use WAL journaling");
  }
}

std::int64_t LayoutVersion(sqlite3* db) {
  Statement version(db, "PRAGMA user_version");
  return version.Step() ? version.Integer(0) : 0;
}

std::string ValuePlace(std::string_view key, std::string_view name) {
  return "value \"" + std::string(name) + "\" of key \"" + std::string(key) + "\"";
}

}  // namespace

RegistryStore::RegistryStore(const std::filesystem::path& db_file) {
  CreateFileIfMissing(db_file);
  if (sqlite3_open_v2(db_file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw RegistryError("registry: cannot open " + db_file.string() + ": " + message);
  }
  try {
    // The timeout first: switching to WAL and making the layout take locks
    // that another process opening the store at the same moment may hold.
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    Execute(db_, "PRAGMA foreign_keys = ON");
    UseWriteAheadLog(db_, db_file);
    // Settings survive a crash of the program; only a power loss may undo the
    // last writes, never corrupt the file.
    Execute(db_, "PRAGMA synchronous = NORMAL");

    WriteTransaction layout(db_);
    const std::int64_t found = LayoutVersion(db_);
    if (found > kLayoutVersion) {
      throw RegistryError("registry: " + db_file.string() + " has a newer layout (" +
                          std::to_string(found) + ")");
    }
    if (found < kLayoutVersion) {
      Execute(db_, kCreateLayout);
      Execute(db_, ("PRAGMA user_version = " + std::to_string(kLayoutVersion)).c_str());
    }
    layout.Commit();
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
}

RegistryStore::~RegistryStore() { sqlite3_close(db_); }

bool RegistryStore::IsDamaged(const std::filesystem::path& db_file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(db_file, error)) return false;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    const int code = db != nullptr ? sqlite3_errcode(db) : SQLITE_NOMEM;
    sqlite3_close(db);
    return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  bool damaged = false;
  sqlite3_stmt* check = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(check);
    if (rc == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
      damaged = text == nullptr || std::strcmp(text, "ok") != 0;
    }
  }
  const int code = rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
  damaged = damaged || code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
  sqlite3_finalize(check);
  sqlite3_close(db);
  return damaged;
}

std::filesystem::path RegistryStore::MoveAside(const std::filesystem::path& db_file,
                                               const std::string& suffix) {
  std::filesystem::path aside;
  std::error_code error;
  for (int n = 1;; ++n) {
    aside = db_file;
    aside += ".damaged-" + suffix + (n == 1 ? "" : "-" + std::to_string(n));
    if (!std::filesystem::exists(std::filesystem::symlink_status(aside, error))) break;
  }
  for (const char* journal : {"-wal", "-shm"}) {
    std::filesystem::path from = db_file;
    from += journal;
    std::filesystem::path to = aside;
    to += journal;
    std::filesystem::rename(from, to, error);  // absent journals are fine
  }
  std::filesystem::rename(db_file, aside);
  return aside;
}

std::filesystem::path RegistryStore::FileIn(const std::filesystem::path& state_folder) {
  return state_folder / "registry.db";
}

bool RegistryStore::KeyExists(RegistryRoot root, std::string_view key) const {
  if (KeyComponents(key).empty()) return true;
  Statement find(db_, "SELECT 1 FROM keys WHERE root = ?1 AND path = ?2");
  return find.BindKey(root, key).Step();
}

std::optional<RegistryValue> RegistryStore::Read(RegistryRoot root, std::string_view key,
                                                 std::string_view name) const {
  Statement find(db_, std::string("SELECT v.kind, v.data ") + kValueOfKey + " AND v.name = ?3");
  find.BindKey(root, key).Bind(3, name);
  if (!find.Step()) return std::nullopt;
  return ValueFrom(find, 0, 1);
}

std::optional<std::string> RegistryStore::ReadString(RegistryRoot root, std::string_view key,
                                                     std::string_view name) const {
  std::optional<RegistryValue> value = Read(root, key, name);
  if (!value) return std::nullopt;
  if (auto* text = std::get_if<std::string>(&*value)) return std::move(*text);
  throw RegistryError("registry: " + ValuePlace(key, name) + " is an integer, not a string");
}

std::optional<std::int32_t> RegistryStore::ReadInteger(RegistryRoot root, std::string_view key,
                                                       std::string_view name) const {
  std::optional<RegistryValue> value = Read(root, key, name);
  if (!value) return std::nullopt;
  if (const auto* number = std::get_if<std::int32_t>(&*value)) return *number;
  throw RegistryError("registry: " + ValuePlace(key, name) + " is a string, not an integer");
}

void RegistryStore::Write(RegistryRoot root, std::string_view key, std::string_view name,
                          const RegistryValue& value) {
  WriteTransaction transaction(db_);
  const std::int64_t key_id = EnsureKey(db_, root, key);
  // An update keeps the spelling of the name that first created the value.
  Statement store(
      db_,
      "INSERT INTO registry_values(key_id, name, kind, data) VALUES(?1, ?2, ?3, ?4) "
      "ON CONFLICT(key_id, name) DO UPDATE SET kind = excluded.kind, data = excluded.data");
  store.Bind(1, key_id).Bind(2, name);
  if (const auto* text = std::get_if<std::string>(&value)) {
    store.Bind(3, kKindString).Bind(4, *text);
  } else {
    store.Bind(3, kKindInteger).Bind(4, std::int64_t{std::get<std::int32_t>(value)});
  }
  store.Run();
  transaction.Commit();
}

void RegistryStore::CreateKey(RegistryRoot root, std::string_view key) {
  WriteTransaction transaction(db_);
  EnsureKey(db_, root, key);
  transaction.Commit();
}

bool RegistryStore::DeleteValue(RegistryRoot root, std::string_view key, std::string_view name) {
  Statement remove(db_,
                   "DELETE FROM registry_values WHERE name = ?3 AND key_id = "
                   "(SELECT id FROM keys WHERE root = ?1 AND path = ?2)");
  remove.BindKey(root, key).Bind(3, name).Run();
  return sqlite3_changes(db_) > 0;
}

std::vector<RegistryEntry> RegistryStore::ListValues(RegistryRoot root,
                                                     std::string_view key) const {
  Statement list(db_,
                 std::string("SELECT v.name, v.kind, v.data ") + kValueOfKey + " ORDER BY v.name");
  list.BindKey(root, key);
  std::vector<RegistryEntry> entries;
  while (list.Step()) entries.push_back({list.Text(0), ValueFrom(list, 1, 2)});
  return entries;
}

std::optional<RegistryRoot> ParseRegistryRoot(std::string_view text) {
  if (EqualsIgnoringAsciiCase(text, "HKLM") ||
      EqualsIgnoringAsciiCase(text, "HKEY_LOCAL_MACHINE")) {
    return RegistryRoot::kLocalMachine;
  }
  if (EqualsIgnoringAsciiCase(text, "HKCU") || EqualsIgnoringAsciiCase(text, "HKEY_CURRENT_USER")) {
    return RegistryRoot::kCurrentUser;
  }
  return std::nullopt;
}

}  // namespace tovik::platform
