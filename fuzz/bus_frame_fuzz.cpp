// The window bus's frame decoder on any bytes, as any process of the same
// user may write them to a window. The input is the sizes of the two
// regions the connection has attached (u32 each, little-endian, 0: none,
// capped at the largest data), then the frame. The decoder may not read
// past the frame's bytes, the data it finds must lie inside them or inside
// the region its flags name, and whatever it accepts writes back as the
// same bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "platform/bus_frame.h"

using namespace tovik::platform;
using namespace tovik::platform::bus;

namespace {

using ByteSpan = std::span<const std::uint8_t>;

constexpr std::size_t kSizesBytes = 8;

std::size_t RegionSize(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return std::min<std::size_t>(value, WindowBus::kMaxDataBytes);
}

bool Inside(ByteSpan part, ByteSpan whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool SameBytes(ByteSpan a, ByteSpan b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kSizesBytes) return 0;
  // Both regions in one buffer that outlives the runs; only their bounds
  // matter, the decoder never reads a region's bytes.
  static const std::vector<std::uint8_t> memory(2 * WindowBus::kMaxDataBytes);
  const ByteSpan region(memory.data(), RegionSize(data));
  const ByteSpan shared_frame(memory.data() + WindowBus::kMaxDataBytes, RegionSize(data + 4));
  const ByteSpan bytes(data + kSizesBytes, size - kSizesBytes);

  const HeaderResult header = DecodeHeader(bytes);
  if (header.header) {
    FUZZ_CHECK(bytes.size() >= kHeaderBytes);
    FUZZ_CHECK(header.header->cb_data <= WindowBus::kMaxDataBytes);
    FUZZ_CHECK(!(header.header->shared_data && header.header->shared_frame));
    const HeaderBytes again = EncodeHeader(*header.header);
    FUZZ_CHECK(SameBytes(again, bytes.first(kHeaderBytes)));
  } else {
    FUZZ_CHECK((header.fault == FrameFault::kShortHeader) == (bytes.size() < kHeaderBytes));
  }

  const FrameResult result = DecodeFrame(bytes, {region, shared_frame});
  if (!header.header) {
    // A header refused alone is refused in a frame, for the same reason.
    FUZZ_CHECK(!result.frame && result.fault == header.fault);
    return 0;
  }
  if (!result.frame) {
    FUZZ_CHECK(result.fault == FrameFault::kDataPastFrame ||
               result.fault == FrameFault::kNoSharedRegion ||
               result.fault == FrameFault::kDataPastRegion);
    return 0;
  }
  const Frame& frame = *result.frame;
  FUZZ_CHECK(frame.header == *header.header);
  FUZZ_CHECK(frame.size <= bytes.size());
  FUZZ_CHECK(frame.data.size() == frame.header.cb_data);
  const ByteSpan whole = bytes.first(frame.size);
  if (frame.header.shared_frame) {
    FUZZ_CHECK(frame.size == kHeaderBytes + kFrameOffsetBytes);
    FUZZ_CHECK(Inside(frame.data, shared_frame));
    FUZZ_CHECK(frame.data.data() == shared_frame.data() + frame.offset);
    const FrameOffsetBytes offset = EncodeFrameOffset(frame.offset);
    FUZZ_CHECK(SameBytes(offset, whole.subspan(kHeaderBytes)));
  } else if (frame.header.shared_data) {
    FUZZ_CHECK(frame.size == kHeaderBytes);
    FUZZ_CHECK(Inside(frame.data, region) && frame.data.data() == region.data());
  } else {
    FUZZ_CHECK(frame.size == kHeaderBytes + frame.header.cb_data);
    FUZZ_CHECK(frame.data.data() == whole.data() + kHeaderBytes && Inside(frame.data, whole));
  }
  return 0;
}
