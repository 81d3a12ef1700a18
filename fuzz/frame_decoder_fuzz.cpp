// The engine-client library's frame decoder against the relay's framing:
// every block the relay frames must decode as a good frame with the same
// record layout, and any frame at all decodes without reading past it.
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "tovik_sdk/frame_decoder.h"
#include "wire/market_blocks.h"

using namespace tovik;

namespace {

constexpr std::uint32_t kCodes[] = {wire::RCV_REPORT, wire::RCV_FILEDATA, wire::kTickBlock,
                                    wire::kFiveMinuteBlock};

bool SpanInside(wire::Bytes inner, const std::vector<std::uint8_t>& outer) {
  if (inner.empty()) return true;
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t code = kCodes[data[0] % 4];
  const bool as_block = data[1] & 1;
  const std::vector<std::uint8_t> input(data + 2, data + size);

  std::vector<std::uint8_t> frame;
  if (as_block) {
    const wire::FrameResult framed = wire::FrameOfBlock(code, input);
    if (framed.status != wire::FrameStatus::kOk) return 0;
    frame = {1, 0, 0, 0};
    const wire::Bytes body = wire::FramedBytes(input, framed.frame);
    frame.insert(frame.end(), body.begin(), body.end());
    FUZZ_CHECK(frame.size() == framed.frame.CbData());
  } else {
    frame = input;
  }

  const sdk::DecodedFrame decoded = sdk::DecodeFrame(code, frame);
  if (as_block) FUZZ_CHECK(decoded.ok());
  if (!decoded.ok()) return 0;
  FUZZ_CHECK(decoded.frame_bytes == frame.size());
  if (const auto* file = std::get_if<sdk::FileDataContent>(&decoded.content)) {
    FUZZ_CHECK(SpanInside(file->data, frame));
    for (const auto& section : file->sections) FUZZ_CHECK(SpanInside(section.records, frame));
  }
  return 0;
}
