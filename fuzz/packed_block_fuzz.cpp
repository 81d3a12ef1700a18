// Differential check of the unpacker: the libdeflate fast path must give
// exactly what zlib's streaming inflate gives, on arbitrary blocks and on
// valid blocks with one mutation. The first input byte picks the mode.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "wire/packed_block.h"

using namespace tovik::wire;

namespace {

BlockUnpacker& Unpacker() {
  static BlockUnpacker unpacker;
  return unpacker;
}

void CheckAgreement(Bytes packed) {
  static std::vector<std::uint8_t> fast(kReceiveBufferSize);
  static std::vector<std::uint8_t> reference(kReceiveBufferSize);
  const std::size_t fast_size = Unpacker().Unpack(packed, fast);
  const std::size_t reference_size = Unpacker().UnpackWithZlib(packed, reference);
  FUZZ_CHECK(fast_size == reference_size);
  FUZZ_CHECK(std::memcmp(fast.data(), reference.data(), fast_size) == 0);
  if (fast_size > 0) FUZZ_CHECK(fast_size == GetU32(packed, 0));
}

// Packs the content, then changes RawSize or one byte as the input says.
std::vector<std::uint8_t> MutatedBlock(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return {};
  const std::uint32_t how = GetU32(Bytes(data, 4), 0);
  std::vector<std::uint8_t> block = PackBlock(Bytes(data + 4, size - 4), PackLevel::kFastest);
  if (block.empty()) return block;
  switch (how % 4) {
    case 0: break;
    case 1: PutU32(block, 0, GetU32(block, 0) + (how >> 8) % 64 - 32); break;
    case 2:
      block[4 + (how >> 8) % (block.size() - 4)] ^= static_cast<std::uint8_t>(how >> 2 | 1);
      break;
    case 3: block.resize(4 + (how >> 8) % (block.size() - 3)); break;
  }
  return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    CheckAgreement(Bytes(data + 1, size - 1));
  } else {
    const auto block = MutatedBlock(data + 1, size - 1);
    CheckAgreement(block);
  }
  return 0;
}
