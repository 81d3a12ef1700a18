#include "quote-sim/request_checks.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <utility>

namespace tovik::quotesim {
namespace {

using wire::SessionHeader;
namespace off = wire::header_offset;

constexpr std::uint32_t kStandardEdition = 1;
constexpr std::uint32_t kPelmarEdition = 101;
constexpr int kLastNewsMinute = 56;
// A single-stock request may go out with request 4 at the earliest: the
// first three requests carry the login, the package and the initial data.
constexpr std::uint32_t kFirstSingleStockRequest = 4;

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::optional<Refusal> Refuse(std::string field, std::string value) {
  return Refusal{std::move(field), std::move(value)};
}

std::optional<Refusal> CheckTextLengths(const wire::SessionHeaderBytes& bytes) {
  struct Field {
    const char* name;
    std::size_t offset;
    std::size_t size;
  };
  constexpr std::array<Field, 3> kFields = {{{"UserNo", off::kUserNo, wire::kUserNoChars},
                                             {"Password", off::kPassword, wire::kPasswordChars},
                                             {"TextArg", off::kTextArg, wire::kTextArgChars}}};
  for (const Field& field : kFields) {
    const std::uint8_t length = bytes[field.offset];
    if (length > field.size)
      return Refuse(std::string(field.name) + " length", std::to_string(length));
  }
  return std::nullopt;
}

std::optional<Refusal> CheckLogin(const SessionHeader& r, const RequestContext& c) {
  const std::uint32_t wanted = c.number == 1 ? wire::RT_LOGIN : wire::RT_QUOTES;
  if (r.req_type != wanted) return Refuse("ReqType", Hex(r.req_type));
  if (c.number == 1 && r.sequence != c.local_address) return Refuse("Sequence", Hex(r.sequence));
  return std::nullopt;
}

bool IsLogin(const SessionHeader& r) { return r.req_type == wire::RT_LOGIN; }

std::optional<Refusal> CheckFixedFields(const SessionHeader& r) {
  if (r.status != 1) return Refuse("Status", std::to_string(r.status));
  if (r.stamp != 0) return Refuse("Stamp", std::to_string(r.stamp));
  if (r.raw != 0) return Refuse("Raw", std::to_string(r.raw));
  const bool length_ok =
      IsLogin(r) ? r.data_len == kStandardEdition || r.data_len == kPelmarEdition : r.data_len == 0;
  if (!length_ok) return Refuse("DataLen", std::to_string(r.data_len));
  return std::nullopt;
}

std::optional<Refusal> CheckDataType(const SessionHeader& r, const RequestContext& c) {
  const bool ok = r.data_type == 0 || (c.number == 2 && r.data_type == 1);
  if (!ok) return Refuse("DataType", std::to_string(r.data_type));
  return std::nullopt;
}

bool IsVersionText(std::string_view text) {
  const std::string number = wire::VersionNumberText();
  if (text.size() != number.size() + 2 || text.substr(0, number.size()) != number) return false;
  const char tens = text[number.size()];
  const char ones = text[number.size() + 1];
  if (tens < '0' || tens > '9' || ones < '0' || ones > '9') return false;
  return (tens - '0') * 10 + (ones - '0') <= kLastNewsMinute;
}

bool IsUpperCaseStock(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'); });
}

std::optional<Refusal> CheckStockCode(const SessionHeader& r, const RequestContext& c) {
  if (r.text_arg.empty()) return std::nullopt;
  if (c.number < kFirstSingleStockRequest || !IsUpperCaseStock(r.text_arg)) {
    return Refuse("TextArg", Quoted(r.text_arg));
  }
  return std::nullopt;
}

std::optional<Refusal> CheckProgress(const SessionHeader& r, const RequestContext& c) {
  if (r.req_state > 1) return Refuse("ReqState", std::to_string(r.req_state));
  // Request 2 carries the session counter in ProgressMax whatever runs.
  const bool any_max = c.number == 2;
  const bool idle = (any_max || r.progress_max == wire::kProgressIdle) && r.progress_pos == 0;
  const bool echoed =
      (any_max || r.progress_max == c.sent_progress_max) && r.progress_pos == c.sent_progress_pos;
  if (idle || (r.req_state == 1 && echoed)) return std::nullopt;
  const bool max_wrong = !any_max && r.progress_max != wire::kProgressIdle &&
                         (r.req_state == 0 || r.progress_max != c.sent_progress_max);
  if (max_wrong) return Refuse("ProgressMax", std::to_string(r.progress_max));
  return Refuse("ProgressPos", std::to_string(r.progress_pos));
}

}  // namespace

std::optional<Refusal> CheckRequest(const wire::SessionHeaderBytes& bytes,
                                    const RequestContext& context, const RequestChecks& checks) {
  if (checks.text_lengths) {
    if (auto refusal = CheckTextLengths(bytes)) return refusal;
  }
  const SessionHeader request = *wire::ReadSessionHeader(bytes);
  if (checks.login) {
    if (auto refusal = CheckLogin(request, context)) return refusal;
  }
  // With the login check off, a request is held to the form of what it is.
  const bool login = IsLogin(request);
  if (checks.sequence && !login && request.sequence != context.number) {
    return Refuse("Sequence", std::to_string(request.sequence));
  }
  if (checks.fixed_fields) {
    if (auto refusal = CheckFixedFields(request)) return refusal;
  }
  if (checks.data_type) {
    if (auto refusal = CheckDataType(request, context)) return refusal;
  }
  if (login) {
    if (checks.version_text && !IsVersionText(request.text_arg)) {
      return Refuse("TextArg", Quoted(request.text_arg));
    }
    return std::nullopt;  // ReqState and the progress fields mean other things here
  }
  if (checks.stock_code) {
    if (auto refusal = CheckStockCode(request, context)) return refusal;
  }
  if (checks.progress) {
    if (auto refusal = CheckProgress(request, context)) return refusal;
  }
  return std::nullopt;
}

}  // namespace tovik::quotesim
