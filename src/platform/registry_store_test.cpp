#include "platform/registry_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/child_processes.h"
#include "support/temp_dir.h"

namespace tovik::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

constexpr auto kLm = RegistryRoot::kLocalMachine;
constexpr auto kCu = RegistryRoot::kCurrentUser;

class RegistryStoreTest : public ::testing::Test {
 protected:
  tovik::testing::TempDir home_;
  std::filesystem::path db_file_ = RegistryStore::FileIn(home_.path());
  RegistryStore store_{db_file_};
};

TEST_F(RegistryStoreTest, MissingKeyOrValueReadsAsNothingAndCreatesNothing) {
  EXPECT_EQ(store_.Read(kLm, "Software\\MarlStockclt", "Svr"), std::nullopt);
  EXPECT_EQ(store_.ReadInteger(kLm, "Software\\MarlStockclt", "Svr"), std::nullopt);
  EXPECT_EQ(store_.ReadString(kLm, "Software\\MarlStockclt", "Svr"), std::nullopt);
  EXPECT_FALSE(store_.DeleteValue(kLm, "Software\\MarlStockclt", "Svr"));
  EXPECT_FALSE(store_.KeyExists(kLm, "Software"));

  store_.Write(kLm, "Software\\MarlStockclt", "Name", std::string("guest"));
  EXPECT_EQ(store_.Read(kLm, "Software\\MarlStockclt", "Svr"), std::nullopt);
}

TEST_F(RegistryStoreTest, WriteCreatesEveryParentKeyInItsRootOnly) {
  store_.Write(kLm, "Software\\Zentaq\\Quorvex\\Market\\SH", "LargeRepData", 2);

  for (const char* key :
       {"", "Software", "Software\\Zentaq", "Software\\Zentaq\\Quorvex",
        "Software\\Zentaq\\Quorvex\\Market", "Software\\Zentaq\\Quorvex\\Market\\SH"}) {
    EXPECT_TRUE(store_.KeyExists(kLm, key)) << key;
  }
  EXPECT_FALSE(store_.KeyExists(kLm, "Software\\Zentaq\\Quorvex\\Market\\SZ"));
  EXPECT_FALSE(store_.KeyExists(kCu, "Software"));
  EXPECT_EQ(store_.ReadInteger(kCu, "Software\\Zentaq\\Quorvex\\Market\\SH", "LargeRepData"),
            std::nullopt);
}

TEST_F(RegistryStoreTest, KeyPathsAndValueNamesIgnoreCaseAndOuterBackslashes) {
  store_.Write(kLm, "Software\\StockDrv", "Provider", std::string("first"));
  store_.Write(kLm, "\\software\\stockdrv\\", "PROVIDER", std::string("second"));

  for (const char* key : {"Software\\StockDrv", "SOFTWARE\\STOCKDRV", "\\Software\\stockdrv",
                          "software\\\\stockdrv\\\\"}) {
    EXPECT_EQ(store_.ReadString(kLm, key, "provider"), "second") << key;
  }
  // One value under one key, keeping the spellings it was created with.
  EXPECT_THAT(store_.ListValues(kLm, "software\\STOCKDRV"),
              ElementsAre(Field(&RegistryEntry::name, "Provider")));
}

TEST_F(RegistryStoreTest, NewChildKeepsItsParentsStoredSpelling) {
  store_.CreateKey(kLm, "Software\\MarlStockclt");
  store_.Write(kLm, "SOFTWARE\\marlstockclt\\Setting", "AutoCNT", 1);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file_.c_str(), &db), SQLITE_OK);
  std::vector<std::string> paths;
  sqlite3_exec(
      db, "SELECT path FROM keys ORDER BY id",
      [](void* out, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
        return 0;
      },
      &paths, nullptr);
  sqlite3_close(db);
  EXPECT_THAT(paths,
              ElementsAre("Software", "Software\\MarlStockclt", "Software\\MarlStockclt\\Setting"));
}

TEST_F(RegistryStoreTest, ReadOfTheOtherTypeRaises) {
  store_.Write(kLm, "Software\\MarlStockclt", "Version", std::string("2.78"));
  store_.Write(kLm, "Software\\MarlStockclt", "HNDL", 1234);

  EXPECT_THROW(store_.ReadInteger(kLm, "Software\\MarlStockclt", "Version"), RegistryError);
  EXPECT_THROW(store_.ReadString(kLm, "Software\\MarlStockclt", "HNDL"), RegistryError);
  EXPECT_EQ(store_.Read(kLm, "Software\\MarlStockclt", "HNDL"), RegistryValue(1234));
}

