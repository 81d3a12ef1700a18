#include "platform/bus_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovik::platform::bus {
namespace {

using Buffer = std::vector<std::uint8_t>;

constexpr std::uint32_t kMax = static_cast<std::uint32_t>(WindowBus::kMaxDataBytes);

void PutLe32(Buffer& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A header laid out by hand at the offsets the format documents, then
// `body` bytes (data, or an offset) counting up from 0.
Buffer Bytes(std::uint8_t kind, std::uint8_t flags, std::uint32_t cb_data, std::size_t body = 0) {
  Buffer b(32 + body, 0);
  b[0] = 'T';
  b[1] = 'V';
  b[2] = 'B';
  b[3] = 'K';
  b[4] = kind;
  b[5] = flags;
  PutLe32(b, 8, 0x11223344);   // from
  PutLe32(b, 12, 0x004A);      // message
  PutLe32(b, 16, 3000);        // wparam
  PutLe32(b, 20, 0x0A0B0C0D);  // lparam
  PutLe32(b, 24, 0x3F001234);  // dw_data
  PutLe32(b, 28, cb_data);
  for (std::size_t i = 0; i < body; ++i) b[32 + i] = static_cast<std::uint8_t>(i);
  return b;
}

Buffer Send(std::uint32_t cb_data) { return Bytes(1, 0, cb_data, cb_data); }
Buffer InRegion(std::uint32_t cb_data) { return Bytes(1, kSharedData, cb_data); }
Buffer InSharedFrame(std::uint32_t offset, std::uint32_t cb_data) {
  Buffer b = Bytes(1, kSharedFrame, cb_data, 4);
  PutLe32(b, 32, offset);
  return b;
}
Buffer With(Buffer b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}
Buffer BigEndianMagic(Buffer b) {
  PutLe32(b, 0, 0x5456424B);  // "KBVT"
  return b;
}

TEST(BusFrame, HeaderIsWrittenAsDocumented) {
  FrameHeader header;
  header.kind = FrameKind::kSend;
  header.shared_frame = true;
  header.from = 0x11223344;
  header.message = 0x004A;
  header.wparam = 3000;
  header.lparam = 0x0A0B0C0D;
  header.dw_data = 0x3F001234;
  header.cb_data = 36;
  const HeaderBytes written = EncodeHeader(header);
  EXPECT_EQ(Buffer(written.begin(), written.end()), Bytes(1, kSharedFrame, 36));
  const FrameOffsetBytes offset = EncodeFrameOffset(0x01020304);
  EXPECT_EQ(Buffer(offset.begin(), offset.end()), (Buffer{4, 3, 2, 1}));
}

// Each good frame decodes to its fields, finds its data where the flags
// say, and writes back as the same bytes.
TEST(BusFrame, GoodFramesRoundTrip) {
  const Buffer region(1000, 0xAA);
  const Buffer shared(4096, 0xBB);
  const AttachedRegions attached{region, shared};
  struct Case {
    const char* name;
    Buffer bytes;
    FrameKind kind;
    const std::uint8_t* in_region;  // where the data must lie; nullptr: after the header
    std::size_t size;               // the frame's bytes
  } cases[] = {
      {"send with data on the socket", Send(300), FrameKind::kSend, nullptr, 332},
      {"send without data", Send(0), FrameKind::kSend, nullptr, 32},
      {"post", Bytes(2, 0, 5, 5), FrameKind::kPost, nullptr, 37},
      {"reply", Bytes(3, 0, 0), FrameKind::kReply, nullptr, 32},
      {"send in the region", InRegion(1000), FrameKind::kSend, region.data(), 32},
      {"send in the shared frame", InSharedFrame(96, 4000), FrameKind::kSend, shared.data() + 96,
       36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A following frame's bytes are left alone.
    Buffer followed = c.bytes;
    followed.insert(followed.end(), {'T', 'V', 'B', 'K'});
    const FrameResult result = DecodeFrame(followed, attached);
    ASSERT_TRUE(result.frame.has_value());
    const Frame& frame = *result.frame;
    EXPECT_EQ(frame.header.kind, c.kind);
    EXPECT_EQ(frame.header.from, 0x11223344u);
    EXPECT_EQ(frame.header.message, 0x004Au);
    EXPECT_EQ(frame.header.wparam, 3000u);
    EXPECT_EQ(frame.header.lparam, 0x0A0B0C0Du);
    EXPECT_EQ(frame.header.dw_data, 0x3F001234u);
    EXPECT_EQ(frame.data.size(), frame.header.cb_data);
    EXPECT_EQ(frame.data.data(), c.in_region != nullptr ? c.in_region : followed.data() + 32);
    EXPECT_EQ(frame.size, c.size);
    EXPECT_EQ(frame.size, c.bytes.size());

    const HeaderBytes header = EncodeHeader(frame.header);
    EXPECT_EQ(Buffer(header.begin(), header.end()), Buffer(c.bytes.begin(), c.bytes.begin() + 32));
    if (frame.header.shared_frame) {
      const FrameOffsetBytes offset = EncodeFrameOffset(frame.offset);
      EXPECT_EQ(Buffer(offset.begin(), offset.end()), Buffer(c.bytes.begin() + 32, c.bytes.end()));
    }
    const HeaderResult alone = DecodeHeader(c.bytes);
    ASSERT_TRUE(alone.header.has_value());
    EXPECT_EQ(*alone.header, frame.header);
  }
}

// Short inputs are copied into buffers of exactly their length, so that a
// read past them shows under the address sanitizer.
TEST(BusFrame, EveryHeaderShorterThan32BytesIsRefused) {
  const Buffer whole = Send(0);
  for (std::size_t length = 0; length < 32; ++length) {
    SCOPED_TRACE(length);
    const Buffer part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    const HeaderResult header = DecodeHeader(part);
    EXPECT_FALSE(header.header.has_value());
    EXPECT_EQ(header.fault, FrameFault::kShortHeader);
    const FrameResult frame = DecodeFrame(part, {});
    EXPECT_FALSE(frame.frame.has_value());
    EXPECT_EQ(frame.fault, FrameFault::kShortHeader);
  }
}

TEST(BusFrame, EveryUnknownFlagBitIsRefusedOnEveryKind) {
  for (std::uint8_t kind = 1; kind <= 3; ++kind) {
    for (int bit = 2; bit < 8; ++bit) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " bit " + std::to_string(bit));
      const auto flag = static_cast<std::uint8_t>(1u << bit);
      for (const std::uint8_t flags : {flag, static_cast<std::uint8_t>(flag | kSharedData)}) {
        const HeaderResult result = DecodeHeader(Bytes(kind, flags, 0));
        EXPECT_FALSE(result.header.has_value());
        EXPECT_EQ(result.fault, FrameFault::kUnknownFlag);
      }
    }
  }
}

TEST(BusFrame, RefusedFramesSayWhatIsWrong) {
  const Buffer region(1000, 0);
  const Buffer shared(4096, 0);
  const AttachedRegions attached{region, shared};
  struct Case {
    const char* name;
    Buffer bytes;
    AttachedRegions regions;
    std::optional<FrameFault> fault;  // nothing: accepted
  } cases[] = {
      {"magic byte 0", With(Send(0), 0, 'X'), attached, FrameFault::kBadMagic},
      {"magic byte 3", With(Send(0), 3, 'k'), attached, FrameFault::kBadMagic},
      {"magic written big-endian", BigEndianMagic(Send(0)), attached, FrameFault::kBadMagic},
      {"kind 0", Bytes(0, 0, 0), attached, FrameFault::kUnknownKind},
      {"kind 4", Bytes(4, 0, 0), attached, FrameFault::kUnknownKind},
      {"kind 255", Bytes(255, 0, 0), attached, FrameFault::kUnknownKind},
      {"both shared flags", Bytes(1, kSharedData | kSharedFrame, 0, 4), attached,
       FrameFault::kBothSharedFlags},
      {"region flag on a post", Bytes(2, kSharedData, 0), attached,
       FrameFault::kSharedFlagNotOnSend},
      {"shared frame flag on a reply", Bytes(3, kSharedFrame, 0, 4), attached,
       FrameFault::kSharedFlagNotOnSend},
      {"reserved byte 6", With(Send(0), 6, 1), attached, FrameFault::kReservedNotZero},
      {"reserved byte 7", With(Send(0), 7, 0x80), attached, FrameFault::kReservedNotZero},
      // Data on the socket against the frame's bytes.
      {"data one byte short", Bytes(1, 0, 10, 9), attached, FrameFault::kDataPastFrame},
      {"data announced, none there", Bytes(2, 0, 1), attached, FrameFault::kDataPastFrame},
      {"offset cut short", Bytes(1, kSharedFrame, 0, 3), attached, FrameFault::kDataPastFrame},
      // Shared data against its region.
      {"region data, no region", InRegion(1), {{}, shared}, FrameFault::kNoSharedRegion},
      {"empty region data, no region", InRegion(0), {{}, shared}, FrameFault::kNoSharedRegion},
      {"region data filling the region", InRegion(1000), attached, std::nullopt},
      {"region data one past the region", InRegion(1001), attached, FrameFault::kDataPastRegion},
      {"shared frame data, none attached",
       InSharedFrame(0, 0),
       {region, {}},
       FrameFault::kNoSharedRegion},
      {"shared frame data up to its end", InSharedFrame(4000, 96), attached, std::nullopt},
      {"shared frame data one past its end", InSharedFrame(4000, 97), attached,
       FrameFault::kDataPastRegion},
      {"offset at the end, no data", InSharedFrame(4096, 0), attached, std::nullopt},
      {"offset past the end", InSharedFrame(4097, 0), attached, FrameFault::kDataPastRegion},
      {"offset wrapping round 32 bits", InSharedFrame(0xFFFFFFFF, 1), attached,
       FrameFault::kDataPastRegion},
      // cb_data against the largest data, before anything else is looked at.
      {"cb_data one past the limit", Bytes(1, 0, kMax + 1), attached, FrameFault::kDataTooLong},
      {"cb_data all ones", Bytes(2, 0, 0xFFFFFFFF), attached, FrameFault::kDataTooLong},
      {"region data one past the limit", InRegion(kMax + 1), attached, FrameFault::kDataTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameResult result = DecodeFrame(c.bytes, c.regions);
    if (c.fault) {
      EXPECT_FALSE(result.frame.has_value());
      EXPECT_EQ(result.fault, *c.fault);
    } else {
      EXPECT_TRUE(result.frame.has_value());
    }
  }
}

// The largest data is accepted on the socket, in the region and in the
// shared frame; one byte more is refused by the header alone.
TEST(BusFrame, LargestDataAtAndOnePastTheLimit) {
  const Buffer region(WindowBus::kMaxDataBytes, 0x5A);
  const AttachedRegions attached{region, region};
  struct Case {
    const char* name;
    Buffer bytes;
    bool accepted;
  } cases[] = {
      {"on the socket", Send(kMax), true},
      {"in the region", InRegion(kMax), true},
      {"in the shared frame", InSharedFrame(0, kMax), true},
      {"on the socket, one more", Bytes(1, 0, kMax + 1, kMax + 1), false},
      {"in the region, one more", InRegion(kMax + 1), false},
      {"in the shared frame, one more", InSharedFrame(0, kMax + 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeaderResult header = DecodeHeader(c.bytes);
    const FrameResult frame = DecodeFrame(c.bytes, attached);
    EXPECT_EQ(header.header.has_value(), c.accepted);
    EXPECT_EQ(frame.frame.has_value(), c.accepted);
    if (c.accepted) {
      ASSERT_TRUE(frame.frame.has_value());
      EXPECT_EQ(frame.frame->data.size(), WindowBus::kMaxDataBytes);
    } else {
      EXPECT_EQ(header.fault, FrameFault::kDataTooLong);
      EXPECT_EQ(frame.fault, FrameFault::kDataTooLong);
    }
  }
}

}  // namespace
}  // namespace tovik::platform::bus
