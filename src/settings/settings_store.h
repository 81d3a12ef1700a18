// The program's settings: single registry values read with a default and
// written at once, through the seven access functions the rest of the
// program uses, plus typed forms that take an entry of the catalogue
// (settings_catalogue.h) so that no caller repeats a path or a default.
//
// Every call is self-contained: it opens the store, does its one read or
// write and closes it again, so nothing is cached and values written by
// other processes (engine clients, tovik-reg) are seen at once. Calls share
// no state and may come from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/date_time.h"
#include "platform/registry_store.h"
#include "settings/settings_catalogue.h"

namespace tovik::settings {

using platform::RegistryRoot;

class SettingsStore {
 public:
  // The store of a program state folder: its registry database and the key
  // file that protects stored passwords.
  explicit SettingsStore(std::filesystem::path state_folder);

  // The default, replaced by the stored text when the key and the value
  // exist. The key is never created. A value stored with the other type (a
  // user's tovik-reg, an engine client) is read as the default, with a log
  // line naming it, so that one bad value never stops a start.
  std::string ReadSettingString(RegistryRoot root, std::string_view key, std::string_view name,
                                std::string_view default_value) const;
  // The stored number, else the default (also for a value stored as text).
  std::int32_t ReadSettingInteger(RegistryRoot root, std::string_view key, std::string_view name,
                                  std::int32_t default_value) const;
  // As ReadSettingInteger, non-zero meaning true.
  bool ReadSettingBool(RegistryRoot root, std::string_view key, std::string_view name,
                       bool default_value) const;

  // Create the key and its missing parents and store the value; do nothing
  // when the store cannot be opened or written.
  void WriteSettingString(RegistryRoot root, std::string_view key, std::string_view name,
                          std::string_view text) const;
  void WriteSettingInteger(RegistryRoot root, std::string_view key, std::string_view name,
                           std::int32_t value) const;
  void WriteSettingBool(RegistryRoot root, std::string_view key, std::string_view name,
                        bool value) const;
  // Opens the key (creating it) and deletes the value.
  void DeleteSettingValue(RegistryRoot root, std::string_view key, std::string_view name) const;

  // Catalogue forms. A protected string (the passwords) is unprotected when
  // read and protected when written; a stored value that cannot be
  // unprotected (damaged, or the key file unreadable or of the wrong size) is
  // taken as clear text, with a log line naming the value, so values written
  // in the clear by hand or by an older program are still read.
  std::string ReadSettingString(const StringSetting& setting) const;
  std::string ReadSettingString(const StringSetting& setting, std::string_view default_value) const;
  std::int32_t ReadSettingInteger(const IntSetting& setting) const;
  std::int32_t ReadSettingInteger(const IntSetting& setting, std::int32_t default_value) const;
  bool ReadSettingBool(const BoolSetting& setting) const;
  bool ReadSettingBool(const BoolSetting& setting, bool default_value) const;
  // A day number; a setting whose default is "today" takes it from now.
  std::int32_t ReadSettingDay(const DaySetting& setting, platform::DateTime now) const;

  void WriteSettingString(const StringSetting& setting, std::string_view text) const;
  void WriteSettingInteger(const IntSetting& setting, std::int32_t value) const;
  void WriteSettingBool(const BoolSetting& setting, bool value) const;
  void WriteSettingDay(const DaySetting& setting, std::int32_t day) const;
  void DeleteSettingValue(const SettingName& setting) const;

  const std::filesystem::path& state_folder() const { return state_folder_; }

 private:
  std::filesystem::path state_folder_;
};

}  // namespace tovik::settings
