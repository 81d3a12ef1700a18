// Forwarding of market-data blocks to the engine clients: every block the
// session worker unpacks is framed once (its reply's sequence number, then
// the block's content as its kind lays out) straight into the bus's shared
// frame and sent from there, synchronously, to every live client: the
// frames go out in slot order before any answer is awaited, so the clients
// read the block side by side, and the call returns once all have answered.
// Runs on the session worker thread.
//
// A client whose window does not answer a block within the bus's send
// time-out is marked slow in the registry: its blocks are skipped (and
// counted) until it sends a keep-alive, when the next block is tried again
// (the bus itself refuses it at once until its late answer has come). So a
// hung client costs the others one time-out, not one per block.
//
// Every block framed for sending is numbered in its message's lParam (the
// relay sequence, relay_session.h), so a skipped client sees the gap. The
// forwarder counts the same gaps on its side: a run of blocks that a
// registered client did not take, after it took its first, is one gap (the
// client library reports it when the next block reaches the client; before
// its first block a client has nothing to miss).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/window_bus.h"
#include "relay/engine_client_registry.h"
#include "wire/bytes.h"

namespace tovik::relay {

class Forwarder {
 public:
  Forwarder(platform::WindowBus& bus, const EngineClientRegistry& registry,
            const std::atomic<bool>& program_closing);

  // RelayBlock. Blocks of other codes, and blocks whose counts claim
  // more bytes than they hold, are not sent. Returns the number of clients
  // that took the block.
  int RelayBlock(wire::Bytes block, std::uint32_t data_type, std::uint32_t sequence);

  // Blocks not sent to a slot marked slow, and sends that timed out. Any thread.
  std::uint64_t SkippedBlocks() const { return skipped_.load(); }
  std::uint64_t TimedOutSends() const { return timeouts_.load(); }
  // The relay sequence of the last block framed for sending; 0 before the first.
  std::uint32_t LastRelaySequence() const { return relay_sequence_.load(); }
  // Gaps the clients have had (or will report once a block reaches them),
  // and the blocks in them, over every slot. Any thread.
  std::uint64_t ClientGaps() const { return gaps_.load(); }
  std::uint64_t MissedBlocks() const { return missed_.load(); }

 private:
  // What the forwarder knows of the client in one slot.
  struct SlotRun {
    platform::WindowHandle client = 0;  // 0: no client seen in the slot yet
    bool took_one = false;              // a block has reached the client
    bool missing = false;               // since then, its last block did not
  };
  void CountDelivery(int slot, platform::WindowHandle client, bool took);

  std::array<SlotRun, kClientSlots> runs_{};  // the session worker's own
  std::atomic<std::uint64_t> gaps_{0};
  std::atomic<std::uint64_t> missed_{0};
  std::atomic<std::uint64_t> skipped_{0};
  std::atomic<std::uint64_t> timeouts_{0};
  std::atomic<std::uint32_t> relay_sequence_{0};
  platform::WindowBus& bus_;
  const EngineClientRegistry& registry_;
  const std::atomic<bool>& program_closing_;  // the program's: nothing is relayed then
};

}  // namespace tovik::relay
