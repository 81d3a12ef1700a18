#include "wire/encodings.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <variant>

#include "platform/registry_store.h"

namespace tovik::wire {
namespace {

using platform::DateTimeParts;
using platform::DecodeDateTime;

std::string TwoDigits(int n) { return RightChars("0" + std::to_string(n), 2); }

std::int32_t Hhmmss(const DateTimeParts& p) { return p.hour * 10000 + p.minute * 100 + p.second; }
std::int32_t Yyyymmdd(const DateTimeParts& p) { return p.year * 10000 + p.month * 100 + p.day; }

// Floor division, so that the remainder is 0..divisor-1 for negative values.
std::int64_t FloorDiv(std::int64_t value, std::int64_t divisor, std::int64_t& remainder) {
  std::int64_t quotient = value / divisor;
  remainder = value % divisor;
  if (remainder < 0) {
    remainder += divisor;
    --quotient;
  }
  return quotient;
}

// One part of a dotted address: decimal digits only, 0..255.
std::optional<std::uint32_t> AddressPart(std::string_view part) {
  if (part.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kWindowsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr std::string_view kWindowsNtKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::string_view kProductNameValue = "ProductName";
// Windows 9x kept a short or empty name under the first key.
constexpr std::size_t kShortestProductName = 10;

std::string ProductNameUnder(const platform::RegistryStore& registry, std::string_view key) {
  const auto value = registry.Read(platform::RegistryRoot::kLocalMachine, key, kProductNameValue);
  if (!value || !std::holds_alternative<std::string>(*value)) return {};
  return std::get<std::string>(*value);
}

}  // namespace

std::int32_t ToUnixSeconds(int hours, DateTime t) {
  const double ms_exact =
      (t - platform::kUnixEpochDateTime) * static_cast<double>(platform::kMsPerDay);
  // Far outside the int32 range of seconds, and safe for llround.
  constexpr double kLimitMs = 1e15;
  if (!std::isfinite(ms_exact) || std::fabs(ms_exact) > kLimitMs) return 0;
  std::int64_t ms_part = 0;
  std::int64_t seconds = FloorDiv(std::llround(ms_exact), 1000, ms_part);
  if (ms_part > 500 || (ms_part == 500 && seconds % 2 != 0)) ++seconds;
  seconds -= static_cast<std::int64_t>(hours) * 3600;
  if (seconds < std::numeric_limits<std::int32_t>::min() ||
      seconds > std::numeric_limits<std::int32_t>::max()) {
    return 0;
  }
  return static_cast<std::int32_t>(seconds);
}

DateTime FromUnixSeconds(std::int64_t seconds, int hours) {
  return platform::kUnixEpochDateTime + hours / 24.0 + static_cast<double>(seconds) / 86400.0;
}

std::int32_t UnixToHhmmss(std::int64_t seconds, int hours) {
  return TimeToHhmmss(FromUnixSeconds(seconds, hours));
}

std::int32_t UnixToYyyymmdd(std::int64_t seconds, int hours) {
  return DateToYyyymmdd(FromUnixSeconds(seconds, hours));
}

std::int32_t DateToYyyymmdd(DateTime t) { return Yyyymmdd(DecodeDateTime(t)); }

std::int32_t TimeToHhmmss(DateTime t) { return Hhmmss(DecodeDateTime(t)); }

std::int32_t TimeToHhmm(DateTime t) {
  const DateTimeParts p = DecodeDateTime(t);
  return p.hour * 100 + p.minute;
}

std::string DateDashText(DateTime t) {
  const DateTimeParts p = DecodeDateTime(t);
  return std::to_string(p.year) + "-" + TwoDigits(p.month) + "-" + TwoDigits(p.day);
}

std::string DateShortDashText(DateTime t) {
  const std::string full = DateDashText(t);
  return full.size() > 2 ? full.substr(2, 8) : std::string();
}

std::string StampText(DateTime t) {
  const DateTimeParts p = DecodeDateTime(t);
  return std::to_string(p.year) + TwoDigits(p.month) + TwoDigits(p.day) + TwoDigits(p.hour) +
         TwoDigits(p.minute) + TwoDigits(p.second);
}

std::string DateDigitsText(DateTime t) {
  const DateTimeParts p = DecodeDateTime(t);
  return std::to_string(p.year) + TwoDigits(p.month) + TwoDigits(p.day);
}

std::string_view TrimBlanks(std::string_view text) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string RightChars(std::string_view s, std::size_t n) {
  return std::string(s.size() > n ? s.substr(s.size() - n) : s);
}

std::int32_t HexToInt(std::string_view text) {
  if (text.empty()) return 0;
  if (text.size() > 8) throw HexTextError("more than 8 hexadecimal digits");
  std::uint32_t value = 0;
  for (const char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) throw HexTextError("not a hexadecimal digit");
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return static_cast<std::int32_t>(value);
}

std::uint32_t IpTextToInt(std::string_view text) {
  std::string_view rest = TrimBlanks(text);
  std::uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    std::string_view part = rest;
    if (i < 3) {
      const std::size_t dot = rest.find('.');
      if (dot == std::string_view::npos) return 0;
      part = rest.substr(0, dot);
      rest = rest.substr(dot + 1);
    }
    // A fourth part that still holds a dot is not a number either.
    const auto value = AddressPart(part);
    if (!value) return 0;
    address = address << 8 | *value;
  }
  return address;
}

std::string IntToIpText(std::uint32_t address) {
  if (address == 1) address = 0;
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!text.empty()) text += '.';
    text += std::to_string(address >> shift & 0xFF);
  }
  return text;
}

std::string LocalIpTextFrom(const std::vector<InterfaceAddress>& addresses) {
  bool loopback_up = false;
  for (const auto& a : addresses) {
    if (!a.up) continue;
    if (!a.loopback) return IntToIpText(a.address);
    loopback_up = true;
  }
  return loopback_up ? "127.0.0.1" : "";
}

std::string LocalIpText() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in inet{};
    std::memcpy(&inet, entry->ifa_addr, sizeof inet);
    addresses.push_back({ntohl(inet.sin_addr.s_addr), (entry->ifa_flags & IFF_UP) != 0,
                         (entry->ifa_flags & IFF_LOOPBACK) != 0});
  }
  freeifaddrs(list);
  return LocalIpTextFrom(addresses);
}

std::string OsProductName(const platform::RegistryStore& registry) {
  std::string name = ProductNameUnder(registry, kWindowsKey);
  if (name.size() < kShortestProductName) name = ProductNameUnder(registry, kWindowsNtKey);
  return name;
}

std::uint8_t OsCode(std::string_view product_name) {
  const auto has = [product_name](std::string_view text) {
    return product_name.find(text) != std::string_view::npos;
  };
  std::uint8_t code = 1;
  if (has("98")) code = 2;
  if (has("ME") || has("Millennium")) code = 3;
  if (has("2000")) code = 4;
  if (has("XP")) code = 5;
  if (has("2003")) code = 6;
  return code;
}

}  // namespace tovik::wire
