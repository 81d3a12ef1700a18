// Seeds for the window bus's frame decoder: the sizes of the attached
// regions, then a frame as the bus writes it: sends with their data on the
// socket, in the region and in the shared frame, a post, a reply, and a
// frame cut short.
#include <cstdint>

#include "platform/bus_frame.h"
#include "seeds.h"

using namespace tovik::platform;
using namespace tovik::platform::bus;
using tovik::fuzz::Seed;

namespace {

void PutLe32(Seed& out, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The regions' sizes and the header; the caller adds what follows it.
Seed Start(std::uint32_t region, std::uint32_t shared_frame, const FrameHeader& header) {
  Seed out;
  PutLe32(out, region);
  PutLe32(out, shared_frame);
  const HeaderBytes bytes = EncodeHeader(header);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

FrameHeader Header(FrameKind kind, std::uint32_t cb_data) {
  FrameHeader header;
  header.kind = kind;
  header.from = 0x1234ABCD;
  header.message = WM_COPYDATA;
  header.wparam = 3000;
  header.dw_data = 0x3F001234;
  header.cb_data = cb_data;
  return header;
}

}  // namespace

TOVIK_FUZZ_SEEDS(bus_frame_fuzz) {
  constexpr auto kRegion = static_cast<std::uint32_t>(WindowBus::kMaxDataBytes);

  Seed send = Start(0, 0, Header(FrameKind::kSend, 16));
  send.insert(send.end(), 16, 0x5A);
  out.push_back(send);

  Seed post = Start(0, 0, Header(FrameKind::kPost, 3));
  post.insert(post.end(), {1, 2, 3});
  out.push_back(post);

  FrameHeader reply = Header(FrameKind::kReply, 0);
  reply.dw_data = static_cast<std::uint32_t>(-2);
  out.push_back(Start(0, 0, reply));

  FrameHeader in_region = Header(FrameKind::kSend, 100'000);
  in_region.shared_data = true;
  out.push_back(Start(kRegion, 0, in_region));

  FrameHeader in_frame = Header(FrameKind::kSend, 4004);
  in_frame.shared_frame = true;
  Seed frame = Start(0, kRegion, in_frame);
  const FrameOffsetBytes offset = EncodeFrameOffset(2048);
  frame.insert(frame.end(), offset.begin(), offset.end());
  out.push_back(frame);

  Seed cut = Start(0, 0, Header(FrameKind::kSend, 64));
  cut.insert(cut.end(), 10, 0x5A);
  out.push_back(cut);
}
