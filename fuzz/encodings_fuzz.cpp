// Address and hex texts as a peer or a settings file could hold them, and
// Unix seconds from the wire. Checks: a text read as an address is written
// back in its plain form (no blanks, no leading zeros), every number goes
// through the text form and back, hex texts are read exactly when they are
// 1 to 8 hex digits, and every int32 second survives the date-time form.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "wire/encodings.h"

namespace {

using namespace tovik::wire;

// The dotted text a valid address text stands for: blanks at the ends
// dropped, leading zeros of each part dropped.
std::string PlainAddress(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  std::string plain;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    plain += part;
    if (dot == std::string_view::npos) break;
    plain += '.';
    start = dot + 1;
  }
  return plain;
}

void CheckAddressText(std::string_view text) {
  const std::uint32_t address = IpTextToInt(text);
  // 0 is also the answer for "not an address", and 1 is written as 0.0.0.0.
  if (address > 1) FUZZ_CHECK(IntToIpText(address) == PlainAddress(text));
}

void CheckAddressNumber(std::uint32_t address) {
  const std::string text = IntToIpText(address);
  FUZZ_CHECK(IpTextToInt(text) == (address == 1 ? 0 : address));
}

bool IsHexText(std::string_view text) {
  if (text.size() > 8) return false;
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void CheckHexText(std::string_view text) {
  const bool valid = IsHexText(text);
  try {
    const std::int32_t value = HexToInt(text);
    FUZZ_CHECK(valid);
    const std::string copy(text);
    const auto expected = static_cast<std::uint32_t>(std::strtoul(copy.c_str(), nullptr, 16));
    FUZZ_CHECK(static_cast<std::uint32_t>(value) == expected);
  } catch (const HexTextError&) {
    FUZZ_CHECK(!valid);
  }
}

void CheckSeconds(std::int32_t seconds, int hours) {
  FUZZ_CHECK(ToUnixSeconds(hours, FromUnixSeconds(seconds, hours)) == seconds);
  const std::int32_t hhmmss = UnixToHhmmss(seconds, hours);
  FUZZ_CHECK(hhmmss >= 0 && hhmmss <= 235959);
  const std::int32_t yyyymmdd = UnixToYyyymmdd(seconds, hours);
  FUZZ_CHECK(yyyymmdd >= 19011213 && yyyymmdd <= 20380120);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckAddressText(text);
  CheckHexText(text);
  if (size >= 8) {
    std::uint32_t number;
    std::memcpy(&number, data, sizeof number);
    CheckAddressNumber(number);
    CheckSeconds(static_cast<std::int32_t>(number), data[4] % 24);
    double moment;
    std::memcpy(&moment, data, sizeof moment);
    (void)ToUnixSeconds(data[4] % 24, moment);
  }
  return 0;
}
