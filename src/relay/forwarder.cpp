#include "relay/forwarder.h"

#include <algorithm>

#include "wire/engine_client_slot.h"
#include "wire/market_blocks.h"

namespace tovik::relay {

Forwarder::Forwarder(platform::WindowBus& bus, const EngineClientRegistry& registry,
                     const session::SharedState& state)
    : bus_(bus), registry_(registry), state_(state) {}

int Forwarder::SendData2TovikDLL(wire::Bytes block, std::uint32_t data_type,
                                 std::uint32_t sequence) {
  if (state_.shutting_down) return 0;
  const wire::FrameResult framed = wire::FrameOfBlock(data_type, block);
  if (framed.status != wire::FrameStatus::kOk) return 0;
  const std::size_t length = framed.frame.CbData();
  if (length > platform::WindowBus::kMaxDataBytes) return 0;

  // Written once; every client reads this same copy.
  const platform::WindowBus::SharedFrame lease = bus_.AcquireSharedFrame();
  const std::span<std::uint8_t> frame = lease.data();
  wire::PutU32(frame, 0, sequence);
  const wire::Bytes content = wire::FramedBytes(block, framed.frame);
  std::copy(content.begin(), content.end(), frame.begin() + 4);

  platform::WindowMessage message;
  message.message = platform::WM_COPYDATA;
  message.wparam = wire::kToClientBlock;
  message.dw_data = data_type;
  message.data = std::span<const std::uint8_t>(frame.data(), length);
  const platform::WindowHandle main_window = registry_.MainWindow();
  int delivered = 0;
  for (int slot = 0; slot < kClientSlots; ++slot) {
    // The table may change between slots; each is taken as it is now.
    bool slow = false;
    const platform::WindowHandle client = registry_.LiveClient(slot, &slow);
    if (client == 0) continue;
    if (slow) {
      ++skipped_;
      continue;
    }
    // A vanished client fails at once; a hung one after the bus's time-out,
    // once: from then on the bus refuses it at once (kSlow) until it has
    // answered, and the slot is skipped until its next keep-alive.
    const platform::SendOutcome outcome = bus_.Send(client, message, main_window);
    switch (outcome.status) {
      case platform::SendStatus::kAnswered:
        ++delivered;
        break;
      case platform::SendStatus::kTimedOut:
        ++timeouts_;
        registry_.MarkSlow(slot, client);
        break;
      case platform::SendStatus::kSlow:
        ++skipped_;
        registry_.MarkSlow(slot, client);
        break;
      default:
        break;
    }
  }
  return delivered;
}

}  // namespace tovik::relay