TEST_F(RegistryStoreTest, OverwriteMayChangeTheType) {
  store_.Write(kLm, "K", "v", std::string("12"));
  store_.Write(kLm, "K", "v", 12);
  EXPECT_EQ(store_.ReadInteger(kLm, "K", "v"), 12);

  store_.Write(kLm, "K", "v", std::string("twelve"));
  EXPECT_EQ(store_.ReadString(kLm, "K", "v"), "twelve");
}

TEST_F(RegistryStoreTest, ValuesRoundTripExactly) {
  const std::vector<RegistryValue> values = {
      RegistryValue(-1),
      RegistryValue(INT32_MIN),
      RegistryValue(INT32_MAX),
      RegistryValue(0),
      RegistryValue(std::string()),
      RegistryValue(std::string("Tovik\xE7\xBD\x91\xE7\xBB\x9C")),
      RegistryValue(std::string("C:\\MarlStockclt\\stock.dll")),
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    store_.Write(kCu, "Software\\Huitianqi\\Quorvex\\Settings", "v" + std::to_string(i), values[i]);
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(store_.Read(kCu, "Software\\Huitianqi\\Quorvex\\Settings", "v" + std::to_string(i)),
              values[i])
        << i;
  }
}

TEST_F(RegistryStoreTest, ValuesOfTheRootKeyAndTheEmptyName) {
  store_.Write(kLm, "", "AtRoot", 5);
  store_.Write(kLm, "Software", "", std::string("default"));

  EXPECT_EQ(store_.ReadInteger(kLm, "\\", "atroot"), 5);
  EXPECT_EQ(store_.ReadString(kLm, "Software", ""), "default");
}

TEST_F(RegistryStoreTest, DeleteRemovesOnlyThatValue) {
  store_.Write(kLm, "Software\\MarlStockclt\\Setting", "ymStock", std::string("/opt/ym"));
  store_.Write(kLm, "Software\\MarlStockclt\\Setting", "ND", 45000);

  EXPECT_TRUE(store_.DeleteValue(kLm, "software\\marlstockclt\\setting", "YMSTOCK"));
  EXPECT_FALSE(store_.DeleteValue(kLm, "Software\\MarlStockclt\\Setting", "ymStock"));

  EXPECT_EQ(store_.Read(kLm, "Software\\MarlStockclt\\Setting", "ymStock"), std::nullopt);
  EXPECT_EQ(store_.ReadInteger(kLm, "Software\\MarlStockclt\\Setting", "ND"), 45000);
  EXPECT_TRUE(store_.KeyExists(kLm, "Software\\MarlStockclt\\Setting"));
}

TEST_F(RegistryStoreTest, ListValuesIsOrderedByNameIgnoringCase) {
  store_.Write(kLm, "K", "beta", 2);
  store_.Write(kLm, "K", "Alpha", std::string("a"));
  store_.Write(kLm, "K\\Child", "gamma", 3);

  const auto entries = store_.ListValues(kLm, "k");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "Alpha");
  EXPECT_EQ(entries[0].value, RegistryValue(std::string("a")));
  EXPECT_EQ(entries[1].name, "beta");
  EXPECT_EQ(entries[1].value, RegistryValue(2));
  EXPECT_TRUE(store_.ListValues(kLm, "Missing").empty());
}

