// What tovik-bridge publishes for one relayed frame: one message per quote,
// tick, bar section (daily, minute or ex-rights data of one stock),
// five-minute bar or news file, each with its subject, its JSON text (the
// tap's record JSON) and its JetStream message id. Pure functions.
//
// Subjects: <prefix>.<kind>.<market>.<code> for quotes, ticks and bars
// (e.g. tovik.quote.SH.600000), <prefix>.news.<file type> for other files,
// <prefix>.fivemin for five-minute bars: their block names no stock the
// bridge can read (the header's bytes are carried for the client, in the
// record's "header"), so they share one subject.
// A character that a subject token cannot hold becomes '_'.
// Message id: <session>-<sequence>-<record index>, the session as 8 hex
// digits and the relay sequence in decimal: the same block relayed once has
// the same ids, so JetStream drops what a restarted bridge sends again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovik_sdk/frame_decoder.h"

namespace tovik::bridge {

struct BridgeRecord {
  std::string subject;
  std::string json;
  std::string message_id;
};

std::vector<BridgeRecord> RecordsOfFrame(const sdk::DecodedFrame& frame, std::string_view prefix,
                                         std::uint32_t session, std::uint32_t sequence);

// Why the bridge publishes nothing for a frame, for its log: "unknown code
// 0x..." for a code the client library does not read (never published as
// another kind), "malformed <KIND>: <error>" for counts that disagree with
// the frame's length. Nothing for a frame whose records are published.
std::optional<std::string> DropReason(const sdk::DecodedFrame& frame);

// A subject token: characters other than A-Z a-z 0-9 _ - become '_'; empty: "_".
std::string SubjectToken(std::string_view text);

}  // namespace tovik::bridge
