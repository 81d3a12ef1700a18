// One reply of the test quote server, as a test script or the default feed
// gives it: the header, the unpacked payload, and how it is to go out on the
// wire (packed or raw, framed by the server or sent exactly, or spoilt on
// purpose). Plain values, copied freely.
#pragma once

#include <cstdint>
#include <vector>

#include "wire/session_header.h"

namespace tovik::quotesim {

// Ways a reply can break the protocol, for the client's error paths.
enum class Misbehaviour {
  kNone,
  kBadMagic,        // the header's Magic is wrong; the payload follows as usual
  kStatusZero,      // the header's Status is 0; the payload follows as usual
  kOversizeLength,  // DataLen 2,048,000 and nothing after the header
  kCorruptZlib,     // the packed stream is damaged after its zlib header (RawSize kept)
  kStall,           // the request is read and never answered
  kDropMidPayload,  // the header, half the payload (half the header when there is
                    // no payload), then the connection is closed
};

struct Reply {
  // Magic, Status, Sequence, DataLen and Raw are filled in by the server
  // unless `exact` is set; every other field goes out as given.
  wire::SessionHeader header;
  std::vector<std::uint8_t> payload;  // unpacked content; packed on the wire unless raw
  bool raw = false;
  bool exact = false;  // send the header exactly as given (DataLen and Raw included)
  Misbehaviour misbehave = Misbehaviour::kNone;
};

}  // namespace tovik::quotesim
