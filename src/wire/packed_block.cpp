#include "wire/packed_block.h"

#include <libdeflate.h>
#include <zlib.h>

#include <limits>
#include <new>
#include <stdexcept>

namespace tovik::wire {

namespace {

int ZlibLevel(PackLevel level) {
  switch (level) {
    case PackLevel::kNone: return 0;
    case PackLevel::kFastest: return 1;
    case PackLevel::kDefault: return Z_DEFAULT_COMPRESSION;
    case PackLevel::kBest: return 9;
  }
  return 1;
}

// RawSize when the block is long enough and fits both limits, else 0.
std::size_t AcceptedRawSize(Bytes packed, std::size_t out_capacity) {
  if (packed.size() < kPackedBlockMinSize) return 0;
  const std::size_t raw_size = GetU32(packed, 0);
  if (raw_size > kReceiveBufferSize || raw_size > out_capacity) return 0;
  return raw_size;
}

}  // namespace

std::vector<std::uint8_t> PackBlock(Bytes raw, PackLevel level) {
  if (raw.empty()) return {};
  if (raw.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("PackBlock: input too large");
  }
  uLongf stream_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> out(kPackedSizeField + stream_size);
  PutU32(out, 0, static_cast<std::uint32_t>(raw.size()));
  const int rc = compress2(out.data() + kPackedSizeField, &stream_size, raw.data(),
                           static_cast<uLong>(raw.size()), ZlibLevel(level));
  if (rc != Z_OK) throw std::runtime_error("PackBlock: deflate failed");
  out.resize(kPackedSizeField + stream_size);
  return out;
}

struct BlockUnpacker::State {
  libdeflate_decompressor* fast = nullptr;
  z_stream zlib{};
  bool zlib_ready = false;
};

BlockUnpacker::BlockUnpacker() : state_(std::make_unique<State>()) {
  state_->fast = libdeflate_alloc_decompressor();
  if (state_->fast == nullptr) throw std::bad_alloc();
  if (inflateInit(&state_->zlib) != Z_OK) {
    libdeflate_free_decompressor(state_->fast);
    throw std::bad_alloc();
  }
  state_->zlib_ready = true;
}

BlockUnpacker::~BlockUnpacker() {
  if (state_->zlib_ready) inflateEnd(&state_->zlib);
  libdeflate_free_decompressor(state_->fast);
}

std::size_t BlockUnpacker::Unpack(Bytes packed, MutableBytes out) {
  const std::size_t raw_size = AcceptedRawSize(packed, out.size());
  if (raw_size == 0) return 0;
  // libdeflate decides alone only when the stream ends, checksum and all,
  // exactly at RawSize; zlib then succeeds with the same bytes. Every other
  // outcome (longer or shorter stream, anything it rejects) goes to zlib.
  const Bytes stream = packed.subspan(kPackedSizeField);
  const libdeflate_result rc = libdeflate_zlib_decompress(
      state_->fast, stream.data(), stream.size(), out.data(), raw_size, nullptr);
  if (rc == LIBDEFLATE_SUCCESS) return raw_size;
  return UnpackWithZlib(packed, out);
}

std::size_t BlockUnpacker::UnpackWithZlib(Bytes packed, MutableBytes out) {
  const std::size_t raw_size = AcceptedRawSize(packed, out.size());
  if (raw_size == 0) return 0;
  const Bytes stream = packed.subspan(kPackedSizeField);
  z_stream& z = state_->zlib;
  if (inflateReset(&z) != Z_OK) return 0;
  // Blocks are below 2^32 bytes (the receive buffer bounds RawSize; the
  // caller bounds the payload), so the counts fit zlib's uInt.
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in =
      static_cast<uInt>(std::min<std::size_t>(stream.size(), std::numeric_limits<uInt>::max()));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(raw_size);
  const int rc = inflate(&z, Z_NO_FLUSH);
  const bool failed =
      rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR;
  if (failed || z.avail_out != 0) return 0;
  return raw_size;
}

std::vector<std::uint8_t> UnpackBlock(Bytes packed) {
  if (packed.size() < kPackedBlockMinSize) return {};
  const std::size_t raw_size = GetU32(packed, 0);
  if (raw_size == 0 || raw_size > kReceiveBufferSize) return {};
  std::vector<std::uint8_t> out(raw_size);
  BlockUnpacker unpacker;
  out.resize(unpacker.Unpack(packed, out));
  return out;
}

}  // namespace tovik::wire
