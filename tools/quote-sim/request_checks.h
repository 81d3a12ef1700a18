// What the test quote server demands of every request before it answers, so
// that a client mistake ends the connection where a real server would refuse
// it, instead of passing silently. Each check can be turned off on its own
// for a test that needs a lenient peer. Pure functions on the request bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wire/session_header.h"

namespace tovik::quotesim {

// Every check is on unless a test turns it off.
struct RequestChecks {
  // RT_LOGIN in request 1 and in no other; request 1 carries the client's
  // local address in Sequence. With this check off, every request is held to
  // the form of what its ReqType says it is.
  bool login = true;
  // Request n carries n in Sequence (the login its address instead).
  bool sequence = true;
  // Status 1, Stamp 0, Raw 0; DataLen the edition code (1 or 101) in the
  // login and 0 in every other request.
  bool fixed_fields = true;
  // DataType 0, or in request 2 the index-code option 0 or 1.
  bool data_type = true;
  // The login's TextArg: "2.78" and the news minute, 00 to 56.
  bool version_text = true;
  // A later TextArg names one stock in upper-case letters and digits, and
  // only from request 4 on.
  bool stock_code = true;
  // No string field's length byte is above the field's size.
  bool text_lengths = true;
  // ReqState 0 or 1 after the login; with 0, ProgressMax 0xFFFA (request 2:
  // the session counter) and ProgressPos 0; with 1, either those idle values
  // or the progress of the latest reply sent back unchanged.
  bool progress = true;
};

// What the server knows of the connection when a request arrives.
struct RequestContext {
  std::uint32_t number = 1;         // the request's number on its connection, from 1
  std::uint32_t local_address = 0;  // what request 1 must carry in Sequence
  std::uint16_t sent_progress_max = wire::kProgressNone;  // of the latest reply
  std::uint16_t sent_progress_pos = 0;
};

// The first field that fails a check, and its value as received.
struct Refusal {
  std::string field;
  std::string value;
};

std::optional<Refusal> CheckRequest(const wire::SessionHeaderBytes& bytes,
                                    const RequestContext& context, const RequestChecks& checks);

}  // namespace tovik::quotesim
