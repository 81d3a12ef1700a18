#include "wire/packed_block.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace tovik::wire {
namespace {

using Buffer = std::vector<std::uint8_t>;

// Compressible text with some noise, like a quote block.
Buffer SampleBytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  Buffer out(n);
  for (std::size_t i = 0; i < n; ++i) {
    static constexpr std::string_view kFiller = "SH600100 PRICE ";
    out[i] = (i % 110 < 20) ? static_cast<std::uint8_t>(rng() % 4)
                            : static_cast<std::uint8_t>(kFiller[i % kFiller.size()]);
  }
  return out;
}

// A packed block made with zlib directly, so the unpacker is not checked
// against its own packer: RawSize as given, then the stream.
Buffer Packed(std::uint32_t raw_size, const Buffer& content) {
  uLongf size = compressBound(static_cast<uLong>(content.size()));
  Buffer out(4 + size);
  compress2(out.data() + 4, &size, content.data(), static_cast<uLong>(content.size()), 1);
  out.resize(4 + size);
  PutU32(out, 0, raw_size);
  return out;
}

struct Outcome {
  std::size_t size;
  Buffer bytes;
};

// Unpacks with the fast path and with the zlib reference and requires the
// two to agree, byte for byte.
Outcome UnpackBoth(const Buffer& packed, std::size_t capacity = kReceiveBufferSize) {
  BlockUnpacker unpacker;
  Buffer fast(capacity), reference(capacity);
  const std::size_t fast_size = unpacker.Unpack(packed, fast);
  const std::size_t reference_size = unpacker.UnpackWithZlib(packed, reference);
  EXPECT_EQ(fast_size, reference_size);
  fast.resize(fast_size);
  reference.resize(reference_size);
  EXPECT_EQ(fast, reference);
  return {fast_size, fast};
}

TEST(PackedBlock, PackWritesSizeThenOneZlibStream) {
  const Buffer raw = SampleBytes(5000);
  for (PackLevel level :
       {PackLevel::kNone, PackLevel::kFastest, PackLevel::kDefault, PackLevel::kBest}) {
    const Buffer packed = PackBlock(raw, level);
    ASSERT_GT(packed.size(), 4u);
    EXPECT_EQ(GetU32(packed, 0), raw.size());
    Buffer inflated(raw.size());
    uLongf size = static_cast<uLongf>(inflated.size());
    ASSERT_EQ(uncompress(inflated.data(), &size, packed.data() + 4,
                         static_cast<uLong>(packed.size() - 4)),
              Z_OK);
    EXPECT_EQ(inflated, raw) << static_cast<int>(level);
  }
  // Level 0 stores, level 3 packs at least as tightly as level 1.
  EXPECT_GT(PackBlock(raw, PackLevel::kNone).size(), raw.size());
  EXPECT_LE(PackBlock(raw, PackLevel::kBest).size(), PackBlock(raw, PackLevel::kFastest).size());
}

TEST(PackedBlock, PackingNothingGivesNothing) { EXPECT_TRUE(PackBlock({}).empty()); }

TEST(PackedBlock, UnpackEdgeCases) {
  const Buffer content = SampleBytes(3000);
  const Buffer good = Packed(3000, content);
  Buffer one_byte = Packed(1, {'A'});
  ASSERT_EQ(one_byte.size(), 13u);

  Buffer bad_checksum = good;
  bad_checksum.back() ^= 0x01;
  Buffer early_stop = bad_checksum;
  PutU32(early_stop, 0, 10);
  Buffer corrupt = good;
  corrupt[6] |= 0x06;  // first block of the stream gets the reserved block type
  Buffer truncated(good.begin(), good.end() - 10);
  Buffer trailing = good;
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
  Buffer twelve(one_byte.begin(), one_byte.end() - 1);
  Buffer dictionary = good;  // FDICT set, FCHECK still valid
  dictionary[4] = 0x78;
  dictionary[5] = 0xBB;

  struct Case {
    const char* name;
    Buffer packed;
    std::size_t expected;  // 0: nothing
  } cases[] = {
      {"whole block", good, 3000},
      {"13 bytes are inflated", one_byte, 1},
      {"12 bytes are nothing", twelve, 0},
      {"empty", {}, 0},
      {"RawSize smaller than the stream: the first RawSize bytes", Packed(1000, content), 1000},
      {"RawSize larger than the stream", Packed(3001, content), 0},
      {"RawSize zero", Packed(0, content), 0},
      {"RawSize above the receive buffer", Packed(2'048'001, content), 0},
      {"bad checksum", bad_checksum, 0},
      {"corrupt stream", corrupt, 0},
      {"a bad checksum is never reached when RawSize comes first", early_stop, 10},
      {"stream cut short", truncated, 0},
      {"bytes after the stream are ignored", trailing, 3000},
      {"preset dictionary", dictionary, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = UnpackBoth(c.packed);
    EXPECT_EQ(out.size, c.expected);
    if (c.expected > 0) {
      EXPECT_TRUE(std::equal(out.bytes.begin(), out.bytes.end(),
                             c.packed == one_byte ? Buffer{'A'}.begin() : content.begin()));
    }
  }
}

TEST(PackedBlock, LargestPayloadFitsTheReceiveBuffer) {
  const Buffer content = SampleBytes(kReceiveBufferSize, 7);
  const Outcome out = UnpackBoth(Packed(static_cast<std::uint32_t>(content.size()), content));
  EXPECT_EQ(out.size, kReceiveBufferSize);
  EXPECT_EQ(out.bytes, content);
}

TEST(PackedBlock, OutputSmallerThanRawSizeIsNothing) {
  const Buffer content = SampleBytes(3000);
  EXPECT_EQ(UnpackBoth(Packed(3000, content), 2999).size, 0u);
  EXPECT_EQ(UnpackBoth(Packed(3000, content), 3000).size, 3000u);
}

TEST(PackedBlock, UnpackerIsReusableAfterFailures) {
  BlockUnpacker unpacker;
  const Buffer content = SampleBytes(4000, 3);
  Buffer corrupt = Packed(4000, content);
  corrupt[30] ^= 0x55;
  Buffer out(kReceiveBufferSize);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(unpacker.Unpack(corrupt, out), 0u);
    EXPECT_EQ(unpacker.UnpackWithZlib(corrupt, out), 0u);
    ASSERT_EQ(unpacker.Unpack(Packed(4000, content), out), 4000u);
    ASSERT_TRUE(std::equal(content.begin(), content.end(), out.begin()));
  }
}

TEST(PackedBlock, ConvenienceRoundTrip) {
  const Buffer raw = SampleBytes(777);
  EXPECT_EQ(UnpackBlock(PackBlock(raw)), raw);
  EXPECT_TRUE(UnpackBlock(Buffer(12, 0)).empty());
}

}  // namespace
}  // namespace tovik::wire
