// Forwarding of market-data blocks to the engine clients: every block the
// session worker unpacks is framed once (its reply's sequence number, then
// the block's content as its kind lays out) straight into the bus's shared
// frame and sent from there, synchronously and in slot order, to every live
// client. Runs on the session worker thread.
#pragma once

#include <cstdint>

#include "platform/window_bus.h"
#include "relay/engine_client_registry.h"
#include "session/session_state.h"
#include "wire/bytes.h"

namespace tovik::relay {

class Forwarder {
 public:
  Forwarder(platform::WindowBus& bus, const EngineClientRegistry& registry,
            const session::SharedState& state);

  // SendData2TovikDLL. Blocks of other codes, and blocks whose counts claim
  // more bytes than they hold, are not sent. Returns the number of clients
  // that took the block.
  int SendData2TovikDLL(wire::Bytes block, std::uint32_t data_type, std::uint32_t sequence);

 private:
  platform::WindowBus& bus_;
  const EngineClientRegistry& registry_;
  const session::SharedState& state_;
};

}  // namespace tovik::relay
