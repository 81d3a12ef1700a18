// The relay's numbering of what it sends the engine clients, so that a
// client can tell a block it missed from a block that was never sent.
//
// Every block framed for sending carries the relay sequence in its
// message's lParam: 1 for the first block after the program starts, one
// more for each next block framed, whether or not every client takes it.
// The 1000 reply to a registration carries, in its lParam, the relay
// session: a random non-zero number chosen when the program starts, so a
// client tells a program that started again (its numbering starts afresh)
// from one that skipped blocks. The frame bytes themselves are unchanged.
#pragma once

#include <cstdint>

namespace tovik::relay {

// A random non-zero relay session identifier (the system's random source).
std::uint32_t NewRelaySessionId();

}  // namespace tovik::relay
