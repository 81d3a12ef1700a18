// Reading any 65 bytes gives a header that writes back to a header that
// reads the same; shorter input gives nothing.
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "wire/session_header.h"

using namespace tovik::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto header = ReadSessionHeader(Bytes(data, size));
  FUZZ_CHECK(header.has_value() == (size >= kSessionHeaderSize));
  if (!header) return 0;
  const SessionHeaderBytes written = WriteSessionHeader(*header);
  const auto again = ReadSessionHeader(written);
  FUZZ_CHECK(again && *again == *header);
  // Every numeric field is carried byte for byte: only string fill may differ.
  FUZZ_CHECK(std::memcmp(written.data(), data, header_offset::kUserNo) == 0);
  FUZZ_CHECK(std::memcmp(written.data() + header_offset::kReqState, data + header_offset::kReqState,
                         kSessionHeaderSize - header_offset::kReqState) == 0);
  return 0;
}
