#include "recorder/recording_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tovik::recorder {
namespace {

// The layout pinned to literal bytes, so that a change to the encoders that
// their own decoders would follow still fails here: recordings outlive the
// program that made them, and tovik-quote-sim reads them back.
TEST(RecordingFormat, FileHeaderBytes) {
  const std::vector<std::uint8_t> expected = {
      'T',  'O',  'V',  'I',  'K',  'R',  'E',  'C',   // magic
      0x01, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00,  // version 1, header size 32, reserved
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // wall_ms
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // monotonic_ns
  };
  const FileHeader header{0x0102030405060708, 0x1112131415161718u, 32};
  const auto bytes = EncodeFileHeader(header);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);
  EXPECT_EQ(DecodeFileHeader(expected), header);
}

TEST(RecordingFormat, RecordHeaderBytes) {
  const std::vector<std::uint8_t> body = {'a', 'b', 'c'};
  const std::vector<std::uint8_t> expected = {
      0x54, 0x56, 0x52, 0x43,                          // "TVRC"
      0x03, 0x00, 0x00, 0x00,                          // length
      0xEB, 0x01, 0x28, 0x2F,                          // CRC-32 of 0..7, 12..23 and the body
      0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21,  // stamp_ns
      0x02, 0x00, 0x00, 0x00,                          // a reply, reserved
  };
  const auto bytes = EncodeRecordHeader(RecordKind::kReply, 0x2122232425262728u, body);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);
  const auto decoded = DecodeRecordHeader(expected);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->length, 3u);
  EXPECT_EQ(decoded->crc, 0x2F2801EBu);
  EXPECT_EQ(decoded->stamp_ns, 0x2122232425262728u);
  EXPECT_EQ(decoded->kind, RecordKind::kReply);
  EXPECT_TRUE(RecordCrcMatches(expected, body));
}

TEST(RecordingFormat, DropMarkerBodyIsTheCountLittleEndian) {
  EXPECT_EQ(DropMarkerBody(0x0102030405060708u),
            (std::vector<std::uint8_t>{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
}

}  // namespace
}  // namespace tovik::recorder
