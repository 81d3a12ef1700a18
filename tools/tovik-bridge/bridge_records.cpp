#include "bridge_records.h"

#include <cstdio>
#include <variant>

#include "tovik_sdk/frame_text.h"
#include "wire/market_blocks.h"

namespace tovik::bridge {
namespace {

std::string StockSubject(std::string_view prefix, std::string_view kind, std::uint16_t market,
                         const std::string& code) {
  return std::string(prefix) + "." + std::string(kind) + "." +
         SubjectToken(wire::MarketText(market)) + "." + SubjectToken(code);
}

// The subject of each record, in the order of sdk::RecordJson.
std::vector<std::string> SubjectsOf(const sdk::DecodedFrame& frame, std::string_view prefix) {
  std::vector<std::string> subjects;
  std::visit(
      sdk::Overloaded{
          [](std::monostate) {},
          [&](const sdk::ReportContent& report) {
            for (const auto& quote : report.quotes) {
              subjects.push_back(
                  StockSubject(prefix, "quote", quote.record.market, quote.record.code));
            }
          },
          [&](const sdk::FileDataContent& file) {
            if (!sdk::HasStockSections(file.header.file_type)) {
              subjects.push_back(std::string(prefix) + ".news." +
                                 std::to_string(file.header.file_type));
              return;
            }
            for (const auto& section : file.sections) {
              subjects.push_back(section.stock ? StockSubject(prefix, "bar", section.stock->market,
                                                              section.stock->code)
                                               : std::string(prefix) + ".bar._._");
            }
          },
          [&](const sdk::TickContent& ticks) {
            subjects.assign(ticks.ticks.size(),
                            StockSubject(prefix, "tick", ticks.header.market, ticks.header.code));
          },
          [&](const sdk::FiveMinuteContent& bars) {
            subjects.assign(bars.records.size(), std::string(prefix) + ".fivemin");
          },
      },
      frame.content);
  return subjects;
}

}  // namespace

std::string SubjectToken(std::string_view text) {
  std::string token;
  for (const char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    token += plain ? c : '_';
  }
  return token.empty() ? "_" : token;
}

std::optional<std::string> DropReason(const sdk::DecodedFrame& frame) {
  switch (frame.status) {
    case sdk::FrameStatus::kOk: return std::nullopt;
    case sdk::FrameStatus::kUnknownCode:
      return "unknown code " + sdk::DataTypeText(frame.data_type);
    case sdk::FrameStatus::kMalformed:
      return "malformed " + std::string(sdk::KindName(frame.data_type)) + ": " + frame.error;
  }
  return "unreadable";  // a status cast from a number outside the enumeration
}

std::vector<BridgeRecord> RecordsOfFrame(const sdk::DecodedFrame& frame, std::string_view prefix,
                                         std::uint32_t session, std::uint32_t sequence) {
  std::vector<std::string> json = sdk::RecordJson(frame, sdk::RelayPlace{session, sequence});
  std::vector<std::string> subjects = SubjectsOf(frame, prefix);
  std::vector<BridgeRecord> records;
  if (json.size() != subjects.size()) return records;  // only when the two disagree on a kind
  char session_text[9];
  std::snprintf(session_text, sizeof session_text, "%08x", session);
  const std::string id_prefix = std::string(session_text) + "-" + std::to_string(sequence) + "-";
  records.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    records.push_back({std::move(subjects[i]), std::move(json[i]), id_prefix + std::to_string(i)});
  }
  return records;
}

}  // namespace tovik::bridge
