// Decoded frames as text: one line per frame, and one line per quote, tick,
// stock section or five-minute bar, either as plain "key=value" text or as JSON objects (one
// per line). tovik-tap prints these; a client may log them. Pure functions.
//
// Names (GBK on the wire) are printed as UTF-8 text; bytes that do not
// decode become U+FFFD, and whatever would break a line or a JSON string is
// escaped, so every line is valid UTF-8 and valid JSON stays valid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovik_sdk/frame_decoder.h"

namespace tovik::sdk {

// "0x3F001234".
std::string DataTypeText(std::uint32_t data_type);
// REPORT, FILEDATA, TICK, FIVEMIN, or UNKNOWN.
std::string_view KindName(std::uint32_t data_type);

// seq=7 code=0x3F001234 REPORT records=2 bytes=228
// (with type=N for file data, stock=SH600000 for ticks, and
// "malformed error=..." in place of the records when the frame is refused).
std::string FrameLine(const DecodedFrame& frame);
// Indented lines: one per quote, tick or stock section; for other file data
// one line with its name and length; one per five-minute bar
// ("  bar header=<hex> record=<hex>": the header's 12 carried bytes and the
// bar's 32 bytes, as they came, since only the client knows their fields).
std::vector<std::string> RecordLines(const DecodedFrame& frame);

// Where a block stands in the program's relay: the run of the program that
// sent it (the relay session, from its 1000 message) and its number in that
// run (the relay sequence, from the block message). "seq" is another number:
// the quote server's reply number, which starts again with every quote
// session, so two blocks of one run may share it.
struct RelayPlace {
  std::uint32_t session = 0;
  std::uint32_t sequence = 0;
};

// {"seq":7,"code":"0x3F001234","kind":"report","records":2,"bytes":228};
// with a relay place, "relay":N,"session":"HEX" follow "seq".
std::string FrameJson(const DecodedFrame& frame, std::optional<RelayPlace> relay = std::nullopt);
// One object per quote, tick, stock section, file or five-minute bar, each
// with "seq" (and the relay place, when given); a bar is
// {"seq":7,"kind":"fivemin_bar","header":"<24 hex digits>","record":"<64 hex
// digits>"} (the bytes of its line above).
std::vector<std::string> RecordJson(const DecodedFrame& frame,
                                    std::optional<RelayPlace> relay = std::nullopt);

// GBK bytes as UTF-8 text (through the C library's iconv); a byte that
// starts no valid character becomes U+FFFD, and decoding goes on after it.
std::string GbkToUtf8(std::string_view gbk);

// Bytes as upper-case hex digits.
std::string HexText(std::string_view bytes);

// A 64-bit FNV-1a digest of a whole frame, so that a log of frames can be
// compared with what was sent without printing every byte.
std::uint64_t FrameDigest(Bytes frame);
// The digest as 16 lower-case hex digits.
std::string FrameDigestText(Bytes frame);

}  // namespace tovik::sdk
