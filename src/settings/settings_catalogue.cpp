#include "settings/settings_catalogue.h"

#ifndef TOVIK_GUEST_PASSWORD
#error "TOVIK_GUEST_PASSWORD must be set by the build"
#endif
#ifndef TOVIK_PUBLISHER_KEY
#error "TOVIK_PUBLISHER_KEY must be set by the build"
#endif

namespace tovik::settings {

std::string GuestPassword() { return TOVIK_GUEST_PASSWORD; }

std::string BuiltInPublisherKey() { return TOVIK_PUBLISHER_KEY; }

IntSetting PackageSessionCounter(std::string_view package_name) {
  return {{kLocalMachine, std::string(kSettingsKey), std::string(package_name) + "FDT"}, 0};
}

IntSetting PackageLastF10Update(std::string_view package_name) {
  return {{kLocalMachine, std::string(kSettingsKey), std::string(package_name) + "LAFD"}, 0};
}

}  // namespace tovik::settings
