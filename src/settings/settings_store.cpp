#include "settings/settings_store.h"

#include <memory>
#include <optional>

#include "platform/data_protection.h"

namespace tovik::settings {

using platform::RegistryError;
using platform::RegistryStore;

namespace {

// The store of one call, or nothing when the database cannot be opened
// (a read then gives its default, a write does nothing).
std::unique_ptr<RegistryStore> OpenStore(const std::filesystem::path& home) {
  try {
    return std::make_unique<RegistryStore>(RegistryStore::FileIn(home));
  } catch (const RegistryError&) {
    return nullptr;
  }
}

template <class Write>
void WriteQuietly(const std::filesystem::path& home, Write write) {
  auto store = OpenStore(home);
  if (!store) return;
  try {
    write(*store);
  } catch (const RegistryError&) {
    // A key that can't be opened or written makes a write do nothing.
  }
}

}  // namespace

SettingsStore::SettingsStore(std::filesystem::path home) : home_(std::move(home)) {}

std::string SettingsStore::ReadSettingString(RegistryRoot root, std::string_view key,
                                             std::string_view name,
                                             std::string_view default_value) const {
  auto store = OpenStore(home_);
  if (!store) return std::string(default_value);
  return store->ReadString(root, key, name).value_or(std::string(default_value));
}

std::int32_t SettingsStore::ReadSettingInteger(RegistryRoot root, std::string_view key,
                                               std::string_view name,
                                               std::int32_t default_value) const {
  auto store = OpenStore(home_);
  if (!store) return default_value;
  return store->ReadInteger(root, key, name).value_or(default_value);
}

bool SettingsStore::ReadSettingBool(RegistryRoot root, std::string_view key,
                                    std::string_view name, bool default_value) const {
  return ReadSettingInteger(root, key, name, default_value ? 1 : 0) != 0;
}

void SettingsStore::WriteSettingString(RegistryRoot root, std::string_view key,
                                       std::string_view name, std::string_view text) const {
  WriteQuietly(home_, [&](RegistryStore& s) { s.Write(root, key, name, std::string(text)); });
}

void SettingsStore::WriteSettingInteger(RegistryRoot root, std::string_view key,
                                        std::string_view name, std::int32_t value) const {
  WriteQuietly(home_, [&](RegistryStore& s) { s.Write(root, key, name, value); });
}

void SettingsStore::WriteSettingBool(RegistryRoot root, std::string_view key,
                                     std::string_view name, bool value) const {
  WriteSettingInteger(root, key, name, value ? 1 : 0);
}

void SettingsStore::DeleteSettingValue(RegistryRoot root, std::string_view key,
                                       std::string_view name) const {
  WriteQuietly(home_, [&](RegistryStore& s) {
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
  return platform::DataProtection(platform::DataProtection::KeyFileIn(home_)).Unprotect(text);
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
  if (!setting.is_protected || text.empty()) {
    WriteSettingString(setting.root, setting.key, setting.name, text);
    return;
  }
  std::string stored;
  try {
    stored = platform::DataProtection(platform::DataProtection::KeyFileIn(home_)).Protect(text);
  } catch (const std::exception&) {
    // Without a key the password is not stored at all rather than in the clear.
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
