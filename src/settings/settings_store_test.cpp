#include "settings/settings_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/data_protection.h"
#include "platform/registry_store.h"
#include "support/temp_dir.h"
#include "support/test_log.h"

namespace tovik::settings {
namespace {

using platform::RegistryError;
using platform::RegistryStore;

class SettingsStoreTest : public ::testing::Test {
 protected:
  RegistryStore Raw() const { return RegistryStore(RegistryStore::FileIn(home_.path())); }
  std::string RawText(const SettingName& s) const {
    return Raw().ReadString(s.root, s.key, s.name).value_or("<missing>");
  }

  testing::TempDir home_;
  SettingsStore store_{home_.path()};
};

TEST_F(SettingsStoreTest, EmptyRegistryGivesTheDefaults) {
  EXPECT_EQ(store_.ReadSettingString(kName), "guest");
  EXPECT_EQ(store_.ReadSettingString(kPswd), GuestPassword());
  EXPECT_EQ(store_.ReadSettingString(kProxyIP), "");
  struct BoolCase {
    const BoolSetting* setting;
    bool expected;
  } bools[] = {{&kSavePswd, true},     {&kAutoCnt, true},       {&kAutoChangeServer, true},
               {&kAutoFsx, true},      {&kAutoFB, true},        {&kAutoPwr, true},
               {&kAutoF10, true},      {&kAddZentaqInfo, true}, {&kAutoFin, true},
               {&kVer2, false},        {&kDM1A0001, true},      {&kDzhF10, false},
               {&kYM58Vol10000, true}, {&kProxyChkPsw, false}};
  for (const auto& c : bools)
    EXPECT_EQ(store_.ReadSettingBool(*c.setting), c.expected) << c.setting->name;
  struct IntCase {
    const IntSetting* setting;
    std::int32_t expected;
  } ints[] = {{&kSvr, 0},       {&kSvrSelect, 0},    {&kPortSL, 1}, {&kProxyIndex, 0},
              {&kProxyPort, 0}, {&kLsid, 999999999}, {&kFShow, 0}};
  for (const auto& c : ints)
    EXPECT_EQ(store_.ReadSettingInteger(*c.setting), c.expected) << c.setting->name;
  const platform::DateTime now = platform::EncodeDateTime(2009, 5, 13, 8, 5, 9, 0);
  EXPECT_EQ(store_.ReadSettingDay(kND, now), platform::DayNumber(now));
  EXPECT_EQ(store_.ReadSettingDay(kFinDate, now), 0);
  EXPECT_EQ(store_.ReadSettingInteger(PackageSessionCounter("tovik")), 0);
}

TEST_F(SettingsStoreTest, ReadsNeverCreateKeys) {
  store_.ReadSettingBool(kAutoF10);
  store_.ReadSettingString(kSSInfoPath);
  EXPECT_FALSE(Raw().KeyExists(kLocalMachine, kSettingsKey));
  EXPECT_FALSE(Raw().KeyExists(kLocalMachine, "Software\\stockdrv"));
}

TEST_F(SettingsStoreTest, WritesStoreAtOnceAndCreateParents) {
  store_.WriteSettingBool(kAutoF10, false);
  store_.WriteSettingInteger(kSvr, -1);
  store_.WriteSettingString(kName, "8001234");
  store_.WriteSettingDay(kFinDate, 39945);
  EXPECT_TRUE(Raw().KeyExists(kLocalMachine, "Software"));
  EXPECT_TRUE(Raw().KeyExists(kLocalMachine, kProductKey));
  // A second store object sees every value: nothing is cached.
  SettingsStore other(home_.path());
  EXPECT_FALSE(other.ReadSettingBool(kAutoF10));
  EXPECT_EQ(other.ReadSettingInteger(kSvr), -1);
  EXPECT_EQ(other.ReadSettingString(kName), "8001234");
  EXPECT_EQ(other.ReadSettingDay(kFinDate, 0), 39945);
}

TEST_F(SettingsStoreTest, BooleanIsAnyNonZeroNumber) {
  store_.WriteSettingInteger(kLocalMachine, kSettingsKey, "AutoFin", 7);
  EXPECT_TRUE(store_.ReadSettingBool(kAutoFin));
  store_.WriteSettingBool(kAutoFin, true);
  EXPECT_EQ(Raw().ReadInteger(kLocalMachine, kSettingsKey, "AutoFin"), 1);
}

TEST_F(SettingsStoreTest, PathsAndNamesIgnoreCase) {
  store_.WriteSettingString(kLocalMachine, "SOFTWARE\\MARLSTOCKCLT\\SETTING", "NAME", "abc");
  EXPECT_EQ(store_.ReadSettingString(kName), "abc");
  store_.WriteSettingString(kLocalMachine, "Software\\StockDrv", "SSInfoPath", "/data");
  EXPECT_EQ(store_.ReadSettingString(kSSInfoPath), "/data");  // written as "stockdrv"
}

// A value stored with the other type (tovik-reg add, an engine client) is
// read as its default, and the log names it.
TEST_F(SettingsStoreTest, WrongTypeIsReadAsTheDefaultAndLogged) {
  store_.WriteSettingString(kLocalMachine, kSettingsKey, "Svr", "3");
  EXPECT_EQ(store_.ReadSettingInteger(kSvr), kSvr.default_value);
  EXPECT_TRUE(tovik::test::LogHas("Svr read as its default"));
  EXPECT_TRUE(store_.ReadSettingBool(kLocalMachine, kSettingsKey, "Svr", true));
  store_.WriteSettingInteger(kLocalMachine, kSettingsKey, "Name", 3);
  EXPECT_EQ(store_.ReadSettingString(kName), "guest");
  EXPECT_TRUE(tovik::test::LogHas("Name read as its default"));
}

TEST_F(SettingsStoreTest, DeleteCreatesTheKeyAndRemovesTheValue) {
  store_.DeleteSettingValue(kYmStock);
  EXPECT_TRUE(Raw().KeyExists(kLocalMachine, kSettingsKey));
  store_.WriteSettingString(kYmStock, "/pkg/ym");
  store_.DeleteSettingValue(kYmStock);
  EXPECT_EQ(store_.ReadSettingString(kYmStock, "none"), "none");
}

TEST_F(SettingsStoreTest, UnopenableStoreGivesDefaultsAndIgnoresWrites) {
  const auto file = home_ / "not-a-folder";
  std::ofstream(file) << "x";
  SettingsStore broken(file);
  EXPECT_NO_THROW(broken.WriteSettingBool(kAutoF10, false));
  EXPECT_TRUE(broken.ReadSettingBool(kAutoF10));
  EXPECT_EQ(broken.ReadSettingString(kName), "guest");
}

TEST_F(SettingsStoreTest, PasswordsAreNeverStoredInTheClear) {
  for (const StringSetting* setting : {&kPswd, &kProxyUserPsw}) {
    store_.WriteSettingString(*setting, "s3cret!");
    const std::string raw = RawText(*setting);
    EXPECT_EQ(raw.find("s3cret"), std::string::npos) << setting->name;
    EXPECT_EQ(store_.ReadSettingString(*setting), "s3cret!");
  }
  // Each write protects afresh.
  const std::string first = RawText(kPswd);
  store_.WriteSettingString(kPswd, "s3cret!");
  EXPECT_NE(RawText(kPswd), first);
}

TEST_F(SettingsStoreTest, ClearPasswordIsReadAndProtectedAtNextWrite) {
  store_.WriteSettingString(kLocalMachine, kSettingsKey, "Pswd", "typed-by-hand");
  EXPECT_EQ(store_.ReadSettingString(kPswd), "typed-by-hand");
  store_.WriteSettingString(kPswd, store_.ReadSettingString(kPswd));
  EXPECT_EQ(RawText(kPswd).find("typed-by-hand"), std::string::npos);
  EXPECT_EQ(store_.ReadSettingString(kPswd), "typed-by-hand");
}

TEST_F(SettingsStoreTest, PasswordThatCannotBeUnprotectedIsTakenAsClearText) {
  store_.WriteSettingString(kPswd, "s3cret!");
  std::string raw = RawText(kPswd);
  raw.back() = raw.back() == 'A' ? 'B' : 'A';
  store_.WriteSettingString(kLocalMachine, kSettingsKey, "Pswd", raw);
  EXPECT_EQ(store_.ReadSettingString(kPswd), raw);
  // A value protected under another home's key is not ours to read either.
  testing::TempDir other_home;
  SettingsStore other(other_home.path());
  other.WriteSettingString(kPswd, "theirs");
  const std::string theirs = other.ReadSettingString(kLocalMachine, kSettingsKey, "Pswd", "");
  store_.WriteSettingString(kLocalMachine, kSettingsKey, "Pswd", theirs);
  EXPECT_EQ(store_.ReadSettingString(kPswd), theirs);
  EXPECT_TRUE(tovik::test::LogHas("Pswd does not unprotect"));
  EXPECT_FALSE(tovik::test::LogHas("theirs"));
  // Stored back (the password box saves what it shows), it is not wrapped a
  // second time: the right key still opens it.
  store_.WriteSettingString(kPswd, store_.ReadSettingString(kPswd));
  EXPECT_EQ(other.ReadSettingString(kPswd), "theirs");
}

TEST_F(SettingsStoreTest, KeyFileOfTheWrongSizeLeavesTheValueAsItIs) {
  store_.WriteSettingString(kPswd, "s3cret!");
  const std::string raw = RawText(kPswd);
  std::ofstream(platform::DataProtection::KeyFileIn(home_.path()), std::ios::trunc) << "short";
  EXPECT_EQ(store_.ReadSettingString(kPswd), raw);
  EXPECT_TRUE(tovik::test::LogHas("Pswd taken as clear text"));
  store_.WriteSettingString(kPswd, "new");  // no key to protect it with: not stored
  EXPECT_EQ(RawText(kPswd), raw);
}

TEST_F(SettingsStoreTest, EmptyPasswordStaysEmpty) {
  store_.WriteSettingString(kPswd, "");
  EXPECT_EQ(RawText(kPswd), "");
  EXPECT_EQ(store_.ReadSettingString(kPswd), "");
}

TEST_F(SettingsStoreTest, PackageValuesAreNamedAfterThePackage) {
  store_.WriteSettingInteger(PackageSessionCounter("zentaq"), 41);
  store_.WriteSettingInteger(PackageLastF10Update("zentaq"), 1242144000);
  EXPECT_EQ(store_.ReadSettingInteger(kLocalMachine, kSettingsKey, "zentaqFDT", 0), 41);
  EXPECT_EQ(store_.ReadSettingInteger(kLocalMachine, kSettingsKey, "zentaqLAFD", 0), 1242144000);
}

}  // namespace
}  // namespace tovik::settings