TEST_F(RegistryStoreTest, DatabaseFileIsPrivateAndExistingFilesKeepTheirMode) {
  struct stat info {};
  ASSERT_EQ(::stat(db_file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const auto other = home_ / "shared.db";
  { RegistryStore made(other); }
  ASSERT_EQ(::chmod(other.c_str(), 0640), 0);
  { RegistryStore reopened(other); }
  ASSERT_EQ(::stat(other.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(RegistryStoreTest, ValuesPersistAcrossOpens) {
  store_.Write(kLm, "Software\\MarlStockclt", "InstallPath", std::string("/opt/tovik"));
  RegistryStore second(db_file_);
  EXPECT_EQ(second.ReadString(kLm, "SOFTWARE\\MARLSTOCKCLT", "installpath"), "/opt/tovik");
}

TEST(RegistryStoreOpenTest, FileThatIsNotAStoreRaises) {
  tovik::testing::TempDir home;
  const auto file = home / "registry.db";
  {
    std::FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("this is not a database, just some text long enough to fill a header.....", out);
    std::fclose(out);
  }
  EXPECT_THROW(RegistryStore store(file), RegistryError);
  EXPECT_THROW(RegistryStore store(home / "no-such-folder" / "registry.db"), RegistryError);
}

// Damaged stores (each made from a good one, as a crash or a bad copy would
// leave it) are told from good ones, and moved aside without overwriting.
TEST(RegistryStoreOpenTest, DamagedStoresAreToldApartAndMovedAside) {
  tovik::testing::TempDir dir;
  const auto good = dir / "good.db";
  {
    RegistryStore store(good);
    for (int i = 0; i < 200; ++i) store.Write(kLm, "Software\\K" + std::to_string(i), "v", i);
  }
  const auto size = std::filesystem::file_size(good);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    bool damaged;
  } cases[] = {
      {"untouched", [](const std::filesystem::path&) {}, false},
      {"random bytes",
       [](const std::filesystem::path& f) {
         std::ofstream(f, std::ios::trunc) << std::string(5000, '\x5a');
       },
       true},
      {"cut short",
       [size](const std::filesystem::path& f) { std::filesystem::resize_file(f, size / 3); }, true},
      {"empty (a new store)",
       [](const std::filesystem::path& f) { std::filesystem::resize_file(f, 0); }, false},
  };
  for (const Case& c : cases) {
    const auto file = dir / "registry.db";
    std::filesystem::copy_file(good, file, std::filesystem::copy_options::overwrite_existing);
    c.damage(file);
    EXPECT_EQ(RegistryStore::IsDamaged(file), c.damaged) << c.name;
  }
  EXPECT_FALSE(RegistryStore::IsDamaged(dir / "missing.db"));

  const auto file = dir / "registry.db";
  std::ofstream(file, std::ios::trunc) << "first";
  const auto first = RegistryStore::MoveAside(file, "20261216-101500");
  std::ofstream(file, std::ios::trunc) << "second";
  const auto second = RegistryStore::MoveAside(file, "20261216-101500");
  EXPECT_EQ(first, dir / "registry.db.damaged-20261216-101500");
  EXPECT_EQ(second, dir / "registry.db.damaged-20261216-101500-2");
  EXPECT_FALSE(std::filesystem::exists(file));
  std::ifstream kept(first);
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "first");
}

// Child processes write the same value and values of their own, all at once,
// into a store that none of them has opened before. Exit status 0 means
// every write went through.
TEST(RegistryStoreProcessesTest, ConcurrentWritersFromSeveralProcessesAllLand) {
  constexpr int kChildren = 3;
  constexpr int kWritesEach = 300;
  tovik::testing::TempDir home;
  const auto db_file = RegistryStore::FileIn(home.path());

  const auto statuses = tovik::testing::RunInChildren(kChildren, [&](int child) {
    int status = 0;
    RegistryStore store(db_file);
    const std::string own_key = "Software\\Child" + std::to_string(child);
    for (int i = 0; i < kWritesEach; ++i) {
      store.Write(kLm, "Software\\MarlStockclt", "HNDL", child * 100000 + i);
      store.Write(kLm, own_key, "v" + std::to_string(i), i);
      if (store.ReadInteger(kLm, own_key, "v" + std::to_string(i)) != i) status = 2;
    }
    return status;
  });
  EXPECT_EQ(statuses, std::vector<int>(kChildren, 0));

  RegistryStore store(db_file);
  const auto last = store.ReadInteger(kLm, "Software\\MarlStockclt", "HNDL");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last % 100000, kWritesEach - 1);
  for (int child = 0; child < kChildren; ++child) {
    EXPECT_EQ(store.ListValues(kLm, "Software\\Child" + std::to_string(child)).size(),
              static_cast<std::size_t>(kWritesEach));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
  std::string check;
  sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += values[0];
        return 0;
      },
      &check, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(check, "ok");
}

TEST(ParseRegistryRootTest, AcceptsBothSpellingsInAnyCase) {
  EXPECT_EQ(ParseRegistryRoot("HKLM"), kLm);
  EXPECT_EQ(ParseRegistryRoot("hkey_local_machine"), kLm);
  EXPECT_EQ(ParseRegistryRoot("hkcu"), kCu);
  EXPECT_EQ(ParseRegistryRoot("HKEY_Current_User"), kCu);
  EXPECT_EQ(ParseRegistryRoot("HKCR"), std::nullopt);
  EXPECT_EQ(ParseRegistryRoot(""), std::nullopt);
}

}  // namespace
}  // namespace tovik::platform
