// The small conversions that the session, the market data and the files for
// the packages share: Unix seconds with an explicit hour offset, packed
// decimal dates and times, digit texts, IPv4 numbers, and the description
// of this machine sent at login (local address, OS code).
//
// The computer's own time zone is never consulted: a local date-time is
// taken to show the time of the hour offset the caller passes (8 for
// Beijing time, the real moment; 0 for a wall time written as if UTC).
// Everything here is a pure function except LocalIpText and OsProductName.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date_time.h"

namespace tovik::platform {
class RegistryStore;
}

namespace tovik::wire {

using platform::DateTime;

// Raised by HexToInt for a text that is not 1 to 8 hexadecimal digits.
class HexTextError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// (t - 25569) x 86400 to the nearest second, minus hours x 3600. The value
// is first taken to the millisecond (the resolution of every time the
// program makes), and a moment exactly half way between two seconds goes to
// the even one. Anything outside the int32 range, or not a number, gives 0.
std::int32_t ToUnixSeconds(int hours, DateTime t);
// 25569 + hours / 24 + seconds / 86400.
DateTime FromUnixSeconds(std::int64_t seconds, int hours);

// Packed decimals: yyyymmdd, hhmmss, hhmm.
std::int32_t UnixToHhmmss(std::int64_t seconds, int hours);
std::int32_t UnixToYyyymmdd(std::int64_t seconds, int hours);
std::int32_t DateToYyyymmdd(DateTime t);
std::int32_t TimeToHhmmss(DateTime t);
std::int32_t TimeToHhmm(DateTime t);

// The year has no leading zeros; the other fields have two digits. For
// 2009-05-13 08:05:09 they give 2009-05-13, 09-05-13 (DateDashText from its
// third character, 8 at most), 20090513080509 and 20090513.
std::string DateDashText(DateTime t);
std::string DateShortDashText(DateTime t);
std::string StampText(DateTime t);
std::string DateDigitsText(DateTime t);

// The last n characters of s, or all of s when it is shorter. Two-digit
// fields are RightChars("0" + number, 2).
std::string RightChars(std::string_view s, std::size_t n);

// The text without blanks (spaces and control characters) at either end,
// as texts typed by users or padded by peers are taken.
std::string_view TrimBlanks(std::string_view text);

// "" gives 0. Otherwise 1 to 8 hexadecimal digits of either case, whose
// 32-bit value is read as signed (FFFFFFFF is -1). Raises HexTextError for
// any other text.
std::int32_t HexToInt(std::string_view text);

// a.b.c.d is a << 24 | b << 16 | c << 8 | d. Blanks (and control characters)
// at both ends are dropped; each part must then be 1 or more decimal digits
// worth 0..255. Any other text gives 0.
std::uint32_t IpTextToInt(std::string_view text);
// The four bytes, most significant first, in decimal, joined by "."; the
// number 1 is written as 0.0.0.0.
std::string IntToIpText(std::uint32_t address);

// One IPv4 address of a local network interface.
struct InterfaceAddress {
  std::uint32_t address = 0;  // as IpTextToInt gives it
  bool up = false;
  bool loopback = false;
};

// The address this machine shows at login. The host name is never resolved
// (that could ask a name server off this machine): the first address of an
// interface that is up and not loopback, else 127.0.0.1 when a loopback
// interface is up, else "".
std::string LocalIpText();
// The same choice over a given list, in the system's interface order.
std::string LocalIpTextFrom(const std::vector<InterfaceAddress>& addresses);

// The Windows product name as the registry store holds it: ProductName of
// HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion, or, when
// that is shorter than 10 characters (or missing), the same value of
// ...\Windows NT\CurrentVersion. A value that is missing or not a text
// gives "". Raises platform::RegistryError when the store fails.
std::string OsProductName(const platform::RegistryStore& registry);

// The OS code sent at login: 1 (this platform counts as the NT family),
// then each of "98" → 2, "ME" or "Millennium" → 3, "2000" → 4, "XP" → 5,
// "2003" → 6 found in the product name replaces it, in that order.
std::uint8_t OsCode(std::string_view product_name);

}  // namespace tovik::wire
