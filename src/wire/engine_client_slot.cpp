#include "wire/engine_client_slot.h"

#include <algorithm>

namespace tovik::wire {

std::optional<EngineClientSlot> ReadEngineClientSlot(Bytes bytes) {
  if (bytes.size() < kEngineClientSlotSize) return std::nullopt;
  EngineClientSlot slot;
  std::copy_n(bytes.begin(), kEngineClientSlotSize, slot.bytes.begin());
  return slot;
}

}  // namespace tovik::wire
