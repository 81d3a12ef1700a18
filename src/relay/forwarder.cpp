#include "relay/forwarder.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "metrics/metrics.h"
#include "wire/engine_client_slot.h"
#include "wire/market_blocks.h"

namespace tovik::relay {

namespace {
// The relay's health figures beside the forwarder's own counts.
metrics::Counter& skipped_metric = metrics::Process().AddCounter(
    "tovik_relay_skipped_blocks_total", "Blocks not sent to a client marked slow.");
metrics::Counter& timeouts_metric = metrics::Process().AddCounter(
    "tovik_relay_timed_out_sends_total", "Sends to a client that timed out.");
metrics::Histogram& send_time = metrics::Process().AddHistogram(
    "tovik_relay_send_seconds", "A block's send to every live client, until all answered.");

// Per client slot: its answer time, and the gaps it had.
struct SlotMetrics {
  metrics::Histogram* answer_time;
  metrics::Counter* gaps;
  metrics::Counter* missed;
};
std::array<SlotMetrics, kClientSlots> MakeSlotMetrics() {
  std::array<SlotMetrics, kClientSlots> made{};
  for (int slot = 0; slot < kClientSlots; ++slot) {
    const metrics::Labels labels{{"slot", std::to_string(slot)}};
    made[static_cast<std::size_t>(slot)] = {
        &metrics::Process().AddHistogram(
            "tovik_relay_client_answer_seconds",
            "From a block's send until the client in the slot answered it.", labels),
        &metrics::Process().AddCounter(
            "tovik_relay_client_gaps_total",
            "Runs of blocks the client in the slot did not take (each one gap to it).", labels),
        &metrics::Process().AddCounter("tovik_relay_client_missed_blocks_total",
                                       "Blocks the client in the slot did not take.", labels),
    };
  }
  return made;
}
const std::array<SlotMetrics, kClientSlots> slot_metrics = MakeSlotMetrics();
}  // namespace

Forwarder::Forwarder(platform::WindowBus& bus, const EngineClientRegistry& registry,
                     const std::atomic<bool>& program_closing)
    : bus_(bus), registry_(registry), program_closing_(program_closing) {}

int Forwarder::RelayBlock(wire::Bytes block, std::uint32_t data_type, std::uint32_t sequence) {
  if (program_closing_) return 0;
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
  // Counted whether or not any client takes it: a client that misses it
  // sees the gap. 0 is no number: after 2^32-1 comes 1.
  std::uint32_t sequence_number = ++relay_sequence_;
  if (sequence_number == 0) sequence_number = ++relay_sequence_;
  message.lparam = sequence_number;
  message.data = std::span<const std::uint8_t>(frame.data(), length);
  const platform::WindowHandle main_window = registry_.MainWindow();
  // The live clients as the table has them now, in slot order; a slot
  // marked slow is skipped until its next keep-alive.
  std::array<platform::WindowHandle, kClientSlots> clients{};
  std::array<int, kClientSlots> slots{};
  std::size_t count = 0;
  for (int slot = 0; slot < kClientSlots; ++slot) {
    bool slow = false;
    const platform::WindowHandle client = registry_.LiveClient(slot, &slow);
    if (client == 0) {
      runs_[static_cast<std::size_t>(slot)] = SlotRun{};
      continue;
    }
    if (slow) {
      ++skipped_;
      skipped_metric.Add();
      CountDelivery(slot, client, false);
      continue;
    }
    clients[count] = client;
    slots[count] = slot;
    ++count;
  }
  // Every client gets the block at once and works on it beside the others;
  // the call returns when all have answered. A vanished client fails at
  // once; a hung one after the bus's time-out, once: from then on the bus
  // refuses it at once (kSlow) until it has answered, and the slot is
  // skipped until its next keep-alive.
  const auto send_start = std::chrono::steady_clock::now();
  const std::vector<platform::SendOutcome> outcomes =
      bus_.SendEach(std::span(clients.data(), count), message, main_window);
  if (count > 0) send_time.Observe(std::chrono::steady_clock::now() - send_start);
  int delivered = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // A send that timed out was written: the client reads the block late,
    // and it is no gap to it.
    const platform::SendStatus status = outcomes[i].status;
    CountDelivery(
        slots[i], clients[i],
        status == platform::SendStatus::kAnswered || status == platform::SendStatus::kTimedOut);
    if (status == platform::SendStatus::kAnswered) {
      slot_metrics[static_cast<std::size_t>(slots[i])].answer_time->Observe(
          outcomes[i].answered_after);
    }
    switch (outcomes[i].status) {
      case platform::SendStatus::kAnswered: ++delivered; break;
      case platform::SendStatus::kTimedOut:
        ++timeouts_;
        timeouts_metric.Add();
        registry_.MarkSlow(slots[i], clients[i]);
        break;
      case platform::SendStatus::kSlow:
        ++skipped_;
        skipped_metric.Add();
        registry_.MarkSlow(slots[i], clients[i]);
        break;
      default: break;
    }
  }
  return delivered;
}

void Forwarder::CountDelivery(int slot, platform::WindowHandle client, bool took) {
  SlotRun& run = runs_[static_cast<std::size_t>(slot)];
  if (run.client != client) run = SlotRun{client, false, false};  // registered afresh
  if (took) {
    run.took_one = true;
    run.missing = false;
    return;
  }
  if (!run.took_one) return;
  const SlotMetrics& counted = slot_metrics[static_cast<std::size_t>(slot)];
  if (!run.missing) {
    ++gaps_;
    counted.gaps->Add();
  }
  ++missed_;
  counted.missed->Add();
  run.missing = true;
}

}  // namespace tovik::relay
