#include "settings/settings_store.h"

#include <memory>
#include <optional>

#include "platform/data_protection.h"
#include "platform/log.h"

namespace tovik::settings {

using platform::RegistryError;
using platform::RegistryStore;

namespace {

// The store of one call, or nothing when the database cannot be opened
// (a read then gives its default, a write does nothing).
std::unique_ptr<RegistryStore> OpenStore(const std::filesystem::path& state_folder) {
  try {
    return std::make_unique<RegistryStore>(RegistryStore::FileIn(state_folder));
  } catch (const RegistryError&) {
    return nullptr;
  }
}

template <class Write>
void WriteQuietly(const std::filesystem::path& state_folder, Write write) {
  auto store = OpenStore(state_folder);
  if (!store) return;
  try {
    write(*store);
  } catch (const RegistryError&) {
    // A key that can't be opened or written makes a write do nothing.
  }
}

std::string ValuePath(RegistryRoot root, std::string_view key, std::string_view name) {
  const char* root_name =
      root == RegistryRoot::kCurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
  return std::string(root_name) + "\\" + std::string(key) + "\\" + std::string(name);
}

// A typed read; a value of the other type is the default, logged.
template <class Read, class T>
T ReadOrDefault(const std::filesystem::path& state_folder, RegistryRoot root, std::string_view key,
                std::string_view name, T default_value, Read read) {
  auto store = OpenStore(state_folder);
  if (!store) return default_value;
  try {
    return read(*store).value_or(std::move(default_value));
  } catch (const RegistryError& error) {
    platform::LogFault("settings",
                       ValuePath(root, key, name) + " read as its default: " + error.what());
    return default_value;
  }
}

}  // namespace

SettingsStore::SettingsStore(std::filesystem::path state_folder)
    : state_folder_(std::move(state_folder)) {}

std::string SettingsStore::ReadSettingString(RegistryRoot root, std::string_view key,
                                             std::string_view name,
                                             std::string_view default_value) const {
  return ReadOrDefault(state_folder_, root, key, name, std::string(default_value),
                       [&](RegistryStore& s) { return s.ReadString(root, key, name); });
}

std::int32_t SettingsStore::ReadSettingInteger(RegistryRoot root, std::string_view key,
                                               std::string_view name,
                                               std::int32_t default_value) const {
  return ReadOrDefault(state_folder_, root, key, name, default_value,
                       [&](RegistryStore& s) { return s.ReadInteger(root, key, name); });
}

bool SettingsStore::ReadSettingBool(RegistryRoot root, std::string_view key, std::string_view name,
                                    bool default_value) const {
  return ReadSettingInteger(root, key, name, default_value ? 1 : 0) != 0;
}

void SettingsStore::WriteSettingString(RegistryRoot root, std::string_view key,
                                       std::string_view name, std::string_view text) const {
  WriteQuietly(state_folder_,
               [&](RegistryStore& s) { s.Write(root, key, name, std::string(text)); });
}

void SettingsStore::WriteSettingInteger(RegistryRoot root, std::string_view key,
                                        std::string_view name, std::int32_t value) const {
  WriteQuietly(state_folder_, [&](RegistryStore& s) { s.Write(root, key, name, value); });
}

void SettingsStore::WriteSettingBool(RegistryRoot root, std::string_view key, std::string_view name,
                                     bool value) const {
  WriteSettingInteger(root, key, name, value ? 1 : 0);
}

void SettingsStore::DeleteSettingValue(RegistryRoot root, std::string_view key,
                                       std::string_view name) const {
  WriteQuietly(state_folder_, [&](RegistryStore& s) {
    s.CreateKey(root, key);
    s.DeleteValue(root, key, name);
  });
}

std::string SettingsStore::ReadSettingString(const StringSetting& setting) const {
  return ReadSettingString(setting, setting.default_value);
}

std::string SettingsStore::ReadSettingString(const StringSetting& setting,
                                             std::string_view default_value) const {
  std::string text = ReadSettingString(setting.root, setting.key, setting.name, default_value);
  if (!setting.is_protected || !platform::DataProtection::IsProtected(text)) return text;
  std::string clear;
  try {
    clear = platform::DataProtection(platform::DataProtection::KeyFileIn(state_folder_))
                .Unprotect(text);
  } catch (const platform::DataProtectionError& error) {
    platform::LogFault("settings", ValuePath(setting.root, setting.key, setting.name) +
                                       " taken as clear text: " + error.what());
    return text;
  }
  if (clear == text) {
    platform::LogFault("settings", ValuePath(setting.root, setting.key, setting.name) +
                                       " does not unprotect with this key; taken as clear text");
  }
  return clear;
}

std::int32_t SettingsStore::ReadSettingInteger(const IntSetting& setting) const {
  return ReadSettingInteger(setting.root, setting.key, setting.name, setting.default_value);
}

std::int32_t SettingsStore::ReadSettingInteger(const IntSetting& setting,
                                               std::int32_t default_value) const {
  return ReadSettingInteger(setting.root, setting.key, setting.name, default_value);
}

bool SettingsStore::ReadSettingBool(const BoolSetting& setting) const {
  return ReadSettingBool(setting.root, setting.key, setting.name, setting.default_value);
}

bool SettingsStore::ReadSettingBool(const BoolSetting& setting, bool default_value) const {
  return ReadSettingBool(setting.root, setting.key, setting.name, default_value);
}

std::int32_t SettingsStore::ReadSettingDay(const DaySetting& setting,
                                           platform::DateTime now) const {
  const std::int32_t fallback =
      setting.defaults_to_today ? platform::DayNumber(now) : setting.default_value;
  return ReadSettingInteger(setting.root, setting.key, setting.name, fallback);
}

void SettingsStore::WriteSettingString(const StringSetting& setting, std::string_view text) const {
  // A text that is already protected (read back as it was because the key
  // could not open it) is stored as it is: wrapping it again would lose the
  // password for good.
  if (!setting.is_protected || text.empty() || platform::DataProtection::IsProtected(text)) {
    WriteSettingString(setting.root, setting.key, setting.name, text);
    return;
  }
  std::string stored;
  try {
    stored =
        platform::DataProtection(platform::DataProtection::KeyFileIn(state_folder_)).Protect(text);
  } catch (const platform::DataProtectionError& error) {
    // Without a key the password is not stored at all rather than in the clear.
    platform::LogFault("settings", ValuePath(setting.root, setting.key, setting.name) +
                                       " not stored: " + error.what());
    return;
  }
  WriteSettingString(setting.root, setting.key, setting.name, stored);
}

void SettingsStore::WriteSettingInteger(const IntSetting& setting, std::int32_t value) const {
  WriteSettingInteger(setting.root, setting.key, setting.name, value);
}

void SettingsStore::WriteSettingBool(const BoolSetting& setting, bool value) const {
  WriteSettingBool(setting.root, setting.key, setting.name, value);
}

void SettingsStore::WriteSettingDay(const DaySetting& setting, std::int32_t day) const {
  WriteSettingInteger(setting.root, setting.key, setting.name, day);
}

void SettingsStore::DeleteSettingValue(const SettingName& setting) const {
  DeleteSettingValue(setting.root, setting.key, setting.name);
}

}  // namespace tovik::settings
