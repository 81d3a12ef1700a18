// The receive buffer: kReceiveBufferSize bytes that hold one payload as read
// from the wire, or one unpacked payload. It is left unwritten when made:
// the system maps a buffer this large as fresh pages on first write, so a
// session of 550 KB quote blocks holds about 550 KB of it resident, not the
// 2 MB a zero-filled buffer would hold from the start. Nothing reads a byte
// of it before a payload has been written there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "wire/session_header.h"

namespace tovik::wire {

class ReceiveBuffer {
 public:
  ReceiveBuffer() : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBufferSize)) {}

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  static constexpr std::size_t size() { return kReceiveBufferSize; }
  std::uint8_t* begin() { return data(); }
  std::uint8_t* end() { return data() + size(); }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
};

}  // namespace tovik::wire
